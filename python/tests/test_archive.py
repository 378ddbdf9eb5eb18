"""qar.open: archives packed by the programs read back as their files; the member file; errors."""
import io
import os
import pickle
import struct
import subprocess
import threading

import pytest

import qar
from conftest import program, write_tree


def test_members_read_as_their_files(packed):
    archive_path, files = packed
    with qar.open(archive_path) as archive:
        assert archive.names() == sorted(files, key=os.fsencode)
        assert list(archive) == archive.names()
        assert len(archive) == len(files)
        for name, data in files.items():
            assert name in archive
            assert os.fsencode(name) in archive
            assert archive.read(name) == data
            assert archive.read(os.fsencode(name)) == data
            info = archive.info(name)
            assert (info.name, info.length) == (name, len(data))
        assert "missing" not in archive and 3 not in archive
        assert archive.verify() == []
        assert list(archive.items()) == [(n, files[n]) for n in archive.names()]


def test_an_archive_of_qarpack_opens_by_path_descriptor_and_as_a_list(tmp_path):
    write_tree(tmp_path / "flat", {"a": b"1", "b": b"22"})
    subprocess.run([program("qarpack"), str(tmp_path / "flat"), str(tmp_path / "f.qar")],
                   check=True, stdout=subprocess.DEVNULL)
    with open(tmp_path / "f.qar", "rb") as f, qar.open(f.fileno()) as by_descriptor:
        assert by_descriptor.read("b") == b"22"
    (tmp_path / "g.qar").write_bytes(_archive([(b"a", b"from g"), (b"z", b"last")]))
    with qar.open([str(tmp_path / "g.qar"), str(tmp_path / "f.qar")]) as both:
        assert both.names() == ["a", "b", "z"]
        assert both.read("a") == b"from g"  # the first archive that holds a name gives it
        assert len(both) == 3
        assert list(both.items()) == [("a", b"from g"), ("b", b"22"), ("z", b"last")]


def test_the_member_file_reads_seeks_and_fills_buffers(packed):
    archive_path, files = packed
    large = files["large"]
    with qar.open(archive_path) as archive, archive.open("large") as member:
        assert isinstance(member, io.RawIOBase) and member.seekable() and member.readable()
        buffer = bytearray(100000)
        assert member.readinto(buffer) == 100000 and buffer == large[:100000]
        assert member.seek(-10, io.SEEK_END) == len(large) - 10
        assert member.read() == large[-10:]
        assert member.read(5) == b""
        member.seek(12345)
        assert io.BufferedReader(member).read(1000) == large[12345:13345]


def test_extract_writes_the_tree_and_nothing_outside(tmp_path, packed):
    archive_path, files = packed
    with qar.open(archive_path) as archive:
        archive.extract(tmp_path / "out")
        archive.extract(tmp_path / "some", members=["d/e/deep"])
    for name, data in files.items():
        assert (tmp_path / "out" / name).read_bytes() == data
    assert os.listdir(tmp_path / "some") == ["d"]
    # A link planted where a folder would go is not followed.
    (tmp_path / "trap").mkdir()
    (tmp_path / "planted").mkdir()
    os.symlink(tmp_path / "trap", tmp_path / "planted" / "d")
    with qar.open(archive_path) as archive, pytest.raises(OSError):
        archive.extract(tmp_path / "planted", members=["d/inner.bin"])
    assert os.listdir(tmp_path / "trap") == []


def _archive(members):
    header = 4 + sum(12 + len(n) for n, _ in members)
    out = struct.pack("<i", len(members))
    offset = header
    for name, data in members:
        out += struct.pack("<i", len(name)) + name + struct.pack("<ii", offset, len(data))
        offset += len(data)
    return out + b"".join(d for _, d in members)


@pytest.mark.parametrize("damage, entry", [
    (struct.pack("<i", -1), -1),                                 # a negative count
    (struct.pack("<i", 1) + struct.pack("<i", 8) + b"abcdefgh", 0),  # ends inside the index
    (struct.pack("<i", 1) + struct.pack("<i", -3) + b"x" * 20, 0),  # a negative name length
    (struct.pack("<i", 1) + struct.pack("<i", 1) + b"a" + struct.pack("<ii", -4, 1), 0),
])
def test_damaged_archives_raise_the_archive_error_naming_the_entry(tmp_path, damage, entry):
    (tmp_path / "bad.qar").write_bytes(damage)
    with pytest.raises(qar.DamagedArchiveError) as raised:
        qar.open(tmp_path / "bad.qar")
    assert raised.value.entry == entry
    assert isinstance(raised.value, qar.Error)


