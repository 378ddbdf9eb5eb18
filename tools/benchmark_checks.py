#!/usr/bin/env python3
"""The rows of checked archives, each side by side with the same work without the checks, in
the same rounds: qar pack of 100,000 files of 64 bytes and of 4 files of 256 MiB with the
trailer and with --no-trailer; qar extract of each, checking and with --no-check; qar verify of
the 1 GiB archive against `cat` of it to /dev/null (page cache warm); and a cold qar cat of one
small member over nginx behind the delay proxy (10 ms each way), of an archive with a trailer
and of one without, its requests counted at the server; a cold qar cat of one member of
1,000,000 over the link model (25 MiB/s a connection), through the trailer's map and without.

Usage: benchmark_checks.py BIN_DIR WORK [RUNS]   (prints the table; exit 1 when a target is
missed)"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchmark_http  # noqa: E402

SMALL_COUNT = 100_000
LARGE_COUNT = 4
LARGE_SIZE = 256 << 20


def make_trees(work):
    small = os.path.join(work, "small")
    large = os.path.join(work, "large")
    if not os.path.isdir(small):
        for k in range(SMALL_COUNT):
            folder = os.path.join(small, f"d{k // 1000:03d}")
            if k % 1000 == 0:
                os.makedirs(folder)
            with open(os.path.join(folder, f"f{k:06d}"), "wb") as f:
                f.write(os.urandom(64))
    if not os.path.isdir(large):
        os.makedirs(large)
        chunk = os.urandom(1 << 20)
        for k in range(LARGE_COUNT):
            with open(os.path.join(large, f"big{k}"), "wb") as f:
                for _ in range(LARGE_SIZE >> 20):
                    f.write(chunk)
    return {"100,000 x 64 B": small, "4 x 256 MiB": large}


def measure(bin_dir, work, runs):
    qar = os.path.join(bin_dir, "qar")
    os.makedirs(work, exist_ok=True)
    trees = make_trees(work)
    rows = {}
    for label, tree in trees.items():
        checked = os.path.join(work, "checked.qar")
        plain = os.path.join(work, "plain.qar")
        out = os.path.join(work, "out")
        # Side by side in each round, so that the machine's drift weighs on both alike.
        pack_with, pack_without, extract_with, extract_without = [], [], [], []
        for _ in range(runs):
            pack_with.append(benchmark_http.timed(f"{qar} pack -o {checked} -C {tree} .", 1))
            pack_without.append(benchmark_http.timed(
                f"{qar} pack --no-trailer -o {plain} -C {tree} .", 1))
            clear = lambda: shutil.rmtree(out, ignore_errors=True)  # noqa: E731
            extract_with.append(benchmark_http.timed(f"{qar} extract -C {out} {checked}", 1, clear))
            extract_without.append(benchmark_http.timed(
                f"{qar} extract --no-check -C {out} {checked}", 1, clear))
        median = lambda values: sorted(values)[len(values) // 2]  # noqa: E731
        rows[f"qar pack, {label}"] = (median(pack_with), median(pack_without), 1.03)
        rows[f"qar extract, {label}"] = (median(extract_with), median(extract_without), 1.05)
        shutil.rmtree(out, ignore_errors=True)
        if label == "4 x 256 MiB":
            subprocess.run(["cat", checked], stdout=subprocess.DEVNULL, check=True)  # (warm)
            verify, cat = [], []
            for _ in range(runs):
                verify.append(benchmark_http.timed(f"{qar} verify {checked}", 1))
                cat.append(benchmark_http.timed(f"cat {checked} > /dev/null", 1))
            rows["qar verify, 1 GiB, warm / cat to /dev/null"] = (median(verify), median(cat), 1.2)
            os.remove(plain)
            os.remove(checked)
    # A cold cat of one member over the link: with the trailer and without.
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    files = os.path.join(work, "files")
    os.makedirs(files, exist_ok=True)
    for k in range(200):
        with open(os.path.join(files, f"m{k:03d}"), "wb") as f:
            f.write(os.urandom(20_000))
    subprocess.run([qar, "pack", "-o", os.path.join(root, "t.qar"), "-C", files, "."], check=True)
    subprocess.run([qar, "pack", "--no-trailer", "-o", os.path.join(root, "p.qar"), "-C", files,
                    "."], check=True)
    server = benchmark_http.Server(work, root, os.path.dirname(os.path.abspath(__file__)))
    try:
        remote = cold_cats(server, qar, ("t.qar", "p.qar"), "m150", runs)
        rows["cold qar cat of a member over http, 20 ms a round trip"] = (
            remote["t.qar"][0], remote["p.qar"][0], 1.1, remote["t.qar"][1], remote["p.qar"][1])
    finally:
        server.stop()
    rows.update(measure_map(bin_dir, work, runs))
    return rows


def cold_cats(server, qar, archives, member, runs):
    """A cold qar cat of `member` from each of `archives` on `server`, `runs` times each: for
    each archive, the median time and the requests and body bytes of its last run."""
    measured = {}
    for name in archives:
        times = []
        for _ in range(runs):
            server.forget()
            times.append(benchmark_http.timed(f"{qar} cat {server.url(name)} {member}", 1))
            requests, sent = server.requests(), server.bytes_sent()
        measured[name] = (sorted(times)[len(times) // 2], requests, sent)
    return measured


MAP_COUNT = 1_000_000


def measure_map(bin_dir, work, runs):
    """A cold qar cat of one member of 1,000,000 over the link model (10 ms each way, 25 MiB/s a
    connection): through the trailer's map, and from the same archive without a trailer (the
    whole index read)."""
    sys.path.insert(0, os.path.join(bin_dir, "..", "python"))
    import qar as qar_package  # noqa: E402
    root = os.path.join(work, "www-map")
    os.makedirs(root, exist_ok=True)
    names = [f"shard-{k // 1000:04d}/sample-{k:07d}.bin" for k in range(MAP_COUNT)]
    for name, trailer in (("mapped.qar", True), ("plain.qar", False)):
        with qar_package.create(os.path.join(root, name), trailer=trailer) as writer:
            for member in names:
                writer.add_bytes(member, member[-16:].encode())
    qar = os.path.join(bin_dir, "qar")
    wanted = names[MAP_COUNT * 7 // 10]
    server = benchmark_http.Server(work, root, os.path.dirname(os.path.abspath(__file__)),
                                   rate_mib=25)
    try:
        measured = cold_cats(server, qar, ("mapped.qar", "plain.qar"), wanted, runs)
    finally:
        server.stop()
    mapped, plain = measured["mapped.qar"], measured["plain.qar"]
    print(f"(1,000,000 members: {mapped[2]:,} bytes sent through the map, {plain[2]:,} without it)")
    return {"cold qar cat of one member of 1,000,000, link model": (
        mapped[0], plain[0], 0.1, mapped[1], plain[1])}


def print_checks(rows):
    print("| work | with the checks | without | ratio | target |")
    print("|---|---|---|---|---|")
    for name, row in rows.items():
        extra = f" ({row[3]} requests / {row[4]})" if len(row) > 3 else ""
        print(f"| {name}{extra} | {row[0]:.3f} s | {row[1]:.3f} s | {row[0] / row[1]:.2f}x | "
              f"<= {row[2]}x |")
    print()


def check_failures(rows):
    failures = []
    for name, row in rows.items():
        if row[0] > row[2] * row[1]:
            failures.append(f"{name}: {row[0] / row[1]:.2f}x, over {row[2]}x")
        most = 4 if "1,000,000" in name else 3
        if len(row) > 3 and row[3] > most:
            failures.append(f"{name}: {row[3]} requests, over {most}")
    return failures


if __name__ == "__main__":
    measured = measure(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 3)
    print_checks(measured)
    missed = check_failures(measured)
    for line in missed:
        print("missed:", line, file=sys.stderr)
    sys.exit(1 if missed else 0)
