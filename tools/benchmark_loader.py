#!/usr/bin/env python3
"""The training-read rows: a PyTorch DataLoader of 4 workers over 8 shards on nginx behind the
delay proxy set as a store's link (10 ms each way, 25 MiB/s on each connection), samples of
16 KiB and of 100 KiB, one epoch each:

- the streaming loaders' way, the peer: each worker streams its tar shards whole over HTTP and
  shuffles through a buffer of 1,000 samples;
- qar.StreamingDataset with an exact shuffle (every member in a new random order);
- qar.StreamingDataset with block_size 1 MiB (blocks of neighbours read as one range);
- qar.Dataset with a shuffling sampler (one request a sample).

Samples a second, requests and bytes sent counted at the server.

Usage: benchmark_loader.py BIN_DIR WORK [--json]   (prints the table, or the rows as JSON; exit 1
when a target is missed)"""
import io
import json
import os
import random
import sys
import tarfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchmark_http  # noqa: E402

ROUND_TRIP_MS = 20
RATE_MIB = 25
SHARDS = 8
WORKERS = 4
SIZES = {"16 KiB": (16 * 1024, 2000), "100 KiB": (100 * 1024, 400)}  # sample size, samples a shard


def write_shards(root, label, size, each):
    """SHARDS qar archives and as many tar files of the same members; their names."""
    names = []
    for s in range(SHARDS):
        members = [(f"s{s}/{k:06d}.bin".encode(), random.randbytes(size)) for k in range(each)]
        base = f"{label.replace(' ', '')}-{s}"
        benchmark_http.write_archive(os.path.join(root, base + ".qar"), members)
        with tarfile.open(os.path.join(root, base + ".tar"), "w") as t:
            for name, data in members:
                info = tarfile.TarInfo(name.decode())
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
        names.append(base)
    return names


def tar_stream(urls, buffer=1000):
    """The streaming loaders' way: each worker streams its share of the tar shards whole and
    shuffles through a buffer of `buffer` samples."""
    import torch.utils.data

    class TarStream(torch.utils.data.IterableDataset):
        def __iter__(self):
            info = torch.utils.data.get_worker_info()
            mine = urls[info.id::info.num_workers] if info else urls
            rng = random.Random(info.id if info else 0)
            held = []
            for url in mine:
                with urllib.request.urlopen(url) as reply:
                    with tarfile.open(fileobj=reply, mode="r|") as t:
                        for member in t:
                            held.append((member.name, t.extractfile(member).read()))
                            if len(held) >= buffer:
                                yield held.pop(rng.randrange(len(held)))
            rng.shuffle(held)
            yield from held

    return TarStream()


def identity(item):
    return item


def samples_per_second(dataset, sampler=None):
    import torch.utils.data
    loader = torch.utils.data.DataLoader(dataset, batch_size=None, num_workers=WORKERS,
                                         sampler=sampler, collate_fn=identity)
    count = 0
    nbytes = 0
    started = time.perf_counter()
    for _name, data in loader:
        count += 1
        nbytes += len(data)
    return count / (time.perf_counter() - started), count, nbytes


def measure(bin_dir, work):
    sys.path.insert(0, os.path.join(os.path.dirname(bin_dir), "python"))
    import qar
    import torch.utils.data
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    shards = {label: write_shards(root, label, size, each)
              for label, (size, each) in SIZES.items()}
    server = benchmark_http.Server(work, root, os.path.dirname(os.path.abspath(__file__)),
                                   ROUND_TRIP_MS, RATE_MIB)
    r = {}
    try:
        for label, names in shards.items():
            qars = [server.url(n + ".qar") for n in names]
            tars = [server.url(n + ".tar") for n in names]
            dataset = qar.Dataset(qars)
            rows = {
                "tar streaming, 1,000-sample buffer": lambda: samples_per_second(tar_stream(tars)),
                "StreamingDataset, exact shuffle": lambda: samples_per_second(
                    qar.StreamingDataset(qars, shuffle=True, seed=1)),
                "StreamingDataset, block_size 1 MiB": lambda: samples_per_second(
                    qar.StreamingDataset(qars, shuffle=True, seed=1, block_size=1 << 20)),
                "Dataset, shuffled sampler": lambda: samples_per_second(
                    dataset, torch.utils.data.RandomSampler(dataset)),
            }
            for row, run in rows.items():
                server.forget()
                rate, count, nbytes = run()
                key = f"{label}: {row}"
                r[key] = rate
                r[key + " count"] = count
                r[key + " requests"] = server.requests()
                r[key + " sent"] = server.bytes_sent() / nbytes
                print(f"{key}: {rate:,.0f} samples/s", file=sys.stderr)
    finally:
        server.stop()
    return r


ROWS = ["tar streaming, 1,000-sample buffer", "StreamingDataset, exact shuffle",
        "StreamingDataset, block_size 1 MiB", "Dataset, shuffled sampler"]


def print_loader(r):
    for label, (size, each) in SIZES.items():
        peer = r[f"{label}: {ROWS[0]}"]
        print(f"| DataLoader, {WORKERS} workers, {SHARDS} shards x {each:,} x {label}, "
              f"{ROUND_TRIP_MS // 2} ms each way, {RATE_MIB} MiB/s a connection | samples/s "
              f"| / tar streaming | requests | bytes sent / samples' |")
        print("|---|---|---|---|---|")
        for row in ROWS:
            key = f"{label}: {row}"
            print(f"| {row} | {r[key]:,.0f} | {r[key] / peer:.2f}x | {r[key + ' requests']:,} | "
                  f"{r[key + ' sent']:.3f} |")
        print()


def loader_failures(r):
    failures = []
    for label in SIZES:
        peer = r[f"{label}: {ROWS[0]}"]
        exact = r[f"{label}: {ROWS[1]}"]
        blocks = f"{label}: {ROWS[2]}"
        if exact < peer:
            failures.append(f"{label}: exact shuffle {exact:,.0f} samples/s, under tar streaming's "
                            f"{peer:,.0f}")
        if r[blocks] < 1.5 * peer:
            failures.append(f"{label}: block_size 1 MiB {r[blocks]:,.0f} samples/s, under 1.5x tar "
                            f"streaming's {peer:,.0f}")
        if r[blocks + " requests"] > r[blocks + " count"] / 8:
            failures.append(f"{label}: block_size 1 MiB sent {r[blocks + ' requests']} requests for "
                            f"{r[blocks + ' count']} samples")
        if r[blocks + " sent"] > 1.05:
            failures.append(f"{label}: block_size 1 MiB sent {r[blocks + ' sent']:.3f}x the samples")
    return failures


if __name__ == "__main__":
    measured = measure(os.path.abspath(sys.argv[1]), sys.argv[2])
    if "--json" in sys.argv:
        print(json.dumps(measured))
    else:
        print_loader(measured)
    missed = loader_failures(measured)
    for line in missed:
        print("missed:", line, file=sys.stderr)
    sys.exit(1 if missed else 0)
