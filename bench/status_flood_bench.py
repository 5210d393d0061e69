#!/usr/bin/env python3
"""The status endpoint under a flood: crops and the service's CPU per picture, quiet and flooded.

    bench/status_flood_bench.py [--build DIR] [--rounds 2] [--requests 1000] [--pin]

Each round runs the Release service twice on a fresh copy of the test photographs with the status
endpoint on (status_listen on a free loopback port): once alone, once while another process sends
--requests connections at once (a quarter each: oversized headers, slowloris that trickle their
headers and never end them, binary garbage, and well-formed requests for /metrics and /healthz).
A run ends once /metrics counts every picture; the service is then stopped with SIGTERM and its
CPU time (user + system, from wait4) is divided by the pictures. Prints both runs' CPU per picture,
their difference in per cent, whether the crops are byte-identical, and whether the endpoint still
answered after the flood, comparing with the /metrics counts with the log's lines.

With --pin the service runs on the first processor and this program (the flooding clients) on the
second, so that on a two-core machine the clients' own work does not share the service's core: the
difference then is what the flood costs the service itself.

The difference of two whole runs swings by several per cent on a busy machine, so the flood's own
cost is also measured apart: the CPU the service spends while the same flood hits it with no
picture to work on, as a share of a quiet run's CPU for all the pictures.
"""
import argparse
import hashlib
import os
import re
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHOTOS = os.path.join(ROOT, "..", "shared", "testdata", "faces")
SERVICE_CPUS = None  # with --pin: the processors the service may run on


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def metrics(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=10) as r:
            text = r.read().decode()
    except OSError:
        return None
    return {m.group(1): float(m.group(2))
            for m in re.finditer(r"^(portrayer_[a-z_]+) ([0-9.e+]+)$", text, re.M)}


def health(port):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=10) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


def flood(port, requests, stop):
    """Opens `requests` connections at once of four kinds; slowloris ones trickle until stop."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, requests + 256)), hard))
    garbage = bytes((i * 131 + 7) % 256 for i in range(4096))
    big = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 65536 + b"\r\n\r\n"
    good = [b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"]

    def one(kind, i):
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                if kind == 0:
                    s.sendall(big)
                elif kind == 1:
                    for b in b"GET /metrics HTTP/1.1\r\nX-Slow: " + b"a" * 200:
                        if stop.is_set():
                            break
                        s.sendall(bytes([b]))
                        time.sleep(0.5)
                elif kind == 2:
                    s.sendall(garbage)
                else:
                    s.sendall(good[i % 2])
                while s.recv(65536):
                    pass
        except OSError:
            pass

    threads = [threading.Thread(target=one, args=(i % 4, i), daemon=True) for i in range(requests)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def run(binary, requests_to_send):
    tmp = tempfile.mkdtemp(prefix="portrayer-flood-")
    src, dst = os.path.join(tmp, "in"), os.path.join(tmp, "out")
    os.mkdir(src)
    os.mkdir(dst)
    photos = sorted(f for f in os.listdir(PHOTOS) if f.lower().endswith((".jpg", ".jpeg", ".png")))
    for f in photos:
        shutil.copyfile(os.path.join(PHOTOS, f), os.path.join(src, f))
    port = free_port()
    fails = os.path.join(tmp, "fails")
    os.mkdir(fails)
    with open(os.path.join(src, "portrayer.yaml"), "w") as f:
        # The fails folder gives each picture without a face its log line.
        f.write("status_listen: 127.0.0.1:%d\nfails_folder: %s\n" % (port, fails))
    proc = subprocess.Popen([binary, "--verbose", src, dst], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, preexec_fn=pin_service)
    while metrics(port) is None:
        time.sleep(0.05)
    stop = threading.Event()
    flooder = None
    if requests_to_send:
        flooder = threading.Thread(target=flood, args=(port, requests_to_send, stop))
        flooder.start()
    deadline = time.time() + 1200
    while time.time() < deadline:
        m = metrics(port) or {}
        done = sum(m.get(k, 0) for k in ("portrayer_pictures_cropped_total",
                                          "portrayer_pictures_no_face_total",
                                          "portrayer_pictures_failed_total",
                                          "portrayer_pictures_skipped_total"))
        if done >= len(photos) and m.get("portrayer_pictures_waiting") == 0:
            break
        time.sleep(1)
    # The flood ends (its slow clients cut off) before the endpoint is asked again.
    stop.set()
    if flooder:
        flooder.join()
    answered = health(port) == 200 and metrics(port) is not None
    final = metrics(port) or {}
    proc.send_signal(signal.SIGTERM)
    _, status, usage = os.wait4(proc.pid, 0)
    cpu = usage.ru_utime + usage.ru_stime
    crops = {}
    for f in sorted(os.listdir(dst)):
        if not f.startswith("."):
            with open(os.path.join(dst, f), "rb") as fh:
                crops[f] = hashlib.sha256(fh.read()).hexdigest()
    with open(os.path.join(src, "portrayer.log"), errors="replace") as f:
        log = f.read()
    log_counts = {"portrayer_pictures_cropped_total": len(re.findall(r"commiter: rename .* ok", log)),
                  "portrayer_pictures_no_face_total": log.count("move uprocessed file"),
                  "portrayer_pictures_failed_total": len(re.findall(r"processing \[[^\]]*\] fail", log)),
                  "portrayer_pictures_skipped_total": log.count("hash match, skip processing")}
    counts_match = all(final.get(k, -1) == v for k, v in log_counts.items())
    shutil.rmtree(tmp)
    return {"cpu_per_picture": cpu / len(photos), "crops": crops, "exit": status,
            "answered": answered, "counts_match": counts_match, "log_counts": log_counts}


def process_cpu(pid):
    """User + system CPU of a running process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def flood_cost(binary, requests_to_send):
    """CPU seconds an idle service (an empty source folder) spends on one flood."""
    tmp = tempfile.mkdtemp(prefix="portrayer-flood-idle-")
    src = os.path.join(tmp, "in")
    os.mkdir(src)
    port = free_port()
    with open(os.path.join(src, "portrayer.yaml"), "w") as f:
        f.write("status_listen: 127.0.0.1:%d\n" % port)
    proc = subprocess.Popen([binary, src], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=pin_service)
    while metrics(port) is None:
        time.sleep(0.05)
    time.sleep(1)
    before = process_cpu(proc.pid)
    stop = threading.Event()
    # The slow clients are cut by the service after a few seconds; none outlives that.
    threading.Timer(10, stop.set).start()
    flood(port, requests_to_send, stop)
    after = process_cpu(proc.pid)
    proc.send_signal(signal.SIGTERM)
    proc.wait()
    shutil.rmtree(tmp)
    return after - before


