#!/usr/bin/env python3
"""The browser source on real pages: headless Chromium against nginx on loopback.

    tests/browse_pages_test.py BUILD_DIR

Starts a throw-away nginx (TLS with a self-signed certificate made here and
HTTP/2 on one free port, plain HTTP on another), a server that takes
connections and never answers, and three collectors at once, each with its
own browser:

- Pages: https://shop.test:PORT/ (a page of eight objects: CSS, a script, a
  font, three images, one of them missing and one large one sent at a
  limited rate, a fetch() of JSON, and the favicon the browser asks for)
  and a plain HTTP page, each visited at least twice. The expected values
  are nginx's own access log: each visit's requests (grouped by time, as
  one browser at a time visits) are exactly the records of one page in our
  log (grouped by GUID), with equal statuses, protocols (HTTP/2 on TLS),
  body bytes and content types; our total is at least nginx's request time;
  the rate-limited image's receive time is within 10 % of what the rate
  implies.
- Failures: a name that does not resolve, a server that never answers and
  a certificate the browser refuses: status 0 page entries, counted by
  cause in the status file.
- A "browser" that exits at once: counted, tried again at every visit, the
  collector keeps running and says so once on stderr.

- As root, the shop's visits also captured on loopback by a collector with
  ZUB1_TLS_KEYLOG, from the key log the browser writes (SSLKEYLOGFILE):
  each visit has the same URLs and statuses from both sources.

Throughout, no collector has more than one browser or a zombie child, and
at the end no browser and no profile directory is left. Needs chromium,
nginx and openssl (scripts/deps.sh installs them), and root only for the
capture; without them it prints why and exits 77 (skipped). About 40 s;
every wait has a deadline.
"""
import calendar
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib

import live_test as live
from live_test import check, wait_for

TOOLS = ["chromium", "nginx", "openssl"]
RATE = 65536                  # limit_rate of the large image, bytes per second
HOST_RULES = "MAP nosuch.test ~NOTFOUND, MAP *.test 127.0.0.1"


# ---- the site --------------------------------------------------------------------

def png(width, height):
    """A valid PNG of random pixels, stored without compression: a browser
    reads it to the end (an image that does not decode is cancelled)."""
    raw = b"".join(b"\0" + os.urandom(width * 3) for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b""))


