#!/usr/bin/env python3
"""portrayer-service.exe under wine's service control manager, in a fresh wine prefix.

Usage: wine_service_test.py <portrayer-service.exe> <wine> <test photographs>

What wine's service control manager does is checked for real: `install` refuses a program that
everyone can change (and takes it with --force) and one in a folder below a folder that everyone
can change, registers the service under its own virtual
account, and leaves another program's service and event log source alone; `net start` starts it
(it crops every picture of a folder of all the test photographs, then one copied in while it
runs), `net stop` stops it in order (the log shows the stop, the service is stopped, no second
run), `uninstall` removes it; `sc create` / `sc delete` work on the program as well, with 200
pictures; a service whose source folder is missing stops with its exit status as a
service-specific error (ERROR_SERVICE_SPECIFIC_ERROR, 1066, with code 1). (The states and
checkpoints it reports while stopping are checked by test_service_host through a recording
reporter.)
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


def read(path):
    return open(path, encoding="utf-8", errors="replace").read() if os.path.exists(path) else ""


def missing_crops(dst, expected):
    present = set(os.listdir(dst))
    return sorted(name for name in expected if name not in present)


def main():
    exe, wine, testdata = sys.argv[1:4]
    with open(os.path.join(testdata, "expected_faces.json"), encoding="utf-8") as f:
        entries = json.load(f)
    photos = sorted(e["file"] for e in entries)
    with_face = sorted(e["file"] for e in entries if e["faces"] and e["file"] in photos)
    # One picture with a face is kept back, to be copied in once the service has done the rest.
    late = with_face[1]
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

        def state(name):
            q = run("sc", "query", name, expect=None)
            m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", q.stdout)
            return m.group(1) if m else f"none ({q.returncode})"

        def stop_in_order(name, log):
            """net stop: the ordered stop in the log, once, the service stopped, and no run after."""
            run("net", "stop", name)
            if state(name) != "STOPPED":
                fail(f"{name} is {state(name)} after net stop")
            text = read(log)
            if text.count("got termination signal") != 1 or text.count("version: ") != 1:
                fail(f"not one run with one ordered stop in the log:\n{text}")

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

            # A copy of the program in a folder everyone may write to: refused, then taken with
            # --force (and removed by that copy).
            open_dir = os.path.join(work, "open")
            os.makedirs(open_dir)
            for f in os.listdir(os.path.dirname(exe)):
                if f.lower().endswith(".dll") or f == os.path.basename(exe):
                    shutil.copy(os.path.join(os.path.dirname(exe), f), open_dir)
            os.chmod(open_dir, 0o777)
            open_exe = os.path.join(open_dir, os.path.basename(exe))
            refused = run(open_exe, "install", win(work), "--name", "portrayer-open", expect=1)
            if "can be changed by" not in refused.stderr or "--force" not in refused.stderr:
                fail(f"install from a folder everyone can write said:\n{refused.stderr}")
            if run("sc", "query", "portrayer-open", expect=None).returncode == 0:
                fail("a refused install registered the service")
            run(open_exe, "install", win(work), "--name", "portrayer-open", "--force")

            # A copy in a closed folder inside one everyone may write to: the folder above can be
            # renamed and replaced, so it is refused, naming that folder and not the program's.
            open_above = os.path.join(work, "shared")
            closed_dir = os.path.join(open_above, "closed")
            os.makedirs(closed_dir)
            for f in os.listdir(open_dir):
                if f.lower().endswith(".dll") or f == os.path.basename(exe):
                    shutil.copy(os.path.join(open_dir, f), closed_dir)
            os.chmod(closed_dir, 0o755)
            os.chmod(open_above, 0o777)
            closed_exe = os.path.join(closed_dir, os.path.basename(exe))
            refused = run(closed_exe, "install", win(work), "--name", "portrayer-below",
                          expect=1).stderr
            if (f"{win(open_above)} can be changed by" not in refused
                    or f"{win(closed_dir)} can be changed by" in refused):
                fail(f"install below a folder everyone can write said:\n{refused}")

            # Another program's service and event log source: uninstall refuses and leaves them,
            # install leaves the source as it was.
            run("sc", "create", "other", "binPath=", "C:\\windows\\system32\\notepad.exe")
            other_source = ("HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"
                            "\\other-source")
            run("reg", "add", other_source, "/v", "EventMessageFile", "/d", "theirs.dll", "/f")
            for name in ("other", "portrayer-open"):
                out = run(exe, "uninstall", "--name", name, expect=1).stderr
                if "not this program" not in out or state(name) != "STOPPED":
                    fail(f"uninstall --name {name} from another copy said:\n{out}\n{state(name)}")
            run(open_exe, "uninstall", "--name", "portrayer-open")
            run(exe, "install", win(work), "--name", "other-source")
            run(exe, "uninstall", "--name", "other-source")
            if "theirs.dll" not in run("reg", "query", other_source, "/v", "EventMessageFile").stdout:
                fail("install or uninstall changed another program's event log source")

            # install, net start: every picture of a folder of all the test photographs is cropped,
            # then one copied in.
            src, dst = os.path.join(work, "src"), os.path.join(work, "dst")
            log = os.path.join(src, "portrayer.log")
            os.makedirs(src)
            os.makedirs(dst)
            out = run(exe, "install", win(src), win(dst)).stdout
            if "Installed the service portrayer" not in out:
                fail(f"install said: {out}")
            # wine's sc has no qc: the account as the service control manager keeps it.
            account = run("reg", "query", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\portrayer",
                          "/v", "ObjectName").stdout
            if not re.search(r"NT SERVICE\\portrayer\s", account):
                fail(f"not registered under its virtual account:\n{account}")
            # wine starts services that start automatically whenever its service control manager
            # starts (as at a boot), which it may have done since: then it is running already.
            started = run("net", "start", "portrayer", expect=None)
            if started.returncode != 0 and "already running" not in started.stdout + started.stderr:
                fail(f"net start: exit status {started.returncode}\n{started.stdout}{started.stderr}")
            # Copied while the service starts (its start-up scan and its watch): every picture
            # must be cropped, whether the scan lists it or the watch reports it.
            wait_for(lambda: "version: " in read(log), "the start", log)
            for name in photos:
                if name != late:
                    shutil.copyfile(os.path.join(testdata, name), os.path.join(src, name))
            expected = [n for n in with_face if n != late]
            wait_for(lambda: not missing_crops(dst, expected), "every crop", log)
            shutil.copyfile(os.path.join(testdata, late), os.path.join(src, late))
            wait_for(lambda: os.path.exists(os.path.join(dst, late)), "the crop of a new picture",
                     log)
            stop_in_order("portrayer", log)
            out = run(exe, "uninstall").stdout
            if "Removed the service portrayer" not in out:
                fail(f"uninstall said: {out}")
            if run("sc", "query", "portrayer", expect=None).returncode == 0:
                fail("the service is still there after uninstall")
            if read(log).count("version: ") != 1:
                fail(f"a second run after uninstall:\n{read(log)}")

            # sc create with the folders on the command line, on 200 pictures (copies of the test
            # photographs); a picture copied in just before the stop is committed by it.
            many_src, many_dst = os.path.join(work, "many"), os.path.join(work, "many_crops")
            many_log = os.path.join(many_src, "portrayer.log")
            os.makedirs(many_src)
            os.makedirs(many_dst)
            many_expected = []
            for i in range(200):
                name = photos[i % len(photos)]
                copy = f"{i:03}_{name}"
                shutil.copyfile(os.path.join(testdata, name), os.path.join(many_src, copy))
                if name in with_face:
                    many_expected.append(copy)
            binpath = f'"{win(exe)}" "{win(many_src)}" "{win(many_dst)}"'
            run("sc", "create", "portrayer-sc", "binPath=", binpath)
            run("net", "start", "portrayer-sc")
            wait_for(lambda: not missing_crops(many_dst, many_expected), "every crop of 200",
                     many_log)
            shutil.copyfile(os.path.join(testdata, late), os.path.join(many_src, "last_" + late))
            time.sleep(6)  # past the watcher's debounce delay: the picture is in hand
            stop_in_order("portrayer-sc", many_log)
            if not os.path.exists(os.path.join(many_dst, "last_" + late)):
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
            print("install checks, 28 and 200 pictures under net start / stop, sc create / delete: "
                  "all done")
        finally:
            subprocess.run([wineserver, "-k"], env=env, check=False)


if __name__ == "__main__":
    main()
