"""qar.open of an s3:// object: a private bucket on a real S3 server (moto's, signature checks on)
read with the credentials of the environment; a wrong secret named in the store's words."""
import os
import shutil
import subprocess
import time

import pytest

import qar
from conftest import free_port

FIXTURE = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "s3", "moto_fixture.py")


@pytest.fixture
def s3_bucket(tmp_path):
    """A bucket holding a.qar (A.txt "hi", b/c "deep"); the environment's endpoint and keys."""
    folder = tmp_path / "bucket"
    folder.mkdir()
    with qar.create(folder / "a.qar") as writer:
        writer.add_bytes("A.txt", b"hi")
        writer.add_bytes("b/c", b"deep")
    port = free_port()
    ready = tmp_path / "ready"
    # The machine's Python ships moto; Debian's python3, which runs these tests, does not.
    python = shutil.which("python3")
    process = subprocess.Popen([python, FIXTURE, str(port), "bucket", str(folder), str(ready)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while not ready.exists() and time.monotonic() < deadline and process.poll() is None:
            time.sleep(0.1)
        assert ready.exists(), "the S3 server did not start (moto and boto3 in python3 on PATH)"
        key_id, secret = ready.read_text().split()
        yield {"AWS_ENDPOINT_URL": f"http://127.0.0.1:{port}", "AWS_ACCESS_KEY_ID": key_id,
               "AWS_SECRET_ACCESS_KEY": secret, "HOME": str(tmp_path)}
    finally:
        process.terminate()
        process.wait(timeout=10)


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