def make_site(site):
    files = {
        "/index.html": b'<!DOCTYPE html>\n<html><head><title>Shop</title><link rel="stylesheet" href="style.css">'
                       b'<script src="app.js"></script></head>\n<body><h1>Shop</h1><img src="img/logo.png">'
                       b'<img src="img/big.png"><img src="img/missing.png"></body></html>\n',
        "/plain.html": b'<!DOCTYPE html>\n<html><head><title>Plain</title><link rel="stylesheet" href="style.css">'
                       b'</head>\n<body><p>plain</p><img src="img/logo.png"></body></html>\n',
        "/style.css": b"@font-face { font-family: Shop; src: url(font.woff2); }\nbody { font-family: Shop; }\n",
        "/app.js": b"fetch('data.json').then(r => r.json()).then(d => { document.title = d.title; });\n",
        "/data.json": b'{"title": "Shop, loaded"}',
        "/font.woff2": os.urandom(3000),
        "/img/logo.png": png(16, 16),
        # Eight seconds' worth at the rate.
        "/img/big.png": png(256, 8 * RATE // 769),
    }
    return live.write_site(site, files)


NGINX_CONF = live.nginx_head(256) + """    log_format visits '$msec|$request_time|$server_port|$request_method|$request_uri|$server_protocol|$status|'
                      '$body_bytes_sent|$sent_http_content_type';
    access_log {tmp}/access.log visits;
    types {{ text/html html; text/css css; application/javascript js; image/png png; font/woff2 woff2;
             application/json json; }}
    root {tmp}/site;
    server {{
        listen 127.0.0.1:{tls} ssl http2;
        ssl_certificate {tmp}/cert.pem;
        ssl_certificate_key {tmp}/key.pem;
        location = /img/big.png {{ limit_rate {rate}; }}
    }}
    server {{
        listen 127.0.0.1:{plain};
        index plain.html;
    }}
}}
"""


def start_nginx(processes, tmp):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    os.makedirs(tmp + "/temp")
    for _ in range(3):
        tls, plain = live.free_ports(2)
        with open(tmp + "/nginx.conf", "w") as conf:
            conf.write(NGINX_CONF.format(tmp=tmp, tls=tls, plain=plain, rate=RATE))
        process = processes.start([nginx, "-p", tmp, "-c", tmp + "/nginx.conf", "-e", tmp + "/error.log"],
                                  tmp + "/nginx.out", tmp + "/nginx.err")
        try:
            wait_for(lambda: process.poll() is not None or all(live.accepts(p) for p in (tls, plain)), 10, "nginx")
        except RuntimeError:
            pass
        if process.poll() is None and all(live.accepts(p) for p in (tls, plain)):
            return tls, plain
        processes.stop(process, signal.SIGQUIT)
    raise RuntimeError("nginx did not start: " + open(tmp + "/error.log").read())


def silent_server():
    """A server that takes connections and never answers; the port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []

    def take():
        while True:
            held.append(listener.accept()[0])
    threading.Thread(target=take, daemon=True).start()
    return listener.getsockname()[1]


def hanging_page_server(silent):
    """A server whose every answer is a page that fetch()es from the silent
    server, which never answers; the port."""
    import http.server

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = ("<!DOCTYPE html>\n<html><head><title>Hang</title><link rel=\"icon\" href=\"data:,\"></head>"
                    "<body><script>fetch('http://silent.test:%d/never');</script></body></html>\n" % silent).encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def nginx_requests(tmp, port):
    """nginx's records of one port: (start, end) in seconds and the fields."""
    requests = []
    for line in open(tmp + "/access.log"):
        end, took, server_port, method, uri, protocol, status, body, ctype = line.rstrip("\n").split("|")
        if int(server_port) == port:
            requests.append({"end": float(end), "start": float(end) - float(took), "ms": float(took) * 1000,
                             "method": method, "uri": uri, "protocol": protocol.replace("HTTP/2.0", "HTTP/2"),
                             "status": int(status), "body": int(body), "ctype": ctype})
    return requests


def visits_of(requests):
    """nginx's requests grouped into visits: one browser at a time visits,
    and between two visits of one server there is at least the quiet time
    that ends a visit, so requests whose spans come within a second of
    each other belong to one visit."""
    visits = []
    for request in sorted(requests, key=lambda r: r["start"]):
        if visits and request["start"] <= visits[-1]["end"] + 1:
            visits[-1]["requests"].append(request)
            visits[-1]["end"] = max(visits[-1]["end"], request["end"])
        else:
            visits.append({"end": request["end"], "requests": [request]})
    return [visit["requests"] for visit in visits]


# ---- the collectors --------------------------------------------------------------------

class Browsers:
    """Samples the children of the collectors every 50 ms: the most browsers
    each had at once, and children seen as zombies twice in a row."""

    def __init__(self):
        self.collectors = {}  # pid -> name
        self.most = {}
        self.zombies = set()
        self.names = {}  # pid -> command line, as long as it ran
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def children(self):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                stat = open("/proc/%s/stat" % entry).read()
                cmdline = open("/proc/%s/cmdline" % entry, "rb").read()
            except OSError:
                continue
            fields = stat[stat.rfind(")") + 2:].split()
            if int(fields[1]) not in self.collectors:
                continue
            # A process whose first thread has ended shows as a zombie while
            # its other threads still run (a browser shutting down); only
            # one with no thread left is one waiting to be reaped.
            state = fields[0]
            try:
                if state == "Z" and os.listdir("/proc/%s/task" % entry) != [entry]:
                    state = "exiting"
            except OSError:
                continue
            found.append((int(fields[1]), int(entry), state, cmdline))
        return found

    def run(self):
        seen_zombie = set()
        while not self.stopping.wait(0.05):
            count = {}
            zombies = set()
            for parent, pid, state, cmdline in self.children():
                if state == "Z":
                    zombies.add((self.collectors[parent], pid, self.names.get(pid, b"?")[:60]))
                elif b"--remote-debugging-pipe" in cmdline:
                    count[parent] = count.get(parent, 0) + 1
                    self.names[pid] = cmdline
            for parent, n in count.items():
                self.most[parent] = max(self.most.get(parent, 0), n)
            self.zombies |= zombies & seen_zombie
            seen_zombie = zombies


def browsers_of(tmp):
    """Processes whose command line names a profile under `tmp`."""
    found = []
    for pid in os.listdir("/proc"):
        try:
            cmdline = open("/proc/%s/cmdline" % pid, "rb").read() if pid.isdigit() else b""
        except OSError:
            continue
        if b"--user-data-dir=" + tmp.encode() in cmdline:
            found.append(int(pid))
    return found


def start_collector(processes, build, work, env):
    os.makedirs(work + "/log")
    full = {k: v for k, v in os.environ.items() if not k.startswith(("ZUB1_", "WQ5_", "MOQ_"))}
    full.update({"WQ5_WORK_PATH": work, "WQ5_COLLECTOR_ID": "browse", "WQ5_LOG_HTTP": "Y", "WQ5_LOG_HTTPOBJ": "Y",
                 "WQ5_LOG_HTTPS": "Y", "ZUB1_STATUS_FILE": work + "/status.json", "ZUB1_THREADS": "1",
                 "MOQ_TRACE": "all", "MOQ_TRACE_FILE": work + "/trace.log", "TMPDIR": work,
                 "ZUB1_METRICS_FILE": work + "/zub1.prom"})
    full.update(env)
    with open(work + "/urls.txt", "w") as urls:
        urls.write("# pages of the test\n\n" + "\n".join(env["ZUB1_BROWSE"].split()) + "\n")
    full["ZUB1_BROWSE"] = "urls.txt"
    return processes.start([os.path.join(build, "wq5collector")], work + "/stdout.log", work + "/stderr.log", full)


def browse_status(work):
    return (live.status_of(work) or {}).get("browse", {})


def browse_metrics(work):
    """The browser's samples of the library's last metrics file, as a status
    object: {"visits": n, "failed": {cause: n}, "browserRestarts": n}."""
    found = {"failed": {}}
    with open(work + "/zub1.prom") as f:
        for line in f:
            match = re.fullmatch(r'zub1_(browse_visits|browse_visits_failed|browser_restarts)_total'
                                 r'(?:\{cause="(\w+)"\})? (\d+)\n', line)
            if match and match.group(2):
                found["failed"][match.group(2)] = int(match.group(3))
            elif match:
                found["visits" if match.group(1) == "browse_visits" else "browserRestarts"] = int(match.group(3))
    return found


def page_records(work):
    """Our records grouped into pages by GUID, in log order: [(page, [objects])]."""
    pages = []
    for tag, values in live.read_records(work + "/log"):
        record = live.as_dict(tag, values)
        if tag == "hpage":
            pages.append((record, []))
        elif check(pages and pages[-1][0]["guid"] == record["guid"], "object before its page: %s" % record):
            pages[-1][1].append(record)
    return pages


def uri_of(record):
    path = record["url"].split("://", 1)[1]
    path = path[path.find("/"):] if "/" in path else "/"
    return path + ("" if record["query"] == "N/A" else "?" + record["query"])


def compare_visits(work, tmp, port, url, sizes, expected):
    """Each of nginx's visits to `port` is one page of `url` in our log, and
    asked for what `expected` says."""
    ours = [(page, objects) for page, objects in page_records(work) if page["url"] == url]
    theirs = visits_of(nginx_requests(tmp, port))
    # A visit under way when the collector stopped is in nginx's log only.
    check(len(ours) >= 2 and len(theirs) - len(ours) in (0, 1),
          "%s: %d pages in our log, %d visits in nginx's" % (url, len(ours), len(theirs)))
    for number, ((page, objects), requests) in enumerate(zip(ours, theirs), 1):
        what = "%s visit %d" % (url, number)
        records = {uri_of(r): r for r in [page] + objects}
        check(len(records) == 1 + len(objects), what + ": a URL twice in one page")
        check(sorted(records) == sorted(r["uri"] for r in requests),
              "%s: our URLs %s, nginx's %s" % (what, sorted(records), sorted(r["uri"] for r in requests)))
        check(uri_of(page) == "/", what + ": the page record is " + uri_of(page))
        answers = {r["uri"]: r["status"] for r in requests}
        check(answers == expected, "%s: nginx answered %s, the site has %s" % (what, answers, expected))
        for request in requests:
            record = records.get(request["uri"])
            if record is None:
                continue
            mine = (int(record["status"]), record["http_version"], int(record["body_bytes"]), record["content_type"])
            nginx = (request["status"], request["protocol"], request["body"], request["ctype"])
            check(mine == nginx, "%s %s: status, version, body, type %s, nginx %s" % (what, request["uri"], mine, nginx))
            # nginx counts whole milliseconds of its cached clock.
            check(int(record["total_ms"]) >= request["ms"] - 1,
                  "%s %s: total %s ms, nginx %.0f ms" % (what, request["uri"], record["total_ms"], request["ms"]))
            if request["uri"] == "/img/big.png":
                # The rate implies size/rate; nginx may send a first part at
                # once (half a second's worth has been seen), within the 10 %.
                implied = sizes["/img/big.png"] / RATE * 1000
                receive = int(record["receive_ms"])
                check(abs(receive - implied) <= implied / 10,
                      "%s: the large image's receive %d ms, the rate implies %.0f ms" % (what, receive, implied))
    return ours


def compare_with_capture(visits, work):
    """Each browser visit of the shop has the URLs and statuses that the
    capture of the same traffic, decrypted with the browser's key log, has
    from that visit's start to the next one's (visits are 12 s apart; the
    browser may ask for the favicon seconds after the page)."""
    def second(record):
        return calendar.timegm(time.strptime(record["date"] + " " + record["time"], "%Y-%m-%d %H:%M:%S"))
    captured = [live.as_dict(tag, values) for tag, values in live.read_records(work + "/log")
                if tag in ("hpage", "hobj")]
    captured = [r for r in captured if r["method"] != "N/A"]
    starts = [second(page) - 1 for page, _ in visits] + [second(visits[-1][0]) + 10]
    for number, (page, objects) in enumerate(visits, 1):
        browsed = sorted((uri_of(r), r["status"]) for r in [page] + objects)
        seen = sorted((uri_of(r), r["status"]) for r in captured if starts[number - 1] <= second(r) < starts[number])
        check(browsed == seen, "shop visit %d: the browser's %s, the capture's %s" % (number, browsed, seen))
    # The browser also opens connections whose keys it does not log and on
    # which nginx logs no request: those may stay unread.
    status = live.status_of(work).get("capture", {})
    check(status.get("tlsDecrypted", 0) >= len(visits) and status.get("tlsAuthFailed") == 0 and
          status.get("incomplete") == 0, "capture status: %s" % status)


# What each visit of a page asks for, with nginx's answer: written from the
# site above (the browser asks for the favicon on its own).
SHOP = {"/": 200, "/style.css": 200, "/app.js": 200, "/data.json": 200, "/font.woff2": 200, "/img/logo.png": 200,
        "/img/big.png": 200, "/img/missing.png": 404, "/favicon.ico": 404}
PLAIN = {"/": 200, "/style.css": 200, "/font.woff2": 200, "/img/logo.png": 200, "/favicon.ico": 404}


def browse_test(build, tmp, processes):
    os.chmod(tmp, 0o755)  # nginx's workers read the site as another user
    sizes = make_site(tmp + "/site")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=shop.test",
                    "-keyout", tmp + "/key.pem", "-out", tmp + "/cert.pem"], check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tls, plain = start_nginx(processes, tmp)
    silent = silent_server()
    shop, plain_url = "https://shop.test:%d/" % tls, "http://plain.test:%d/" % plain
    unresolved, unanswered = "http://nosuch.test:%d/" % plain, "http://silent.test:%d/" % silent
    refused_cert = "https://shop.test:%d/" % tls
    # A page that loads but whose fetch() is never answered: the network is
    # never quiet, so the visit ends at its timeout.
    hanging = "http://hang.test:%d/" % hanging_page_server(silent)

    # As root, a fourth collector captures the shop's port on loopback and
    # decrypts it with the key log the browsing collector's browser writes.
    keys, capture = tmp + "/keys.log", None
    if os.geteuid() == 0:
        open(keys, "w").close()
        capture = live.start_collector(processes, build, tmp + "/capture", {
            "ZUB1_CAPTURE": "lo", "ZUB1_CAPTURE_FILTER": "tcp port %d" % tls, "ZUB1_TLS_KEYLOG": keys})
        live.wait_capturing(capture, tmp + "/capture")
    else:
        print("browse_pages_test: not root, so the visits are not captured to compare (capturing needs root)")

    browsers = Browsers()
    works = {name: tmp + "/" + name for name in ("pages", "failures", "broken")}
    flags = '--ignore-certificate-errors --host-resolver-rules="%s"' % HOST_RULES
    collectors = {
        "pages": start_collector(processes, build, works["pages"], {
            "ZUB1_BROWSE": shop + " " + plain_url, "ZUB1_BROWSE_INTERVAL_S": "12", "ZUB1_BROWSE_TIMEOUT_S": "30",
            "ZUB1_BROWSER_FLAGS": flags, "SSLKEYLOGFILE": keys}),
        # Without --ignore-certificate-errors: the shop's certificate is refused.
        "failures": start_collector(processes, build, works["failures"], {
            "ZUB1_BROWSE": " ".join([unresolved, unanswered, refused_cert, hanging]), "ZUB1_BROWSE_INTERVAL_S": "20",
            "ZUB1_BROWSE_TIMEOUT_S": "4", "ZUB1_BROWSER_FLAGS": '--host-resolver-rules="%s"' % HOST_RULES}),
        "broken": start_collector(processes, build, works["broken"], {
            "ZUB1_BROWSE": shop, "ZUB1_BROWSE_INTERVAL_S": "1", "ZUB1_BROWSER": "false"}),
    }
    browsers.collectors = {process.pid: name for name, process in collectors.items()}
    browsers.thread.start()

    def status_at_least(name, needed):
        status = browse_status(works[name])
        return all(status.get(key, 0) >= n for key, n in needed.items())
    statuses = {}

    def stop(name):
        process = collectors[name]
        check(processes.stop(process) == 0, "collector %s: exit status %s" % (name, process.returncode))
        statuses[name] = live.status_of(works[name]) or {}

    # The broken browser is tried at every visit and told once a minute:
    # stopped before a minute has passed.
    wait_for(lambda: status_at_least("broken", {"visits": 3, "browserRestarts": 3}), 60,
             "three visits of the broken browser")
    check(collectors["broken"].poll() is None, "the collector with the broken browser ended")
    stop("broken")

    # The status counts a visit once its table is queued; the records are
    # waited for in the log.
    def pages_of_each(name, urls):
        written = [page["url"] for page, _ in page_records(works[name])]
        return all(written.count(url) >= 2 for url in urls)
    wait_for(lambda: pages_of_each("failures", (unresolved, unanswered, refused_cert, hanging)), 90,
             "two failures of each URL")
    stop("failures")
    wait_for(lambda: pages_of_each("pages", (shop, plain_url)), 120, "two visits of each page")
    stop("pages")
    browsers.stopping.set()
    browsers.thread.join()

    # Pages: every request one record of its visit's page.
    shop_visits = compare_visits(works["pages"], tmp, tls, shop, sizes, SHOP)
    if capture:
        # The capture writes an exchange once its connection has been idle
        # a while: waited for, then stopped.
        wanted = sum(1 + len(objects) for _, objects in shop_visits)
        wait_for(lambda: len(live.read_records(tmp + "/capture/log")) >= wanted, 30, "the capture's records")
        live.stop_collector(processes, capture, tmp + "/capture")
        compare_with_capture(shop_visits, tmp + "/capture")
    compare_visits(works["pages"], tmp, plain, plain_url, sizes, PLAIN)
    pages = statuses["pages"].get("browse", {})
    check(pages.get("visits", 0) >= 4 and not any(pages.get("failed", {}).values()) and
          pages.get("browserRestarts") == 0, "pages: status %s" % pages)
    live.wq5check(build, works["pages"] + "/log", {
        "hpage": len(page_records(works["pages"])),
        "hobj": sum(len(objects) for _, objects in page_records(works["pages"]))})

    # Failures: status 0 page entries, counted by cause.
    failures = statuses["failures"].get("browse", {})
    for url, least_ms, most_ms in ((unresolved, 0, 4000), (unanswered, 3500, 5000), (refused_cert, 0, 4000)):
        entries = [page for page, objects in page_records(works["failures"]) if page["url"] == url]
        check(len(entries) >= 2 and all(page["status"] == "0" for page in entries),
              "%s: page entries %s" % (url, [(page["status"], page["total_ms"]) for page in entries]))
        check(all(least_ms <= int(page["total_ms"]) <= most_ms for page in entries),
              "%s: totals %s ms, expected %d to %d" % (url, [page["total_ms"] for page in entries], least_ms, most_ms))
    # The page whose fetch hangs keeps the status of its document.
    entries = [page for page, objects in page_records(works["failures"]) if page["url"] == hanging]
    check(len(entries) >= 2 and all(page["status"] == "200" for page in entries),
          "%s: page entries %s" % (hanging, [(page["status"], page["total_ms"]) for page in entries]))
    # A visit whose table was still queued when the collector stopped is
    # counted but not written.
    failed = failures.get("failed", {})
    check(all(failed.get(cause, 0) >= 2 for cause in ("dns", "timeout", "tls")), "failures: status %s" % failures)
    pages_written = len(page_records(works["failures"]))
    check(failed.get("dns", 0) + failed.get("timeout", 0) + failed.get("tls", 0) == failures.get("visits") and
          failures.get("visits") - 1 <= pages_written <= failures.get("visits") and failed.get("browser") == 0 and
          failures.get("browserRestarts") == 0, "failures: status %s, %d pages written" % (failures, pages_written))

    # The library's metrics file, written last at the stop, counts as its
    # status file does.
    for name in ("failures", "broken"):
        status = statuses[name].get("browse", {})
        expected = {"visits": status.get("visits"), "browserRestarts": status.get("browserRestarts"),
                    "failed": {cause: status.get("failed", {}).get(cause, 0)
                               for cause in ("dns", "refused", "tls", "timeout", "other", "browser")}}
        check(browse_metrics(works[name]) == expected, "%s: metrics %s, status %s" % (name, browse_metrics(works[name]),
                                                                                      status))

    # The broken browser: counted, said once, the rest went on.
    broken = statuses["broken"].get("browse", {})
    check(broken.get("visits", 0) >= 3 and broken.get("failed", {}).get("browser") == broken.get("visits") ==
          broken.get("browserRestarts"), "broken: status %s" % broken)
    lines = open(works["broken"] + "/stderr.log").read().splitlines()
    check(len(lines) == 1 and re.fullmatch(r"zub1api: browser false ended before it answered Browser.getVersion "
                                           r"\(exit status 1\); the next visit starts it again", lines[0]),
          "broken: stderr %s" % lines)
    check(not page_records(works["broken"]), "broken: records written")
    # Nothing on stderr, but that a slow machine makes the visits late.
    late = re.compile(r"zub1api: urls.txt: the visits take longer than ZUB1_BROWSE_INTERVAL_S=\d+; each URL is "
                      r"visited as often as they allow")
    for name in ("pages", "failures"):
        lines = [line for line in open(works[name] + "/stderr.log").read().splitlines() if not late.fullmatch(line)]
        check(not lines, "%s: stderr %s" % (name, lines))

    # One browser at a time, no zombie; nothing left behind.
    check(all(n <= 1 for n in browsers.most.values()) and browsers.most.get(collectors["pages"].pid) == 1,
          "browsers at once per collector: %s" % browsers.most)
    check(not browsers.zombies, "zombie children seen: %s" % browsers.zombies)
    left = [name for work in works.values() for name in os.listdir(work) if name.startswith("zub1-browse.")]
    check(not left, "profile directories left: %s" % left)
    try:
        wait_for(lambda: not browsers_of(tmp), 10, "the browsers to go")
    except RuntimeError:
        check(False, "browsers left running: %s" % browsers_of(tmp))
    if os.geteuid() == 0:
        trace = open(works["pages"] + "/trace.log").read()
        check(trace.count("--no-sandbox") == 1, "--no-sandbox said %d times" % trace.count("--no-sandbox"))
        check(" zub1browse:" in trace and " browser: " in trace, "the browser's output is not in the trace")


def main():
    return live.run_main("browse_pages_test", browse_test, TOOLS, needs_root=False, keep="WQ5_BROWSE_KEEP")


if __name__ == "__main__":
    sys.exit(main())
