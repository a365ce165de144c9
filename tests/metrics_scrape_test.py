#!/usr/bin/env python3
"""The metrics files of the collector and its library, scraped for real.

A node_exporter of the test's own reads the files through its textfile
collector (every other collector off), and a Prometheus server of the
test's own (temporary storage, 1 s scrape interval) scrapes it, both on
loopback ports that were free. The collector replays the recorded browser
captures of ../shared/captures (their entries merged into one capture);
the test asks Prometheus' HTTP API, until a bounded deadline, for the final
values and compares them with what it counts in the log itself: records
per tag, the histogram's count and one bucket from the total-time column,
and histogram_quantile(0.9) inside the bucket that holds wq5report's p90.

Without Prometheus: packet captures (written by scripts/craft-pcaps.py)
replayed with both files, the library's packets and bytes against the
capture files read here, every capture counter against the library's
status file; and a collector without the settings writes no file. Every
metrics file written passes `promtool check metrics`.

    python3 tests/metrics_scrape_test.py BUILD-DIR

Exits 77 (skipped; under CI=true it fails) when prometheus,
prometheus-node-exporter or promtool is missing (Debian packages prometheus and prometheus-node-exporter,
installed by scripts/deps.sh).
"""
import glob
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import skipping

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CAPTURES = os.path.join(os.path.dirname(SOURCE), "shared", "captures")
COLLECTOR, WQ5REPORT = (os.path.join(BUILD, name) for name in ("wq5collector", "wq5report"))
PROMETHEUS = shutil.which("prometheus")
EXPORTER = shutil.which("prometheus-node-exporter") or shutil.which("node_exporter")
PROMTOOL = shutil.which("promtool")
TAGS = ["hpage", "hobj", "video", "audio"]
TOTAL = 8  # the total-time column (ms): 5 header columns, then common column 4
# The histogram's bounds in ms, as the collector writes them in seconds.
BOUNDS_MS = [5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000]
DEADLINE_S = 90  # only against hangs


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll(ready, what, seconds=DEADLINE_S):
    """Calls `ready` until it returns a true value, which it returns; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.2)


def promtool_problems(path):
    with open(path, "rb") as f:
        run = subprocess.run([PROMTOOL, "check", "metrics"], stdin=f, capture_output=True, text=True)
    return "" if run.returncode == 0 else path + ": " + run.stdout + run.stderr


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def samples(path):
    """The samples of a metrics file: "name{labels}" as written -> value."""
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            key, value = line.rstrip("\n").rsplit(" ", 1)
            out[key] = float(value)
    return out


def records(log_dir):
    """(tag, columns) of every record in the log directory."""
    out = []
    for path in sorted(glob.glob(os.path.join(log_dir, "*.wq5"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                tag = line[1:line.index(">")]
                body = line[line.index(">") + 1:line.rindex("</")]
                out.append((tag, body.split("^")))
    return out


def run_collector(directory, replay, metrics=True, textfiles=None):
    """Replays `replay` with every kind on until the library is idle, then
    stops the collector; returns (log directory, the directory of the
    metrics files, by default one of its own)."""
    log, textfiles = os.path.join(directory, "log"), textfiles or os.path.join(directory, "textfile")
    os.makedirs(log)
    os.makedirs(textfiles, exist_ok=True)
    status = os.path.join(directory, "status.json")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("WQ5_", "ZUB1_", "MOQ_"))}
    env.update({"WQ5_LOG_DIR": log, "WQ5_COLLECTOR_ID": "metrics", "ZUB1_REPLAY": replay, "ZUB1_STATUS_FILE": status,
                "ZUB1_START_DELAY_MS": "0", "MOQ_TRACE": "error",
                "MOQ_TRACE_FILE": os.path.join(directory, "trace.log")})
    for kind in ("HTTP", "HTTPOBJ", "HTTPS", "MS_VIDEO", "MS_AUDIO", "REAL_VIDEO", "REAL_AUDIO", "QUICKTIME"):
        env["WQ5_LOG_" + kind] = "Y"
    if metrics:
        env.update({"WQ5_METRICS_FILE": os.path.join(textfiles, "wq5.prom"),
                    "ZUB1_METRICS_FILE": os.path.join(textfiles, "zub1.prom"), "WQ5_METRICS_INTERVAL_S": "1"})
    with open(os.path.join(directory, "stderr.txt"), "w") as err:
        process = subprocess.Popen([COLLECTOR], env=env, stdout=err, stderr=err)
    try:
        poll(lambda: os.path.exists(status), "the status file of " + replay)
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0, "the collector's exit status"
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return log, textfiles


def merged_capture(path):
    """The entries (and pages) of every recorded capture that is one, in one HAR file."""
    entries, pages = [], []
    for name in sorted(os.listdir(CAPTURES)):
        if not name.endswith(".har"):
            continue
        try:
            with open(os.path.join(CAPTURES, name), encoding="utf-8-sig") as f:
                har = json.load(f)["log"]
            entries += har["entries"]
            pages += har.get("pages", [])
        except (ValueError, KeyError, TypeError):
            continue  # the captures that are broken on purpose
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"log": {"version": "1.2", "creator": {"name": "metrics test", "version": "1"},
                           "pages": pages, "entries": entries}}, f)


class Server:
    """A program of the test's own, ended with the test."""

    def __init__(self, args, log_path):
        with open(log_path, "w") as log:
            self.process = subprocess.Popen(args, stdout=log, stderr=log)

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class ScrapeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wq5metrics.")
        self.servers = []

    def tearDown(self):
        for server in self.servers:
            server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, args, name):
        self.servers.append(Server(args, os.path.join(self.dir, name + ".log")))

    def query(self, port, expression):
        """The result vector of an instant query, as {labels as a tuple: value}."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (port, urllib.parse.urlencode({"query": expression}))
        try:
            with urllib.request.urlopen(url, timeout=5) as answer:
                data = json.load(answer)
        except OSError:
            return None  # not up yet
        return {tuple(sorted(r["metric"].items())): float(r["value"][1]) for r in data["data"]["result"]}

    def test_final_values_arrive_in_prometheus(self):
        textfiles = os.path.join(self.dir, "textfile")
        os.makedirs(textfiles)
        exporter_port, prometheus_port = free_port(), free_port()
        self.start([EXPORTER, "--web.listen-address=127.0.0.1:%d" % exporter_port, "--collector.disable-defaults",
                    "--collector.textfile", "--collector.textfile.directory=" + textfiles], "exporter")
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: textfile\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % exporter_port)
        self.start([PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
                    "--web.listen-address=127.0.0.1:%d" % prometheus_port], "prometheus")

        capture = os.path.join(self.dir, "captures.har")
        merged_capture(capture)
        # The files are rewritten every second where the exporter reads them.
        log, _ = run_collector(os.path.join(self.dir, "run"), capture, textfiles=textfiles)
        for name in ("wq5.prom", "zub1.prom"):
            self.assertEqual("", promtool_problems(os.path.join(textfiles, name)))

        # Counted here from the log.
        written = {tag: 0 for tag in TAGS}
        totals = []  # hobj records' known total times, ms
        for tag, columns in records(log):
            written[tag] += 1
            if tag == "hobj" and int(columns[TOTAL]) >= 0:
                totals.append(int(columns[TOTAL]))
        self.assertGreater(len(totals), 20, "a capture of some size")
        # A bound that splits the records, so that the bucket says something.
        split = next((b for b in BOUNDS_MS if 0 < sum(t <= b for t in totals) < len(totals)), 250)
        in_bucket = sum(t <= split for t in totals)
        le = "%g" % (split / 1000)

        # wq5report's p90 of hobj, and the bucket (lower, upper] that holds it.
        report = subprocess.run([WQ5REPORT, "--tag", "hobj", log], capture_output=True, text=True, timeout=60)
        row = next(line.split() for line in report.stdout.splitlines() if line.split()[:1] == ["hobj"])
        p90 = int(row[4])  # tag, records, share, p50, p90, p99
        upper = next((b for b in BOUNDS_MS if p90 <= b), None)
        lower = max([0] + [b for b in BOUNDS_MS if b < p90])

        port = prometheus_port
        poll(lambda: self.query(port, "sum by (tag) (wq5_records_written_total)") ==
             {(("tag", tag),): float(n) for tag, n in written.items()}, "records written per tag as in the log")
        poll(lambda: self.query(port, 'sum(wq5_exchange_duration_seconds_count{tag="hobj"})') == {(): len(totals)},
             "the histogram's count")
        poll(lambda: self.query(port, 'sum(wq5_exchange_duration_seconds_bucket{tag="hobj",le="%s"})' % le) ==
             {(): in_bucket}, "the bucket le=" + le)
        quantile = poll(lambda: self.query(
            port, 'histogram_quantile(0.9, sum by (le) (wq5_exchange_duration_seconds_bucket{tag="hobj"}))'),
            "histogram_quantile")[()]
        print("\nlog: %s; hobj known totals %d, %d of them <= %d ms; wq5report p90 %d ms, "
              "histogram_quantile(0.9) %g s" % (written, len(totals), in_bucket, split, p90, quantile))
        if upper is None:  # beyond the last bound: Prometheus answers with that bound
            self.assertEqual(BOUNDS_MS[-1] / 1000, quantile)
        else:
            self.assertTrue(lower / 1000 < quantile <= upper / 1000 or (lower == 0 and quantile == 0),
                            "p90 %s s from Prometheus, %d ms from wq5report: bucket (%d, %d] ms" %
                            (quantile, p90, lower, upper))
        status = read_json(os.path.join(self.dir, "run", "status.json"))
        poll(lambda: self.query(port, "sum(zub1_tables_delivered_total)") == {(): status["delivered"]},
             "the library's tables delivered")
        poll(lambda: self.query(port, "sum(zub1_source_up)") == {(): 1}, "the library's source up")


def pcap_packets(path):
    """Packets and their captured bytes in a classic pcap file, read here."""
    with open(path, "rb") as f:
        data = f.read()
    order = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    at, packets, size = 24, 0, 0
    while at + 16 <= len(data):
        captured = struct.unpack(order + "I", data[at + 8:at + 12])[0]
        at += 16 + captured
        packets += 1
        size += captured
    return packets, size


class LibraryCountersTest(unittest.TestCase):
    # The capture's counter in the status file for each sample of the library's file.
    CAPTURE = {
        "zub1_packets_total": "packets", "zub1_bytes_total": "bytes", "zub1_exchanges_total": "exchanges",
        "zub1_tls_connections_total": "tlsConnections", "zub1_tls_turns_total": "tlsTurns",
        "zub1_tls_decrypted_total": "tlsDecrypted", 'zub1_tls_not_decrypted_total{cause="no_keys"}': "tlsNoKeys",
        'zub1_tls_not_decrypted_total{cause="unsupported"}': "tlsUnsupported",
        'zub1_tls_not_decrypted_total{cause="auth_failed"}': "tlsAuthFailed",
        'zub1_tls_not_decrypted_total{cause="no_handshake"}': "tlsNoHandshake",
        "zub1_http2_failed_total": "http2Failed", "zub1_quic_packets_total": "quicPackets",
        'zub1_packets_lost_total{cause="kernel"}': "kernelDrops",
        'zub1_packets_lost_total{cause="interface"}': "interfaceDrops",
        'zub1_packets_lost_total{cause="snaplen"}': "snapCut",
        'zub1_exchanges_lost_total{cause="incomplete"}': "incomplete",
        'zub1_exchanges_lost_total{cause="connection_cut"}': "exchangesCut",
        'zub1_exchanges_lost_total{cause="delivery_full"}': "exchangesDropped",
        'zub1_connections_lost_total{cause="cut"}': "connectionsCut",
        'zub1_connections_lost_total{cause="unparsed"}': "unparsed",
        'zub1_bytes_lost_total{cause="out_of_order"}': "bytesCut",
        'zub1_tables_dropped_total{cause="delivery_full"}': "tablesDropped",
        "zub1_connections_expired_total": "expired", "zub1_pages_cut_total": "pagesCut",
        "zub1_capture_memory_budget_bytes": "memoryBudget", "zub1_capture_memory_peak_bytes": "memoryPeak",
    }

    # The same for the library's table counters.
    TABLES = {
        "zub1_tables_queued_total": "tables", "zub1_tables_delivered_total": "delivered",
        "zub1_tables_given_back_total": "freed", 'zub1_tables_dropped_total{cause="unmatched"}': "unmatched",
        'zub1_tables_dropped_total{cause="invalid"}': "invalid", "zub1_entries_total": "entries",
        "zub1_entries_skipped_total": "skipped",
    }

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="wq5metrics.")
        self.crafted = os.path.join(self.dir, "crafted")
        subprocess.run([sys.executable, os.path.join(SOURCE, "scripts", "craft-pcaps.py"), self.crafted],
                       check=True, capture_output=True)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_capture_counters(self):
        # Exchanges and pages, TLS, a snapshot length that cuts packets,
        # connections that are no HTTP.
        for name in ("pages.pcap", "tls.pcap", "snaplen-96.pcap", "garbage.pcap"):
            with self.subTest(capture=name):
                run = os.path.join(self.dir, name)
                log, textfiles = run_collector(run, os.path.join(self.crafted, name))
                for file in ("wq5.prom", "zub1.prom"):
                    self.assertEqual("", promtool_problems(os.path.join(textfiles, file)))
                library, collector = samples(os.path.join(textfiles, "zub1.prom")), samples(
                    os.path.join(textfiles, "wq5.prom"))
                packets, size = pcap_packets(os.path.join(self.crafted, name))
                self.assertEqual(packets, library["zub1_packets_total"])
                self.assertEqual(size, library["zub1_bytes_total"])
                status = read_json(os.path.join(run, "status.json"))
                for sample, counter in self.CAPTURE.items():
                    self.assertEqual(status["capture"][counter], library[sample], sample)
                for sample, counter in self.TABLES.items():
                    self.assertEqual(status[counter], library[sample], sample)
                self.assertEqual(1, library["zub1_source_up"])
                counted = {tag: 0 for tag in TAGS}
                for tag, _ in records(log):
                    counted[tag] += 1
                for tag in TAGS:
                    self.assertEqual(counted[tag], collector['wq5_records_written_total{tag="%s"}' % tag], tag)

    def test_unset_writes_nothing(self):
        run = os.path.join(self.dir, "unset")
        _, textfiles = run_collector(run, os.path.join(self.crafted, "pages.pcap"), metrics=False)
        self.assertEqual([], os.listdir(textfiles))


if __name__ == "__main__":
    missing = [name for name, path in (("prometheus", PROMETHEUS), ("prometheus-node-exporter", EXPORTER),
                                        ("promtool", PROMTOOL)) if path is None]
    if missing:
        sys.exit(skipping.skip("metrics_scrape_test", "%s missing (scripts/deps.sh installs them)" % ", ".join(missing)))
    unittest.main()
