#!/usr/bin/env python3
"""The rows of reading at the link's speed: a 256 MiB member of an archive on nginx behind the
delay proxy set as a store's link (10 ms each way, 25 MiB/s on each connection), read by qar cat
on one connection and on eight, qar extract, Python's read and `cat` of the member in a fresh
mount on eight, against 8 curl range requests side by side; and `qar list` of an archive of
1,000,000 members against 8 curl ranges of its index; bytes sent counted at the server.

Usage: benchmark_link.py BIN_DIR WORK [RUNS]   (prints the table; exit 1 when a target is missed)"""
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchmark_http  # noqa: E402

ROUND_TRIP_MS = 20  # 10 ms each way
RATE_MIB = 25
SIZE = 256 << 20


def measure(bin_dir, work, runs):
    qar = os.path.join(bin_dir, "qar")
    root = os.path.join(work, "www")
    os.makedirs(root, exist_ok=True)
    header = 4 + 12 + 3
    with open(os.path.join(root, "big.qar"), "wb") as f:
        f.write(struct.pack("<i", 1) + struct.pack("<i", 3) + b"big" + struct.pack("<ii", header, SIZE))
        chunk = os.urandom(1 << 20)
        for _ in range(SIZE >> 20):
            f.write(chunk)
    index_size = write_many(os.path.join(root, "many.qar"), MANY)
    server = benchmark_http.Server(work, root, os.path.dirname(os.path.abspath(__file__)),
                                   ROUND_TRIP_MS, RATE_MIB)
    url = server.url("big.qar")
    out = os.path.join(work, "out")
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    package = os.path.join(os.path.dirname(bin_dir), "python")
    part = SIZE // 8
    curls = " & ".join(f"curl -s -r {header + k * part}-{header + (k + 1) * part - 1} -o /dev/null "
                       f"{url}" for k in range(8)) + " & wait"
    mountpoint = os.path.join(work, "mnt")
    os.makedirs(mountpoint, exist_ok=True)
    mounted = (f"{qar} mount {url} {mountpoint} && cat {mountpoint}/big > /dev/null; "
               f"status=$?; {qar} umount {mountpoint}; exit $status")
    many = server.url("many.qar")
    index_part = -(-index_size // 8)
    index_curls = " & ".join(f"curl -s -r {k * index_part}-{(k + 1) * index_part - 1} -o /dev/null "
                             f"{many}" for k in range(8)) + " & wait"
    rows = {
        "qar cat, 1 connection": f"{qar} cat --connections 1 {url} big > /dev/null",
        "qar cat, 8 connections": f"{qar} cat {url} big > /dev/null",
        "qar extract, 8 connections": f"rm -rf {out} && {qar} extract -C {out} {url}",
        "Python read, 8 connections": f"PYTHONPATH={package} {python} -c "
                                      f"'import qar; qar.open(\"{url}\").read(\"big\")'",
        "8 curl ranges side by side": curls,
        "mounted cat, cold, 8 connections": mounted,
        "qar list, 1,000,000 members": f"{qar} list {many} > /dev/null",
        "8 curl ranges of the index": index_curls,
    }
    if not os.path.exists("/dev/fuse") or subprocess.run(["sh", "-c", "command -v fusermount3"],
                                                         stdout=subprocess.DEVNULL).returncode:
        del rows["mounted cat, cold, 8 connections"]
    r = {}
    try:
        for name, command in rows.items():
            r[name] = benchmark_http.timed(command, runs)
            server.forget()
            subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.DEVNULL)
            r[name + " requests"] = server.requests()
            r[name + " sent"] = server.bytes_sent() / (index_size if "index" in name or "list" in name
                                                       else SIZE)
    finally:
        server.stop()
    return r


MANY = 1000000


def write_many(path, count):
    """An archive of `count` empty members named member-0000000...; the size of its index."""
    names = [b"member-%07d" % k for k in range(count)]
    index_size = 4 + sum(12 + len(n) for n in names)
    with open(path, "wb") as f:
        f.write(struct.pack("<i", count))
        f.write(b"".join(struct.pack("<i", len(n)) + n + struct.pack("<ii", index_size, 0)
                         for n in names))
    return index_size


def print_link(r):
    peer = r["8 curl ranges side by side"]
    print(f"| a 256 MiB member, {ROUND_TRIP_MS // 2} ms each way, {RATE_MIB} MiB/s a connection "
          f"| seconds | / 8 curl ranges | requests | bytes sent / member |")
    print("|---|---|---|---|---|")
    for name in ["qar cat, 1 connection", "qar cat, 8 connections", "qar extract, 8 connections",
                 "Python read, 8 connections", "mounted cat, cold, 8 connections",
                 "8 curl ranges side by side"]:
        if name in r:
            print(f"| {name} | {r[name]:.2f} s | {r[name] / peer:.2f}x | {r[name + ' requests']} | "
                  f"{r[name + ' sent']:.3f} |")
    print()
    peer = r["8 curl ranges of the index"]
    print(f"| an archive of {MANY:,} members, the same link | seconds | / 8 curl ranges of the "
          f"index | requests | bytes sent / index |")
    print("|---|---|---|---|---|")
    for name in ["qar list, 1,000,000 members", "8 curl ranges of the index"]:
        print(f"| {name} | {r[name]:.2f} s | {r[name] / peer:.2f}x | {r[name + ' requests']} | "
              f"{r[name + ' sent']:.3f} |")
    print()


def link_failures(r):
    peer = r["8 curl ranges side by side"]
    failures = []
    for name in ["qar cat, 8 connections", "qar extract, 8 connections", "Python read, 8 connections"]:
        if r[name] > 1.25 * peer:
            failures.append(f"{name}: {r[name]:.2f} s, over 1.25x 8 curl ranges ({peer:.2f} s)")
        if r[name + " sent"] > 1.05:
            failures.append(f"{name}: sent {r[name + ' sent']:.3f}x the member")
    name = "mounted cat, cold, 8 connections"
    if name in r and r[name] > 1.4 * peer:
        failures.append(f"{name}: {r[name]:.2f} s, over 1.4x 8 curl ranges ({peer:.2f} s)")
    name = "qar list, 1,000,000 members"
    if r[name] > 1.5 * r["8 curl ranges of the index"]:
        failures.append(f"{name}: {r[name]:.2f} s, over 1.5x 8 curl ranges of the index "
                        f"({r['8 curl ranges of the index']:.2f} s)")
    return failures


if __name__ == "__main__":
    measured = measure(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 3)
    print_link(measured)
    missed = link_failures(measured)
    for line in missed:
        print("missed:", line, file=sys.stderr)
    sys.exit(1 if missed else 0)
