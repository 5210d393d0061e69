#!/usr/bin/env python3
"""portrayer-service.exe under wine's service control manager, in a fresh wine prefix.

Usage: wine_service_test.py <portrayer-service.exe> <wine> <test photographs>

What wine's service control manager does is checked for real: `install` registers the service,
`net start` starts it (it crops the pictures there and one copied in while it runs), `net stop`
stops it in order (the log shows the stop), `uninstall` removes it; `sc create` / `sc delete` work
on the program as well; a service whose source folder is missing stops with its exit status as a
service-specific error (ERROR_SERVICE_SPECIFIC_ERROR, 1066, with code 1). (The states and checkpoints it reports while
stopping are checked by test_service_host through a recording reporter.)
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

TIMEOUT = 300  # seconds; wine's first start in a fresh prefix is slow


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def win(path):
    return "Z:" + path.replace("/", "\\")


def wait_for(condition, what, log=None):
    deadline = time.monotonic() + TIMEOUT
    while not condition():
        if time.monotonic() > deadline:
            text = open(log, encoding="utf-8", errors="replace").read() if log else ""
            fail(f"timed out waiting for {what}\n{text}")
        time.sleep(0.3)


def main():
    exe, wine, testdata = sys.argv[1:4]
    with open(os.path.join(testdata, "expected_faces.json"), encoding="utf-8") as f:
        with_face = sorted(e["file"] for e in json.load(f) if e["faces"])
    first, late, last = with_face[0], with_face[1], with_face[2]
    with tempfile.TemporaryDirectory(prefix="portrayer_wine_service_") as work:
        env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        wineserver = os.path.join(os.path.dirname(os.path.realpath(wine)), "wineserver")

        def run(*args, expect=0):
            # Output to files, not pipes: the service control manager a command starts inherits
            # them and outlives it.
            with tempfile.TemporaryFile("w+") as out, tempfile.TemporaryFile("w+") as err:
                p = subprocess.run([wine, *args], env=env, stdout=out, stderr=err, text=True,
                                   timeout=TIMEOUT)
                out.seek(0)
                err.seek(0)
                p.stdout, p.stderr = out.read(), err.read()
            if expect is not None and p.returncode != expect:
                fail(f"{' '.join(args)}: exit status {p.returncode}\n{p.stdout}{p.stderr}")
            return p

        try:
            # The prefix first: while wine sets it up it also starts the services registered to
            # start automatically, which would start this one behind the test's back.
            run("wineboot", "--init")
            subprocess.run([wineserver, "-w"], env=env, check=False, timeout=TIMEOUT,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # wine ends its service control manager and the services with the last ordinary
            # process (here: each command): a persistent server keeps them, as Windows would.
            subprocess.run([wineserver, "-p"], env=env, check=True, timeout=TIMEOUT,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            src, dst = os.path.join(work, "src"), os.path.join(work, "dst")
            os.makedirs(src)
            os.makedirs(dst)
            shutil.copyfile(os.path.join(testdata, first), os.path.join(src, first))

            # install, net start: the picture there is cropped, one copied in too.
            out = run(exe, "install", win(src), win(dst)).stdout
            if "Installed the service portrayer" not in out:
                fail(f"install said: {out}")
            # wine starts services that start automatically whenever its service control manager
            # starts (as at a boot), which it may have done since: then it is running already.
            started = run("net", "start", "portrayer", expect=None)
            if started.returncode != 0 and "already running" not in started.stdout + started.stderr:
                fail(f"net start: exit status {started.returncode}\n{started.stdout}{started.stderr}")
            wait_for(lambda: os.path.exists(os.path.join(dst, first)), "the first crop",
                     os.path.join(src, "portrayer.log"))
            time.sleep(1)
            shutil.copyfile(os.path.join(testdata, late), os.path.join(src, late))
            wait_for(lambda: os.path.exists(os.path.join(dst, late)), "the crop of a new picture",
                     os.path.join(src, "portrayer.log"))

            # net stop: in order (the log says so, and the service is stopped).
            run("net", "stop", "portrayer")
            log = open(os.path.join(src, "portrayer.log"), encoding="utf-8").read()
            if "got termination signal" not in log:
                fail(f"no ordered stop in the log:\n{log}")
            query = run("sc", "query", "portrayer").stdout
            if "STOPPED" not in query:
                fail(f"not stopped after net stop:\n{query}")
            out = run(exe, "uninstall").stdout
            if "Removed the service portrayer" not in out:
                fail(f"uninstall said: {out}")
            if run("sc", "query", "portrayer", expect=None).returncode == 0:
                fail("the service is still there after uninstall")

            # sc create with the folders on the command line; a picture copied in just before the
            # stop is committed by it.
            binpath = f'"{win(exe)}" "{win(src)}" "{win(dst)}"'
            run("sc", "create", "portrayer-sc", "binPath=", binpath)
            run("net", "start", "portrayer-sc")
            wait_for(lambda: "version: " in open(os.path.join(src, "portrayer.log"),
                                                 encoding="utf-8").read(), "the second start")
            time.sleep(1)
            shutil.copyfile(os.path.join(testdata, last), os.path.join(src, last))
            time.sleep(6)  # past the watcher's debounce delay: the picture is in hand
            run("net", "stop", "portrayer-sc")
            if not os.path.exists(os.path.join(dst, last)):
                fail("a picture in hand at the stop was not committed")
            run("sc", "delete", "portrayer-sc")

            # A fatal error at start: stopped with the exit status as a service-specific code
            # (wine's net start does not wait to see it fail).
            missing = os.path.join(work, "missing")
            run("sc", "create", "portrayer-bad", "binPath=", f'"{win(exe)}" "{win(missing)}"')
            run("net", "start", "portrayer-bad", expect=None)
            def stopped_on_error():
                q = run("sc", "query", "portrayer-bad").stdout
                return "STOPPED" in q and "1066" in q and re.search(r"SERVICE_EXIT_CODE\s*:\s*1\b", q)
            wait_for(stopped_on_error, "the failed start's status")
            run("sc", "delete", "portrayer-bad")
            print("install, net start, crops, net stop, uninstall, sc create / delete: all done")
        finally:
            subprocess.run([wineserver, "-k"], env=env, check=False)


if __name__ == "__main__":
    main()
