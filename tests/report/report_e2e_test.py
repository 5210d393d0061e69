#!/usr/bin/env python3
"""portrayer-crop --report end to end, the page as a browser sees it.

Usage: report_e2e_test.py <portrayer-crop binary> <test photographs folder> [<test name>...]

- On the photographs: 24 cropped and 4 without a face; the groups hold the pictures with several
  faces and those whose frame did not fit; each picture's face and frame in results.csv are the
  ones the log shows; every link and thumbnail of the page resolves on disk; the crops are byte for
  byte those of a run without --report.
- Awkward names (blanks, #, %, ?, comma, quotes, non-ASCII letters) in the pictures and in the
  folders: links resolve, also after the destination folder, with the report inside it, is moved;
  the table reads back the names exactly; a broken picture is failed with its reason.
- Hostile names (formula starters, quotes, commas, line breaks, a colon, not UTF-8): the table
  reads back the names, no field starts a formula, the links resolve.
- Ctrl-C: the report covers what was done.
"""
import collections
import csv
import html.parser
import io
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.parse

CROP_BIN, FACES = os.path.abspath(sys.argv[1]), sys.argv[2]
failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL:", message, file=sys.stderr)


VOID = {"meta", "img", "br", "link", "input", "hr"}


class Page(html.parser.HTMLParser):
    """Links, images, sections and their entries; tags must nest properly."""

    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.refs, self.images, self.ids = [], [], [], set()
        self.sections = collections.OrderedDict()
        self.section = None
        self.in_name = False
        self.errors = []

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.add(a["id"])
        if tag not in VOID:
            self.stack.append(tag)
        if tag == "a" and "href" in a:
            self.refs.append(a["href"])
        if tag == "img":
            self.images.append(a)
            self.refs.append(a["src"])
        if tag == "details":
            self.section = a["id"]
            self.sections[self.section] = []
        if tag == "b" and self.section:
            self.in_name = True
            self.sections[self.section].append("")

    def handle_endtag(self, tag):
        if tag in VOID:
            return
        if not self.stack or self.stack[-1] != tag:
            self.errors.append(f"</{tag}> closes {self.stack[-1:]}")
            return
        self.stack.pop()
        if tag == "b":
            self.in_name = False
        if tag == "details":
            self.section = None

    def handle_data(self, data):
        if self.in_name:
            self.sections[self.section][-1] += data


def read_page(report_dir):
    page = Page()
    with open(os.path.join(report_dir, "index.html"), encoding="utf-8") as f:
        text = f.read()
    page.feed(text)
    page.close()
    check(not page.errors and not page.stack, f"HTML nests badly: {page.errors} {page.stack}")
    check("http:" not in text and "https:" not in text, "the page refers to the network")
    return page, text


def resolve_all(report_dir, page):
    """Every link and image reference, as a browser resolves a relative file URL."""
    for ref in page.refs:
        if ref.startswith("#"):  # within the page
            check(ref[1:] in page.ids, f"no such anchor: {ref!r}")
            continue
        parts = urllib.parse.urlsplit(ref)
        check(not parts.scheme and not parts.query and not parts.fragment,
              f"not a plain relative reference: {ref!r}")
        path = os.fsdecode(urllib.parse.unquote_to_bytes(parts.path))
        check(os.path.isfile(os.path.join(report_dir, path)), f"does not resolve: {ref!r}")
    for img in page.images:
        check(img.get("loading") == "lazy", f"not lazily loaded: {img}")


FORMULA_STARTERS = ("=", "+", "-", "@", "\t", "\r")


def is_number(text):
    try:
        float(text)
    except ValueError:
        return False
    return text.strip() == text


