#!/usr/bin/env python3
"""The rows of reading at the link's speed: a 256 MiB member of an archive on nginx behind the
delay proxy set as a store's link (10 ms each way, 25 MiB/s on each connection), read by qar cat
on one connection and on eight, qar extract and Python's read on eight, against 8 curl range
requests side by side; bytes sent counted at the server.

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
    server = benchmark_http.Server(work, root, os.path.dirname(os.path.abspath(__file__)),
                                   ROUND_TRIP_MS, RATE_MIB)
    url = server.url("big.qar")
    out = os.path.join(work, "out")
    python = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
    package = os.path.join(os.path.dirname(bin_dir), "python")
    part = SIZE // 8
    curls = " & ".join(f"curl -s -r {header + k * part}-{header + (k + 1) * part - 1} -o /dev/null "
                       f"{url}" for k in range(8)) + " & wait"
    rows = {
        "qar cat, 1 connection": f"{qar} cat --connections 1 {url} big > /dev/null",
        "qar cat, 8 connections": f"{qar} cat {url} big > /dev/null",
        "qar extract, 8 connections": f"rm -rf {out} && {qar} extract -C {out} {url}",
        "Python read, 8 connections": f"PYTHONPATH={package} {python} -c "
                                      f"'import qar; qar.open(\"{url}\").read(\"big\")'",
        "8 curl ranges side by side": curls,
    }
    r = {}
    try:
        for name, command in rows.items():
            r[name] = benchmark_http.timed(command, runs)
            server.forget()
            subprocess.run(["sh", "-c", command], check=True, stdout=subprocess.DEVNULL)
            r[name + " requests"] = server.requests()
            r[name + " sent"] = server.bytes_sent() / SIZE
    finally:
        server.stop()
    return r


def print_link(r):
    peer = r["8 curl ranges side by side"]
    print(f"| a 256 MiB member, {ROUND_TRIP_MS // 2} ms each way, {RATE_MIB} MiB/s a connection "
          f"| seconds | / 8 curl ranges | requests | bytes sent / member |")
    print("|---|---|---|---|---|")
    for name in ["qar cat, 1 connection", "qar cat, 8 connections", "qar extract, 8 connections",
                 "Python read, 8 connections", "8 curl ranges side by side"]:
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
    return failures


if __name__ == "__main__":
    measured = measure(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 3)
    print_link(measured)
    missed = link_failures(measured)
    for line in missed:
        print("missed:", line, file=sys.stderr)
    sys.exit(1 if missed else 0)
