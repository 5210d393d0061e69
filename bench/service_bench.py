#!/usr/bin/env python3
"""Throughput and peak memory of the whole service, and of portrayer-crop on the same pictures.

    bench/service_bench.py [--build DIR] [--n 200 [2000 ...]] [--runs 3] [--photos NAME ...]

For each N: a fresh folder with N pictures (copies of the test photos, cycled), the Release
service started on it with a separate destination folder and a fails folder, timed from start
until every picture has its result (crop committed, moved to the fails folder, or failed), then
interrupted. Prints the median pictures per second over the runs and the peak resident memory
(VmHWM), next to the goal: processors x the single-thread process_image rate on the same photos
(measured with the pipeline_rate tool of the same build).

When the build holds portrayer-crop, it runs on a fresh copy of the same N pictures too, timed from
start to its exit (which comes after the last commit), with its rate per processor beside the
service's. Twice the test photos: --n 56.
"""
import argparse
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PHOTOS = os.path.join(ROOT, "..", "shared", "testdata", "faces")


def read_status(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])  # kB
    except OSError:
        return None
    return None


def results_in(log):
    return (log.count("commiter: rename") + log.count("move uprocessed file") +
            len(re.findall(r"processing \[[^\]]*\] fail", log)))


def stage_folders(root, photos, n):
    """Source, destination and fails folders under root; n photos (cycled) in the source."""
    src, dst, fails = (os.path.join(root, d) for d in ("src", "dst", "fails"))
    for d in (src, dst, fails):
        os.mkdir(d)
    for i in range(n):
        photo = photos[i % len(photos)]
        shutil.copyfile(photo, os.path.join(src, "%05d_%s" % (i, os.path.basename(photo))))
    with open(os.path.join(src, "portrayer.yaml"), "w") as f:
        f.write("fails_folder: %s\n" % fails)
    os.sync()
    return src, dst


def run_service(binary, photos, n):
    with tempfile.TemporaryDirectory(prefix="portrayer-bench-") as root:
        src, dst = stage_folders(root, photos, n)

        log_path = os.path.join(src, "portrayer.log")
        start = time.monotonic()
        proc = subprocess.Popen([binary, src, dst], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        peak_kb = 0
        while True:
            if proc.poll() is not None:
                raise SystemExit("service ended early: %s" % proc.stderr.read().decode())
            peak_kb = max(peak_kb, read_status(proc.pid, "VmHWM") or 0)
            try:
                with open(log_path, errors="replace") as f:
                    done = results_in(f.read())
            except OSError:
                done = 0
            if done >= n:
                break
            time.sleep(0.05)
        took = time.monotonic() - start
        peak_kb = max(peak_kb, read_status(proc.pid, "VmHWM") or 0)
        proc.send_signal(signal.SIGINT)
        if proc.wait(600) != 0:
            raise SystemExit("service exit status %d: %s" % (proc.returncode, proc.stderr.read().decode()))
        return n / took, peak_kb / 1024.0


def run_crop(binary, photos, n):
    with tempfile.TemporaryDirectory(prefix="portrayer-bench-") as root:
        src, dst = stage_folders(root, photos, n)

        start = time.monotonic()
        proc = subprocess.Popen([binary, src, dst], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        peak_kb = 0
        while proc.poll() is None:
            peak_kb = max(peak_kb, read_status(proc.pid, "VmHWM") or 0)
            time.sleep(0.05)
        took = time.monotonic() - start
        out, err = proc.communicate()
        if proc.returncode != 0:
            raise SystemExit("portrayer-crop exit status %d: %s" % (proc.returncode, err.decode()))
        summary = out.decode()
        if not summary.startswith("%d pictures in " % n):
            raise SystemExit("portrayer-crop summary: %s" % summary)
        return n / took, peak_kb / 1024.0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="Release build folder")
    ap.add_argument("--n", type=int, nargs="+", default=[200], help="pictures per run")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--photos-dir", default=DEFAULT_PHOTOS)
    ap.add_argument("--photos", nargs="*", help="photo names (default: every .jpg/.jpeg/.png there)")
    args = ap.parse_args()

    binary = os.path.join(args.build, "src", "portrayer", "portrayer")
    crop_binary = os.path.join(args.build, "src", "portrayer", "portrayer-crop")
    rate_tool = os.path.join(args.build, "bench", "pipeline_rate")
    for tool in (binary, rate_tool):
        if not os.access(tool, os.X_OK):
            raise SystemExit("missing %s: build the Release targets portrayer and pipeline_rate" % tool)
    names = args.photos or sorted(f for f in os.listdir(args.photos_dir)
                                  if f.lower().endswith((".jpg", ".jpeg", ".png")))
    photos = [os.path.join(args.photos_dir, f) for f in names]

    cpus = os.cpu_count()
    out = subprocess.run([rate_tool, "--rounds", "3"] + photos, check=True, capture_output=True, text=True).stdout
    single = float(re.search(r"rate: ([0-9.]+)", out).group(1))
    goal = cpus * single
    print("photos: %d, processors: %d, single-thread rate: %.2f pictures/s, ideal: %.2f pictures/s"
          % (len(photos), cpus, single, goal))
    for n in args.n:
        results = [run_service(binary, photos, n) for _ in range(args.runs)]
        rate = statistics.median(r for r, _ in results)
        peak = max(m for _, m in results)
        print("N=%d: service %.2f pictures/s, %.2f per processor (median of %d, %.0f%% of ideal), "
              "peak memory %.1f MiB" % (n, rate, rate / cpus, args.runs, 100.0 * rate / goal, peak))
        if os.access(crop_binary, os.X_OK):
            results = [run_crop(crop_binary, photos, n) for _ in range(args.runs)]
            rate = statistics.median(r for r, _ in results)
            peak = max(m for _, m in results)
            print("N=%d: portrayer-crop %.2f pictures/s, %.2f per processor (median of %d, %.0f%% of "
                  "ideal), peak memory %.1f MiB" % (n, rate, rate / cpus, args.runs,
                                                   100.0 * rate / goal, peak))


if __name__ == "__main__":
    sys.exit(main())
