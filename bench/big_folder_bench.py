#!/usr/bin/env python3
"""Big folders: the cost per picture, the processed list's write traffic, and lost change notices.

    bench/big_folder_bench.py crop    [--build DIR] [--n 2000 50000]
    bench/big_folder_bench.py service [--build DIR] [--n 20000]
    bench/big_folder_bench.py latency [--build DIR] [--n 200]
    bench/big_folder_bench.py lost    [--build DIR] [--n 2000] [--queue 16]

Every run uses copies of one small photo (portrait_200.jpg), a source folder and a separate
destination folder in a fresh folder under --work (default: the system's temporary folder; it is
removed afterwards).

crop     portrayer-crop on N pictures. Prints the CPU time per picture (user + system of the
         process, from its resource usage), the number of list writes (the commiter's Debug line
         "commiter: processing list write: ok" in the log, one per list file written and renamed
         into place), the bytes written to the list and their rate over the run. The bytes come
         from the log too: a cycle writes the list, then logs the renames of its crops, and the
         next cycle starts after them, so the list written by a cycle holds exactly the names
         renamed before the next cycle's list line. Each name's line is as long as its line in
         the final list file (names are never replaced in these fresh folders, which the bench
         checks), and a list is "---\n" plus its lines.
service  The service started on an empty folder, then N pictures copied in with tar. Waits until
         every picture has its crop, then for the debounce and rescan delays, interrupts the
         service and checks that every picture was cropped exactly once (one rename per name in
         the log). Prints the same figures.
latency  The service started on an empty folder, then N pictures copied in one at a time, 20 ms
         apart. Prints the median and largest time from a picture's arrival (its copy closed) to
         its crop's arrival in the destination folder (the debounce delay, 5 s, included).
lost     As service, but the kernel's inotify queue limit (/proc/sys/fs/inotify/max_queued_events)
         is lowered to --queue just before the service starts and set back as soon as its watcher
         exists (the limit is read when the watcher is created; the watch shows in the process's
         /proc/<pid>/fdinfo). Needs root. Then N pictures are copied in with tar; every one must be
         cropped exactly once. Prints the service's "change notices were lost" lines.
"""
import argparse
import collections
import ctypes
import os
import re
import select
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PHOTO = os.path.join(ROOT, "..", "shared", "testdata", "faces", "portrait_200.jpg")
QUEUE_LIMIT = "/proc/sys/fs/inotify/max_queued_events"
# The service's debounce delay, and the delay of its scan after lost notices.
SETTLE_SECONDS = 12

IN_MOVED_TO = 0x00000080
IN_Q_OVERFLOW = 0x00004000
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


class FolderEvents:
    """inotify on one folder, read by a thread: (time, name) of each event of `mask`."""

    def __init__(self, folder, mask):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        if self.fd < 0 or _libc.inotify_add_watch(self.fd, folder.encode(), mask) < 0:
            raise OSError(ctypes.get_errno(), "inotify on %s" % folder)
        self.folder = folder
        self.events = []  # (monotonic time, name)
        self.overflowed = False
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                data = os.read(self.fd, 1 << 16)
            except BlockingIOError:
                continue
            now = time.monotonic()
            offset = 0
            while offset < len(data):
                _wd, mask, _cookie, length = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16:offset + 16 + length].rstrip(b"\0").decode(errors="replace")
                offset += 16 + length
                if mask & IN_Q_OVERFLOW:
                    self.overflowed = True
                    continue
                self.events.append((now, name))

    def close(self):
        self.stopping = True
        self.thread.join()
        os.close(self.fd)


def stage(root, photo, n):
    """A folder of n copies of the photo, named so that they sort in copy order."""
    folder = os.path.join(root, "stage")
    os.mkdir(folder)
    for i in range(n):
        shutil.copyfile(photo, os.path.join(folder, "%06d_%s" % (i, os.path.basename(photo))))
    return folder


def folders(root):
    src, dst = os.path.join(root, "src"), os.path.join(root, "dst")
    os.mkdir(src)
    os.mkdir(dst)
    return src, dst


def wait_rusage(proc):
    """Waits for the process; returns (exit status, CPU seconds: user + system)."""
    _pid, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return proc.returncode, usage.ru_utime + usage.ru_stime


