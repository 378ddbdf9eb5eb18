"""What a zipfile user reaches for, errors that name the archive, verify's notes, extraction's
rules for what stands at a member's path, and splits found from their first part."""
import errno
import gc
import io
import os
import subprocess
import sys
import struct
import textwrap

import pytest

import qar
from conftest import program, write_tree


def test_zipfile_spellings(packed, tmp_path):
    archive_path, files = packed
    with qar.open(archive_path) as archive:
        assert archive.namelist() == archive.names()
        infos = archive.infolist()
        assert [i.name for i in infos] == archive.names()
        assert [i.length for i in infos] == [len(files[n]) for n in archive.names()]
        assert archive.getinfo("small.txt") == archive.info("small.txt")
        with pytest.raises(KeyError):
            archive.getinfo("missing")
        archive.extractall(tmp_path / "all")
        assert archive.testzip() is None
        last_info = max(infos, key=lambda i: i.offset + i.length)
        last = last_info.name
    assert (tmp_path / "all" / "d" / "e" / "deep").read_bytes() == b"deep"
    # The last member's data runs past the end of the file (the trailer after it gone too).
    (tmp_path / "cut.qar").write_bytes(
        archive_path.read_bytes()[:last_info.offset + last_info.length - 1])
    with qar.open(tmp_path / "cut.qar") as cut:
        assert cut.testzip() == last


def test_open_takes_binary_file_objects(packed):
    archive_path, files = packed
    with open(archive_path, "rb") as f, qar.open(f) as archive:
        assert archive.read("small.txt") == files["small.txt"]
    memory = io.BytesIO(archive_path.read_bytes())
    memory.seek(5)
    with qar.open(memory) as archive:
        assert archive.read("large") == files["large"]
    assert memory.tell() == 5


def test_errors_name_the_archive(tmp_path, web_server):
    (tmp_path / "bad.qar").write_bytes(struct.pack("<ii", 1, -3) + b"x" * 20)
    with pytest.raises(qar.DamagedArchiveError,
                       match=f"^{tmp_path / 'bad.qar'}: entry 0: ") as raised:
        qar.open(tmp_path / "bad.qar")
    assert raised.value.entry == 0
    url = web_server(tmp_path) + "/missing.qar"
    with pytest.raises(qar.SourceError, match=f"^{url}: HTTP 404 Not Found$"):
        qar.open(url.replace("http://", "http://user:s3cret@") + "?token=0ddba11")
    for timeout in (float("inf"), float("nan"), 0, -1):
        with pytest.raises(ValueError, match="timeout takes seconds"):
            qar.open(url, timeout=timeout)
    with pytest.raises(IsADirectoryError) as folder:
        qar.open(tmp_path)
    assert (folder.value.errno, folder.value.filename) == (errno.EISDIR, tmp_path)


def test_verify_keeps_notes_apart_from_faults(tmp_path):
    write_tree(tmp_path / "src", {"f": b"the bytes"})
    os.link(tmp_path / "src" / "f", tmp_path / "src" / "hard")
    subprocess.run([program("qar"), "pack", "-o", str(tmp_path / "a.qar"), "-C",
                    str(tmp_path / "src"), "."], check=True)
    with qar.open(tmp_path / "a.qar") as archive:
        assert archive.verify() == []
        assert archive.verify(notes=True) == [
            qar.Finding("data shared with another member", 1, 0, -1, -1, note=True,
                        archive=str(tmp_path / "a.qar"))]


def test_writer_close_commits_and_a_dropped_writer_warns(tmp_path):
    writer = qar.create(tmp_path / "closed.qar")
    writer.add_bytes("a", b"1")
    writer.close()
    with qar.open(tmp_path / "closed.qar") as archive:
        assert archive.read("a") == b"1"
    dropped = qar.create(tmp_path / "dropped.qar")
    dropped.add_bytes("a", b"1")
    with pytest.warns(ResourceWarning, match="unclosed archive writer"):
        del dropped
        gc.collect()
    assert not (tmp_path / "dropped.qar").exists()
    with qar.create(tmp_path / "clash.qar") as clash:
        clash.add_bytes("a", b"1")
        with pytest.raises(qar.WriteError, match=r"^'a/b': a file where a folder is needed \('a'\)$"):
            clash.add_bytes("a/b", b"2")


def test_dataset_indexes_as_a_sequence(packed):
    archive_path, files = packed
    data = qar.Dataset(str(archive_path))
    names = sorted(files, key=os.fsencode)
    assert data[-1] == (names[-1], files[names[-1]])
    assert data[1:4:2] == [(n, files[n]) for n in names[1:4:2]]
    with pytest.raises(IndexError):
        data[-len(names) - 1]
    with pytest.raises(TypeError):
        data["0"]


def test_extract_replaces_what_stands_and_never_writes_through(tmp_path, packed):
    archive_path, files = packed
    out = tmp_path / "out"
    out.mkdir()
    # A hard link to a file outside the destination: removed, the outside file keeps its bytes.
    (tmp_path / "outside").write_bytes(b"keep me")
    os.link(tmp_path / "outside", out / "small.txt")
    with qar.open(archive_path) as archive:
        archive.extract(out, members=["small.txt"])
    assert (out / "small.txt").read_bytes() == files["small.txt"]
    assert (tmp_path / "outside").read_bytes() == b"keep me"
    # A link, a FIFO (never waited on) and the archive itself: refused.
    os.symlink(tmp_path / "outside", out / "empty")
    os.mkfifo(out / "large")
    script = textwrap.dedent("""
        import sys, qar
        with qar.open(sys.argv[1]) as archive:
            for name in ("empty", "large"):
                try:
                    archive.extract(sys.argv[2], members=[name])
                except OSError as error:
                    print(name, error.errno)
    """)
    done = subprocess.run([sys.executable, "-c", script, str(archive_path), str(out)],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, f"empty {errno.ELOOP}\nlarge {errno.ENXIO}\n")
    assert (tmp_path / "outside").read_bytes() == b"keep me"
    # An archive holding a member of its own name, extracted into its own folder.
    with qar.create(tmp_path / "named.qar") as writer:
        writer.add_bytes("named.qar", b"x")
    with qar.open(tmp_path / "named.qar") as named, \
            pytest.raises(qar.Error, match="the archive itself"):
        named.extract(tmp_path, members=["named.qar"])
    assert (tmp_path / "named.qar").stat().st_size > 1


@pytest.mark.parametrize("served", [False, True], ids=["file", "url"])
def test_a_split_opens_from_its_first_part(tmp_path, web_server, served):
    files = {f"m{k:03d}": os.urandom(3000) for k in range(40)}
    write_tree(tmp_path / "src", files)
    (tmp_path / "www").mkdir()
    subprocess.run([program("qar"), "pack", "-o", str(tmp_path / "www" / "s.qar"), "--split",
                    "20K", "-C", str(tmp_path / "src"), "."], check=True)
    assert len(os.listdir(tmp_path / "www")) > 3
    first = tmp_path / "www" / "s.part0001.qar"
    source = web_server(tmp_path / "www") + "/s.part0001.qar" if served else str(first)
    with qar.open(source) as archive:
        assert len(archive) == len(files)
        assert dict(archive.items()) == files
    assert len(qar.Dataset(source)) == len(files)
