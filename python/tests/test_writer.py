"""qar.create: archives written from Python read back byte for byte by the programs; an exception
in the block leaves nothing; names are checked."""
import io
import os
import subprocess

import pytest

import qar
from conftest import program


def test_a_written_archive_is_what_qar_lists_and_extracts(tmp_path):
    (tmp_path / "file.bin").write_bytes(os.urandom(70000))
    with qar.create(tmp_path / "w.qar") as writer:
        writer.add_bytes("b/c.txt", b"hello")
        writer.add_bytes(b"raw-\xfe", b"bytes name")
        writer.add_file("a.bin", tmp_path / "file.bin")
    listed = subprocess.run([program("qar"), "list", str(tmp_path / "w.qar")], check=True,
                            stdout=subprocess.PIPE).stdout
    assert listed.split(b"\n")[:-1] == [b"a.bin", b"b/c.txt", b"raw-\xfe"]
    with qar.open(tmp_path / "w.qar") as archive:
        assert archive.read("a.bin") == (tmp_path / "file.bin").read_bytes()
        assert archive.read(os.fsdecode(b"raw-\xfe")) == b"bytes name"


def test_an_exception_abandons_the_archive_and_keeps_what_stood(tmp_path):
    target = tmp_path / "keep.qar"
    target.write_bytes(b"the old archive")
    with pytest.raises(RuntimeError):
        with qar.create(target) as writer:
            writer.add_bytes("x", b"new")
            raise RuntimeError("stop")
    assert target.read_bytes() == b"the old archive"
    assert os.listdir(tmp_path) == ["keep.qar"]


def test_names_are_checked_and_repeats_refused(tmp_path):
    with qar.create(tmp_path / "n.qar") as writer:
        for bad in ["", "/abs", "a//b", "../up", "a/./b", "x" * 256]:
            with pytest.raises(qar.WriteError):
                writer.add_bytes(bad, b"")
        writer.add_bytes("same", b"1")
        with pytest.raises(qar.WriteError, match="same"):
            writer.add_bytes("same", b"2")
        with pytest.raises(FileNotFoundError):
            writer.add_file("gone", tmp_path / "nowhere")
    with qar.open(tmp_path / "n.qar") as archive:
        assert archive.names() == ["same"]


def test_an_archive_goes_to_a_file_object(tmp_path):
    memory = io.BytesIO()
    with qar.create(memory) as writer:
        writer.add_bytes("m", b"in memory")
    (tmp_path / "m.qar").write_bytes(memory.getvalue())
    with open(tmp_path / "f.qar", "wb") as f:
        with qar.create(f) as writer:
            writer.add_bytes("m", b"in memory")
    assert (tmp_path / "f.qar").read_bytes() == memory.getvalue()
    with qar.open(tmp_path / "m.qar") as archive:
        assert archive.read("m") == b"in memory"


def test_threads_reading_ahead_write_the_same_archive(tmp_path):
    files = tmp_path / "files"
    files.mkdir()
    for k in range(3000):
        (files / f"f{k:04d}").write_bytes(os.urandom(k % 300))
    archives = []
    for jobs in (1, 4):
        target = tmp_path / f"j{jobs}.qar"
        with qar.create(target, jobs=jobs) as writer:
            for k in range(3000):
                writer.add_file(f"d/f{k:04d}", files / f"f{k:04d}")
            writer.add_bytes("a", b"from memory")
        archives.append(target.read_bytes())
    assert archives[0] == archives[1]
    with qar.open(tmp_path / "j4.qar") as archive:
        assert archive.read("d/f2999") == (files / "f2999").read_bytes()
    for bad in (0, -1, True, 1.5):
        with pytest.raises(ValueError, match="jobs must be 1 or more"):
            qar.create(tmp_path / "bad.qar", jobs=bad)
    assert not (tmp_path / "bad.qar").exists()
