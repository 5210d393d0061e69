#!/usr/bin/env python3
"""Crash safety of the whole service: SIGKILL at random moments during an in-place run.

Usage: kill_test.py <portrayer binary> <test photos folder> [rounds]
The seed of the kill moments is printed; PORTRAYER_KILL_SEED=<seed> replays a run.

A reference run (never killed) gives the crop of every picture. Then the same pictures are
processed in place while the service is killed, restarted each round with the original pictures
put back (the list and any temporary files stay, as a crash leaves them). Each kill lands as soon
as a random number of renames (at most half the pictures) has been logged, so that it cuts the
work short whatever the machine's speed. After every kill: each file under a
final name is either its original or its complete crop, and the list file (when it exists) parses
and names only digests of crops. Most rounds must have been stopped with work left. At the end
every picture holds its crop exactly once (never a crop of a crop), the list matches the files,
and no temporary file is left after the last start.
"""
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

PHOTOS = ["portrait_200.jpg", "obama-240p.jpg", "portrait_330.jpg"]
PICTURES = 30
LIST = "portrayer.h_processed"
PATIENCE = 300  # seconds; generous for sanitizer builds


def digest(data):
    return hashlib.sha3_224(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def parse_list(text):
    """The list as written by the service: '---', then 'name: digest' lines (or '{}')."""
    lines = text.split("\n")
    assert lines[0] == "---", "list does not start with ---: %r" % text[:80]
    assert lines[-1] == "", "list does not end with a line feed"
    entries = {}
    for line in lines[1:-1]:
        if line == "{}":
            continue
        name, sep, value = line.partition(": ")
        assert sep, "malformed list line %r" % line
        entries[name.strip('"')] = value.strip('"')
    return entries


def make_pictures(folder, testdata):
    names = []
    for i in range(PICTURES):
        photo = PHOTOS[i % len(PHOTOS)]
        name = "pic_%02d%s" % (i, os.path.splitext(photo)[1])
        shutil.copyfile(os.path.join(testdata, photo), os.path.join(folder, name))
        names.append(name)
    return names


def start(binary, folder):
    # The service empties its log when it opens it; the last run's lines must not be mistaken for
    # this run's in the meantime.
    if os.path.exists(os.path.join(folder, "portrayer.log")):
        os.remove(os.path.join(folder, "portrayer.log"))
    return subprocess.Popen([binary, folder], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def caught_signals(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("SigCgt:"):
                    return int(line.split()[1], 16)
    except OSError:
        pass
    return 0


def wait_ready(proc):
    wanted = (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1)) | (1 << (signal.SIGHUP - 1))
    deadline = time.time() + PATIENCE
    while time.time() < deadline:
        if proc.poll() is not None:
            raise AssertionError("service ended early: %s" % proc.stderr.read().decode())
        if caught_signals(proc.pid) & wanted == wanted:
            return
        time.sleep(0.02)
    raise AssertionError("service never became ready")


def all_done(folder, names, crops):
    return all(read(os.path.join(folder, n)) == crops[n] for n in names)


def log_count(folder, needle):
    try:
        return read(os.path.join(folder, "portrayer.log")).decode(errors="replace").count(needle)
    except OSError:
        return 0


def run_to_completion(binary, folder, names, crops=None):
    """Runs the service until every picture is cropped (or, without crops, until it is quiet)."""
    proc = start(binary, folder)
    wait_ready(proc)
    deadline = time.time() + PATIENCE
    while time.time() < deadline:
        if crops is not None and all_done(folder, names, crops):
            break
        if crops is None:
            if log_count(folder, "commiter: rename") >= len(names) or (
                    log_count(folder, "hash match, skip processing") >= len(names)):
                break
        time.sleep(0.02)
    proc.send_signal(signal.SIGINT)
    assert proc.wait(PATIENCE) == 0, proc.stderr.read().decode()


def kill_after_renames(binary, folder, renames):
    """Starts the service and kills it once `renames` rename lines are in its log; True when it was
    killed with temporary files in the folder (between a write and its rename)."""
    proc = start(binary, folder)
    deadline = time.time() + PATIENCE
    while log_count(folder, "commiter: rename") < renames:
        if proc.poll() is not None:
            raise AssertionError("service ended before %d renames: %s" % (renames, proc.stderr.read().decode()))
        if time.time() > deadline:
            proc.kill()
            raise AssertionError("fewer than %d renames within %d s" % (renames, PATIENCE))
        time.sleep(0.002)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    return any(f.endswith(".prtyrtmp") for f in os.listdir(folder))


def check_consistent(folder, names, originals, crops):
    for n in names:
        data = read(os.path.join(folder, n))
        assert data in (originals[n], crops[n]), "%s is neither its original nor its complete crop" % n
    others = set(os.listdir(folder)) - set(names) - {LIST, "portrayer.log"}
    assert all(f.endswith(".prtyrtmp") for f in others), "unexpected files: %s" % sorted(others)
    list_path = os.path.join(folder, LIST)
    if os.path.exists(list_path):
        entries = parse_list(read(list_path).decode())
        for name, value in entries.items():
            assert value == digest(crops[name]), "list entry for %s is not its crop's digest" % name


def main():
    binary, testdata = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else int(os.environ.get("PORTRAYER_KILL_ROUNDS", "10"))
    seed = int(os.environ.get("PORTRAYER_KILL_SEED", str(time.time_ns())))
    print("seed: %d (PORTRAYER_KILL_SEED=%d replays it)" % (seed, seed), flush=True)
    rng = random.Random(seed)
    with tempfile.TemporaryDirectory(prefix="portrayer-kill-") as root:
        reference = os.path.join(root, "reference")
        work = os.path.join(root, "work")
        os.mkdir(reference)
        os.mkdir(work)
        names = make_pictures(reference, testdata)
        make_pictures(work, testdata)
        originals = {n: read(os.path.join(work, n)) for n in names}

        run_to_completion(binary, reference, names)
        crops = {n: read(os.path.join(reference, n)) for n in names}
        for n in names:
            assert crops[n] != originals[n], "reference run left %s uncropped" % n
            assert crops[n][:2] == b"\xff\xd8" and crops[n][-2:] == b"\xff\xd9", "%s: not a JPEG" % n

        killed_with_work_left = 0
        killed_with_temp_files = 0
        for r in range(rounds):
            for n in names:
                with open(os.path.join(work, n), "wb") as f:
                    f.write(originals[n])
            if kill_after_renames(binary, work, rng.randint(1, PICTURES // 2)):
                killed_with_temp_files += 1
            check_consistent(work, names, originals, crops)
            if not all_done(work, names, crops):
                killed_with_work_left += 1
        print("rounds: %d, killed with work left: %d, with temporary files: %d"
              % (rounds, killed_with_work_left, killed_with_temp_files), flush=True)
        assert killed_with_work_left * 2 > rounds, (
            "only %d of %d rounds were killed with work left: the kills missed the work"
            % (killed_with_work_left, rounds))

        run_to_completion(binary, work, names, crops)
        check_consistent(work, names, originals, crops)
        for n in names:
            assert read(os.path.join(work, n)) == crops[n], "%s is not cropped exactly once" % n
        entries = parse_list(read(os.path.join(work, LIST)).decode())
        assert sorted(entries) == sorted(names), "list names differ from the pictures"
        for n in names:
            assert entries[n] == digest(read(os.path.join(work, n))), "list does not match %s" % n
        leftovers = [f for f in os.listdir(work) if f.endswith(".prtyrtmp")]
        assert not leftovers, "temporary files left after a clean run: %s" % leftovers
    print("kill test passed")


if __name__ == "__main__":
    main()
