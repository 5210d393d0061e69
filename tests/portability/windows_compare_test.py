#!/usr/bin/env python3
"""The Windows program under wine gives the native program's results, byte for byte.

Usage: windows_compare_test.py <native portrayer> <portrayer.exe | release .zip> <wine> <test photographs>

Given the release archive (scripts/package-windows.sh), the program is the portrayer.exe unpacked
from it, run in a fresh wine prefix: what the archive holds must be all it needs.

Both programs run as `portrayer <src> <dst>` on their own copy of the test photographs, less one
picture with a face, which is copied into the source folder while the program watches it. Once
its crop is there the program is stopped with SIGINT (under wine: a console Ctrl-C event). Each run
must say "application closed" on standard output and exit with status 0; then the destination
folders (names and bytes) and the processed lists must be identical. This is done four times: with no
configuration file, with one that sets a fixed output size and a print resolution (the crops
are resampled), with one that also levels the eyes (the frames are turned by the landmarks), and
with a document (the frames are set from the head the networks measure).
"""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile

PICTURE_SUFFIXES = (".jpg", ".jpeg", ".png")
TIMEOUT = 600  # seconds; wine's first start in a fresh prefix is slow
# The configurations compared: none (all defaults), a 35 x 45 mm photo at 300 dpi, the same
# with the eyes levelled, and a document.
CONFIGS = {
    "defaults": None,
    "sized": "output_width: 413\noutput_height: 531\ndpi: 300\n",
    "levelled": "output_width: 413\noutput_height: 531\nlevel_eyes: true\n",
    # Framed by the measured head (the face mesh and the person mask): the networks' bits too.
    "document": "document: eu-passport\nlevel_eyes: true\n",
}


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def wait_for(condition, what, process):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if process.poll() is not None:
            fail(f"{what}: the program ended early with status {process.returncode}:\n"
                 f"{process.stdout.read()}{process.stderr.read()}")
        if time.monotonic() > deadline:
            process.kill()
            fail(f"{what}: timed out")
        time.sleep(0.2)


def run(name, command, to_arg, testdata, pictures, with_face, late_picture, workdir, env, config):
    src = os.path.join(workdir, name, "src")
    dst = os.path.join(workdir, name, "dst")
    os.makedirs(src)
    os.makedirs(dst)
    if config is not None:
        with open(os.path.join(src, "portrayer.yaml"), "w", encoding="utf-8") as f:
            f.write(config)
    for p in pictures:
        shutil.copyfile(os.path.join(testdata, p), os.path.join(src, p))
    process = subprocess.Popen(command + [to_arg(src), to_arg(dst)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env)
    # The start-up scan is done when the processed list names every picture with a face; the
    # watcher is running by then.
    processed = os.path.join(src, "portrayer.h_processed")

    def listed(names):
        try:
            with open(processed, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            return False
        return all(f"{n}:" in text for n in names)

    wait_for(lambda: listed(with_face), f"{name}: start-up scan", process)
    time.sleep(1)
    shutil.copyfile(os.path.join(testdata, late_picture), os.path.join(src, late_picture))
    wait_for(lambda: listed([late_picture]) and os.path.exists(os.path.join(dst, late_picture)),
             f"{name}: picture copied in while watching", process)
    process.send_signal(signal.SIGINT)
    try:
        out, err = process.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        process.kill()
        fail(f"{name}: did not stop after SIGINT")
    if process.returncode != 0:
        fail(f"{name}: exit status {process.returncode} after SIGINT\n{out}{err}")
    if "application closed" not in out.splitlines():
        fail(f"{name}: no \"application closed\" on standard output:\n{out}")
    return src, dst


def files(folder):
    return {n: open(os.path.join(folder, n), "rb").read() for n in sorted(os.listdir(folder))}


def unpack(archive, workdir):
    """portrayer.exe of the release archive, unpacked into workdir."""
    if not os.path.isfile(archive):
        fail(f"no release archive {archive}: make it with scripts/package-windows.sh")
    with zipfile.ZipFile(archive) as z:
        z.extractall(os.path.join(workdir, "unpacked"))
    for folder, _, names in os.walk(os.path.join(workdir, "unpacked")):
        if "portrayer.exe" in names:
            return os.path.join(folder, "portrayer.exe")
    fail(f"no portrayer.exe in {archive}")


def compare(config_name, config, native, exe, wine, testdata, initial, initial_with_face,
            late_picture, workdir, env, windows_env):
    linux_src, linux_dst = run(f"linux-{config_name}", [native], lambda p: p, testdata, initial,
                               initial_with_face, late_picture, workdir, env, config)
    # wine maps the whole Linux file system to drive Z:.
    windows_src, windows_dst = run(f"windows-{config_name}", [wine, exe],
                                   lambda p: "Z:" + p.replace("/", "\\"), testdata, initial,
                                   initial_with_face, late_picture, workdir, windows_env, config)
    linux_out, windows_out = files(linux_dst), files(windows_dst)
    if not linux_out:
        fail(f"{config_name}: the native program wrote no crops")
    if sorted(linux_out) != sorted(windows_out):
        fail(f"{config_name}: different crops: native {sorted(linux_out)}, "
             f"Windows {sorted(windows_out)}")
    differing = [n for n in linux_out if linux_out[n] != windows_out[n]]
    if differing:
        fail(f"{config_name}: crops that differ: {differing}")
    linux_list = files(linux_src)["portrayer.h_processed"]
    windows_list = files(windows_src)["portrayer.h_processed"]
    if linux_list != windows_list:
        fail(f"{config_name}: processed lists differ:\n" + linux_list.decode() + "---\n" +
             windows_list.decode())
    print(f"{config_name}: {len(linux_out)} crops and the processed list are identical")


def main():
    native, exe, wine, testdata = sys.argv[1:5]
    with open(os.path.join(testdata, "expected_faces.json"), encoding="utf-8") as f:
        expected = json.load(f)
    with_face = sorted(e["file"] for e in expected if e["faces"])
    pictures = sorted(n for n in os.listdir(testdata) if n.lower().endswith(PICTURE_SUFFIXES))
    late_picture = with_face[0]
    initial = [p for p in pictures if p != late_picture]
    initial_with_face = [p for p in with_face if p != late_picture]

    env = dict(os.environ, WINEDEBUG="-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    with tempfile.TemporaryDirectory(prefix="portrayer_windows_compare_") as top:
        windows_env = env
        if exe.endswith(".zip"):
            exe = unpack(exe, top)
            windows_env = dict(env, WINEPREFIX=os.path.join(top, "wineprefix"))
        try:
            for config_name, config in CONFIGS.items():
                workdir = os.path.join(top, config_name)
                os.mkdir(workdir)
                compare(config_name, config, native, exe, wine, testdata, initial,
                        initial_with_face, late_picture, workdir, env, windows_env)
        finally:
            if windows_env is not env:  # the fresh prefix's server goes with it
                wineserver = os.path.join(os.path.dirname(os.path.realpath(wine)), "wineserver")
                subprocess.run([wineserver, "-k"], env=windows_env, check=False)


if __name__ == "__main__":
    main()
