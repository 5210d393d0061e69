#!/usr/bin/env python3
"""Where the CPU time of a whole run goes: detection against everything else.

    bench/service_profile.py [--build DIR] [--copies 5] [--top 15] [--photos-dir DIR]

Stages `copies` copies of the test photos in a fresh folder and crops them with the Release
build's portrayer-crop (the service's own coordinator, jobs, image workers and commiter, without
the watcher) under `perf record` (cpu-clock samples of every thread, user and kernel). Prints the
share of the samples in the face detector (functions of portrayer::face), the share of everything
else, and the symbols that make up the rest.
"""
import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

from service_bench import DEFAULT_PHOTOS, ROOT, stage_folders


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="Release build folder")
    ap.add_argument("--copies", type=int, default=5)
    ap.add_argument("--top", type=int, default=15)
    ap.add_argument("--photos-dir", default=DEFAULT_PHOTOS)
    args = ap.parse_args()

    binary = os.path.join(args.build, "src", "portrayer", "portrayer-crop")
    if not os.access(binary, os.X_OK):
        raise SystemExit("missing %s: build the Release target portrayer-crop" % binary)
    names = sorted(f for f in os.listdir(args.photos_dir) if f.lower().endswith((".jpg", ".jpeg", ".png")))
    photos = [os.path.join(args.photos_dir, f) for f in names]

    with tempfile.TemporaryDirectory(prefix="portrayer-profile-") as root:
        src, dst = stage_folders(root, photos, args.copies * len(photos))
        data = os.path.join(root, "perf.data")
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", "997", "-o", data, "--",
                        binary, src, dst], check=True, stdout=subprocess.DEVNULL)
        report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children",
                                 "--sort", "dso,sym", "--percent-limit", "0"],
                                check=True, capture_output=True, text=True).stdout

    samples = re.search(r"^# Samples: ([0-9.]+)([KM]?) of event", report, re.M)
    seconds = float(samples.group(1)) * {"": 1, "K": 1e3, "M": 1e6}[samples.group(2)] / 997
    # Lines: "  12.34%  portrayer-crop  [.] portrayer::face::(anonymous namespace)::f(...)".
    line = re.compile(r"^\s*([0-9.]+)%\s+(\S+)\s+\[(.)\]\s+(.*)$")
    detection = 0.0
    rest = collections.Counter()
    for text in report.splitlines():
        m = line.match(text)
        if not m:
            continue
        share, dso, kind, sym = float(m.group(1)), m.group(2), m.group(3), m.group(4).strip()
        if "portrayer::face::" in sym:
            detection += share
        else:
            # Library code without symbols counts under its library.
            named = kind != "k" and not sym.startswith("0x")
            rest[sym + " (" + dso + ")" if named else ("kernel" if kind == "k" else dso)] += share
    total = detection + sum(rest.values())
    print("%d pictures, %.0f s of CPU: detection %.1f%% (%.1f s), everything else %.1f%% (%.1f s)"
          % (args.copies * len(photos), seconds, 100.0 * detection / total, seconds * detection / total,
             100.0 * (total - detection) / total, seconds * (total - detection) / total))
    for name, share in rest.most_common(args.top):
        print("  %5.1f%%  %s" % (100.0 * share / total, name[:110]))


if __name__ == "__main__":
    sys.exit(main())
