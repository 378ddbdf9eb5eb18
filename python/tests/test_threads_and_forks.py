"""Closing while other threads read or write, and reading in a child of a fork: an error for a
call on a closed object, never a crash; the right bytes in parent and child, never the other's."""
import os
import subprocess
import sys
import textwrap

import pytest

import qar
from conftest import certificate_of

# Each stress runs in a fresh interpreter with a hard timeout, so that a crash or a hang fails
# its test alone.
CLOSE_WHILE_READING = textwrap.dedent("""
    import sys, threading, time, qar
    source, name, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    outcomes = set()
    for _ in range(rounds):
        archive = qar.open(source)
        expected = archive.read(name)
        def reader():
            try:
                while True:
                    if archive.read(name) != expected:
                        outcomes.add("wrong bytes")
            except ValueError as error:
                outcomes.add(str(error))
        threads = [threading.Thread(target=reader) for _ in range(4)]
        for t in threads:
            t.start()
        time.sleep(0.05)
        archive.close()
        for t in threads:
            t.join()
    print(sorted(outcomes))
""")


def run_stress(script, *arguments):
    done = subprocess.run([sys.executable, "-c", script, *map(str, arguments)],
                          capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout, done.stderr


def test_closing_while_threads_read_raises_in_them(packed, web_server):
    archive_path, _ = packed
    url = web_server(archive_path.parent) + "/" + archive_path.name
    for source, name, rounds in ((archive_path, "small.txt", 10), (url, "large", 3)):
        assert run_stress(CLOSE_WHILE_READING, source, name, rounds) == \
            (0, "['I/O operation on closed archive']\n", "")


def test_closing_a_writer_while_it_finishes_waits_for_the_finish(tmp_path):
    script = textwrap.dedent("""
        import sys, threading, qar
        big = sys.argv[1] + "/big"
        with open(big, "wb") as f:
            f.truncate(256 << 20)
        writer = qar._qar.create_path(sys.argv[1] + "/out.qar")
        writer.add_path(b"big", big)
        finishing = threading.Thread(target=writer.finish)
        finishing.start()
        writer.close()
        finishing.join()
        try:
            writer.add_bytes(b"late", b"")
        except ValueError as error:
            print(error)
    """)
    assert run_stress(script, tmp_path) == (0, "I/O operation on closed archive writer\n", "")
    with qar.open(tmp_path / "out.qar") as archive:
        assert archive.info("big").length == 256 << 20


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_a_member_file_reads_on_in_parent_and_child_of_a_fork(tmp_path, web_server, tls):
    data = os.urandom(20 << 20)
    (tmp_path / "www").mkdir()
    writer = qar.create(tmp_path / "www" / "a.qar")
    with writer:
        writer.add_bytes("big", data)
    url = web_server(tmp_path / "www", tls=tls) + "/a.qar"
    mib = 1 << 20
    with qar.open(url, cafile=certificate_of(tmp_path) if tls else None) as archive, \
            archive.open("big") as member:
        assert member.read(mib) == data[:mib]
        child = os.fork()
        if child == 0:
            os._exit(0 if member.read(mib) == data[mib:2 * mib] else 1)
        _, status = os.waitpid(child, 0)
        assert os.waitstatus_to_exitcode(status) == 0
        # The parent's connection went on untouched by the child.
        assert member.read(4 * mib) == data[mib:5 * mib]
        assert archive.read("big") == data


def test_urls_in_any_case_and_shown_without_secrets(packed, web_server):
    archive_path, files = packed
    url = web_server(archive_path.parent) + "/" + archive_path.name
    secret = "HTTP://reader:s3cret@" + url[len("http://"):] + "?token=0ddba11"
    with qar.open(secret) as archive:
        assert archive.read("small.txt") == files["small.txt"]
        assert repr(archive) == f"<qar.Archive ['HTTP://{url[len('http://'):]}'] open>"
