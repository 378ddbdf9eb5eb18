"""Archives with a trailer from Python: what create records comes back through extract, a
changed byte raises an error naming the archive and the member on every whole read, and
check=False reads as before."""
import os
import stat
import subprocess

import pytest

import qar
from conftest import program, write_tree

NAMES = ["a?b#c%20d", "caf\u00e9/\u65e5\u672c.txt", "..dots../x..y", "big/large.bin", "run.sh"]


def _contents(name):
    if name == "big/large.bin":
        return bytes(range(256)) * 4100 + b"end"  # over 1 MiB
    return ("bytes of " + name).encode()


@pytest.fixture
def made(tmp_path):
    """An archive written by create from a tree (an executable among its files, an empty folder
    recorded), with the tree's times."""
    src = tmp_path / "src"
    write_tree(src, {name: _contents(name) for name in NAMES})
    os.chmod(src / "run.sh", 0o755)
    for k, name in enumerate(NAMES):
        os.utime(src / name, ns=(1_600_000_000_123_456_789 + k, 1_600_000_000_123_456_789 + k))
    path = tmp_path / "a.qar"
    with qar.create(path) as writer:
        for name in NAMES:
            writer.add_file(name, src / name)
        writer.add_folder("empty/inner", mode=0o750, mtime=1_500_000_000)
    return path, src


def test_extract_gives_back_modes_times_and_folders(made, tmp_path):
    path, src = made
    assert path.read_bytes().endswith(b"QARTRAIL")
    with qar.open(path) as archive:
        assert archive.verify() == []
        archive.extract(tmp_path / "out")
    mask = os.umask(0o022)
    os.umask(mask)
    for name in NAMES:
        got, was = (tmp_path / "out" / name).stat(), (src / name).stat()
        assert (tmp_path / "out" / name).read_bytes() == _contents(name)
        assert stat.S_IMODE(got.st_mode) == stat.S_IMODE(was.st_mode) & ~mask
        assert got.st_mtime_ns == was.st_mtime_ns
    folder = (tmp_path / "out" / "empty" / "inner").stat()
    assert stat.S_IMODE(folder.st_mode) == 0o750 & ~mask
    assert folder.st_mtime_ns == 1_500_000_000 * 1_000_000_000
    assert list((tmp_path / "out" / "empty" / "inner").iterdir()) == []


@pytest.mark.parametrize("name", ["run.sh", "big/large.bin", "caf\u00e9/\u65e5\u672c.txt"])
def test_a_changed_byte_names_the_archive_and_the_member(made, tmp_path, name):
    path, _ = made
    with qar.open(path) as archive:
        info = archive.info(name)
    data = bytearray(path.read_bytes())
    data[info.offset + info.length - 1] ^= 0x01
    path.write_bytes(bytes(data))
    message = f"{path}: {name}: the bytes do not match their checksum"
    with qar.open(path) as archive:
        for read in (lambda: archive.read(name), lambda: archive.read_many([name, "run.sh"]),
                     lambda: archive.extract(tmp_path / "out", [name])):
            with pytest.raises(qar.DamagedArchiveError) as raised:
                read()
            assert str(raised.value) == message
        assert not (tmp_path / "out" / name).exists()
        assert [f.kind for f in archive.verify()] == ["bytes that do not match their checksum"]
        assert archive.testzip() == name
    # Without the checks, the bytes as they are.
    with qar.open(path, check=False) as archive:
        assert archive.read(name) == bytes(data[info.offset:info.offset + info.length])


def test_without_a_trailer_the_plain_format(tmp_path):
    write_tree(tmp_path / "src", {"a": b"1", "b/c": b"22"})
    with qar.create(tmp_path / "plain.qar", trailer=False) as writer:
        writer.add_file("a", tmp_path / "src" / "a")
        writer.add_file("b/c", tmp_path / "src" / "b" / "c")
    subprocess.run([program("qar"), "pack", "--no-trailer", "-o", str(tmp_path / "packed.qar"),
                    "-C", str(tmp_path / "src"), "."], check=True, timeout=60)
    assert (tmp_path / "plain.qar").read_bytes() == (tmp_path / "packed.qar").read_bytes()
    with qar.open(tmp_path / "plain.qar") as archive:
        assert archive.read("b/c") == b"22"


def test_data_sets_name_a_changed_member(made):
    path, _ = made
    with qar.open(path) as archive:
        info = archive.info("run.sh")
    data = bytearray(path.read_bytes())
    data[info.offset] ^= 0x01
    path.write_bytes(bytes(data))
    message = f"{path}: run.sh: the bytes do not match their checksum"
    dataset = qar.Dataset(str(path))
    index = qar.open(path).names().index("run.sh")
    with pytest.raises(qar.DamagedArchiveError) as raised:
        dataset[index]
    assert str(raised.value) == message
    with pytest.raises(qar.DamagedArchiveError) as raised:
        list(qar.StreamingDataset(str(path), world_size=1, rank=0))
    assert str(raised.value) == message
