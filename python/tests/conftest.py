"""Shared fixtures: the built programs (QAR_BIN), folders of files and archives packed from them
by qarpack and qar pack, and a real nginx on 127.0.0.1 serving a folder, stopped when the test
that started it ends, however it ends."""
import os
import shutil
import socket
import subprocess
import time

import pytest

BIN = os.environ.get("QAR_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))


def program(name):
    return os.path.join(BIN, name)


def write_tree(root, files):
    for name, data in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def every_item_once(loader):
    """What a DataLoader (its batches lists of items) gives, by name: each name once."""
    seen = {}
    for batch in loader:
        for name, data in batch:
            assert name not in seen
            seen[name] = data
    return seen


def computed_by_two_worker_processes(bag):
    """A Dask bag computed on a local cluster of two worker processes."""
    import distributed
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster):
        return bag.compute()


@pytest.fixture
def files():
    """A tree of files: empty, small, large, in folders, with a name that is not UTF-8."""
    return {
        "empty": b"",
        "small.txt": b"a few bytes",
        "d/inner.bin": os.urandom(3000),
        "d/e/deep": b"deep",
        "large": os.urandom(3 * 1024 * 1024 + 5),
        os.fsdecode(b"odd-\xff-name"): b"not utf-8",
    }


@pytest.fixture
def packed(tmp_path, files):
    """The tree packed by qar pack: (archive path, the files)."""
    write_tree(tmp_path / "src", files)
    archive = tmp_path / "tree.qar"
    subprocess.run([program("qar"), "pack", "-o", str(archive), "-C", str(tmp_path / "src"), "."],
                   check=True)
    return archive, files


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def web_server(tmp_path):
    """A function that serves a folder with nginx and gives its base URL; with tls=True over
    HTTPS, with a certificate made now (certificate_of names its file)."""
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx is None:
        pytest.skip("no nginx (tools/install-dependencies installs it)")
    started = []

    def serve(root, tls=False):
        folder = tmp_path / f"nginx{len(started)}"
        (folder / "temp").mkdir(parents=True)
        port = free_port()
        temps = "".join(f"  {t}_temp_path {folder}/temp;\n"
                        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        user = "user root;\n" if os.geteuid() == 0 else ""
        listen = f"127.0.0.1:{port}"
        if tls:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                            "-keyout", str(folder / "key.pem"), "-out", str(folder / "cert.pem"),
                            "-days", "2", "-subj", "/CN=127.0.0.1",
                            "-addext", "subjectAltName=IP:127.0.0.1"],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            listen += f" ssl; ssl_certificate {folder}/cert.pem; ssl_certificate_key {folder}/key.pem"
        (folder / "nginx.conf").write_text(
            f"daemon off;\nworker_processes 1;\npid {folder}/nginx.pid;\n{user}"
            f"error_log {folder}/error.log;\nevents {{ worker_connections 64; }}\n"
            f"http {{\n  access_log {folder}/access.log;\n{temps}"
            f"  server {{ listen {listen}; root {root}; }}\n}}\n")
        process = subprocess.Popen([nginx, "-c", str(folder / "nginx.conf"), "-p", str(folder),
                                    "-e", str(folder / "error.log")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started.append(process)
        for _ in range(250):
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    break
            time.sleep(0.02)
        return f"{'https' if tls else 'http'}://127.0.0.1:{port}"

    yield serve
    for process in started:
        process.terminate()
        process.wait()


def certificate_of(tmp_path, index=0):
    """The certificate file of the `index`th server that web_server started over TLS."""
    return str(tmp_path / f"nginx{index}" / "cert.pem")
