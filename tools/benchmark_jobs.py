"""The rows of qar's worker threads, for tools/benchmark: qar extract and qar pack with -j 1, 2, 4
and 8 against the one-thread floors (the minimal extractor and packer of tools/floors) and tar,
large members against cp, and a mount of an archive split in 1,000 parts against one archive.

Run alone (it makes its own workloads): python3 tools/benchmark_jobs.py [--bin DIR] [--work DIR]
[--runs N]. Exits 1 when a target is missed."""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

JOBS = (1, 2, 4, 8)
# Targets, against the one-thread floors and the tools of the same work.
FLAT_EXTRACT_SHARE_OF_FLOOR = 0.75
TREE_EXTRACT_SHARE_OF_TAR = 0.6
FLAT_PACK_SHARE_OF_FLOOR = 0.8
TREE_PACK_SHARE_OF_TAR = 0.6
LARGE_EXTRACT_SHARE_OF_CP = 1.05
PARTS_MOUNT_SHARE = 1.5


def make_files(folder, folders, per_folder, size, seed):
    rng = random.Random(seed)
    os.makedirs(folder)
    for d in range(folders):
        sub = os.path.join(folder, f"d{d:03d}") if folders > 1 else folder
        os.makedirs(sub, exist_ok=True)
        for k in range(per_folder):
            with open(os.path.join(sub, f"f{k:06d}"), "wb") as f:
                f.write(rng.randbytes(size))


def make_large(folder, count, size):
    os.makedirs(folder)
    block = random.Random(3).randbytes(1 << 20)
    for k in range(count):
        with open(os.path.join(folder, f"f{k}"), "wb") as f:
            for _ in range(size >> 20):
                f.write(block)


def main_script_medians(timed, runs, work):
    """Median seconds of each (command, prepare) in `timed`, the order turning every round: the
    main script's hyperfine runner, so that every row is timed alike (when run alone)."""
    import runpy
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "benchmark")
    main_script = runpy.run_path(path, run_name="qar_benchmark")
    return main_script["interleaved_medians"](timed, runs, work)


