#!/usr/bin/env python3
"""portrayer.exe under wine while its source folder goes away and comes back.

Usage: wine_folder_gone_test.py <portrayer.exe> <wine> <test photographs>

The folder is deleted, then moved away, from outside the program (as a share or a card reader
goes away: Windows itself keeps a folder whose files are open), and made again with a new
picture each time. Each time the program says once that the folder is gone and once that it is
back, crops the new picture once and leaves the moved folder's later pictures alone; then it
stops in order on an interrupt.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

TIMEOUT = 120  # seconds for each step


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def win(path):
    return "Z:" + path.replace("/", "\\")


def main():
    exe, wine, testdata = sys.argv[1:4]
    env = dict(os.environ, WINEDEBUG="-all")
    env.setdefault("WINEDLLOVERRIDES", "mscoree,mshtml=")
    with tempfile.TemporaryDirectory(prefix="portrayer_folder_gone_") as work:
        src, dst, moved = (os.path.join(work, n) for n in ("src", "dst", "moved"))
        os.makedirs(src)
        os.makedirs(dst)
        out_path, err_path = os.path.join(work, "stdout"), os.path.join(work, "stderr")
        shutil.copyfile(os.path.join(testdata, "portrait_200.jpg"), os.path.join(src, "first.jpg"))
        with open(out_path, "w") as out, open(err_path, "w") as err:
            process = subprocess.Popen([wine, exe, "--verbose", win(src), win(dst)], stdout=out,
                                       stderr=err, env=env)

        def text(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()

        def wait_for(condition, what):
            deadline = time.monotonic() + TIMEOUT
            while not condition():
                if process.poll() is not None:
                    fail(f"{what}: the program ended with status {process.returncode}\n"
                         f"{text(out_path)}{text(err_path)}")
                if time.monotonic() > deadline:
                    process.kill()
                    fail(f"{what}: timed out\n{text(out_path)}{text(err_path)}")
                time.sleep(0.2)

        gone = f"[ERROR] source folder [{win(src)}] is gone: "
        back = f"[INFO] source folder [{win(src)}] is back, watching it again"
        try:
            wait_for(lambda: os.path.exists(os.path.join(dst, "first.jpg")), "first crop")
            for n, (how, new) in enumerate([("deleted", "obama-240p.jpg"),
                                                ("moved away", "portrait_330.jpg")], start=1):
                if how == "deleted":
                    shutil.rmtree(src)
                else:
                    os.rename(src, moved)
                wait_for(lambda: text(err_path).count(gone) == n, f"{how}: Error line")
                if how == "moved away":
                    shutil.copyfile(os.path.join(testdata, "portrait_200.jpg"),
                                    os.path.join(moved, "away.jpg"))
                os.makedirs(src)
                shutil.copyfile(os.path.join(testdata, new), os.path.join(src, new))
                wait_for(lambda: text(out_path).count(back) == n, f"{how}: Info line")
                wait_for(lambda: os.path.exists(os.path.join(dst, new)), f"{how}: new picture")
            time.sleep(7)  # longer than the debounce delay: a late event would have come
        finally:
            if process.poll() is None:
                process.send_signal(signal.SIGINT)
            try:
                process.wait(timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                fail("did not stop after SIGINT")
        out, err = text(out_path), text(err_path)
        if process.returncode != 0:
            fail(f"exit status {process.returncode}\n{out}{err}")
        if err.count(gone) != 2 or out.count(back) != 2:
            fail(f"expected two Error and two Info lines about the folder\n{out}{err}")
        renamed = [line for line in out.splitlines() if "commiter: rename" in line]
        if len(renamed) != 3 or sorted(os.listdir(dst)) != sorted(
                ["first.jpg", "obama-240p.jpg", "portrait_330.jpg"]):
            fail(f"expected three crops, each once: {os.listdir(dst)}\n{out}")
    print("ok")


if __name__ == "__main__":
    main()
