"""qar.open of an s3:// object: a private bucket on a real S3 server (moto's, signature checks on)
read with the credentials of the environment; a wrong secret named in the store's words."""
import os
import pickle
import re
import shutil
import subprocess
import time

import pytest

import qar
from conftest import computed_by_two_worker_processes, every_item_once, free_port, program

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "s3", "moto_fixture.py")


@pytest.fixture
def s3_server(tmp_path):
    """Starts the server on a bucket holding the files of a folder: start(folder) gives the
    environment's endpoint and keys, and the path of the server's log of requests."""
    processes = []

    def start(folder):
        port = free_port()
        ready = tmp_path / f"ready-{port}"
        # The machine's Python ships moto; Debian's python3, which runs these tests, does not.
        python = shutil.which("python3")
        process = subprocess.Popen([python, FIXTURE, str(port), "bucket", str(folder), str(ready)],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        processes.append(process)
        deadline = time.monotonic() + 60
        while not ready.exists() and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.1)
        assert ready.exists(), "the S3 server did not start (moto and boto3 in python3 on PATH)"
        key_id, secret = ready.read_text().split()
        return ({"AWS_ENDPOINT_URL": f"http://127.0.0.1:{port}", "AWS_ACCESS_KEY_ID": key_id,
                 "AWS_SECRET_ACCESS_KEY": secret, "HOME": str(tmp_path)},
                str(ready) + ".requests")

    try:
        yield start
    finally:
        for process in processes:
            process.terminate()
            process.wait(timeout=10)


@pytest.fixture
def s3_bucket(tmp_path, s3_server):
    """A bucket holding a.qar (A.txt "hi", b/c "deep"); the environment's endpoint and keys."""
    folder = tmp_path / "bucket"
    folder.mkdir()
    with qar.create(folder / "a.qar") as writer:
        writer.add_bytes("A.txt", b"hi")
        writer.add_bytes("b/c", b"deep")
    return s3_server(folder)[0]


def shards_in(folder, count, members_each):
    """`count` archives shards/shard-NN.qar in `folder` (and a file that is no archive beside
    them); every member's bytes by name."""
    members = {}
    (folder / "shards").mkdir(parents=True)
    (folder / "shards" / "notes.txt").write_bytes(b"not an archive")
    for shard in range(count):
        with qar.create(folder / "shards" / f"shard-{shard:02d}.qar") as writer:
            for k in range(members_each):
                name = f"s{shard:02d}/m{k:03d}"
                data = os.urandom(k * 7 % 300)
                writer.add_bytes(name, data)
                members[name] = data
    return members


def opens_logged(log):
    """The requests of the server's log that opened an archive (its first 64 KiB)."""
    with open(log) as f:
        return sum(1 for line in f if line.rstrip().endswith("bytes=0-65535"))


def as_list(batch):
    """Items as they come (a module-level function: spawned workers unpickle it)."""
    return batch


def test_a_private_object_is_read_with_signed_requests(s3_bucket, monkeypatch):
    for name, value in s3_bucket.items():
        monkeypatch.setenv(name, value)
    with qar.open("s3://bucket/a.qar") as archive:
        assert archive.read("A.txt") == b"hi"
        assert archive.read("b/c") == b"deep"
        assert "s3://bucket/a.qar" in repr(archive)
        assert s3_bucket["AWS_SECRET_ACCESS_KEY"] not in repr(archive)
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "wrong")
    with pytest.raises(qar.Error, match="SignatureDoesNotMatch: the secret key does not match"):
        qar.open("s3://bucket/a.qar")


def test_an_archive_is_written_into_the_bucket(s3_bucket, monkeypatch, tmp_path):
    for name, value in s3_bucket.items():
        monkeypatch.setenv(name, value)
    (tmp_path / "f").write_bytes(b"from a file")
    with qar.create("s3://bucket/new.qar", jobs=2) as writer:
        writer.add_bytes("x", b"from memory")
        writer.add_file("f", tmp_path / "f")
    with qar.open("s3://bucket/new.qar") as archive:
        assert archive.read("f") == b"from a file"
        assert archive.read("x") == b"from memory"
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "wrong")
    with pytest.raises(qar.Error, match="SignatureDoesNotMatch"):
        with qar.create("s3://bucket/new.qar") as writer:
            writer.add_bytes("y", b"refused")


