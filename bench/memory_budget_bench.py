#!/usr/bin/env python3
"""Memory and throughput of portrayer-crop on a backlog of 12 MP photographs.

    bench/memory_budget_bench.py [--build DIR] [--n 200] [--cpus 2] [--memory 1g]
                                 [--where native podman] [--budget MB] [--keep]

Makes one 4000 x 3000 photograph from the test photograph portrait_2048.jpg with ImageMagick's
`convert` (Debian's imagemagick), links it N times into a fresh source folder under --work and runs
portrayer-crop on it once per place given to --where:

native   on --cpus processors of this machine (taskset -c 0..cpus-1), so that its workers and job
         limit are sized for them; the peak is the process's largest resident set (its resource
         usage, as /usr/bin/time -v reports it).
podman   the image localhost/portrayer:latest (scripts/container.sh) run with
         `podman run --cpus C --memory M`; the peak is the container's cgroup's largest resident
         memory (cgroup v1 memory.stat total_rss, sampled every 50 ms; the page cache of the files
         it reads and writes is the kernel's and reclaimable, so it is left out), and the cgroup's
         OOM kills are counted (memory.oom_control).

Each run prints pictures/s (from the program's summary line), the peak in MB (1,000,000 bytes),
the budget it ran under (memory_budget_mb when --budget is given, else 160 MB per worker) and
whether it was killed. The two places are compared at the end: the container's throughput as a
share of the native one on as many processors.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TESTDATA = os.path.join(os.path.dirname(ROOT), "shared", "testdata", "faces")
IMAGE = "localhost/portrayer:latest"
DEFAULT_BUDGET_MB_PER_WORKER = 160  # coordinator::default_budget_mb_per_worker

SUMMARY = re.compile(r"(\d+) pictures in .*: (\d+) cropped.*?([\d.]+) pictures/s")


def make_folder(work, n, budget):
    photo = os.path.join(work, "big.jpg")
    subprocess.run(["convert", os.path.join(TESTDATA, "portrait_2048.jpg"), "-resize",
                    "4000x3000!", photo], check=True)
    src = os.path.join(work, "in")
    os.mkdir(src)
    for i in range(n):
        os.link(photo, os.path.join(src, f"p{i:05d}.jpg"))
    if budget:
        with open(os.path.join(src, "portrayer.yaml"), "w") as f:
            f.write(f"memory_budget_mb: {budget}\n")
    return src, os.path.getsize(photo)


def fresh_run(work, src):
    for name in ("portrayer.h_processed", "portrayer.log"):
        try:
            os.remove(os.path.join(src, name))
        except FileNotFoundError:
            pass
    dst = os.path.join(work, "out")
    shutil.rmtree(dst, ignore_errors=True)
    os.mkdir(dst)
    return dst


def summary(text):
    m = SUMMARY.search(text)
    if not m:
        raise SystemExit("no summary line in:\n" + text[-2000:])
    return int(m.group(1)), int(m.group(2)), float(m.group(3))


def run_native(binary, work, src, cpus):
    dst = fresh_run(work, src)
    cmd = ["/usr/bin/time", "-v", "taskset", "-c", f"0-{cpus - 1}", binary, src, dst]
    p = subprocess.run(cmd, capture_output=True, text=True)
    rss = re.search(r"Maximum resident set size \(kbytes\): (\d+)", p.stderr)
    total, cropped, rate = summary(p.stdout + p.stderr)
    return {"rate": rate, "cropped": cropped, "total": total,
            "peak_mb": int(rss.group(1)) * 1024 / 1e6, "killed": p.returncode in (137, -9)}


def cgroup_of(container):
    for base in ("/sys/fs/cgroup/memory/libpod_parent", "/sys/fs/cgroup/memory/machine.slice"):
        for name in (f"libpod-{container}", f"libpod-{container}.scope"):
            path = os.path.join(base, name)
            if os.path.isdir(path):
                return path
    return None


def run_podman(work, src, cpus, memory):
    dst = fresh_run(work, src)
    name = f"portrayer-bench-{os.getpid()}"
    cmd = ["podman", "run", "-d", "--name", name, "--user", "root", "--cpus", str(cpus),
           "--memory", memory, "-v", f"{src}:/photos/in", "-v", f"{dst}:/photos/out",
           "--entrypoint", "portrayer-crop", IMAGE, "/photos/in", "/photos/out"]
    container = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout.strip()
    peak = [0]
    done = threading.Event()

    def sample():
        path = None
        while not done.is_set():
            path = path or cgroup_of(container)
            if path:
                try:
                    with open(os.path.join(path, "memory.stat")) as f:
                        for line in f:
                            key, value = line.split()
                            if key == "total_rss":
                                peak[0] = max(peak[0], int(value))
                    with open(os.path.join(path, "memory.oom_control")) as f:
                        sample.oom = int(dict(l.split() for l in f).get("oom_kill", 0))
                except OSError:
                    pass
            time.sleep(0.05)
    sample.oom = 0
    sampler = threading.Thread(target=sample)
    sampler.start()
    status = int(subprocess.run(["podman", "wait", name], capture_output=True, text=True,
                                check=True).stdout.strip())
    done.set()
    sampler.join()
    logs = subprocess.run(["podman", "logs", name], capture_output=True, text=True).stdout
    inspect = subprocess.run(["podman", "inspect", "-f", "{{.State.OOMKilled}}", name],
                             capture_output=True, text=True).stdout.strip()
    subprocess.run(["podman", "rm", name], capture_output=True)
    total, cropped, rate = summary(logs)
    return {"rate": rate, "cropped": cropped, "total": total, "peak_mb": peak[0] / 1e6,
            "killed": status == 137 or inspect == "true" or sample.oom > 0}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawTextHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "rel"))
    ap.add_argument("--n", type=int, default=200)
    ap.add_argument("--cpus", type=int, default=2)
    ap.add_argument("--memory", default="1g")
    ap.add_argument("--where", nargs="+", default=["native", "podman"],
                    choices=["native", "podman"])
    ap.add_argument("--budget", type=int, help="memory_budget_mb in the folder's portrayer.yaml")
    ap.add_argument("--work", default=None)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()

    binary = os.path.join(args.build, "src", "portrayer", "portrayer-crop")
    work = tempfile.mkdtemp(prefix="memory-budget-", dir=args.work)
    try:
        src, size = make_folder(work, args.n, args.budget)
        budget = args.budget or DEFAULT_BUDGET_MB_PER_WORKER * args.cpus
        print(f"{args.n} copies of a 4000 x 3000 photograph of {size / 1e6:.1f} MB; "
              f"{args.cpus} processors, budget {budget} MB")
        results = {}
        for where in args.where:
            r = run_native(binary, work, src, args.cpus) if where == "native" else \
                run_podman(work, src, args.cpus, args.memory)
            results[where] = r
            label = f"taskset -c 0-{args.cpus - 1}" if where == "native" else \
                f"podman --cpus {args.cpus} --memory {args.memory}"
            print(f"{label:34s} {r['rate']:6.2f} pictures/s  peak {r['peak_mb']:6.0f} MB "
                  f"({'within' if r['peak_mb'] <= budget else 'OVER'} {budget} MB)  "
                  f"{r['cropped']}/{r['total']} cropped  "
                  f"{'KILLED' if r['killed'] else 'not killed'}")
        if "native" in results and "podman" in results:
            share = results["podman"]["rate"] / results["native"]["rate"]
            print(f"container throughput: {100 * share:.1f} % of the native run's")
    finally:
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