def pin_service():
    if SERVICE_CPUS:
        os.sched_setaffinity(0, SERVICE_CPUS)


def main():
    global SERVICE_CPUS
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--requests", type=int, default=1000)
    ap.add_argument("--pin", action="store_true",
                    help="the service on the first processor, the clients on the others")
    args = ap.parse_args()
    binary = os.path.join(args.build, "src", "portrayer", "portrayer")
    if args.pin:
        cpus = sorted(os.sched_getaffinity(0))
        if len(cpus) < 2:
            sys.exit("--pin needs two processors")
        SERVICE_CPUS = {cpus[0]}
        os.sched_setaffinity(0, set(cpus[1:]))
    quiet, flooded = [], []
    for r in range(args.rounds):
        q = run(binary, 0)
        f = run(binary, args.requests)
        quiet.append(q["cpu_per_picture"])
        flooded.append(f["cpu_per_picture"])
        print("round %d: CPU per picture quiet %.3f s, flooded %.3f s; crops identical: %s (%d); "
              "exit %d/%d; answered after the flood: %s; /metrics = log: %s %s" % (
                  r + 1, q["cpu_per_picture"], f["cpu_per_picture"], q["crops"] == f["crops"],
                  len(f["crops"]), q["exit"], f["exit"], f["answered"],
                  q["counts_match"] and f["counts_match"], f["log_counts"]), flush=True)
    mq, mf = statistics.median(quiet), statistics.median(flooded)
    print("median CPU per picture: quiet %.3f s, flooded %.3f s, difference %+.1f %%" %
          (mq, mf, 100.0 * (mf - mq) / mq))
    pictures = len([f for f in os.listdir(PHOTOS) if f.lower().endswith((".jpg", ".jpeg", ".png"))])
    costs = [flood_cost(binary, args.requests) for _ in range(args.rounds)]
    cost = statistics.median(costs)
    print("the flood's own cost on an idle service: %.3f s of CPU (median of %s), %.1f %% of a quiet "
          "run's %.2f s for %d pictures" % (cost, ", ".join("%.3f" % c for c in costs),
                                            100.0 * cost / (mq * pictures), mq * pictures, pictures))


if __name__ == "__main__":
    sys.exit(main())
