#!/usr/bin/env python3
"""The Windows face detection and head measure under wine give the native build's results.

Usage: windows_head_compare_test.py <native portrayer-detect> <portrayer-detect.exe> <wine> <test photographs>

Both programs run `portrayer-detect --landmarks --head` on every test photograph; each picture's
line must be the same but for the detection time: the faces, the five points and the head (the
crown, the chin, whether the head is cut, the 468 mesh points and the presence score) as the same
decimal texts, so the two builds' networks and geometry gave the same bits.
"""
import json
import os
import subprocess
import sys


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def lines(command, env=None):
    done = subprocess.run(command, capture_output=True, text=True, timeout=1200, env=env)
    if done.returncode != 0:
        fail(f"{command[0]}: status {done.returncode}: {done.stderr}")
    out = []
    for line in done.stdout.splitlines():
        record = json.loads(line)
        record.pop("detect_ms", None)
        record["file"] = os.path.basename(record["file"].replace("\\", "/"))
        out.append(record)
    return out


def main():
    native, exe, wine, faces = sys.argv[1:5]
    pictures = sorted(os.path.join(faces, n) for n in os.listdir(faces)
                      if n.lower().endswith((".jpg", ".jpeg", ".png")))
    mine = lines([native, "--landmarks", "--head"] + pictures)
    env = dict(os.environ, WINEDEBUG="-all")
    theirs = lines([wine, exe, "--landmarks", "--head"] + ["Z:" + p.replace("/", "\\") for p in pictures],
                   env)
    if len(mine) != len(theirs):
        fail(f"{len(mine)} native lines, {len(theirs)} under wine")
    heads = 0
    for a, b in zip(mine, theirs):
        if a != b:
            fail(f"{a['file']}: the Windows build differs")
        heads += sum(1 for f in a.get("faces", []) if "head" in f)
    if heads == 0:
        fail("no head was measured")
    print(f"{len(mine)} pictures, {heads} heads: the same")


main()
