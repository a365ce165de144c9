#!/usr/bin/env python3
"""wq5cat and wq5report driven as a user runs them.

On the logs of the bundled sample replayed through the collector: counts
per tag agree with wq5check, counts per host with the records' own host
column; JSON Lines parse with Python's json, CSV with its csv module, the
SQLite database and its page/object view are queried with sqlite3. On
hand-made logs: percentiles computed here by hand, filters, torn lines and
a wrong delimiter, records that hold newlines, following a directory
across rollover and midnight (and a running collector across a size
rollover), and the HTML report opened in headless Chromium. Hostile logs:
links, FIFOs and directories under log file names, a record never closed
before 48 MiB of lines, control characters and bytes that are not UTF-8.

    python3 tests/wq5read_test.py BUILD-DIR
"""
import csv
import io
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import unicodedata
import unittest

import chromium_page
import skipping

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# A build whose programs run under an emulator (the 32-bit one on a machine
# without i386 support) names it in WQ5_EMULATOR.
EMULATOR = [os.environ["WQ5_EMULATOR"]] if os.environ.get("WQ5_EMULATOR") else []
WQ5CAT, WQ5REPORT, WQ5CHECK, COLLECTOR = (EMULATOR + [os.path.join(BUILD, name)]
                                          for name in ("wq5cat", "wq5report", "wq5check", "wq5collector"))
TAGS = ["hpage", "hobj", "video", "audio"]


def elf_class(path):
    """1 for a 32-bit program, 2 for a 64-bit one."""
    with open(path, "rb") as f:
        return f.read(5)[4]


# Column positions, counted by hand from the record layout: 5 header, 17
# common, then 24 HTTP or 9 media columns.
GUID, DATE, TIME, TOTAL, WAIT, RECEIVE, BYTES = 4, 6, 7, 8, 19, 20, 21
DNS, CONNECT, SSL, SEND, SERVER_PORT = 15, 16, 17, 18, 11
PHASES = (DNS, CONNECT, SSL, SEND, WAIT, RECEIVE)
URL, HTTP_START_OFFSET, HTTP_HOST, HTTP_STATUS, HTTP_TITLE, CONTENT_TYPE = 22, 35, 39, 45, 44, 23
MEDIA_TYPE, MEDIA_URL, MEDIA_STATUS = 22, 23, 28


def record(tag, values=None, delimiter="^"):
    """A whole record line of `tag`: every column "<i>", but date, time, server port (-1) and those in `values`."""
    count = 46 if tag in ("hpage", "hobj") else 31
    columns = [str(i) for i in range(count)]
    columns[DATE], columns[TIME], columns[SERVER_PORT] = "2024-03-05", "13:45:12", "-1"
    for at, value in (values or {}).items():
        columns[at] = str(value)
    return "<%s>%s</%s>\n" % (tag, delimiter.join(columns), tag)


def run(args, env=None, timeout=120):
    full = dict(os.environ)
    full.pop("WQ5_FIELD_DELIMITER", None)
    full.update(env or {})
    return subprocess.run(args, capture_output=True, text=True, errors="surrogateescape", env=full, timeout=timeout)


def wait_until(ready, seconds=60, what="condition"):
    """Polls `ready` until it holds; fails the test after `seconds`."""
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def replay(directory, capture, extra_env=None):
    """Runs the collector on `capture` with every kind on; returns its log directory."""
    log = os.path.join(directory, "log")
    os.makedirs(log, exist_ok=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith(("WQ5_", "ZUB1_"))}
    env.update({"WQ5_LOG_DIR": log, "WQ5_COLLECTOR_ID": "readtest", "ZUB1_REPLAY": capture,
                "ZUB1_STATUS_FILE": os.path.join(directory, "status.json"), "ZUB1_THREADS": "1",
                "MOQ_TRACE": "error", "MOQ_TRACE_FILE": os.path.join(directory, "trace.log")})
    for kind in ("HTTP", "HTTPOBJ", "HTTPS", "MS_VIDEO", "MS_AUDIO", "REAL_VIDEO", "REAL_AUDIO", "QUICKTIME"):
        env["WQ5_LOG_" + kind] = "Y"
    env.update(extra_env or {})
    collector = subprocess.Popen(COLLECTOR, env=env)
    try:
        wait_until(lambda: os.path.exists(env["ZUB1_STATUS_FILE"]), 120, "the replay to end")
    finally:
        collector.send_signal(signal.SIGTERM)
        assert collector.wait(timeout=60) == 0
    return log


def peak_kib(args):
    """Runs `args` to its end; its exit status and its peak resident memory (KiB).
    Under AddressSanitizer memory freed is held back no longer than for 4 MiB."""
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=4")
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return process.returncode, usage.ru_maxrss


# Things named like a log file that are no regular file: how to make one,
# what the tools call it.
HOSTILE = [(lambda path: os.symlink("/dev/zero", path), "a symbolic link"), (os.mkfifo, "a FIFO"),
           (os.mkdir, "a directory"), (lambda path: os.symlink("/nonexistent", path), "a symbolic link")]


def raw_records(log):
    """The record lines of a log directory in file order, read here without the tools."""
    lines = []
    for name in sorted(os.listdir(log), key=lambda n: (n[:8], int(n.split(".")[1]) if n.count(".") == 2 else 0)):
        with open(os.path.join(log, name), encoding="utf-8") as f:
            lines += f.read().splitlines()
    return lines


def columns_of(line):
    tag = line[1:line.index(">")]
    return tag, line[len(tag) + 2:-len(tag) - 3].split("^")


def host_of(tag, columns):
    if tag in ("hpage", "hobj"):
        return columns[HTTP_HOST]
    url = columns[MEDIA_URL]
    return url.split("://", 1)[1].split("/", 1)[0].split(":")[0]


