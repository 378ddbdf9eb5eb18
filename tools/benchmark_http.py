"""The benchmark's rows for archives on a web server: a real nginx on 127.0.0.1 behind a proxy
that adds 20 ms to every round trip (tools/delay-proxy), the requests counted in nginx's log.
Used by tools/benchmark."""
import os
import shutil
import socket
import struct
import subprocess
import sys
import time
import zipfile

ROUND_TRIP_MS = 20
# Targets.
LIST_REQUESTS = 2
SMALL_LIST_REQUESTS = 1
CAT_REQUESTS = 3
CAT_SHARE_OF_ZIP = 0.2
MANY_CAT_SHARE = 0.3
EXTRACT_SHARE_OF_DOWNLOAD = 1.1
MOUNT_READ_SHARE_OF_CURL = 0.8
# Each byte of a large read through a mount is fetched once, about.
MOUNT_READ_BYTES_SENT = 1.05

ZIP_READER = """
import sys, time, zipfile, fsspec
fs = fsspec.filesystem("http")
with fs.open(sys.argv[1], "rb", block_size=65536) as f:
    data = zipfile.ZipFile(f).read(sys.argv[2])
sys.stdout.buffer.write(data)
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(port):
    for _ in range(250):
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return
        time.sleep(0.02)
    sys.exit(f"nothing answers on port {port}")


class Server:
    """nginx serving `root`, and the delaying proxy in front of it."""

    def __init__(self, work, root, tools, round_trip_ms=ROUND_TRIP_MS, rate_mib=None):
        self.folder = os.path.join(work, "nginx")
        os.makedirs(os.path.join(self.folder, "temp"), exist_ok=True)
        self.log = os.path.join(self.folder, "access.log")
        port = free_port()
        temps = "".join(f"  {t}_temp_path {self.folder}/temp;\n"
                        for t in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(os.path.join(self.folder, "nginx.conf"), "w") as f:
            f.write(f"daemon off;\nworker_processes 1;\npid {self.folder}/nginx.pid;\n{user}"
                    f"worker_rlimit_nofile 8192;\nerror_log {self.folder}/error.log;\n"
                    f"events {{ worker_connections 4096; }}\n"
                    f"http {{\n  log_format counted '$status $body_bytes_sent $request';\n"
                    f"  access_log {self.log} counted;\n{temps}"
                    f"  server {{ listen 127.0.0.1:{port}; root {root}; }}\n}}\n")
        nginx = "/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else "nginx"
        self.nginx = subprocess.Popen([nginx, "-c", f"{self.folder}/nginx.conf", "-p", self.folder,
                                       "-e", f"{self.folder}/error.log"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(port)
        self.port = free_port()
        self.proxy = subprocess.Popen([sys.executable, os.path.join(tools, "delay-proxy"),
                                       str(self.port), str(port), str(round_trip_ms)] +
                                      ([str(rate_mib)] if rate_mib else []),
                                      stdout=subprocess.DEVNULL)
        wait_for(self.port)

    def url(self, name):
        return f"http://127.0.0.1:{self.port}/{name}"

    def forget(self):
        time.sleep(0.1)  # a request cut off by its client is logged when its connection ends
        open(self.log, "w").close()

    def requests(self):
        time.sleep(0.1)
        with open(self.log) as f:
            return sum(1 for _ in f)

    def bytes_sent(self):
        """The body bytes sent for the requests logged since the last forget()."""
        time.sleep(0.1)
        with open(self.log) as f:
            return sum(int(line.split()[1]) for line in f if line.strip())

    def stop(self):
        for process in (self.proxy, self.nginx):
            process.terminate()
            process.wait()


def write_archive(path, members):
    """An archive of (name, bytes) pairs, in the order given (sorted names give a sorted index).
    The Python rows use it too."""
    header = 4 + sum(12 + len(name) for name, _ in members)
    with open(path, "wb") as f:
        f.write(struct.pack("<i", len(members)))
        offset = header
        for name, data in members:
            f.write(struct.pack("<i", len(name)) + name + struct.pack("<ii", offset, len(data)))
            offset += len(data)
        for _, data in members:
            f.write(data)


def timed(command, runs, prepare=None):
    """The median seconds of `runs` runs of a shell command."""
    times = []
    for _ in range(runs):
        if prepare:
            prepare()
        started = time.monotonic()
        subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.DEVNULL)
        times.append(time.monotonic() - started)
    return sorted(times)[len(times) // 2]


def over_http(bin_dir, work, runs):
    """Every HTTP row: seconds and requests of each step, and of its peer."""
    qar = os.path.join(bin_dir, "qar")
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    names = [f"member-{k:06d}".encode() for k in range(100000)]
    many = [(name, os.urandom(64)) for name in names]
    write_archive(os.path.join(root, "many.qar"), many)
    with zipfile.ZipFile(os.path.join(root, "many.zip"), "w", zipfile.ZIP_STORED) as z:
        for name, data in many:
            z.writestr(name.decode(), data)
    write_archive(os.path.join(root, "example.qar"), [(b"A.txt", b"hi"), (b"b.dat", b"\1\2\3")])
    kib = [(f"file-{k:05d}".encode(), os.urandom(1024)) for k in range(20000)]
    write_archive(os.path.join(root, "kib.qar"), kib)
    big = 256 << 20
    with open(os.path.join(root, "big.qar"), "wb") as f:
        header = 4 + 12 + 3
        f.write(struct.pack("<i", 1) + struct.pack("<i", 3) + b"big" +
                struct.pack("<ii", header, big))
        chunk = os.urandom(1 << 20)
        for _ in range(big >> 20):
            f.write(chunk)
    server = Server(work, root, os.path.dirname(os.path.abspath(__file__)))
    r = {}
    try:
        url = server.url("many.qar")

        def counted(command, key):
            server.forget()
            subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.DEVNULL)
            r[key + " requests"] = server.requests()

        r["list"] = timed(f"{qar} list {url}", runs)
        counted(f"{qar} list {url}", "list")
        counted(f"{qar} list {server.url('example.qar')}", "small list")
        member = "member-054321"
        r["cat"] = timed(f"{qar} cat {url} {member}", runs)
        counted(f"{qar} cat {url} {member}", "cat")
        # Debian's interpreter, which has Debian's fsspec.
        python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
        zip_command = f"{python} -c '{ZIP_READER}' {server.url('many.zip')} {member}"
        check = subprocess.run(["sh", "-c", zip_command], stdout=subprocess.PIPE, check=True)
        if check.stdout != dict(many)[member.encode()]:
            sys.exit("the zip reader read other bytes")
        r["zip cat"] = timed(zip_command, max(3, runs // 2))
        counted(zip_command, "zip cat")
        hundred = " ".join(f"member-{k:06d}" for k in range(0, 100000, 1000))
        r["cat 100"] = timed(f"{qar} cat {url} {hundred}", runs)
        r["cat 100 separately"] = timed(
            " ; ".join(f"{qar} cat {url} member-{k:06d}" for k in range(0, 100000, 1000)),
            max(1, runs // 3))
        out = os.path.join(work, "http-out")
        local = os.path.join(work, "kib-local.qar")

        def clear():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            if os.path.exists(local):
                os.remove(local)
            subprocess.run(["sync"], check=True)

        kib_url = server.url("kib.qar")
        r["extract"] = timed(f"{qar} extract {kib_url} -C {out}", runs, clear)
        clear()
        counted(f"{qar} extract {kib_url} -C {out}", "extract")
        r["download and extract"] = timed(
            f"curl -s -o {local} {kib_url} && {qar} extract {local} -C {out}", runs, clear)
        r["extract MiB"] = os.path.getsize(os.path.join(root, "kib.qar")) / (1 << 20)
        mnt = os.path.join(work, "http-mnt")
        os.makedirs(mnt, exist_ok=True)
        subprocess.run([qar, "mount", url, mnt], check=True)
        try:
            server.forget()
            started = time.monotonic()
            subprocess.run(["sh", "-c", f"ls -l {mnt} > /dev/null"], check=True)
            r["mount ls -l"] = time.monotonic() - started
            r["mount ls -l requests"] = server.requests()
        finally:
            subprocess.run(["fusermount3", "-u", mnt], check=True)
        big_url = server.url("big.qar")
        subprocess.run([qar, "mount", big_url, mnt], check=True)
        try:
            server.forget()
            started = time.monotonic()
            subprocess.run(["sh", "-c", f"cat {mnt}/big > /dev/null"], check=True)
            r["mount read"] = time.monotonic() - started
            r["mount read requests"] = server.requests()
            r["mount read sent"] = server.bytes_sent() / big
        finally:
            subprocess.run(["fusermount3", "-u", mnt], check=True)
        r["curl read"] = timed(f"curl -s -r 19-{19 + big - 1} -o /dev/null {big_url}", 3)
    finally:
        server.stop()
    return r


def print_http(r):
    print(f"| over HTTP, {ROUND_TRIP_MS} ms added to each round trip | qar | against | "
          f"qar / against | requests: qar / against |")
    print("|---|---|---|---|---|")

    def d(seconds):
        return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"
    rows = [
        ("`qar list` of 100,000 members", r["list"], None, None,
         f"{r['list requests']} (an index of 64 KiB or less: {r['small list requests']})"),
        ("`qar cat` of one member among 100,000, cold", r["cat"],
         ("zipfile over fsspec's HTTP", r["zip cat"]), None,
         f"{r['cat requests']} / {r['zip cat requests']}"),
        ("100 members with one `qar cat`", r["cat 100"],
         ("100 `qar cat` runs", r["cat 100 separately"]), None, ""),
        (f"`qar extract` of 20,000 x 1 KiB ({r['extract MiB']:.1f} MiB)", r["extract"],
         ("`curl -o`, then `qar extract` of the file", r["download and extract"]), None,
         f"{r['extract requests']}"),
        ("`ls -l` of a mount of 100,000 members", r["mount ls -l"], None, None,
         f"{r['mount ls -l requests']} after the open"),
        ("reading a 256 MiB member through a mount", r["mount read"],
         ("`curl` of the same range", r["curl read"]), None,
         f"{r['mount read requests']} (the server sent {r['mount read sent']:.2f}x the member)"),
    ]
    for label, ours, against, _, requests in rows:
        if against:
            print(f"| {label} | {d(ours)} | {against[0]} {d(against[1])} | "
                  f"{ours / against[1]:.2f} | {requests} |")
        else:
            print(f"| {label} | {d(ours)} | – | – | {requests} |")
    print()


def http_failures(r):
    failures = []
    checks = [
        (r["list requests"] <= LIST_REQUESTS, f"qar list: {r['list requests']} requests"),
        (r["small list requests"] <= SMALL_LIST_REQUESTS,
         f"qar list of a small index: {r['small list requests']} requests"),
        (r["cat requests"] <= CAT_REQUESTS and r["cat requests"] <= r["zip cat requests"],
         f"qar cat: {r['cat requests']} requests (zip: {r['zip cat requests']})"),
        (r["cat"] <= CAT_SHARE_OF_ZIP * r["zip cat"],
         f"qar cat over HTTP: {r['cat'] / r['zip cat']:.2f} of the zip reader's time"),
        (r["cat 100"] <= MANY_CAT_SHARE * r["cat 100 separately"],
         f"100 members in one qar cat: {r['cat 100'] / r['cat 100 separately']:.2f} of 100 runs"),
        (r["extract requests"] <= r["extract MiB"] + 2,
         f"qar extract over HTTP: {r['extract requests']} requests"),
        (r["extract"] <= EXTRACT_SHARE_OF_DOWNLOAD * r["download and extract"],
         f"qar extract over HTTP: {r['extract'] / r['download and extract']:.2f} of download "
         f"and extract"),
        (r["mount ls -l requests"] == 0,
         f"ls -l of a mount: {r['mount ls -l requests']} requests after the open"),
        (r["mount read sent"] <= MOUNT_READ_BYTES_SENT,
         f"a large read through a mount: the server sent {r['mount read sent']:.2f}x its bytes"),
        (r["curl read"] / r["mount read"] >= MOUNT_READ_SHARE_OF_CURL,
         f"a large read through a mount: {r['curl read'] / r['mount read']:.2f} of curl's speed"),
    ]
    return [f"over HTTP: {text}" for ok, text in checks if not ok]
