"""The package's types as a type checker sees them: a member file is a binary file, which
io.TextIOWrapper takes, under mypy --strict (the package's own code checked with it)."""
import os
import subprocess
import sys

import pytest

PACKAGE_FOLDER = os.path.join(os.path.dirname(__file__), "..")


def test_mypy_strict_accepts_the_usual_uses(tmp_path):
    if subprocess.run([sys.executable, "-m", "mypy", "--version"],
                      capture_output=True).returncode != 0:
        pytest.skip("no mypy (tools/install-dependencies installs it)")
    (tmp_path / "use.py").write_text(
        "import io\n"
        "import qar\n"
        "with qar.open('a.qar') as archive:\n"
        "    text = io.TextIOWrapper(archive.open('n'), encoding='utf-8')\n"
        "    line: str = text.readline()\n"
        "    data: bytes = archive.read('n')\n"
        "    infos = [(i.name, i.length) for i in archive.infolist()]\n"
        "    faults = [f for f in archive.verify() if not f.note]\n"
        "    first = qar.Dataset(['a.qar'])[0]\n"
        "with qar.create('b.qar') as writer:\n"
        "    writer.add_bytes('x', b'1')\n")
    done = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental",
                           "--cache-dir", str(tmp_path / "cache"), str(tmp_path / "use.py")],
                          capture_output=True, text=True, timeout=300,
                          env={**os.environ, "MYPYPATH": os.path.abspath(PACKAGE_FOLDER)})
    assert (done.returncode, done.stdout) == (0, "Success: no issues found in 1 source file\n")