def test_a_prefix_a_pattern_and_a_local_folder_or_glob_name_every_archive(s3_server, monkeypatch,
                                                                         tmp_path):
    members = shards_in(tmp_path / "bucket", 3, 4)
    damaged = tmp_path / "bucket" / "damaged"
    damaged.mkdir()
    with qar.create(damaged / "a.qar") as writer:
        writer.add_bytes("a", b"whole")
    (damaged / "b.qar").write_bytes(b"xx")
    (damaged / "c.qar").write_bytes(b"\xff\xff\xff\xff")
    environment, _ = s3_server(tmp_path / "bucket")
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    local = tmp_path / "bucket" / "shards"
    for source in ["s3://bucket/shards/", "s3://bucket/shards/shard-*.qar",
                   str(local) + "/", str(local / "shard-*.qar"), [str(local / "shard-0[12].qar"),
                                                                 "s3://bucket/shards/shard-00*"]]:
        with qar.open(source) as archive:
            assert sorted(archive.items()) == sorted(members.items()), source
    # Opened side by side; the first failure in key order is the one raised.
    with pytest.raises(qar.DamagedArchiveError, match="^s3://bucket/damaged/b.qar: "):
        qar.open("s3://bucket/damaged/")
    with pytest.raises(FileNotFoundError, match="no archive there"):
        qar.open("s3://bucket/none/")
    with pytest.raises(FileNotFoundError, match="no archive there"):
        qar.open(str(local / "none-*.qar"))
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "wrong")
    with pytest.raises(qar.Error, match="s3://bucket/shards/: SignatureDoesNotMatch"):
        qar.open("s3://bucket/shards/")


def test_a_pickled_archive_opens_without_a_request_and_still_checks_its_object(
        s3_server, monkeypatch, tmp_path):
    folder = tmp_path / "bucket"
    members = shards_in(folder, 2, 3)
    environment, log = s3_server(folder)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    archive = qar.open("s3://bucket/shards/")
    assert opens_logged(log) == 2
    again = pickle.loads(pickle.dumps(archive))
    assert sorted(again.items()) == sorted(members.items())
    assert opens_logged(log) == 2
    # The object replaced since: the first read of the new copy fails rather than mix the two.
    unpickled = pickle.loads(pickle.dumps(archive))
    with qar.create("s3://bucket/shards/shard-00.qar") as writer:
        writer.add_bytes("s00/m000", b"replaced")
    with pytest.raises(qar.SourceError, match="changed"):
        unpickled.read("s00/m001")
    archive.close()


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_data_loader_workers_open_no_archive_again(s3_server, monkeypatch, tmp_path, start):
    torch = pytest.importorskip("torch")
    members = shards_in(tmp_path / "bucket", 50, 4)
    environment, log = s3_server(tmp_path / "bucket")
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    loader = torch.utils.data.DataLoader(qar.Dataset("s3://bucket/shards/"), batch_size=8,
                                         num_workers=4, multiprocessing_context=start,
                                         collate_fn=as_list)
    assert every_item_once(loader) == members
    assert opens_logged(log) == 50


def test_dask_workers_read_every_archive_of_a_prefix_once(s3_server, monkeypatch, tmp_path):
    pytest.importorskip("dask.bag")
    pytest.importorskip("distributed")
    members = shards_in(tmp_path / "bucket", 8, 20)
    environment, _ = s3_server(tmp_path / "bucket")
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    import qar.dask
    bag = qar.dask.read_members(["s3://bucket/shards/"])
    assert bag.npartitions == 8
    read = computed_by_two_worker_processes(bag)
    assert sorted(name for name, _ in read) == sorted(members)
    assert dict(read) == members