def report_rows(text, title):
    """The rows of one table of the text report, split at runs of blanks."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(title))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("  "):
            break
        rows.append(line.split())
    return rows


class SampleReplay(unittest.TestCase):
    """The bundled browser capture through the collector, then through the tools."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wq5read.")
        cls.log = replay(cls.dir, os.path.join(SOURCE, "samples", "demo.har"))
        cls.lines = raw_records(cls.log)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_counts_agree_with_wq5check_and_the_host_column(self):
        check = run(WQ5CHECK + [self.log])
        self.assertEqual(check.returncode, 0, check.stdout)
        counts_line = next(line for line in check.stdout.splitlines() if line.startswith("records:"))
        expected = {tag: 0 for tag in TAGS}
        for part in counts_line.split("(", 1)[1].rstrip(")").split(", "):
            tag, count = part.split()
            expected[tag] = int(count)
        out = run(WQ5CAT + [self.log])
        self.assertEqual(out.returncode, 0, out.stderr)
        objects = [json.loads(line) for line in out.stdout.splitlines()]
        got = {tag: sum(1 for o in objects if o["tag"] == tag) for tag in TAGS}
        self.assertEqual(got, expected)
        self.assertEqual(sum(expected.values()), 15)  # 16 entries, the data: URL skipped

        hosts = {}
        for line in self.lines:
            host = host_of(*columns_of(line))
            hosts[host] = hosts.get(host, 0) + 1
        report = run(WQ5REPORT + [self.log])
        self.assertEqual(report.returncode, 0, report.stderr)
        rows = report_rows(report.stdout, "Hosts")
        self.assertEqual({row[0]: int(row[1]) for row in rows}, hosts)
        self.assertEqual([int(row[1]) for row in rows], sorted(hosts.values(), reverse=True))
        tag_rows = {row[0]: int(row[1]) for row in report_rows(report.stdout, "Records per tag")}
        self.assertEqual(tag_rows, expected)

    def test_json_lines_hold_every_column_by_name(self):
        out = run(WQ5CAT + [self.log])
        objects = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual(len(objects), len(self.lines))
        for obj, line in zip(objects, self.lines):
            tag, columns = columns_of(line)
            self.assertEqual(obj["tag"], tag)
            self.assertEqual(len(obj), len(columns) + 1)
            self.assertEqual(obj["guid"], columns[GUID])
            self.assertEqual(obj["total_ms"], int(columns[TOTAL]))
            self.assertEqual(obj["date"] + " " + obj["time"], columns[DATE] + " " + columns[TIME])
            self.assertEqual(obj["wait_ms"], None if columns[WAIT] == "-1" else int(columns[WAIT]))
            if tag in ("hpage", "hobj"):
                self.assertEqual(obj["status"], int(columns[HTTP_STATUS]))
                self.assertEqual(obj["title"], None if columns[HTTP_TITLE] == "N/A" else columns[HTTP_TITLE])
        raw = [json.loads(line) for line in run(WQ5CAT + ["--raw", self.log]).stdout.splitlines()]
        for obj, line in zip(raw, self.lines):
            self.assertEqual(list(obj.values())[1:], columns_of(line)[1])

    def test_csv_one_file_per_tag_and_one_tag_to_stdout(self):
        out_dir = os.path.join(self.dir, "csv")
        os.makedirs(out_dir, exist_ok=True)
        result = run(WQ5CAT + ["--csv", "--out", out_dir, self.log])
        self.assertEqual(result.returncode, 0, result.stderr)
        for tag in TAGS:
            with open(os.path.join(out_dir, tag + ".csv"), newline="", encoding="utf-8") as f:
                rows = list(csv.reader(f))
            expected = [columns_of(line)[1] for line in self.lines if columns_of(line)[0] == tag]
            self.assertEqual(len(rows), len(expected) + 1)
            self.assertEqual(rows[0][GUID], "guid")
            for row, columns in zip(rows[1:], expected):
                self.assertEqual(row, ["" if c in ("-1", "N/A") else c for c in columns])
        stdout = run(WQ5CAT + ["--csv", "--tag", "video", self.log]).stdout
        rows = list(csv.reader(io.StringIO(stdout, newline="")))
        self.assertEqual(len(rows), 2)
        self.assertIn(",", rows[1][MEDIA_URL + 3])  # "Keynote, 5 March ...": quoted, read back whole

    def test_sqlite_tables_index_view_and_a_second_run(self):
        db = os.path.join(self.dir, "records.db")
        first = run(WQ5CAT + ["--sqlite", db, self.log])
        if "built without SQLite" in first.stderr:
            if elf_class(os.path.join(BUILD, "wq5cat")) == 1:
                self.skipTest("the 32-bit build has no SQLite (no i386 library is installed)")
            skipping.skip_case(self, first.stderr.strip())
        self.assertEqual(first.returncode, 0, first.stderr)
        self.assertIn("15 records added, 0 already there", first.stdout)
        second = run(WQ5CAT + ["--sqlite", db, self.log])
        self.assertIn("0 records added, 15 already there", second.stdout)
        with sqlite3.connect(db) as con:
            for tag in TAGS:
                expected = sum(1 for line in self.lines if columns_of(line)[0] == tag)
                self.assertEqual(con.execute("SELECT count(*) FROM " + tag).fetchone()[0], expected)
                indexes = {row[1] for row in con.execute("PRAGMA index_list(%s)" % tag)}
                self.assertTrue({tag + "_guid", tag + "_start"} <= indexes)
            self.assertEqual(con.execute("SELECT typeof(total_ms), typeof(url) FROM hpage LIMIT 1").fetchone(),
                             ("integer", "text"))
            view = sorted(con.execute("SELECT guid, page_url, object_url FROM page_objects"))
        pages = {}
        for line in self.lines:
            tag, columns = columns_of(line)
            if tag == "hpage":
                pages[columns[GUID]] = columns[URL]
        expected = sorted((columns[GUID], pages[columns[GUID]], columns[URL])
                          for tag, columns in map(columns_of, self.lines)
                          if tag == "hobj" and columns[GUID] in pages)
        self.assertEqual(view, expected)
        self.assertEqual(len(view), 9)

    def test_html_report_paints_every_chart_offline_in_chromium(self):
        page = os.path.join(self.dir, "report.html")
        result = run(WQ5REPORT + ["--html", page, self.log])
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(page, encoding="utf-8") as f:
            self.assertIn("Permission is hereby granted", f.read())  # the plotting library's licence
        chromium = shutil.which("chromium")
        if chromium is None:
            skipping.skip_case(self, "chromium is not installed (Debian package chromium)")
        with chromium_page.Chromium(chromium) as browser:
            browser.open("file://" + page)
            # Self-contained: the browser's network log holds the page itself
            # and no other request.
            self.assertEqual(browser.requests(), ["file://" + page])
            self.assertIsNone(browser.evaluate("document.documentElement.getAttribute('data-chart-error')"))
            # Every canvas painted, told by the pixels of a screenshot of it
            # (at a quarter of its size): five charts and a waterfall per
            # document page, and the demo has at least one.
            canvases = browser.evaluate(
                "Array.from(document.querySelectorAll('canvas')).map((c, i) => {"
                " const r = c.getBoundingClientRect();"
                " return [c.id || 'canvas ' + i, r.left + scrollX, r.top + scrollY, r.width, r.height]; })")
            self.assertGreaterEqual(len(canvases), 6)
            for name, x, y, width, height in canvases:
                share = chromium_page.painted_share(browser.screenshot((x, y, width, height), scale=0.25))
                self.assertGreater(share, 0.01, name)
            # WQ5_REPORT_SCREENSHOT=docs/wq5report.png refreshes the README's picture.
            if os.environ.get("WQ5_REPORT_SCREENSHOT"):
                with open(os.environ["WQ5_REPORT_SCREENSHOT"], "wb") as f:
                    f.write(browser.screenshot((0, 0, 1200, 1600)))


