"""The benchmark's rows for archives in an object store: moto's S3 server (tests/s3/moto_fixture.py,
signature checks on) on 127.0.0.1 behind a proxy that adds 20 ms to every round trip, 10 ms each
way (tools/delay-proxy), the requests counted in the server's log; the peer is boto3, in the same
Python that runs the server. Used by tools/benchmark; also runs alone:

    tools/benchmark_s3.py BIN_DIR WORK_DIR RUNS"""
import os
import shutil
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchmark_http import free_port, timed, wait_for, write_archive  # noqa: E402

ROUND_TRIP_MS = 20
# Targets.
LIST_REQUESTS = 2
CAT_REQUESTS = 3
CAT_SHARE_OF_ZIP = 0.2
EXTRACT_SHARE_OF_DOWNLOAD = 1.1
PACK_SHARE_OF_UPLOAD = 1.2
LOADER_ARCHIVES = 50
DASK_ARCHIVES = 8

# A zip's member read through zipfile over boto3's range reads, 64 KiB a read at least (as
# fsspec's and s3fs's files read).
ZIP_READER = """
import io, sys, zipfile, boto3
s3 = boto3.client("s3")
class Ranges(io.RawIOBase):
    def __init__(self, bucket, key):
        self.bucket, self.key, self.at = bucket, key, 0
        self.size = s3.head_object(Bucket=bucket, Key=key)["ContentLength"]
    def readable(self): return True
    def seekable(self): return True
    def tell(self): return self.at
    def seek(self, offset, whence=0):
        self.at = offset if whence == 0 else self.at + offset if whence == 1 else self.size + offset
        return self.at
    def readinto(self, into):
        n = min(len(into), self.size - self.at)
        if n <= 0:
            return 0
        data = s3.get_object(Bucket=self.bucket, Key=self.key,
                             Range=f"bytes={self.at}-{self.at + n - 1}")["Body"].read()
        into[:len(data)] = data
        self.at += len(data)
        return len(data)
with io.BufferedReader(Ranges("bench", sys.argv[1]), buffer_size=65536) as f:
    sys.stdout.buffer.write(zipfile.ZipFile(f).read(sys.argv[2]))
"""
DOWNLOAD = 'import sys, boto3; boto3.client("s3").download_file("bench", sys.argv[1], sys.argv[2])'
UPLOAD = 'import sys, boto3; boto3.client("s3").upload_file(sys.argv[2], "bench", sys.argv[1])'
# A site's files put one by one, side by side as `aws s3 sync` does (10 at once), each with its
# type: the way a static site is deployed file by file.
SYNC = """
import concurrent.futures, mimetypes, os, sys, boto3
folder, prefix = sys.argv[1], sys.argv[2]
s3 = boto3.client("s3")
paths = [os.path.join(root, name) for root, _, names in os.walk(folder) for name in names]
def put(path):
    s3.upload_file(path, "bench", prefix + os.path.relpath(path, folder),
                   ExtraArgs={"ContentType": mimetypes.guess_type(path)[0] or "application/octet-stream"})
with concurrent.futures.ThreadPoolExecutor(10) as pool:
    list(pool.map(put, paths))
"""
SITE_PAGES = 3000
DEPLOY_UPLOADS = 3
# Run by Debian's python3 (torch, dask): every member once, and what it read.
# (Files, not -c: workers started by spawn import the main module again.)
LOADER = """
import sys, torch, qar
def items(batch): return batch
if __name__ == "__main__":
    loader = torch.utils.data.DataLoader(qar.Dataset(sys.argv[1]), batch_size=64, num_workers=4,
                                         multiprocessing_context=sys.argv[2], collate_fn=items)
    names = [name for batch in loader for name, data in batch]
    print(len(names), len(set(names)))
"""
DASK = """
import sys, distributed, qar.dask
if __name__ == "__main__":
    bag = qar.dask.read_members([sys.argv[1]])
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        read = bag.compute()
    print(len(read), len(set(name for name, _ in read)))
"""