def read_table(report_dir):
    """The rows with their fields as written: a field that starts with a single quote loses it."""
    with open(os.path.join(report_dir, "results.csv"), newline="", encoding="utf-8") as f:
        raw = f.read()
    check(raw.startswith("file,outcome,faces,face_box,crop_frame,not_fit,reason,crop,quality,"
                         "file_size,enlargement,roll_degrees,eye_distance_px,crop_eye_distance_px,"
                         "eye_line_height,face_height,head_height_px,crown_margin,chin_height\r\n"),
          "results.csv header")
    rows = list(csv.DictReader(io.StringIO(raw, newline="")))
    for row in rows:
        for key, value in row.items():
            # A plain number (a negative roll) is a value to a spreadsheet, not a formula.
            check(not value.startswith(FORMULA_STARTERS) or is_number(value),
                  f"a spreadsheet runs {key} {value!r}")
            if value.startswith("'"):
                row[key] = value[1:]
    return rows


def run(args, cwd):
    return subprocess.run([CROP_BIN] + args, cwd=cwd, capture_output=True, timeout=600)


def log_boxes(log_path):
    """Picture name -> (face, crop) as the Debug lines show them."""
    boxes = collections.defaultdict(dict)
    with open(log_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            m = re.search(r"\] \[(.*)\] (face|crop): (\(.*\))$", line.rstrip("\n"))
            if m:
                boxes[os.path.basename(m.group(1))][m.group(2)] = m.group(3)
    return boxes


def corpus_test(root):
    pictures = sorted(n for n in os.listdir(FACES) if n.endswith((".jpg", ".png")))
    for folder in ("src", "plain_src"):
        os.makedirs(os.path.join(root, folder))
        for name in pictures:
            shutil.copyfile(os.path.join(FACES, name), os.path.join(root, folder, name))
    os.makedirs(os.path.join(root, "crops"))
    os.makedirs(os.path.join(root, "plain_crops"))

    done = run(["--threads", "2", "--report", "report", "src", "crops"], root)
    out = done.stdout.decode()
    check(done.returncode == 0, f"status {done.returncode}: {done.stderr!r}")
    check(re.search(r": 24 cropped, 4 no face, 0 failed, 0 skipped,", out), f"summary: {out!r}")
    check(out.endswith("\nReport: report/index.html\n"), f"report line: {out!r}")
    plain = run(["--threads", "2", "plain_src", "plain_crops"], root)
    check(plain.returncode == 0 and "Report" not in plain.stdout.decode(), "run without --report")

    # The crops and the list do not depend on the report.
    crops = sorted(os.listdir(os.path.join(root, "crops")))
    check(crops == sorted(os.listdir(os.path.join(root, "plain_crops"))) and len(crops) == 24,
          f"crops: {crops}")
    for name in crops:
        with open(os.path.join(root, "crops", name), "rb") as a, \
                open(os.path.join(root, "plain_crops", name), "rb") as b:
            check(a.read() == b.read(), f"crop differs with --report: {name}")

    report_dir = os.path.join(root, "report")
    rows = read_table(report_dir)
    check(len(rows) == 28, f"{len(rows)} rows")
    outcomes = collections.Counter(r["outcome"] for r in rows)
    check(outcomes == {"cropped": 24, "no face": 4}, f"outcomes {outcomes}")

    with open(os.path.join(FACES, "expected_faces.json")) as f:
        expected = {e["file"]: e for e in json.load(f)}
    boxes = log_boxes(os.path.join(root, "src", "portrayer.log"))
    by_name = {r["file"]: r for r in rows}
    for name, row in by_name.items():
        faces = expected[name]["faces"]
        check(int(row["faces"]) == len(faces), f"{name}: {row['faces']} faces")
        if row["outcome"] == "cropped":
            check(row["face_box"] == boxes[name].get("face"), f"{name}: face {row['face_box']}")
            check(row["crop_frame"] == boxes[name].get("crop"), f"{name}: frame {row['crop_frame']}")
            check(row["crop"] == "../crops/" + name, f"{name}: crop {row['crop']}")
            size = os.path.getsize(os.path.join(root, "crops", name))
            check(row["quality"] == "94" and row["file_size"] == str(size) and
                  row["enlargement"] == "", f"{name}: quality and size {row}")

    page, text = read_page(report_dir)
    resolve_all(report_dir, page)
    sections = page.sections
    check(list(sections) == ["failed", "no-face", "not-fit", "head-cut", "several-faces",
                             "head-tilted", "eyes-close", "others"], f"sections {list(sections)}")
    # The head: a crown above the crop's top edge (a negative margin) puts a crop in its group.
    head_cut = sorted(n for n, r in by_name.items()
                      if r["crown_margin"] and float(r["crown_margin"]) < 0)
    check(sorted(sections["head-cut"]) == head_cut and len(head_cut) > 0,
          f"head cut: {sections['head-cut']}")
    check(all(r["head_height_px"] and r["chin_height"] for r in by_name.values()
              if r["outcome"] == "cropped"), "head measures")
    # The eye measures: every cropped picture has them; without an output size no picture has
    # eyes too close, and a head tilted more than 8 degrees is one whose roll says so.
    tilted = sorted(n for n, r in by_name.items()
                    if r["roll_degrees"] and abs(float(r["roll_degrees"])) > 8)
    check(all(r["roll_degrees"] and 0 < float(r["eye_line_height"]) < 1
              for r in by_name.values() if r["outcome"] == "cropped"), "eye measures")
    check(sorted(sections["head-tilted"]) == tilted, f"head tilted: {sections['head-tilted']}")
    check(sections["eyes-close"] == [], "eyes close without an output size")
    check(sorted(sections["no-face"]) == sorted(n for n, r in by_name.items()
                                                 if r["outcome"] == "no face"), "no-face group")
    several = sorted(n for n in by_name if len(expected[n]["faces"]) > 1)
    check(sorted(sections["several-faces"]) == several, f"several faces: {sections['several-faces']}")
    not_fit = sorted(n for n, r in by_name.items() if r["not_fit"] == "yes")
    check(sorted(sections["not-fit"]) == not_fit and len(not_fit) > 0, "not-fit group")
    listed = set(n for s in sections.values() for n in s)
    check(listed == set(by_name), "every picture is listed")
    check(sorted(sections["others"]) == sorted(set(by_name) - set(several) - set(not_fit)
                                                - set(tilted) - set(head_cut)
                                                - set(sections["no-face"])),
          "others")
    check(">24</td><td>cropped<" in text and ">4</td><td>no face<" in text, "counts")
    thumbs = os.listdir(os.path.join(report_dir, "thumbs"))
    check(len(thumbs) == 28, f"{len(thumbs)} thumbnails")
    for t in thumbs:
        with open(os.path.join(report_dir, "thumbs", t), "rb") as f:
            check(f.read(3) == b"\xff\xd8\xff", f"thumbnail {t} is no JPEG")


def awkward_test(root):
    names = ["with space.jpg", "hash#1.jpg", "100%.jpg", "comma,name.jpg", 'say "cheese".jpg',
             "it's & <b>.png", "Müller Zoë 李.jpg", "%41 plus+.jpg"]
    if os.name != "nt":  # no '?' in Windows file names
        names.append("why?.jpg")
    src = os.path.join(root, "src #1 %")
    dst = os.path.join(root, "out ü, 100%")
    os.makedirs(src)
    os.makedirs(dst)
    for i, name in enumerate(names):
        source = "portrait_alpha.png" if name.endswith(".png") else "portrait_200.jpg"
        shutil.copyfile(os.path.join(FACES, source), os.path.join(src, name))
    with open(os.path.join(src, "broken.jpg"), "wb") as f:
        f.write(b"not a picture at all")

    report = os.path.join(dst, "review #2?" if os.name != "nt" else "review #2")
    done = run(["--report", report, src, dst], root)
    check(done.returncode == 0, f"status {done.returncode}: {done.stderr!r}")
    rows = read_table(report)
    by_name = {r["file"]: r for r in rows}
    check(set(by_name) == set(names) | {"broken.jpg"}, f"names read back: {sorted(by_name)}")
    for name in names:
        check(by_name[name]["outcome"] == "cropped", f"{name}: {by_name[name]}")
        check(by_name[name]["crop"] == "../" + name, f"{name}: crop {by_name[name]['crop']}")
    check(by_name["broken.jpg"]["outcome"] == "failed" and
          by_name["broken.jpg"]["reason"] == "The image format could not be determined",
          f"broken: {by_name['broken.jpg']}")
    page, _ = read_page(report)
    check(page.sections["failed"] == ["broken.jpg"], f"failed group {page.sections['failed']}")
    # The two photographs' default crops cut the head (its crown above their top edge).
    check(sorted(page.sections["others"] + page.sections["head-cut"]) == sorted(names),
          f"others {page.sections['others']}, head cut {page.sections['head-cut']}")
    resolve_all(report, page)
    check(len(page.images) == 2 * len(names), f"{len(page.images)} images")

    # Moved with the crops: the links still resolve.
    moved = os.path.join(root, "elsewhere", "moved #3")
    os.makedirs(os.path.dirname(moved))
    shutil.move(dst, moved)
    moved_report = os.path.join(moved, os.path.basename(report))
    moved_page, _ = read_page(moved_report)
    resolve_all(moved_report, moved_page)


def hostile_names_test(root):
    """Names that a spreadsheet would run, or that break a table or a link, read back exactly."""
    names = ['=HYPERLINK("x.invalid?"&A1,"a").jpg', "=1+2.jpg", "+3.jpg", "-4.jpg",
             "@SUM(A1).jpg", "\ttab.jpg", "\rcr.jpg", "'=quoted.jpg", "'plain.jpg",
             "line\nbreak.jpg", 'comma, "quote".jpg', "a:b.jpg"]
    src, dst = os.path.join(root, "src"), os.path.join(root, "dst")
    os.makedirs(src)
    os.makedirs(dst)
    # A name that is not UTF-8 is left alone by the program (names travel as text): not listed.
    for name in names + [os.fsdecode(b"latin1 \xe9t\xe9.jpg")]:
        shutil.copyfile(os.path.join(FACES, "portrait_200.jpg"), os.path.join(src, name))
    # The report in the destination folder: the crops' links are the bare names.
    done = run(["--report", dst, src, dst], root)
    check(done.returncode == 0, f"status {done.returncode}: {done.stderr!r}")
    rows = read_table(dst)
    check(sorted(r["file"] for r in rows) == sorted(names), f"names read back: {rows}")
    for row in rows:
        check(row["outcome"] == "cropped" and row["crop"] == row["file"], f"row {row}")
    page, _ = read_page(dst)
    check(len(page.images) == 2 * len(names), f"{len(page.images)} images")
    resolve_all(dst, page)


def interrupt_test(root):
    src = os.path.join(root, "src")
    os.makedirs(src)
    os.makedirs(os.path.join(root, "dst"))
    for i in range(40):
        shutil.copyfile(os.path.join(FACES, "portrait_2048.jpg"), os.path.join(src, f"p{i:02}.jpg"))
    proc = subprocess.Popen([CROP_BIN, "--threads", "1", "--report", "report", "src", "dst"],
                            cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + 300
    while not os.path.exists(os.path.join(src, "portrayer.h_processed")) and time.time() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=300)
    check(proc.returncode == 130, f"status {proc.returncode}: {err!r}")
    m = re.search(r"Interrupted: (\d+) of 40 pictures", out.decode())
    check(m is not None, f"summary {out!r}")
    rows = read_table(os.path.join(root, "report"))
    check(m is not None and len(rows) == int(m.group(1)) and 0 < len(rows) < 40,
          f"{len(rows)} rows after the interrupt")
    page, text = read_page(os.path.join(root, "report"))
    check("Interrupted: " in text, "the page tells the interrupt")
    resolve_all(os.path.join(root, "report"), page)


TESTS = (corpus_test, awkward_test, hostile_names_test, interrupt_test)
for test in TESTS if len(sys.argv) < 4 else [t for t in TESTS if t.__name__ in sys.argv[3:]]:
    with tempfile.TemporaryDirectory(prefix="portrayer-report-") as root:
        print("running", test.__name__)
        test(root)

if failures:
    print(f"{len(failures)} failures", file=sys.stderr)
    sys.exit(1)
print("all passed")
