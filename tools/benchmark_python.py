"""The benchmark's rows for the Python package, run by Debian's python3 (which has torch and dask)
with the package built by CMake: opening, reading and iterating against zipfile and tarfile over
the same files, threads, PyTorch's DataLoader and Dask. Used by tools/benchmark, which runs this
file as a script: benchmark_python.py BIN_DIR WORK RUNS (prints a JSON object)."""
import json
import os
import random
import statistics
import subprocess
import sys
import tarfile
import threading
import time
import zipfile

from benchmark_http import write_archive  # beside this script

# Targets.
OPEN_SHARE_OF_ZIP = 1 / 20
OPEN_MILLION_SHARE_OF_ZIP = 0.05
READ_SHARE_OF_ZIP = 1 / 10
ITERATE_SHARE_OF_TAR = 1 / 20
THREADS_GAIN = 1.5
LOADER_GAIN_OVER_ZIP = 1.5


def median_seconds(work, runs):
    times = []
    for _ in range(runs):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


class ZipDataset:
    """The peer: a map-style data set that opens a zipfile.ZipFile per worker process."""

    def __init__(self, path):
        self.path = path
        self.names = sorted(zipfile.ZipFile(path).namelist())
        self.zip = None
        self.pid = -1

    def __len__(self):
        return len(self.names)

    def __getitem__(self, i):
        if self.zip is None or self.pid != os.getpid():
            self.zip = zipfile.ZipFile(self.path)
            self.pid = os.getpid()
        return self.names[i], self.zip.read(self.names[i])

    def __getstate__(self):
        return {"path": self.path, "names": self.names}

    def __setstate__(self, state):
        self.__dict__.update(state, zip=None, pid=-1)


def as_list(batch):
    return batch