class Store:
    """The S3 server on a bucket holding the files of `folder`, and the delaying proxy before it."""

    def __init__(self, work, folder, tools):
        port = free_port()
        self.ready = os.path.join(work, "ready")
        fixture = os.path.join(tools, "..", "tests", "s3", "moto_fixture.py")
        self.server = subprocess.Popen([sys.executable, fixture, str(port), "bench", folder,
                                        self.ready], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        for _ in range(1200):
            if os.path.exists(self.ready) or self.server.poll() is not None:
                break
            time.sleep(0.1)
        if not os.path.exists(self.ready):
            self.server.terminate()
            sys.exit("the S3 server did not start (moto and boto3 in this python3)")
        key_id, secret = open(self.ready).read().split()
        proxy_port = free_port()
        self.proxy = subprocess.Popen([sys.executable, os.path.join(tools, "delay-proxy"),
                                       str(proxy_port), str(port), str(ROUND_TRIP_MS)],
                                      stdout=subprocess.DEVNULL)
        wait_for(proxy_port)
        self.environment = {"AWS_ENDPOINT_URL": f"http://127.0.0.1:{proxy_port}",
                            "AWS_ACCESS_KEY_ID": key_id, "AWS_SECRET_ACCESS_KEY": secret,
                            "AWS_REGION": "us-east-1", "HOME": work}
        self.log = self.ready + ".requests"

    def forget(self):
        open(self.log, "w").close()

    def requests(self, holding=""):
        with open(self.log) as f:
            return sum(1 for line in f if holding in line)

    def stop(self):
        for process in (self.proxy, self.server):
            process.terminate()
            process.wait()


def shards(folder, count, members_each):
    os.makedirs(folder, exist_ok=True)
    for shard in range(count):
        write_archive(os.path.join(folder, f"shard-{shard:02d}.qar"),
                      [(f"s{shard:02d}/m{k:04d}".encode(), os.urandom(256))
                       for k in range(members_each)])


def write_site(folder):
    """A static site of SITE_PAGES pages and a few files beside them."""
    files = {
        "index.html": b"<!doctype html><title>Front</title><link rel=stylesheet href=css/site.css>"
                      b"<script src=js/app.js defer></script><h1>Front</h1>",
        "css/site.css": b"body { font-family: sans-serif; }",
        "js/app.js": b"document.title += ' (script ran)';",
        "img/picture.png": os.urandom(24 * 1024),
        "guide/index.html": b"<!doctype html><title>Guide</title>",
        "404.html": b"<!doctype html><title>Missing</title>",
        "data/big.bin": os.urandom(1 << 20),
        "fonts/text.woff2": os.urandom(40 * 1024),
    }
    for k in range(SITE_PAGES):
        files[f"pages/p{k}.html"] = f"<!doctype html><title>Page {k}</title><p>page {k}".encode()
    for name, data in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def in_store(bin_dir, work, runs):
    """Every row: seconds and requests of each step, and of its peer."""
    qar = os.path.join(bin_dir, "qar")
    bucket = os.path.join(work, "bucket")
    os.makedirs(bucket, exist_ok=True)
    many = [(f"member-{k:06d}".encode(), os.urandom(64)) for k in range(100000)]
    write_archive(os.path.join(bucket, "many.qar"), many)
    with zipfile.ZipFile(os.path.join(bucket, "many.zip"), "w", zipfile.ZIP_STORED) as z:
        for name, data in many:
            z.writestr(name.decode(), data)
    kib_folder = os.path.join(work, "kib")
    os.makedirs(kib_folder, exist_ok=True)
    for k in range(20000):
        with open(os.path.join(kib_folder, f"file-{k:05d}"), "wb") as f:
            f.write(os.urandom(1024))
    subprocess.run([qar, "pack", "-o", os.path.join(bucket, "kib.qar"), "-C", kib_folder, "."],
                   check=True)
    shards(os.path.join(bucket, "loader"), LOADER_ARCHIVES, 200)
    shards(os.path.join(bucket, "dask"), DASK_ARCHIVES, 500)
    store = Store(work, bucket, os.path.dirname(os.path.abspath(__file__)))
    environment = dict(os.environ, **store.environment)
    r = {}

    def run(command):
        return subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.PIPE,
                              env=environment).stdout

    def counted(command, key, holding=""):
        store.forget()
        output = run(command)
        r[key + " requests"] = store.requests(holding)
        return output

    def timed_here(command, times, prepare=None):
        saved = dict(os.environ)
        os.environ.update(store.environment)
        try:
            return timed(command, times, prepare)
        finally:
            os.environ.clear()
            os.environ.update(saved)

    try:
        url = "s3://bench/many.qar"
        r["list"] = timed_here(f"{qar} list {url}", runs)
        counted(f"{qar} list {url}", "list")
        r["list prefix"] = timed_here(f"{qar} list s3://bench/loader/", runs)
        counted(f"{qar} list s3://bench/loader/", "list prefix")
        member = "member-054321"
        r["cat"] = timed_here(f"{qar} cat {url} {member}", runs)
        if counted(f"{qar} cat {url} {member}", "cat") != dict(many)[member.encode()]:
            sys.exit("qar cat read other bytes")
        zip_command = f"{sys.executable} -c '{ZIP_READER}' many.zip {member}"
        if counted(zip_command, "zip cat") != dict(many)[member.encode()]:
            sys.exit("the zip reader read other bytes")
        r["zip cat"] = timed_here(zip_command, max(3, runs // 2))
        out = os.path.join(work, "s3-out")
        local = os.path.join(work, "kib-local.qar")

        def clear():
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            if os.path.exists(local):
                os.remove(local)
            subprocess.run(["sync"], check=True)

        r["extract"] = timed_here(f"{qar} extract s3://bench/kib.qar -C {out}", runs, clear)
        clear()
        counted(f"{qar} extract s3://bench/kib.qar -C {out}", "extract")
        r["download and extract"] = timed_here(
            f"{sys.executable} -c '{DOWNLOAD}' kib.qar {local} && {qar} extract {local} -C {out}",
            runs, clear)
        r["extract MiB"] = os.path.getsize(os.path.join(bucket, "kib.qar")) / (1 << 20)
        r["pack"] = timed_here(f"{qar} pack -o s3://bench/packed.qar -C {kib_folder} .", runs)
        counted(f"{qar} pack -o s3://bench/packed.qar -C {kib_folder} .", "pack")
        r["pack and upload"] = timed_here(
            f"{qar} pack -o {local} -C {kib_folder} . && "
            f"{sys.executable} -c '{UPLOAD}' uploaded.qar {local}", runs, clear)
        # A static site: the archive and, beside it, the loader and the worker, against its files.
        site = os.path.join(work, "site-files")
        write_site(site)
        site_kit = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "js",
                                "dist", "site")
        deploy = (f"{qar} pack -o s3://bench/site/site.qar -C {site} . && "
                  f"{sys.executable} -c '{SYNC}' {site_kit} site/")
        r["deploy"] = timed_here(deploy, max(3, runs // 2))
        counted(deploy, "deploy", "PUT /bench/site/")
        sync = f"{sys.executable} -c '{SYNC}' {site} files/"
        r["sync"] = timed_here(sync, max(3, runs // 2))
        counted(sync, "sync", "PUT /bench/files/")
        # The Python rows: Debian's interpreter, with torch and dask, and the package built.
        python = "/usr/bin/python3 -W ignore::UserWarning"
        package = os.path.join(os.path.dirname(os.path.abspath(bin_dir)), "python")
        environment["PYTHONPATH"] = package
        scripts = {}
        for name, text in (("loader", LOADER), ("dask", DASK)):
            scripts[name] = os.path.join(work, f"run_{name}.py")  # (not dask.py: it would hide dask)
            with open(scripts[name], "w") as f:
                f.write(text)
        for start in ("fork", "spawn"):
            seen = counted(f"{python} {scripts['loader']} s3://bench/loader/ {start}",
                           f"loader {start}", "bytes=0-65535").split()
            r[f"loader {start} members"] = [int(n) for n in seen]
        seen = counted(f"{python} {scripts['dask']} s3://bench/dask/", "dask",
                       "bytes=0-65535").split()
        r["dask members"] = [int(n) for n in seen]
    finally:
        store.stop()
    return r


def print_s3(r):
    print(f"| in an S3 bucket (moto's server), {ROUND_TRIP_MS} ms added to each round trip | qar | "
          f"against | qar / against | requests: qar / against |")
    print("|---|---|---|---|---|")

    def d(seconds):
        return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"
    rows = [
        ("`qar list` of 100,000 members", r["list"], None, f"{r['list requests']}"),
        (f"`qar list` of a prefix of {LOADER_ARCHIVES} archives (opened side by side)",
         r["list prefix"], None, f"{r['list prefix requests']} (a listing, then an open each)"),
        ("`qar cat` of one member among 100,000, cold", r["cat"],
         ("zipfile over boto3 range reads", r["zip cat"]),
         f"{r['cat requests']} / {r['zip cat requests']}"),
        (f"`qar extract` of 20,000 x 1 KiB ({r['extract MiB']:.1f} MiB)", r["extract"],
         ("boto3 `download_file`, then `qar extract` of the file", r["download and extract"]),
         f"{r['extract requests']}"),
        ("`qar pack -o s3://...` of 20,000 x 1 KiB", r["pack"],
         ("`qar pack` to a file, then boto3 `upload_file`", r["pack and upload"]),
         f"{r['pack requests']}"),
        (f"a site of {SITE_PAGES + 8:,} files deployed: `qar pack -o s3://...`, then the "
         f"loader and the worker", r["deploy"],
         ("its files put 10 at once with boto3", r["sync"]),
         f"{r['deploy requests']} / {r['sync requests']:,} uploads"),
    ]
    for label, ours, against, requests in rows:
        if against:
            print(f"| {label} | {d(ours)} | {against[0]} {d(against[1])} | "
                  f"{ours / against[1]:.2f} | {requests} |")
        else:
            print(f"| {label} | {d(ours)} | – | – | {requests} |")
    for start in ("fork", "spawn"):
        got, distinct = r[f"loader {start} members"]
        print(f"| DataLoader, 4 workers ({start}), {LOADER_ARCHIVES} archives of 200 members | "
              f"{got:,} members, {distinct:,} distinct | – | – | "
              f"{r[f'loader {start} requests']} opens |")
    got, distinct = r["dask members"]
    print(f"| Dask, 2 worker processes, a prefix of {DASK_ARCHIVES} archives of 500 members | "
          f"{got:,} members, {distinct:,} distinct | – | – | {r['dask requests']} opens |")
    print()


def s3_failures(r):
    checks = [
        (r["list requests"] <= LIST_REQUESTS, f"qar list: {r['list requests']} requests"),
        (r["list prefix requests"] == LOADER_ARCHIVES + 1,
         f"qar list of a prefix: {r['list prefix requests']} requests"),
        (r["cat requests"] <= CAT_REQUESTS, f"qar cat: {r['cat requests']} requests"),
        (r["cat"] <= CAT_SHARE_OF_ZIP * r["zip cat"],
         f"qar cat: {r['cat'] / r['zip cat']:.2f} of zipfile over boto3"),
        (r["extract"] <= EXTRACT_SHARE_OF_DOWNLOAD * r["download and extract"],
         f"qar extract: {r['extract'] / r['download and extract']:.2f} of download and extract"),
        (r["pack"] <= PACK_SHARE_OF_UPLOAD * r["pack and upload"],
         f"qar pack: {r['pack'] / r['pack and upload']:.2f} of pack and upload"),
        (r["dask members"] == [DASK_ARCHIVES * 500] * 2, f"Dask: {r['dask members']} members"),
        (r["deploy requests"] <= DEPLOY_UPLOADS, f"a site's deploy: {r['deploy requests']} uploads"),
    ]
    for start in ("fork", "spawn"):
        checks += [
            (r[f"loader {start} requests"] == LOADER_ARCHIVES,
             f"DataLoader ({start}): {r[f'loader {start} requests']} opens"),
            (r[f"loader {start} members"] == [LOADER_ARCHIVES * 200] * 2,
             f"DataLoader ({start}): {r[f'loader {start} members']} members"),
        ]
    return [f"in a bucket: {text}" for ok, text in checks if not ok]


if __name__ == "__main__":
    rows = in_store(sys.argv[1], sys.argv[2], int(sys.argv[3]))
    print_s3(rows)
    problems = s3_failures(rows)
    for problem in problems:
        print(problem, file=sys.stderr)
    sys.exit(1 if problems else 0)