def test_a_split_listed_by_its_prefix_is_opened_once_from_its_first_part(s3_server, monkeypatch,
                                                                        tmp_path):
    source = tmp_path / "source"
    source.mkdir()
    members = {f"f{k}": os.urandom(30000) for k in range(4)}
    for name, data in members.items():
        (source / name).write_bytes(data)
    (tmp_path / "bucket" / "split").mkdir(parents=True)
    subprocess.run([program("qar"), "pack", "--split", "40K", "-o",
                    str(tmp_path / "bucket" / "split" / "data.qar"), "-C", str(source), "."],
                   check=True)
    environment, log = s3_server(tmp_path / "bucket")
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    for prefix in ["s3://bucket/split/", str(tmp_path / "bucket" / "split") + "/"]:
        with qar.open(prefix) as archive:
            assert dict(archive.items()) == members
            assert len(archive._held()) == 4, prefix
    assert opens_logged(log) == 5  # (the fifth part's absence is asked for once)


def test_keys_are_names_and_a_damaged_split_is_named(s3_server, monkeypatch, tmp_path):
    """Members over 1 MiB put whole; keys holding '?', '#', '%', '+' and dot segments read as
    they are; a split missing a middle part, and later parts without their first, raise
    DamagedArchiveError naming the part; verify() names the part of each finding."""
    source = tmp_path / "source"
    source.mkdir()
    members = {f"f{k}": os.urandom(30000) for k in range(4)}
    for name, data in members.items():
        (source / name).write_bytes(data)
    bucket = tmp_path / "bucket"
    for target in ["q/a?b.qar", "sp/x.qar", "sp3/x.qar", "cut/x.qar"]:
        (bucket / target).parent.mkdir(parents=True, exist_ok=True)
        subprocess.run([program("qar"), "pack", "--split", "40K", "-o", str(bucket / target),
                        "-C", str(source), "."], check=True)
    (bucket / "sp" / "x.part0003.qar").unlink()
    (bucket / "sp3" / "x.part0001.qar").unlink()
    cut = bucket / "cut" / "x.part0002.qar"
    cut.write_bytes(cut.read_bytes()[:-100])
    environment, _ = s3_server(bucket)
    for name, value in environment.items():
        monkeypatch.setenv(name, value)

    with qar.open("s3://bucket/q/") as archive:
        assert dict(archive.items()) == members
    with qar.open("s3://bucket/q/a?b.part0001.qar") as archive:
        assert len(archive._held()) == 4
        assert "s3://bucket/q/a?b.part0001.qar" in repr(archive)

    big = {"large": os.urandom(2_000_000), "larger": os.urandom(2_100_000)}
    for key in ["k/x/../evil.qar", "k/./a.qar", "k/a#b%20+c.qar"]:
        with qar.create(f"s3://bucket/{key}", jobs=2) as writer:
            for name, data in big.items():
                writer.add_bytes(name, data)
        with qar.open(f"s3://bucket/{key}") as archive:
            assert dict(archive.items()) == big, key
    with pytest.raises(qar.SourceError, match="NoSuchKey"):
        qar.open("s3://bucket/k/evil.qar")

    missing = ("s3://bucket/sp/x.part0003.qar: missing, though its split goes on with "
               "s3://bucket/sp/x.part0004.qar")
    for source_given in ["s3://bucket/sp/", "s3://bucket/sp/x.part0001.qar"]:
        with pytest.raises(qar.DamagedArchiveError, match=f"^{re.escape(missing)}$"):
            qar.open(source_given).names()
    on_disk = str(bucket / "sp" / "x.part0001.qar")
    with pytest.raises(qar.DamagedArchiveError, match="x.part0003.qar: missing, though its split"):
        qar.open(on_disk).names()
    with pytest.raises(qar.DamagedArchiveError,
                       match="^s3://bucket/sp3/x.part0002.qar: its split's first part is missing: "
                             "s3://bucket/sp3/x.part0001.qar$"):
        qar.open("s3://bucket/sp3/").names()

    with pytest.raises(qar.SourceError,
                       match=r"^s3://bucket/sp: no such object; it is a prefix: s3://bucket/sp/$"):
        qar.open("s3://bucket/sp")
    with pytest.raises(qar.SourceError, match="NoSuchKey"):
        qar.open("s3://bucket/none")

    with qar.open("s3://bucket/cut/") as archive:
        found = archive.verify()
    assert [(f.kind, f.entry, f.archive) for f in found] == [
        ("data runs past the end of the file", 0, "s3://bucket/cut/x.part0002.qar")]