def mount_ready_seconds(qar, archive, folder, runs):
    """The time `qar mount` takes to return (the folder answers then), median of `runs`."""
    os.makedirs(folder, exist_ok=True)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run([qar, "mount", archive, folder], check=True)
        times.append(time.perf_counter() - start)
        subprocess.run([qar, "umount", folder], check=True)
    times.sort()
    return times[len(times) // 2]


def run(bin_dir, work, runs, medians=main_script_medians, flat_src=None, large_src=None):
    """Every row's seconds, by name; `medians` times a set of commands."""
    qar = os.path.join(bin_dir, "qar")
    floors = os.path.join(bin_dir, "qar_floor_extract"), os.path.join(bin_dir, "qar_floor_pack")
    if flat_src is None:
        flat_src = os.path.join(work, "jobs-flat")
        if not os.path.isdir(flat_src):
            print("generating 100,000 files of 64 bytes ...", file=sys.stderr)
            make_files(flat_src, 1, 100000, 64, 11)
    tree_src = os.path.join(work, "jobs-tree")
    if not os.path.isdir(tree_src):
        print("generating 1,000 folders of 100 files of 64 bytes ...", file=sys.stderr)
        make_files(tree_src, 1000, 100, 64, 12)
    if large_src is None:
        large_src = os.path.join(work, "jobs-large")
        if not os.path.isdir(large_src):
            print("generating 4 files of 256 MiB ...", file=sys.stderr)
            make_large(large_src, 4, 256 << 20)
    a = {name: os.path.join(work, f"jobs-{name}") for name in
         ("flat.qar", "tree.qar", "tree.tar", "large.qar", "parts")}
    subprocess.run([qar, "pack", "--flat", "-o", a["flat.qar"], "-C", flat_src, "."], check=True)
    subprocess.run([qar, "pack", "-o", a["tree.qar"], "-C", tree_src, "."], check=True)
    subprocess.run(["tar", "cf", a["tree.tar"], "-C", tree_src, "."], check=True)
    subprocess.run([qar, "pack", "--flat", "-o", a["large.qar"], "-C", large_src, "."], check=True)
    out = os.path.join(work, "jobs-out")
    clean_out = f"rm -rf {out} && sync"
    packed = os.path.join(work, "jobs-out.qar")
    clean_packed = f"rm -f {packed} && sync"
    timed = {"minimal extractor": (f"{floors[0]} {a['flat.qar']} {out}", clean_out),
             "tar xf": (f"mkdir -p {out} && tar xf {a['tree.tar']} -C {out}", clean_out),
             "minimal packer": (f"{floors[1]} {flat_src} {packed}", clean_packed),
             "tar cf": (f"tar cf {packed} -C {tree_src} .", clean_packed)}
    for j in JOBS:
        timed[f"extract flat -j {j}"] = (f"{qar} extract -j {j} -C {out} {a['flat.qar']}", clean_out)
        timed[f"extract tree -j {j}"] = (f"{qar} extract -j {j} -C {out} {a['tree.qar']}", clean_out)
        timed[f"pack flat -j {j}"] = (f"{qar} pack -j {j} --flat -o {packed} -C {flat_src} .",
                                      clean_packed)
        timed[f"pack tree -j {j}"] = (f"{qar} pack -j {j} -o {packed} -C {tree_src} .",
                                      clean_packed)
    uring = os.path.join(bin_dir, "qar_uring_extract")
    if os.path.exists(uring):
        timed["io_uring minimal extractor"] = (f"{uring} {a['flat.qar']} {out}", clean_out)
    seconds = medians(timed, runs, work)
    files = " ".join(os.path.join(large_src, name) for name in sorted(os.listdir(large_src)))
    large = {"cp": (f"mkdir -p {out} && cp {files} {out}", clean_out),
             "extract large": (f"{qar} extract -C {out} {a['large.qar']}", clean_out)}
    seconds.update(medians(large, max(runs, 9), work))
    # 100,000 members in 1,000 parts against one archive of them.
    shutil.rmtree(a["parts"], ignore_errors=True)
    os.makedirs(a["parts"])
    part_size = os.path.getsize(a["flat.qar"]) // 1000 + 1
    first = os.path.join(a["parts"], "p.part0001.qar")
    subprocess.run([qar, "pack", "--flat", "--split", str(part_size), "-o",
                    os.path.join(a["parts"], "p.qar"), "-C", flat_src, "."], check=True)
    seconds["parts"] = len(os.listdir(a["parts"]))
    folder = os.path.join(work, "jobs-mnt")
    seconds["mount parts"] = mount_ready_seconds(qar, first, folder, max(runs, 9))
    seconds["mount one"] = mount_ready_seconds(qar, a["flat.qar"], folder, max(runs, 9))
    for path in list(a.values()) + [out, packed]:
        subprocess.run(["rm", "-rf", path], check=True)
    return seconds


def rows(s):
    """(work, qar's command, seconds, against, their seconds, target share) for the table."""
    table = []
    for work, key, against, target in (
            ("extract 100,000 x 64 B, one folder", "extract flat", "minimal extractor",
             FLAT_EXTRACT_SHARE_OF_FLOOR),
            ("extract 1,000 folders of 100 x 64 B", "extract tree", "tar xf",
             TREE_EXTRACT_SHARE_OF_TAR),
            ("pack 100,000 x 64 B, one folder (--flat)", "pack flat", "minimal packer",
             FLAT_PACK_SHARE_OF_FLOOR),
            ("pack 1,000 folders of 100 x 64 B", "pack tree", "tar cf", TREE_PACK_SHARE_OF_TAR)):
        for j in JOBS:
            table.append((work, f"-j {j}", s[f"{key} -j {j}"], against, s[against], target))
    if "io_uring minimal extractor" in s:
        table.append(("extract 100,000 x 64 B, one folder", "io_uring minimal extractor (256 in "
                      "flight)", s["io_uring minimal extractor"], "minimal extractor",
                      s["minimal extractor"], None))
    table.append(("extract 4 x 256 MiB", "default", s["extract large"], "cp", s["cp"],
                  LARGE_EXTRACT_SHARE_OF_CP))
    table.append((f"mount 100,000 members in {s['parts']} parts: ready", "", s["mount parts"],
                  "one archive", s["mount one"], PARTS_MOUNT_SHARE))
    return table


def print_rows(s):
    print(f"| every core ({os.cpu_count()} processors) | qar | time | against | its time | "
          "share | target |")
    print("|---|---|---|---|---|---|---|")
    for work, how, ours, against, theirs, target in rows(s):
        print(f"| {work} | {how} | {ours * 1000:.0f} ms | {against} | {theirs * 1000:.0f} ms | "
              f"{ours / theirs:.2f} | {target if target is not None else '–'} |")


def draw_chart(path, s, work):
    """Bars of -j 1, 2, 4 and 8 for each step, as times relative to what it is held against (the
    one-thread floor, or tar), drawn by gnuplot into an SVG file."""
    data = os.path.join(work, "jobs-chart.dat")
    steps = {}
    for work_name, how, ours, against, theirs, _ in rows(s):
        if how.startswith("-j"):
            steps.setdefault((work_name, against), []).append(ours / theirs)
    with open(data, "w") as f:
        for (work_name, against), shares in steps.items():
            label = work_name.replace(", one folder", "\\none folder").replace(" 1,000", "\\n1,000")
            f.write(f'"{label}\\nagainst {against}" ' + " ".join(f"{v:.3f}" for v in shares) + "\n")
    columns = ", ".join(f'"{data if k == 0 else ""}" using {k + 2}{":xtic(1)" if k == 0 else ""} '
                        f'title "-j {j}"' for k, j in enumerate(JOBS))
    script = f"""
set terminal svg size 1000,460 dynamic font "sans,11" background "white"
set output "{path}"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set title "qar with 1, 2, 4 and 8 threads on {os.cpu_count()} processors: time relative to the one-thread floor or tar (lower is faster)"
set ylabel "time / the other's time"
set yrange [0:*]
set grid ytics
set key top right
set xtics scale 0 font ",9" nomirror
set bmargin 5
set arrow from graph 0, first 1 to graph 1, first 1 nohead dashtype 2
plot {columns}
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def failures(s):
    """The targets missed, with the default (every processor) where a row has -j."""
    default = min(os.cpu_count() or 1, max(JOBS))
    missed = []
    for work, how, ours, against, theirs, target in rows(s):
        if target is None or (how.startswith("-j") and how != f"-j {default}"):
            continue
        if ours > target * theirs:
            missed.append(f"{work} ({how or 'ready'}): {ours / theirs:.2f} of {against} "
                          f"(at most {target})")
    return missed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    parser.add_argument("--work")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--chart")
    args = parser.parse_args()
    work = os.path.abspath(args.work or tempfile.mkdtemp(prefix="qar-jobs-"))
    os.makedirs(work, exist_ok=True)
    seconds = run(os.path.abspath(args.bin), work, args.runs)
    print_rows(seconds)
    if args.chart:
        draw_chart(args.chart, seconds, work)
    missed = failures(seconds)
    for line in missed:
        print(f"missed: {line}")
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