class LogReader:
    """Reads a growing log file from where it stopped last time."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.renamed = collections.Counter()  # destination name -> "rename ...: ok" lines
        self.failures = 0
        self.list_writes = 0
        # Per list write, the names renamed before it: the list each cycle wrote holds the names
        # counted at the next write (or at the end).
        self.renamed_before_write = []
        self.lost_lines = []
        self._partial = ""

    def poll(self):
        try:
            with open(self.path, errors="replace") as f:
                f.seek(self.offset)
                chunk = f.read()
                self.offset = f.tell()
        except OSError:
            return
        text = self._partial + chunk
        lines = text.split("\n")
        self._partial = lines.pop()
        for line in lines:
            m = re.search(r"commiter: rename .* -> (.*): ok$", line)
            if m:
                self.renamed[os.path.basename(m.group(1))] += 1
            elif "commiter: processing list write: ok" in line:
                self.list_writes += 1
                self.renamed_before_write.append(len(self.renamed))
            elif "move uprocessed file" in line or re.search(r"processing \[[^\]]*\] fail", line):
                self.failures += 1
            elif "change notices were lost" in line:
                self.lost_lines.append(line)

    def results(self):
        return sum(self.renamed.values()) + self.failures

    def list_bytes(self, list_path):
        """The bytes of every list written, from the final list's line lengths (see above)."""
        with open(list_path, "rb") as f:
            lines = f.read().split(b"\n")[1:-1]
        # Renames are logged in the order names first went into the list; lines are in name order.
        size_of = {}
        for line in lines:
            name = line.split(b": ")[0].decode(errors="replace").strip('"')
            size_of[name] = len(line) + 1
        sizes = [size_of.get(name, 0) for name in self.renamed]  # Counter keeps first-seen order
        prefix = [0]
        for size in sizes:
            prefix.append(prefix[-1] + size)
        held = self.renamed_before_write[1:] + [len(sizes)]
        return sum(4 + prefix[k] for k in held)


def print_figures(label, n, cpu, took, log, list_bytes):
    print("%-8s %6d pictures  %6.1f s  CPU %.2f ms/picture  list writes %d  list bytes %.1f MB  "
          "%.2f MB/s" % (label, n, took, 1000.0 * cpu / n, log.list_writes, list_bytes / 1e6,
                         list_bytes / took / 1e6))
    sys.stdout.flush()


def run_crop(build, photo, n, work):
    binary = os.path.join(build, "src", "portrayer", "portrayer-crop")
    with tempfile.TemporaryDirectory(prefix="portrayer-bigbench-", dir=work) as root:
        src, dst = folders(root)
        os.rmdir(src)
        os.rename(stage(root, photo, n), src)
        os.sync()
        start = time.monotonic()
        with tempfile.TemporaryFile() as out_f, tempfile.TemporaryFile() as err_f:
            proc = subprocess.Popen([binary, src, dst], stdout=out_f, stderr=err_f)
            status, cpu = wait_rusage(proc)
            took = time.monotonic() - start
            out_f.seek(0)
            err_f.seek(0)
            out, err = out_f.read(), err_f.read()
        out, err = out.decode(errors="replace"), err.decode(errors="replace")
        if status != 0 or not out.startswith("%d pictures in " % n):
            raise SystemExit("portrayer-crop exit status %d: %s%s" % (status, out, err))
        log = LogReader(os.path.join(src, "portrayer.log"))
        log.poll()
        if len(log.renamed) != n or set(log.renamed.values()) != {1}:
            raise SystemExit("%d pictures cropped, %d renames" % (len(log.renamed), sum(log.renamed.values())))
        list_bytes = log.list_bytes(os.path.join(src, "portrayer.h_processed"))
        print_figures("crop", n, cpu, took, log, list_bytes)


def watch_exists(pid):
    """True once the process holds an inotify descriptor with a watch."""
    try:
        for fd in os.listdir("/proc/%d/fdinfo" % pid):
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                if "inotify wd:" in f.read():
                    return True
    except OSError:
        pass
    return False


def start_service(binary, src, dst, out_f, queue_limit=None):
    """Starts the service and returns once its watcher watches the folder."""
    saved = None
    if queue_limit is not None:
        with open(QUEUE_LIMIT) as f:
            saved = f.read().strip()
        with open(QUEUE_LIMIT, "w") as f:
            f.write(str(queue_limit))
    try:
        proc = subprocess.Popen([binary, src, dst], stdout=out_f, stderr=out_f)
        deadline = time.monotonic() + 60
        while not watch_exists(proc.pid):
            if proc.poll() is not None:
                raise SystemExit("service ended early")
            if time.monotonic() > deadline:
                raise SystemExit("the service's watcher did not start")
            time.sleep(0.005)
    finally:
        if saved is not None:
            with open(QUEUE_LIMIT, "w") as f:
                f.write(saved)
    return proc


def copy_in_with_tar(stage_dir, src):
    subprocess.run("tar -C %s -cf - . | tar -C %s -xf -" % (stage_dir, src), shell=True, check=True)