def main():
    bin_dir, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
    sys.path.insert(0, os.path.join(os.path.dirname(bin_dir), "python"))
    import qar
    os.makedirs(work, exist_ok=True)
    r = {}
    rng = random.Random(3)
    members = [(f"member-{k:06d}".encode(), rng.randbytes(64)) for k in range(100000)]
    small = os.path.join(work, "small.qar")
    write_archive(small, members)
    small_zip = os.path.join(work, "small.zip")
    with zipfile.ZipFile(small_zip, "w", zipfile.ZIP_STORED) as z:
        for name, data in members:
            z.writestr(name.decode(), data)
    small_tar = os.path.join(work, "small.tar")
    with tarfile.open(small_tar, "w") as t:
        import io
        for name, data in members:
            info = tarfile.TarInfo(name.decode())
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))

    # Opening.
    r["open"] = median_seconds(lambda: qar.open(small).close(), runs)
    r["zip open"] = median_seconds(lambda: zipfile.ZipFile(small_zip).close(), runs)
    million = [(f"member-{k:013d}".encode(), b"") for k in range(1000000)]
    big = os.path.join(work, "million.qar")
    write_archive(big, million)
    big_zip = os.path.join(work, "million.zip")
    with zipfile.ZipFile(big_zip, "w", zipfile.ZIP_STORED) as z:
        for name, _ in million:
            z.writestr(name.decode(), b"")
    del million
    r["open million"] = median_seconds(lambda: qar.open(big).close(), 3)
    r["zip open million"] = median_seconds(lambda: zipfile.ZipFile(big_zip).close(), 3)
    os.remove(big)
    os.remove(big_zip)

    # Random reads of 64-byte members; every member in order.
    picks = [rng.choice(members)[0].decode() for _ in range(20000)]
    archive = qar.open(small)
    zipped = zipfile.ZipFile(small_zip)
    r["read"] = median_seconds(lambda: [archive.read(n) for n in picks], runs) / len(picks)
    r["zip read"] = median_seconds(lambda: [zipped.read(n) for n in picks], runs) / len(picks)
    r["iterate"] = median_seconds(lambda: sum(len(d) for _, d in archive.items()), runs)

    def tar_iterate():
        with tarfile.open(small_tar) as t:
            for info in t:
                t.extractfile(info).read()
    r["tar iterate"] = median_seconds(tar_iterate, max(1, runs // 2))
    archive.close()

    # 8 threads against one, random 1 MiB members of one open archive.
    large = [(f"large-{k:03d}".encode(), rng.randbytes(1 << 20)) for k in range(256)]
    large_path = os.path.join(work, "large.qar")
    write_archive(large_path, large)
    subprocess.run(["cat", large_path], stdout=subprocess.DEVNULL, check=True)  # cached
    names = [n.decode() for n, _ in large]
    with qar.open(large_path) as archive:
        def reads(count):
            local = random.Random(count)
            for _ in range(count):
                archive.read(local.choice(names))

        def threaded(threads, per_thread):
            workers = [threading.Thread(target=reads, args=(per_thread,)) for _ in range(threads)]
            for w in workers:
                w.start()
            for w in workers:
                w.join()
        one = median_seconds(lambda: threaded(1, 800), 3)
        eight = median_seconds(lambda: threaded(8, 100), 3)
        r["threads gain"] = one / eight

    # PyTorch's DataLoader, 2 workers, against a zipfile per worker.
    try:
        import torch.utils.data
        for start in ("fork", "spawn"):
            def load(dataset):
                loader = torch.utils.data.DataLoader(dataset, batch_size=256, num_workers=2,
                                                     multiprocessing_context=start,
                                                     collate_fn=as_list)
                seen = {}
                for batch in loader:
                    for name, data in batch:
                        if name in seen:
                            sys.exit("a member came twice")
                        seen[name] = data
                return seen
            started = time.perf_counter()
            seen = load(qar.Dataset([small]))
            r[f"loader {start}"] = time.perf_counter() - started
            expected = {n.decode(): d for n, d in members}
            if seen != expected:
                sys.exit("the DataLoader did not see every member once, with its bytes")
            started = time.perf_counter()
            load(ZipDataset(small_zip))
            r[f"zip loader {start}"] = time.perf_counter() - started
    except ImportError:
        pass

    # Dask, 2 worker processes, 8 archives.
    try:
        import distributed
        import qar.dask
        shards = []
        expected = {}
        for s in range(8):
            part = [(f"s{s}/m{k:05d}".encode(), rng.randbytes(64)) for k in range(5000)]
            path = os.path.join(work, f"shard{s}.qar")
            write_archive(path, part)
            shards.append(path)
            expected.update((n.decode(), d) for n, d in part)
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster):
            started = time.perf_counter()
            read = qar.dask.read_members(shards).compute()
            r["dask"] = time.perf_counter() - started
        r["dask exact"] = len(read) == len(expected) and dict(read) == expected
    except ImportError:
        pass
    print(json.dumps(r))


def print_python(r):
    def d(seconds):
        if seconds < 1e-3:
            return f"{seconds * 1e6:.1f} µs"
        return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"
    print("| Python | qar | against | qar / against |")
    print("|---|---|---|---|")
    rows = [("open, 100,000 members", "open", "`zipfile.ZipFile`", "zip open"),
            ("open, 1,000,000 members", "open million", "`zipfile.ZipFile`", "zip open million"),
            ("`read(name)` of a random 64-byte member", "read", "`ZipFile.read`", "zip read"),
            ("every member in order (`items()`)", "iterate", "`tarfile`", "tar iterate")]
    for label, ours, against, theirs in rows:
        print(f"| {label} | {d(r[ours])} | {against} {d(r[theirs])} | {r[ours] / r[theirs]:.3f} |")
    for start in ("fork", "spawn"):
        if f"loader {start}" in r:
            print(f"| DataLoader, 2 workers ({start}), 100,000 members | {d(r[f'loader {start}'])} | "
                  f"a `ZipFile` per worker {d(r[f'zip loader {start}'])} | "
                  f"{r[f'loader {start}'] / r[f'zip loader {start}']:.2f} |")
    print()
    print(f"8 threads reading random 1 MiB members of one open archive: {r['threads gain']:.2f}x "
          f"the rate of one thread")
    if "dask" in r:
        print(f"Dask, 2 worker processes, 8 archives of 5,000 members: {d(r['dask'])}, every member "
              f"once with its bytes: {'yes' if r['dask exact'] else 'NO'}")
    print()


def python_failures(r):
    checks = [
        (r["open"] <= OPEN_SHARE_OF_ZIP * r["zip open"], "open of 100,000 members"),
        (r["open million"] <= OPEN_MILLION_SHARE_OF_ZIP * r["zip open million"],
         "open of 1,000,000 members"),
        (r["read"] <= READ_SHARE_OF_ZIP * r["zip read"], "read of a random member"),
        (r["iterate"] <= ITERATE_SHARE_OF_TAR * r["tar iterate"], "iterating every member"),
        (r["threads gain"] >= THREADS_GAIN, f"8 threads: {r['threads gain']:.2f}x one"),
        (r.get("dask exact", True), "Dask read other members"),
    ]
    for start in ("fork", "spawn"):
        if f"loader {start}" in r:
            gain = r[f"zip loader {start}"] / r[f"loader {start}"]
            checks.append((gain >= LOADER_GAIN_OVER_ZIP, f"DataLoader ({start}): {gain:.2f}x zip"))
    return [f"Python: {text}" for ok, text in checks if not ok]


if __name__ == "__main__":
    main()
