#!/usr/bin/env python3
"""How level the eyes come out: the test photographs turned by a few degrees, cropped with
level_eyes, and the aligner run again on each crop.

    tools/level_eyes_check.py [--build DIR] [--angles -12,-5,7,10] [--max-roll 15] [--size WxH]

Each photograph is turned with ImageMagick (`convert -rotate A`, clockwise for a positive A, the
canvas grown and filled white) into a work folder, which portrayer-crop crops with `level_eyes:
true`. portrayer-detect --landmarks then finds the largest face on each crop and its eye line's
angle is printed. A picture the log names as tilted beyond max_roll is listed apart (its crop is
not turned). Prints one line per crop and a summary: how many crops lean by more than 1 degree.
Needs ImageMagick (apt-get install imagemagick).
"""
import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = os.path.join(ROOT, "..", "shared", "testdata", "faces")


def roll_of(landmarks):
    (lx, ly), (rx, ry) = landmarks[0], landmarks[1]
    return math.degrees(math.atan2(ry - ly, rx - lx))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    parser.add_argument("--angles", default="-12,-5,7,10")
    parser.add_argument("--max-roll", type=int, default=15)
    parser.add_argument("--size", default="", help="an output size, e.g. 600x800")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    args = parser.parse_args()
    crop = os.path.join(args.build, "src", "portrayer", "portrayer-crop")
    detect = os.path.join(args.build, "tools", "portrayer-detect")
    angles = [float(a) for a in args.angles.split(",")]
    with open(os.path.join(PHOTOS, "expected_faces.json"), encoding="utf-8") as f:
        photos = sorted(e["file"] for e in json.load(f))

    work = tempfile.mkdtemp(prefix="level-eyes-")
    src, dst = os.path.join(work, "in"), os.path.join(work, "out")
    os.makedirs(src)
    os.makedirs(dst)
    for name in photos:
        stem, ext = os.path.splitext(name)
        for a in angles:
            turned = os.path.join(src, f"{stem}_{a:+g}{ext}")
            subprocess.run(["convert", os.path.join(PHOTOS, name), "-background", "white",
                            "-rotate", f"{a:g}", turned], check=True)
    config = f"level_eyes: true\nmax_roll: {args.max_roll}\n"
    if args.size:
        w, h = args.size.split("x")
        config += f"output_width: {w}\noutput_height: {h}\n"
    with open(os.path.join(src, "portrayer.yaml"), "w", encoding="utf-8") as f:
        f.write(config)
    subprocess.run([crop, src, dst], check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(src, "portrayer.log"), encoding="utf-8", errors="replace") as f:
        log = f.read()
    beyond = sorted({(os.path.basename(p), a) for p, a in
                     re.findall(r"(\S+) head tilted by (-?[\d.]+) degrees, more than", log)})

    crops = sorted(os.listdir(dst))
    found = subprocess.run([detect, "--landmarks"] + [os.path.join(dst, c) for c in crops],
                           capture_output=True, text=True)
    beyond_names = {name for name, _ in beyond}
    level, leaning, unseen = [], [], []
    for line in found.stdout.splitlines():
        entry = json.loads(line)
        name = os.path.basename(entry["file"])
        if name in beyond_names:
            continue
        marks = [f["landmarks"] for f in entry.get("faces", []) if "landmarks" in f]
        if not marks:
            unseen.append(name)
            continue
        roll = roll_of(marks[0])
        (level if abs(roll) <= 1.0 else leaning).append((name, roll))
        print(f"{name:40} {roll:+7.2f}")
    for name, angle in beyond:
        print(f"{name:40} beyond max_roll ({angle} degrees): not turned")
    for name in unseen:
        print(f"{name:40} no face found on the crop")
    print(f"{len(crops)} crops of {len(photos) * len(angles)} turned pictures; "
          f"{len(level)} turned crops level within 1 degree, {len(leaning)} leaning more "
          f"({', '.join(f'{n} {r:+.2f}' for n, r in leaning) or 'none'}), "
          f"{len(beyond)} beyond max_roll, {len(unseen)} crops without a face")
    if args.keep:
        print(f"work folder: {work}")
    else:
        shutil.rmtree(work)
    return 0 if not leaning else 1


if __name__ == "__main__":
    sys.exit(main())