class HandMadeLogs(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wq5read.")

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, text, mode="w"):
        with open(os.path.join(self.dir, name), mode, encoding="utf-8", newline="") as f:
            f.write(text)

    def test_percentiles_are_nearest_rank(self):
        # Ten pages of a.example with totals 10..100 ms, waits 1..10, receives
        # all 7; statuses: eight 200, one 404, one 0. Nearest rank of n = 10:
        # p50 is the 5th value, p90 the 9th, p99 the 10th.
        lines = ""
        for i in range(1, 11):
            status = {9: 404, 10: 0}.get(i, 200)
            lines += record("hpage", {GUID: "g%d" % i, TOTAL: 10 * i, WAIT: i, RECEIVE: 7, HTTP_HOST: "a.example",
                                      URL: "http://a.example/%d" % i, HTTP_STATUS: status, CONTENT_TYPE: "text/html"})
        # One page of b.example (100 ms) whose objects end at 60+80 = 140 and
        # 20+30 = 50 ms after its start; one object of a page not in the log.
        lines += record("hpage", {GUID: "gb", TOTAL: 100, WAIT: -1, RECEIVE: -1, HTTP_HOST: "b.example",
                                  URL: "http://b.example/", HTTP_STATUS: 200, CONTENT_TYPE: "text/html; charset=utf-8"})
        lines += record("hobj", {GUID: "gb", TOTAL: 80, HTTP_START_OFFSET: 60, HTTP_HOST: "b.example",
                                 URL: "http://b.example/x.css", HTTP_STATUS: 200})
        lines += record("hobj", {GUID: "gb", TOTAL: 30, HTTP_START_OFFSET: 20, HTTP_HOST: "b.example",
                                 URL: "http://b.example/y.png", HTTP_STATUS: 200})
        lines += record("hobj", {GUID: "gz", TOTAL: 5, HTTP_START_OFFSET: 1, HTTP_HOST: "b.example",
                                 URL: "http://b.example/z", HTTP_STATUS: 200})
        # Two videos of kind 7: 1,000,000 bytes in 2000 ms and 500,000 in 1000 ms.
        lines += record("video", {MEDIA_TYPE: 7, BYTES: 1000000, TOTAL: 2000, MEDIA_URL: "http://m.example/v",
                                  MEDIA_STATUS: 206})
        lines += record("video", {MEDIA_TYPE: 7, BYTES: 500000, TOTAL: 1000, MEDIA_URL: "http://m.example/w",
                                  MEDIA_STATUS: 206})
        self.write("20240305.wq5", lines)
        report = run(WQ5REPORT + [self.dir])
        self.assertEqual(report.returncode, 0, report.stderr)
        hosts = {row[0]: row[1:] for row in report_rows(report.stdout, "Hosts")}
        # records, failed, total p50 p90 p99, wait p50 p90 p99, receive p50 p90 p99
        self.assertEqual(hosts["a.example"], ["10", "20.0%", "50", "90", "100", "5", "9", "10", "7", "7", "7"])
        # b.example totals 5, 30, 80, 100: ranks 2, 4, 4.
        self.assertEqual(hosts["b.example"][:5], ["4", "0.0%", "30", "100", "100"])
        self.assertEqual(list(hosts), ["a.example", "b.example", "m.example"])
        pages = {" ".join(row[:-4]): row[-4:] for row in report_rows(report.stdout, "Page loads")}
        # Nine page loads (the 404 and the status 0 page are no documents):
        # 10, 20, ..., 80 and 100; p50 the 5th value, p90 and p99 the 9th.
        self.assertEqual(pages["page's own time"], ["9", "50", "100", "100"])
        # Until the last object ended: the same, but 140 for b.example's page.
        self.assertEqual(pages["until the last object ended"], ["9", "50", "140", "140"])
        # The 404 (90 ms) and the status 0 page (100 ms).
        self.assertEqual(pages["standalone requests"], ["2", "90", "100", "100"])
        media = report_rows(report.stdout, "Media by kind")
        # 1,500,000 bytes * 8 / 3000 ms = 4000 kbit/s overall; 4000 and 4000 per record.
        self.assertEqual(media, [["7", "QuickTime", "2", "1500000", "4000", "4000", "4000"]])
        # Every URL here has one record: none has the three the slowest URLs need.
        self.assertEqual(report_rows(report.stdout, "Slowest URLs"), [])
        minutes = report_rows(report.stdout, "Requests per minute")
        self.assertEqual(minutes, [["2024-03-05", "13:45", "16", "1000"]])

    def test_status_classes_and_apdex(self):
        # a.example: (total, status) of ten pages; m.example one video (206).
        pages = [(100, 200), (500, 200), (501, 304), (2000, 200), (2001, 200), (50, 404), (50, 0), (-1, 200),
                 (10, 503), (10, 101)]
        lines = "".join(record("hpage", {GUID: "g%d" % i, TOTAL: total, HTTP_STATUS: status, HTTP_HOST: "a.example",
                                         URL: "http://a.example/%d" % i})
                        for i, (total, status) in enumerate(pages))
        lines += record("video", {TOTAL: 60000, MEDIA_STATUS: 206, MEDIA_URL: "http://m.example/v"})
        self.write("20240305.wq5", lines)
        # Classes 1xx 2xx 3xx 4xx 5xx none, counted by hand: 101; 100, 500,
        # 2000, 2001, -1 (+ the video); 304; 404; 503; 0.
        a_classes, all_classes = ["1", "5", "1", "1", "1", "1"], ["1", "6", "1", "1", "1", "1"]
        cases = [
            # T = 500: satisfied 100, 500, 10/101; tolerating 501, 2000 (= 4T);
            # frustrated 2001 and the failed 404, 0, 503; -1 not rated.
            # (3 + 2/2) / 9 = 0.444.
            ([], ["0.44", "3", "2", "4"]),
            # T = 100: satisfied 100, 10/101; nothing in (100, 400]; the other
            # seven frustrated. 2 / 9 = 0.222.
            (["--apdex-ms", "100"], ["0.22", "2", "0", "7"]),
            # T = 1000: satisfied 100, 500, 501, 10/101; tolerating 2000 and
            # 2001 (<= 4000); frustrated 404, 0, 503. (4 + 2/2) / 9 = 0.556.
            (["--apdex-ms", "1000"], ["0.56", "4", "2", "3"]),
        ]
        for args, apdex in cases:
            report = run(WQ5REPORT + args + [self.dir])
            self.assertEqual(report.returncode, 0, report.stderr)
            rows = {row[0]: row[1:] for row in report_rows(report.stdout, "Status classes and Apdex")}
            self.assertEqual(rows["(all)"], ["11"] + all_classes + apdex, args)
            self.assertEqual(rows["a.example"], ["10"] + a_classes + apdex, args)
            self.assertEqual(rows["m.example"], ["1", "0", "1", "0", "0", "0", "0", "-", "0", "0", "0"], args)
        for wrong in (["--apdex-ms", "0"], ["--apdex-ms", "x"], ["--apdex-ms"]):
            self.assertEqual(run(WQ5REPORT + wrong + [self.dir]).returncode, 2, wrong)

    def test_phase_percentiles_of_known_values(self):
        # Per record: dns, connect, ssl, send, wait, receive (-1: unknown).
        a_pages = [(5, -1, 10, 0, 100, 7), (-1, -1, 30, 0, 200, 7), (0, -1, 20, 0, 300, 7), (20, -1, 40, 1, -1, 7)]
        lines = "".join(record("hpage", {**dict(zip(PHASES, phases)), GUID: "g%d" % i, HTTP_HOST: "a.example"})
                        for i, phases in enumerate(a_pages))
        lines += record("hobj", {**dict(zip(PHASES, (3, 4, -1, 1, 50, 9))), HTTP_HOST: "b.example"})
        lines += record("video", {**dict(zip(PHASES, (1, 2, 3, 0, 40, 1000))), MEDIA_URL: "http://m.example/v"})
        self.write("20240305.wq5", lines)
        # Per phase: known values, p50, p90 (nearest rank of the known values).
        # a.example dns 0, 5, 20: ranks 2 and 3; connect none; ssl 10..40:
        # ranks 2 and 4; send 0, 0, 0, 1; wait 100, 200, 300; receive all 7.
        a = ["3", "5", "20", "0", "-", "-", "4", "20", "40", "4", "0", "1", "3", "200", "300", "4", "7", "7"]
        b = ["1", "3", "3", "1", "4", "4", "0", "-", "-", "1", "1", "1", "1", "50", "50", "1", "9", "9"]
        m = ["1", "1", "1", "1", "2", "2", "1", "3", "3", "1", "0", "0", "1", "40", "40", "1", "1000", "1000"]
        report = run(WQ5REPORT + [self.dir])
        self.assertEqual(report.returncode, 0, report.stderr)
        for title, expected in (("Phases per host", {"a.example": a, "b.example": b, "m.example": m}),
                                ("Phases per tag", {"hpage": a, "hobj": b, "video": m, "audio": ["0", "-", "-"] * 6})):
            rows = {row[0]: row[1:] for row in report_rows(report.stdout, title)}
            self.assertEqual(rows, expected, title)

    def test_slowest_urls_by_p90(self):
        totals = {"http://a.example/1": [10, 20, 30, 40, 50], "http://a.example/2": [100, 5, 5],
                  "http://a.example/3": [1000, 1000], "http://a.example/4": [60, -1, 60, 60]}
        self.write("20240305.wq5", "".join(record("hobj", {TOTAL: total, URL: url, HTTP_HOST: "a.example"})
                                           for url, values in totals.items() for total in values))
        # Per URL: p90, records of known total, p50, max. /1: ranks 5 and 3 of
        # 10..50; /2: 5, 5, 100, ranks 3 and 2; /3: 1000 twice; /4: three 60s.
        one = ["50", "5", "30", "50", "hobj", "a.example", "http://a.example/1"]
        two = ["100", "3", "5", "100", "hobj", "a.example", "http://a.example/2"]
        three = ["1000", "2", "1000", "1000", "hobj", "a.example", "http://a.example/3"]
        four = ["60", "3", "60", "60", "hobj", "a.example", "http://a.example/4"]
        for args, expected in (([], [two, four, one]), (["--min-count", "2"], [three, two, four, one]),
                               (["--min-count", "5"], [one]), (["--min-count", "6"], [])):
            report = run(WQ5REPORT + args + [self.dir])
            self.assertEqual(report.returncode, 0, report.stderr)
            self.assertEqual(report_rows(report.stdout, "Slowest URLs"), expected, args)
        for wrong in (["--min-count", "0"], ["--min-count", "-2"]):
            self.assertEqual(run(WQ5REPORT + wrong + [self.dir]).returncode, 2, wrong)

    def test_percentiles_over_many_repeated_values(self):
        # 1000 records with totals (37 i) mod 211, so that values repeat and
        # a host holds more than the report gathers before sorting: h0 every
        # record with i mod 4 < 2, h1 i mod 4 == 2, h2 the rest; every 25th
        # record is of one URL, the others of a URL each. The expectations
        # are nearest ranks over Python's own sort.
        def nearest(values, percent):
            ordered = sorted(values)
            return str(ordered[max(1, -(-percent * len(ordered) // 100)) - 1])

        hosts = {"h0.example": [], "h1.example": [], "h2.example": []}
        hot, lines = [], ""
        for i in range(1000):
            host = "h0.example" if i % 4 < 2 else "h1.example" if i % 4 == 2 else "h2.example"
            total = 37 * i % 211
            url = "http://u.example/hot" if i % 25 == 0 else "http://u.example/%d" % i
            hosts[host].append(total)
            if i % 25 == 0:
                hot.append(total)
            lines += record("hobj", {HTTP_HOST: host, TOTAL: total, URL: url, HTTP_STATUS: 200})
        self.write("20240305.wq5", lines)
        report = run(WQ5REPORT + ["--top", "1", self.dir])
        self.assertEqual(report.returncode, 0, report.stderr)
        rows = {row[0]: row[1:6] for row in report_rows(report.stdout, "Hosts")}
        other = hosts["h1.example"] + hosts["h2.example"]
        for name, values in (("h0.example", hosts["h0.example"]), ("(other)", other)):
            self.assertEqual(rows[name], [str(len(values)), "0.0%"] + [nearest(values, p) for p in (50, 90, 99)])
        self.assertEqual(report_rows(report.stdout, "Slowest URLs"),
                         [[nearest(hot, 90), "40", nearest(hot, 50), str(max(hot)), "hobj", "h0.example",
                           "http://u.example/hot"]])

    def test_time_bucket_follows_the_range(self):
        # Two records, first (7 ms) and last (9 ms); buckets counted by hand
        # from the range; rows: start date, start time, requests, total p90.
        cases = [
            # An hour: 60 minutes.
            ([], ("2024-03-05", "13:00:00"), ("2024-03-05", "13:59:59"), "minute",
             [["2024-03-05", "13:00", "1", "7"], ["2024-03-05", "13:59", "1", "9"]]),
            # A day: 1440 minutes, 288 five-minute buckets.
            ([], ("2024-03-05", "00:00:00"), ("2024-03-05", "23:59:59"), "5 minutes",
             [["2024-03-05", "00:00", "1", "7"], ["2024-03-05", "23:55", "1", "9"]]),
            # Three days: 864 five-minute buckets, 288 of 15 minutes.
            ([], ("2024-03-05", "00:00:00"), ("2024-03-07", "23:59:59"), "15 minutes",
             [["2024-03-05", "00:00", "1", "7"], ["2024-03-07", "23:45", "1", "9"]]),
            # A week: 672 of 15 minutes, 168 hours.
            ([], ("2024-03-04", "00:10:00"), ("2024-03-10", "23:59:59"), "hour",
             [["2024-03-04", "00:00", "1", "7"], ["2024-03-10", "23:00", "1", "9"]]),
            # A year: 8784 hours, 366 days.
            ([], ("2024-01-01", "10:00:00"), ("2024-12-31", "23:59:59"), "day",
             [["2024-01-01", "00:00", "1", "7"], ["2024-12-31", "00:00", "1", "9"]]),
            # --bucket over the range's own choice.
            (["--bucket", "1m"], ("2024-03-04", "00:00:00"), ("2024-03-10", "23:59:59"), "minute",
             [["2024-03-04", "00:00", "1", "7"], ["2024-03-10", "23:59", "1", "9"]]),
            (["--bucket", "1d"], ("2024-03-05", "13:00:00"), ("2024-03-05", "13:59:59"), "day",
             [["2024-03-05", "00:00", "2", "9"]]),
        ]
        for args, first, last, name, expected in cases:
            self.write("20240305.wq5", record("hobj", {DATE: first[0], TIME: first[1], TOTAL: 7}) +
                       record("hobj", {DATE: last[0], TIME: last[1], TOTAL: 9}))
            report = run(WQ5REPORT + args + [self.dir])
            self.assertEqual(report.returncode, 0, report.stderr)
            self.assertIn("\nRequests per %s\n" % name, report.stdout, (args, first, last))
            self.assertEqual(report_rows(report.stdout, "Requests per " + name), expected, (args, first, last))
        for wrong in (["--bucket", "2m"], ["--bucket", ""], ["--top", "0"]):
            self.assertEqual(run(WQ5REPORT + wrong + [self.dir]).returncode, 2, wrong)

    def test_top_hosts_and_the_rest_in_one_row(self):
        # a: 3 records, b: 2, c and d one each (c 300 ms, d 100 ms, d a 404).
        hosts = [("a.example", 10, 200), ("a.example", 10, 200), ("a.example", 10, 200), ("b.example", 20, 200),
                 ("b.example", 20, 200), ("c.example", 300, 200), ("d.example", 100, 404)]
        self.write("20240305.wq5", "".join(record("hobj", {HTTP_HOST: host, TOTAL: total, HTTP_STATUS: status})
                                           for host, total, status in hosts))
        for args, names in (([], ["a.example", "b.example", "c.example", "d.example"]),
                            (["--top", "4"], ["a.example", "b.example", "c.example", "d.example"]),
                            (["--top", "2"], ["a.example", "b.example", "(other)"]),
                            (["--top", "1"], ["a.example", "(other)"])):
            report = run(WQ5REPORT + args + [self.dir])
            self.assertEqual(report.returncode, 0, report.stderr)
            rows = report_rows(report.stdout, "Hosts")
            self.assertEqual([row[0] for row in rows], names, args)
            classes = report_rows(report.stdout, "Status classes and Apdex")
            self.assertEqual([row[0] for row in classes], ["(all)"] + names, args)
        # --top 2: (other) holds c and d: 2 records, one failed; totals 100,
        # 300: p50 100, p90 and p99 300; classes: one 2xx, one 4xx.
        report = run(WQ5REPORT + ["--top", "2", self.dir])
        other = report_rows(report.stdout, "Hosts")[-1]
        self.assertEqual(other[:6], ["(other)", "2", "50.0%", "100", "300", "300"])
        other = report_rows(report.stdout, "Status classes and Apdex")[-1]
        self.assertEqual(other[:8], ["(other)", "2", "0", "1", "0", "1", "0", "0"])
        self.assertIn("the 2 of 4 hosts with the most records", report.stdout)

    def test_hosts_by_port_aligned_by_display_width_and_the_header(self):
        # (host column, URL, server port) and the host row expected: the
        # port shown where it is not the scheme's default.
        cases = [("127.0.0.1", "http://127.0.0.1/", 80, "127.0.0.1"),
                 ("127.0.0.1", "http://127.0.0.1:8080/", 8080, "127.0.0.1:8080"),
                 ("127.0.0.1", "http://127.0.0.1:8081/", 8081, "127.0.0.1:8081"),
                 ("s.example", "https://s.example/", 443, "s.example"),
                 ("s.example", "HTTPS://s.example:8443/", 8443, "s.example:8443"),
                 ("s.example", "http://s.example/", -1, "s.example"),
                 ("2001:db8::1", "http://[2001:db8::1]:8080/", 8080, "[2001:db8::1]:8080"),
                 ("bücher.example", "http://bücher.example/", 80, "bücher.example"),
                 ("例え.example", "http://例え.example/", 80, "例え.example")]
        self.write("20240305.wq5", "".join(record("hobj", {HTTP_HOST: host, URL: url, SERVER_PORT: port, TOTAL: 5})
                                           for host, url, port, _ in cases))
        report = run(WQ5REPORT + ["--tag", "hobj", "--host", "s.example", self.dir])
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertEqual(sorted(row[0] for row in report_rows(report.stdout, "Hosts")), ["s.example", "s.example:8443"])
        self.assertEqual(report.stdout.splitlines()[0],
                         "Input: %s. 3 records, 2024-03-05 13:45:12 to 2024-03-05 13:45:12 UTC. "
                         "Filters: --tag hobj, --host s.example. Apdex T 500 ms; slowest URLs of at least 3 records; "
                         "top 50 hosts. Times in ms as the records hold them; percentiles are nearest-rank of the "
                         "known values." % self.dir)
        report = run(WQ5REPORT + ["--min-count", "1", "--top", "20", self.dir])
        self.assertTrue(report.stdout.startswith("Input: %s. 9 records, " % self.dir), report.stdout)
        self.assertIn("Filters: none. Apdex T 500 ms; slowest URLs of at least 1 record; top 20 hosts.",
                      report.stdout)
        self.assertEqual(sorted(row[0] for row in report_rows(report.stdout, "Hosts")),
                         sorted(set(expected for _, _, _, expected in cases)))
        # Every row of the host table ends its records column (right-aligned)
        # at the same terminal column: wide characters take two.
        lines = report.stdout.splitlines()
        start = lines.index(next(line for line in lines if line.startswith("Hosts")))
        ends = set()
        rows = len(set(expected for _, _, _, expected in cases))
        for line in lines[start + 1:start + 2 + rows]:
            cells = line.split()
            before = line[:line.index(" " + cells[1] + " ", len("  " + cells[0])) + 1 + len(cells[1])]
            ends.add(sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in before))
        self.assertEqual(len(ends), 1, lines[start:start + 2 + rows])

    def test_page_loads_are_documents_the_rest_standalone(self):
        # (content type, status, total): a page load or a standalone request.
        cases = [("text/html", 200, 100, True), ("text/html; charset=utf-8", 304, 200, True),
                 ("TEXT/HTML", 204, 300, True), ("application/xhtml+xml", 200, 400, True),
                 ("text/html", 301, 10, False), ("text/html", 404, 20, False), ("text/html", 0, 30, False),
                 ("N/A", 200, 40, False), ("application/json", 200, 50, False), ("text/html", -1, 60, False)]
        self.write("20240305.wq5", "".join(
            record("hpage", {GUID: "g%d" % i, CONTENT_TYPE: kind, HTTP_STATUS: status, TOTAL: total})
            for i, (kind, status, total, _) in enumerate(cases)))
        report = run(WQ5REPORT + [self.dir])
        self.assertEqual(report.returncode, 0, report.stderr)
        pages = {" ".join(row[:-4]): row[-4:] for row in report_rows(report.stdout, "Page loads")}
        # Loads 100, 200, 300, 400: p50 rank 2, p90 and p99 rank 4.
        self.assertEqual(pages["page's own time"], ["4", "200", "400", "400"])
        # Standalone 10..60: p50 rank 3, p90 and p99 rank 6.
        self.assertEqual(pages["standalone requests"], ["6", "30", "60", "60"])

    def test_waterfalls_of_the_slowest_pages(self):
        # Three document pages of 300, 200 and 100 ms; page p1 has two objects
        # (one before its own record's row would sort: offsets 50 and 10).
        page = lambda guid, total, phases: record("hpage", {
            **dict(zip(PHASES, phases)), GUID: guid, TOTAL: total, CONTENT_TYPE: "text/html", HTTP_STATUS: 200,
            URL: "http://a.example/" + guid, HTTP_HOST: "a.example", BYTES: 1000})
        obj = lambda guid, url, offset, total, phases, status: record("hobj", {
            **dict(zip(PHASES, phases)), GUID: guid, TOTAL: total, HTTP_START_OFFSET: offset, HTTP_STATUS: status,
            URL: url, HTTP_HOST: "a.example", BYTES: 77})
        self.write("20240305.wq5",
                   page("p1", 300, (10, 20, -1, 1, 200, 69)) + obj("p1", "http://a.example/x.css", 50, 40,
                                                                    (-1, -1, -1, 0, 30, 10), 200) +
                   obj("p1", "http://a.example/y.png", 10, 5, (-1, -1, -1, -1, -1, -1), 404) +
                   page("p2", 200, (-1,) * 6) + page("p3", 100, (-1,) * 6) +
                   obj("p3", "http://a.example/z", 5, 5, (0, 0, 0, 0, 5, 0), 200))
        page_path = os.path.join(self.dir, "r.html")
        for args, titles in (([], ["a.example http://a.example/p1: 300 ms", "a.example http://a.example/p2: 200 ms",
                                   "a.example http://a.example/p3: 100 ms"]),
                             (["--waterfalls", "2"], ["a.example http://a.example/p1: 300 ms",
                                                      "a.example http://a.example/p2: 200 ms"]),
                             (["--waterfalls", "0"], [])):
            result = run(WQ5REPORT + args + ["--html", page_path, self.dir])
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(page_path, encoding="utf-8") as f:
                data = json.loads(re.search(r"var WQ5_DATA = (.*);\n", f.read()).group(1))
            self.assertEqual([w["title"] for w in data["waterfalls"]], titles, args)
        result = run(WQ5REPORT + ["--html", page_path, self.dir])
        with open(page_path, encoding="utf-8") as f:
            first = json.loads(re.search(r"var WQ5_DATA = (.*);\n", f.read()).group(1))["waterfalls"][0]
        # The document first, then the objects by start offset: y.png at 10, x.css at 50.
        self.assertEqual(first["urls"], ["http://a.example/p1", "http://a.example/y.png", "http://a.example/x.css"])
        self.assertEqual(first["status"], [200, 404, 200])
        self.assertEqual(first["bytes"], [1000, 77, 77])
        # Segments one after the other from the start offset; unknown phases
        # none; the rest of the total "other". Document: dns 0-10, connect
        # 10-30, send 30-31, wait 31-231, receive 231-300, other none.
        # y.png: all 5 ms other, 10-15. x.css: wait 50-80, receive 80-90, other 90-90: none.
        self.assertEqual(first["segments"], {
            "dns": [[0, 10], None, None], "connect": [[10, 30], None, None], "ssl": [None, None, None],
            "send": [[30, 31], None, None], "wait": [[31, 231], None, [50, 80]],
            "receive": [[231, 300], None, [80, 90]], "other": [None, [10, 15], None]})

    def test_rows_by_collector(self):
        # Collector column (4th): c1 twice, c2 once, over two URL hosts.
        self.write("20240305.wq5", "".join(record("hobj", {3: collector, HTTP_HOST: host, TOTAL: total})
                                           for collector, host, total in (("c1", "a.example", 10),
                                                                          ("c1", "b.example", 30),
                                                                          ("c2", "a.example", 20))))
        # Per row: records, failed, total p50, p90, p99.
        by_host = {"a.example": ["2", "0.0%", "10", "20", "20"], "b.example": ["1", "0.0%", "30", "30", "30"]}
        by_collector = {"c1": ["2", "0.0%", "10", "30", "30"], "c2": ["1", "0.0%", "20", "20", "20"]}
        for args, expected in (([], by_host), (["--by-collector"], by_collector)):
            report = run(WQ5REPORT + args + [self.dir])
            self.assertEqual(report.returncode, 0, report.stderr)
            self.assertEqual({row[0]: row[1:6] for row in report_rows(report.stdout, "Hosts")}, expected, args)
        self.assertIn("Rows per collector host.", report.stdout)

    def test_filters(self):
        lines = (record("hpage", {TIME: "10:00:00", HTTP_HOST: "a.example", HTTP_STATUS: 200}) +
                 record("hobj", {TIME: "11:00:00", HTTP_HOST: "b.example", HTTP_STATUS: 503}) +
                 record("video", {TIME: "12:00:00", MEDIA_URL: "https://m.example:8443/v?x=1", MEDIA_STATUS: 404}) +
                 record("audio", {TIME: "13:00:00", MEDIA_URL: "http://a.example/r", MEDIA_STATUS: 200}))
        self.write("20240305.wq5", lines)
        cases = [([], ["hpage", "hobj", "video", "audio"]),
                 (["--tag", "video,audio"], ["video", "audio"]),
                 (["--since", "2024-03-05T11:00"], ["hobj", "video", "audio"]),
                 (["--until", "2024-03-05 12:00:00"], ["hpage", "hobj"]),
                 (["--since", "2024-03-05T10:30Z", "--until", "2024-03-05T12:30"], ["hobj", "video"]),
                 (["--host", "a.example"], ["hpage", "audio"]),
                 (["--host", "m.example"], ["video"]),
                 (["--status", "5xx"], ["hobj"]),
                 (["--status", "4XX"], ["video"]),
                 (["--status", "200", "--tag", "audio"], ["audio"])]
        for args, tags in cases:
            out = run(WQ5CAT + args + [self.dir])
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual([json.loads(line)["tag"] for line in out.stdout.splitlines()], tags, args)
        for wrong in (["--tag", "hsum"], ["--since", "5 March"], ["--status", "abc"], ["--delimiter", "ab"]):
            self.assertEqual(run(WQ5CAT + wrong + [self.dir]).returncode, 2, wrong)

    def test_bad_lines_are_reported_skipped_and_counted(self):
        whole = record("hpage", {URL: "http://a.example/1"})
        torn = record("hobj")[:120]
        self.write("20240305.wq5", whole + torn + record("video") + "<hpage>only^three^columns</hpage>\n" + whole)
        out = run(WQ5CAT + [self.dir])
        self.assertEqual(out.returncode, 1)
        # The torn object is line 2; the video written behind it on the same
        # line is whole and still read.
        self.assertEqual([json.loads(line)["tag"] for line in out.stdout.splitlines()], ["hpage", "video", "hpage"])
        path = os.path.join(self.dir, "20240305.wq5")
        self.assertIn(path + ":2: ", out.stderr)
        self.assertIn(path + ":3: 3 columns in <hpage>, not 46", out.stderr)
        self.assertIn("2 lines skipped", out.stderr)

        self.write("20240305.wq5", record("audio", delimiter="|"))
        for args, env in (([], {}), (["--delimiter", "^"], {"WQ5_FIELD_DELIMITER": "|"})):
            out = run(WQ5CAT + args + [self.dir], env)
            self.assertEqual((out.returncode, out.stdout), (1, ""))
            self.assertIn(path + ":1: 1 columns in <audio>, not 31", out.stderr)
        for args, env in ((["--delimiter", "|"], {}), ([], {"WQ5_FIELD_DELIMITER": "|"})):
            out = run(WQ5CAT + args + [self.dir], env)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertEqual(json.loads(out.stdout)["tag"], "audio")

        self.write("20240305.wq5", whole + whole[:-1])  # the last newline missing
        report = run(WQ5REPORT + [self.dir])
        self.assertEqual(report.returncode, 1)
        self.assertIn(path + ":2: the file ends inside the record", report.stderr)

    def test_files_that_are_not_regular_files_are_skipped_once(self):
        # One before the first log file is said once, however often the
        # directory is looked at, when read and when followed; one put under a
        # later name ends nothing: the file written goes on being read.
        for make, kind in HOSTILE:
            with self.subTest(kind):
                shutil.rmtree(self.dir)
                os.makedirs(self.dir)
                make(os.path.join(self.dir, "20240301.wq5"))
                said = "%s/%%s: skipped: %s, not a regular file\n" % (self.dir, kind)
                check = run(WQ5CHECK + [self.dir], timeout=60)
                self.assertIn("  20240301.wq5: skipped: %s, not a regular file\n" % kind, check.stdout)
                out_path, err_path = os.path.join(self.dir, "out"), os.path.join(self.dir, "err")
                printed = lambda n: sum(1 for _ in open(out_path)) >= n
                with open(out_path, "w") as out, open(err_path, "w") as err:
                    follower = subprocess.Popen(WQ5CAT + ["--follow", self.dir], stdout=out, stderr=err)
                try:
                    wait_until(lambda: "20240301" in open(err_path).read(), what="the first message")
                    self.write("20240304.wq5", record("hpage"))
                    wait_until(lambda: printed(1), what="the first record")
                    make(os.path.join(self.dir, "20240311.wq5"))
                    for n in range(1, 3):
                        self.write("20240304.wq5", record("hobj"), "a")
                        wait_until(lambda: printed(n + 1), what="record %d" % n)
                    self.write("20240312.wq5", record("hobj"))
                    wait_until(lambda: printed(4), what="the record after the later one")
                finally:
                    follower.send_signal(signal.SIGTERM)
                    follower.wait(timeout=60)
                with open(err_path) as f:
                    self.assertEqual(f.read(), "wq5cat: " + said % "20240301.wq5" + "wq5cat: " + said % "20240311.wq5" +
                                     "wq5cat: 2 files skipped: not a regular file\n")

    def test_a_record_never_closed_is_cut_and_memory_stays_bounded(self):
        # 48 MiB of lines after a lone opening tag, and one line of 48 MiB,
        # each before a whole record: no more than a few MiB of them is held.
        self.write("20240305.wq5", record("hpage"))
        base = peak_kib(WQ5CAT + [self.dir])[1]
        for start, piece, end, said in ((b"<hpage>1^2\n", b"y" * 63 + b"\n", b"", ":1: <hpage> not closed within 1 MiB\n"),
                                        (b"", b"\0" * 64, b"\n", ":1: a line of more than 1 MiB\n")):
            path = os.path.join(self.dir, "20240306.wq5")
            with open(path, "wb") as f:  # a MiB at a time: this process stays small too
                f.write(start)
                for _ in range(48):
                    f.write(piece * 16384)
                f.write(end + record("audio").encode())
            self.assertLess(peak_kib(WQ5CAT + [path])[1], base + 16 * 1024)
            out = run(WQ5CAT + [path])
            self.assertEqual([json.loads(l)["tag"] for l in out.stdout.splitlines()], ["audio"])
            self.assertIn(path + said, out.stderr)
            self.assertIn("wq5cat: %d line" % (1 + 48 * 16384 if start else 1), out.stderr)

    def test_text_for_a_terminal_is_escaped_and_the_formats_agree(self):
        # A host that retitles a terminal; a title with a byte that is not
        # UTF-8 and a line break (a CSV field quoted for it alone).
        host, title = "\x1b]0;owned\x07evil.example", "caf\udce9\n\x1b[2J"
        with open(os.path.join(self.dir, "20240305.wq5"), "wb") as f:
            f.write((record("hpage", {HTTP_HOST: host, HTTP_TITLE: title}) + "<\x1b[31m>1</x>\n").encode(
                errors="surrogateescape"))
        report, check = run(WQ5REPORT + [self.dir]), run(WQ5CHECK + [self.dir])
        self.assertIn(" \\x1b]0;owned\\x07evil.example ", report.stdout)
        self.assertIn(":3: unknown tag <\\x1b[31m>", report.stderr)
        self.assertIn(":3: unknown tag <\\x1b[31m>", check.stdout)
        out = run(WQ5CAT + [self.dir])
        self.assertNotIn("\x1b", report.stdout + report.stderr + check.stdout + out.stderr)
        # The data exact, control characters too; a byte that is not UTF-8 as
        # the Latin-1 character of its value, in every format.
        expected = (host, "caf\u00e9\n\x1b[2J")
        obj = json.loads(out.stdout)
        self.assertEqual((obj["host"], obj["title"]), expected)
        row = list(csv.reader(io.StringIO(run(WQ5CAT + ["--csv", "--tag", "hpage", self.dir]).stdout, newline="")))[1]
        self.assertEqual((row[HTTP_HOST], row[HTTP_TITLE]), expected)
        db = os.path.join(self.dir, "records.db")
        if "built without SQLite" not in run(WQ5CAT + ["--sqlite", db, self.dir]).stderr:
            with sqlite3.connect(db) as con:
                self.assertEqual(con.execute("SELECT host, title FROM hpage").fetchone(), expected)

    def test_a_text_with_newlines_stays_in_its_record(self):
        title = 'Line one\nline "two"\n'
        self.write("20240305.wq5", record("hpage", {HTTP_TITLE: title}) + record("hobj"))
        out = run(WQ5CAT + [self.dir])
        self.assertEqual(out.returncode, 0, out.stderr)
        objects = [json.loads(line) for line in out.stdout.splitlines()]
        self.assertEqual([o["tag"] for o in objects], ["hpage", "hobj"])
        self.assertEqual(objects[0]["title"], title)
        rows = list(csv.reader(io.StringIO(run(WQ5CAT + ["--csv", "--tag", "hpage", self.dir]).stdout, newline="")))
        self.assertEqual(rows[1][HTTP_TITLE], title)

    def test_follow_across_rollover_and_midnight(self):
        out_path = os.path.join(self.dir, "out.jsonl")
        log = os.path.join(self.dir, "log")
        os.makedirs(log)
        rec = lambda tag, n: record(tag, {URL if tag in ("hpage", "hobj") else MEDIA_URL: "http://a.example/%d" % n})
        with open(out_path, "w") as out:
            follower = subprocess.Popen(WQ5CAT + ["--follow", log], stdout=out, stderr=subprocess.PIPE, text=True)
        try:
            def printed(n):
                with open(out_path) as f:
                    return sum(1 for _ in f) >= n
            self.write("log/20240305.wq5", rec("hpage", 0) + rec("hobj", 1))
            wait_until(lambda: printed(2), what="the first two records")
            half = rec("hobj", 2)
            self.write("log/20240305.wq5", half[:50], "a")
            self.write("log/20240305.wq5", half[50:] + rec("video", 3), "a")
            wait_until(lambda: printed(4), what="the record written in two pieces")
            self.write("log/20240305.wq5", rec("hobj", 99)[:30], "a")  # never completed
            self.write("log/20240305.1.wq5", rec("audio", 4))  # size rollover
            wait_until(lambda: printed(5), what="the record after the rollover")
            self.write("log/20240306.wq5", rec("hpage", 5))  # UTC midnight
            self.write("log/20240306.wq5", rec("hobj", 6) + rec("hobj", 7)[:40], "a")
            wait_until(lambda: printed(7), what="the records after midnight")
        finally:
            follower.send_signal(signal.SIGTERM)
            _, err = follower.communicate(timeout=60)
        with open(out_path) as f:
            urls = [json.loads(line)["url"] for line in f]
        self.assertEqual(urls, ["http://a.example/%d" % n for n in range(8) if n != 7])
        # The piece left behind in the first day's file was finished with the file.
        self.assertIn("20240305.wq5:5: no closing tag", err)
        self.assertEqual(follower.returncode, 1, err)

    def test_follow_a_running_collector_across_a_size_rollover(self):
        # 400 loops of the sample, about 4.7 KB a loop, pass the 1 MiB limit once.
        os.makedirs(os.path.join(self.dir, "log"))
        out_path = os.path.join(self.dir, "out.jsonl")
        with open(out_path, "w") as out:
            follower = subprocess.Popen(WQ5CAT + ["--follow", "--raw", os.path.join(self.dir, "log")], stdout=out,
                                        stderr=subprocess.PIPE, text=True)
        try:
            log = replay(self.dir, os.path.join(SOURCE, "samples", "demo.har"),
                         {"ZUB1_LOOPS": "400", "WQ5_LOG_MAX_SIZE_MB": "1", "ZUB1_RATE": "2000"})
            lines = raw_records(log)
            self.assertGreaterEqual(len(os.listdir(log)), 2)
            def printed():
                with open(out_path) as f:
                    return sum(1 for _ in f) >= len(lines)
            wait_until(printed, what="every record of the run")
        finally:
            follower.send_signal(signal.SIGINT)
            _, err = follower.communicate(timeout=60)
        self.assertEqual(follower.returncode, 0, err)
        with open(out_path) as f:
            got = ["<%s>%s</%s>" % (o["tag"], "^".join(list(o.values())[1:]), o["tag"])
                   for o in map(json.loads, f)]
        self.assertEqual(got, lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