def stop_service(proc):
    """Interrupts the service; returns its CPU seconds."""
    proc.send_signal(signal.SIGINT)
    status, cpu = wait_rusage(proc)
    if status != 0:
        raise SystemExit("service exit status %d" % status)
    return cpu


def run_service(build, photo, n, work, queue_limit=None):
    binary = os.path.join(build, "src", "portrayer", "portrayer")
    with tempfile.TemporaryDirectory(prefix="portrayer-bigbench-", dir=work) as root:
        stage_dir = stage(root, photo, n)
        src, dst = folders(root)
        os.sync()
        log = LogReader(os.path.join(src, "portrayer.log"))
        out_f = tempfile.TemporaryFile()
        start = time.monotonic()
        proc = start_service(binary, src, dst, out_f, queue_limit)
        copy_in_with_tar(stage_dir, src)
        copied = time.monotonic()
        # Pictures whose notices were lost may never come: stop waiting after a minute without
        # a result (the delays before a crop are 5 seconds, and 5 more for a scan after lost
        # notices).
        last_progress, last_results = copied, 0
        while log.results() < n and time.monotonic() - last_progress < 60:
            if proc.poll() is not None:
                raise SystemExit("service ended early")
            time.sleep(0.5)
            log.poll()
            if log.results() != last_results:
                last_progress, last_results = time.monotonic(), log.results()
        done = last_progress if log.results() < n else time.monotonic()
        # Anything handed over twice would come within the debounce and rescan delays.
        time.sleep(SETTLE_SECONDS)
        cpu = stop_service(proc)
        log.poll()
        out_f.close()
        list_bytes = log.list_bytes(os.path.join(src, "portrayer.h_processed"))
        took = done - start
        label = "lost" if queue_limit is not None else "service"
        if queue_limit is not None:
            print("lost     inotify queue limit %d while the watcher was created; the service said:" %
                  queue_limit)
            for line in log.lost_lines:
                print("         " + line)
        twice = sorted(name for name, k in log.renamed.items() if k > 1)
        print_figures(label, n, cpu, took, log, list_bytes)
        print("%-8s %d of %d pictures cropped, %d more than once%s; copy took %.1f s; "
              "%d \"change notices were lost\" lines" %
              (label, len(log.renamed), n, len(twice), (" (" + ", ".join(twice[:5]) + ")") if twice else "",
               copied - start, len(log.lost_lines)))
        if len(log.renamed) != n or twice:
            raise SystemExit("FAILED: not every picture was cropped exactly once")


def run_latency(build, photo, n, work):
    binary = os.path.join(build, "src", "portrayer", "portrayer")
    with tempfile.TemporaryDirectory(prefix="portrayer-bigbench-", dir=work) as root:
        stage_dir = stage(root, photo, n)
        src, dst = folders(root)
        crops = FolderEvents(dst, IN_MOVED_TO)
        proc = start_service(binary, src, dst, subprocess.DEVNULL)
        arrived = {}
        for name in sorted(os.listdir(stage_dir)):
            shutil.copyfile(os.path.join(stage_dir, name), os.path.join(src, name))
            arrived[name] = time.monotonic()
            time.sleep(0.02)
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            cropped = {name: t for t, name in crops.events if name in arrived}
            if len(cropped) == n:
                break
            time.sleep(0.2)
        stop_service(proc)
        crops.close()
        delays = sorted(cropped[name] - arrived[name] for name in cropped)
        if len(delays) != n or crops.overflowed:
            raise SystemExit("only %d of %d pictures cropped" % (len(delays), n))
        print("latency  %d pictures 20 ms apart: arrival to crop median %.3f s, 90%% %.3f s, max %.3f s" %
              (n, statistics.median(delays), delays[int(0.9 * (n - 1))], delays[-1]))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("mode", choices=["crop", "service", "latency", "lost"])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"), help="Release build folder")
    ap.add_argument("--n", type=int, nargs="+", help="pictures per run")
    ap.add_argument("--queue", type=int, default=16, help="lost: the inotify queue limit")
    ap.add_argument("--photo", default=DEFAULT_PHOTO)
    ap.add_argument("--work", default=None, help="where the folders go (default: the temporary folder)")
    args = ap.parse_args()
    defaults = {"crop": [2000, 50000], "service": [20000], "latency": [200], "lost": [2000]}
    for n in args.n or defaults[args.mode]:
        if args.mode == "crop":
            run_crop(args.build, args.photo, n, args.work)
        elif args.mode == "service":
            run_service(args.build, args.photo, n, args.work)
        elif args.mode == "latency":
            run_latency(args.build, args.photo, n, args.work)
        else:
            run_service(args.build, args.photo, n, args.work, queue_limit=args.queue)


if __name__ == "__main__":
    main()