def test_errors_fit_what_went_wrong(tmp_path, packed):
    archive_path, _ = packed
    with pytest.raises(FileNotFoundError) as missing:
        qar.open(tmp_path / "nowhere.qar")
    assert missing.value.filename == tmp_path / "nowhere.qar"
    with qar.open(archive_path) as archive:
        with pytest.raises(KeyError):
            archive.read("not there")
        with pytest.raises(KeyError):
            archive.info("not there")
    with pytest.raises(ValueError):
        archive.read("small.txt")
    # A cut archive: the members that lie whole are read, the cut one raises.
    whole = _archive([(b"a", b"xx"), (b"b", b"y" * 100)])
    (tmp_path / "cut.qar").write_bytes(whole[:-50])
    with qar.open(tmp_path / "cut.qar") as cut:
        assert cut.read("a") == b"xx"
        with pytest.raises(qar.DamagedArchiveError):
            cut.read("b")
        assert [f.kind for f in cut.verify()] != []


def test_threads_read_one_archive_at_once(packed):
    archive_path, files = packed
    wrong = []
    with qar.open(archive_path) as archive:
        def reader(seed):
            for k in range(200):
                name = sorted(files)[(seed + k) % len(files)]
                if archive.read(name) != files[name]:
                    wrong.append(name)
        threads = [threading.Thread(target=reader, args=(s,)) for s in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert wrong == []


def test_an_archive_keeps_working_after_fork_and_pickles_as_its_source(packed):
    archive_path, files = packed
    archive = qar.open(archive_path)
    archive.read("small.txt")
    child = os.fork()
    if child == 0:
        os._exit(0 if archive.read("large") == files["large"] else 1)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    again = pickle.loads(pickle.dumps(archive))
    assert again.read("d/e/deep") == b"deep"
    archive.close()
    again.close()


def read_in_worker(archive, name):
    """Run in a spawned process: the archive came pickled, and opens there at its first use."""
    return archive.read(name)


def test_a_pickled_archive_reads_in_a_spawned_process(packed):
    import multiprocessing
    archive_path, files = packed
    with qar.open(archive_path) as archive, \
            multiprocessing.get_context("spawn").Pool(1) as pool:
        assert pool.apply(read_in_worker, (archive, "d/inner.bin")) == files["d/inner.bin"]


def test_reads_over_http_equal_the_file(packed, web_server):
    archive_path, files = packed
    url = web_server(archive_path.parent) + "/" + archive_path.name
    with qar.open(url) as archive:
        assert archive.names() == sorted(files, key=os.fsencode)
        for name, data in files.items():
            assert archive.read(name) == data
    with pytest.raises(qar.SourceError, match="HTTP 404 Not Found"):
        qar.open(url + ".missing")


def test_a_large_read_from_a_server_goes_on_several_connections(tmp_path, web_server):
    """connections=N: a read of 16 MiB or more goes in parts side by side; the bytes are the
    member's, through read() and through a pickled archive."""
    data = os.urandom((20 << 20) + 3)
    with qar.create(tmp_path / "big.qar") as writer:
        writer.add_bytes("big", data)
    url = web_server(tmp_path) + "/big.qar"
    for connections in (None, 1, 4, 16):
        with qar.open(url, connections=connections) as archive:
            assert archive.read("big") == data
            assert pickle.loads(pickle.dumps(archive)).read("big") == data
    for wrong in (0, 17, True, 2.0):
        with pytest.raises(ValueError, match="connections takes a number from 1 to 16"):
            qar.open(url, connections=wrong)


def test_many_members_are_read_in_one_call(tmp_path, web_server):
    """read_many and a Dataset's batches: the members in the order asked, from a file and from a
    server, as read() gives them one by one."""
    members = {f"m{k:03d}": os.urandom(1000 + k) for k in range(200)}
    with qar.create(tmp_path / "a.qar") as writer:
        for name, data in members.items():
            writer.add_bytes(name, data)
    asked = ["m150", "m003", "m004", "m003", "m199", "m000"]
    for source in (tmp_path / "a.qar", web_server(tmp_path) + "/a.qar"):
        with qar.open(source) as archive:
            assert archive.read_many(asked) == [members[name] for name in asked]
            assert archive.read_many([]) == []
            with pytest.raises(KeyError):
                archive.read_many(["m000", "none"])
        dataset = qar.Dataset(str(source))
        names = dataset.names()
        assert dataset.__getitems__([5, 0, -1]) == [(names[5], members[names[5]]),
                                                   (names[0], members[names[0]]),
                                                   (names[-1], members[names[-1]])]
        assert dataset[[1, 2]] == [dataset[1], dataset[2]]
        assert dataset[3:6] == [dataset[3], dataset[4], dataset[5]]
        with pytest.raises(IndexError):
            dataset.__getitems__([0, 200])
