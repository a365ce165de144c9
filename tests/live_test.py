#!/usr/bin/env python3
"""The collector on real traffic: loopback, nginx, curl, tcpdump, tshark, ab.

    tests/live_test.py BUILD_DIR

Starts a throw-away nginx on 127.0.0.1 (plain HTTP and TLS, free high
ports, a self-signed certificate made here) and collectors capturing on
lo: one on the ports of a planned set of curl requests, recorded at the
same time by tcpdump, then for the load one on a third port per mode.

- Live: every record of the plan is whole (wq5check), the counts per tag
  are exact; status, content type and sizes equal the plan and what curl
  reports; the phases lie within 2 ms or 10 % of the same spans that tshark
  reads from tcpdump's recording, and only loosely near curl's own times.
- Offline: tcpdump's recording replayed through ZUB1_REPLAY gives the same
  records (GUIDs and start times aside).
- Load: ab with 50 clients as fast as nginx answers for about 20 s, once
  with a connection per request and once with keep-alive, each captured by
  a fresh collector: the records in its log plus the exchanges its status
  counts as lost (exchangesDropped, incomplete, exchangesCut) equal ab's
  completed requests exactly, none failed; packets dropped by the kernel
  fail the run by name (their exchanges cannot always be counted). The
  rate, records, losses, the collector's CPU time and peak resident memory
  are printed.

Needs root (capturing) and nginx, curl, tcpdump, tshark, openssl and ab:
without them it prints why and exits 77 (skipped). Every wait has a
deadline; the processes it starts and its temporary directory go on any
exit, and they end with it if it is killed.
"""
import collections
import ctypes
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import traceback

import skipping

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PAGE_IDLE_MS = 500
CURL_SLACK_MS = 150   # how much later than our measure curl may see the end
KINDS = ["HTTP", "HTTPOBJ", "HTTPS", "MS_VIDEO", "MS_AUDIO", "REAL_VIDEO", "REAL_AUDIO", "QUICKTIME"]
TOOLS = ["nginx", "curl", "tcpdump", "tshark", "openssl", "ab"]
TLS_NAME = "live.test"

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL: " + what, flush=True)
    return ok


def wait_for(condition, seconds, what):
    """Polls `condition` until it holds; fails the run after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise RuntimeError("waited %d s for %s" % (seconds, what))
        time.sleep(0.05)


# ---- processes ------------------------------------------------------------

LIBC = ctypes.CDLL(None)
PR_SET_PDEATHSIG = 1


def die_with_parent():
    # Should this test be killed (a ctest timeout), what it started ends too.
    LIBC.prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Processes:
    def __init__(self):
        self.running = []

    def start(self, args, stdout, stderr, env=None):
        with open(stdout, "wb") as out, open(stderr, "wb") as err:
            process = subprocess.Popen(args, stdout=out, stderr=err, env=env, stdin=subprocess.DEVNULL,
                                       preexec_fn=die_with_parent)
        self.running.append(process)
        return process

    def stop(self, process, sig=signal.SIGTERM, seconds=10):
        """Signals and waits; kills after `seconds`. Returns the exit status."""
        if process.poll() is None:
            process.send_signal(sig)
            try:
                process.wait(seconds)
            except subprocess.TimeoutExpired:
                print("%s did not end within %d s; killed" % (process.args[0], seconds))
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)
        return process.returncode

    def stop_all(self):
        for process in reversed(list(self.running)):
            self.stop(process, seconds=5)


def run(args, seconds=60):
    return subprocess.run(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=seconds, check=True).stdout.decode()


# ---- records ---------------------------------------------------------------

def column_names():
    """The record's column names per family, as src/mcolumns.h lists them."""
    text = open(os.path.join(SOURCE, "src", "mcolumns.h")).read()
    names = {}
    for part in ("HEADER", "COMMON", "HTTP", "MEDIA"):
        body = re.search(part + r"_COLUMNS\[\] = \{(.*?)\n\};", text, re.S).group(1)
        names[part] = re.findall(r'\{ColumnSource::\w+, "(\w+)", (?:true|false)\}', body)
    return {"hpage": names["HEADER"] + names["COMMON"] + names["HTTP"],
            "hobj": names["HEADER"] + names["COMMON"] + names["HTTP"],
            "video": names["HEADER"] + names["COMMON"] + names["MEDIA"],
            "audio": names["HEADER"] + names["COMMON"] + names["MEDIA"]}


COLUMNS = {}  # per tag, read at the start


def read_records(log_dir):
    """Every record of the log directory as (tag, columns in order)."""
    records = []
    for name in sorted(os.listdir(log_dir)):
        if name.endswith(".wq5"):
            for line in open(os.path.join(log_dir, name), encoding="utf-8", errors="replace"):
                match = re.match(r"<(\w+)>(.*)</\1>$", line.rstrip("\n"))
                if match and match.group(1) in COLUMNS:
                    records.append((match.group(1), match.group(2).split("^")))
    return records


def as_dict(tag, values):
    return dict(zip(COLUMNS[tag], values), tag=tag)


def count_lines(log_dir):
    total = 0
    for name in os.listdir(log_dir):
        if name.endswith(".wq5"):
            with open(os.path.join(log_dir, name), "rb") as log:
                total += sum(1 for _ in log)
    return total


def wq5check(build, log_dir, expected):
    out = subprocess.run([os.path.join(build, "wq5check"), log_dir], stdout=subprocess.PIPE,
                         timeout=120).stdout.decode()
    check("\nclean\n" in "\n" + out, "wq5check: records not whole:\n" + out)
    counts = dict(re.findall(r"(\w+) (\d+)", re.search(r"records: \d+ ?\(?([^)\n]*)", out).group(1)))
    counts = {tag: int(n) for tag, n in counts.items()}
    check(counts == expected, "records per tag %s, expected %s" % (counts, expected))


# ---- the site and nginx --------------------------------------------------------

def make_site(site):
    """The files nginx serves; returns their sizes by path."""
    files = {
        "/index.html": b'<!DOCTYPE html>\n<html><head><title>Live</title><link rel="stylesheet" href="style.css">'
                       b'<script src="app.js"></script></head>\n<body><h1>Live</h1><img src="logo.png" alt="">'
                       b'<p><a href="clip.mp4">clip</a> <a href="song.mp3">song</a></p></body></html>\n',
        "/style.css": b"body { font-family: sans-serif; }\nh1 { color: #246; }\n" * 20,
        "/app.js": b"document.title = document.title + ' (live)';\n" * 30,
        "/logo.png": bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c489"
                                   "0000000d4944415478da63646060f80f0000030101004a1c1d8e0000000049454e44ae426082"),
        "/chunked/words.txt": b"alpha beta gamma\n" * 300,
        "/clip.mp4": os.urandom(300000),
        "/song.mp3": os.urandom(120017),
        "/big.bin": os.urandom(5 * 1024 * 1024 + 4321),
        "/load-close.txt": b"a small file for the load with a connection per request\n",
        "/load-keep.txt": b"a small file for the load over kept-alive connections\n",
    }
    for number in range(1, 5):
        files["/ka/%d.txt" % number] = b"keep-alive %d\n" % number * (40 * number)
    return write_site(site, files)


def write_site(site, files):
    """Writes `files` ({path: bytes}) under the directory `site`; their sizes."""
    for path, body in files.items():
        os.makedirs(os.path.dirname(site + path), exist_ok=True)
        with open(site + path, "wb") as out:
            out.write(body)
    return {path: len(body) for path, body in files.items()}


NGINX_HEAD = """daemon off;
worker_processes 1;
pid {tmp}/nginx.pid;
error_log {tmp}/error.log warn;
events {{ worker_connections CONNECTIONS; }}
http {{
    client_body_temp_path {tmp}/temp/body;
    proxy_temp_path {tmp}/temp/proxy;
    fastcgi_temp_path {tmp}/temp/fastcgi;
    uwsgi_temp_path {tmp}/temp/uwsgi;
    scgi_temp_path {tmp}/temp/scgi;
"""


def nginx_head(connections):
    """The first lines of a throw-away nginx's configuration, to be formatted
    with `tmp`: in the foreground, one worker with `connections`, its pid,
    error log and temporary files in `tmp`, and the opening of the http
    block, whose own settings follow."""
    return NGINX_HEAD.replace("CONNECTIONS", str(connections))


NGINX_CONF = nginx_head(1024) + """    access_log off;
    types {{ text/html html; text/css css; application/javascript js; image/png png; text/plain txt;
             video/mp4 mp4; audio/mpeg mp3; application/octet-stream bin; }}
    default_type application/octet-stream;
    keepalive_requests 10000000;
    limit_req_zone $server_port zone=paced:1m rate=20r/s;
    server {{
        listen 127.0.0.1:{http};
        listen 127.0.0.1:{load};
        listen 127.0.0.1:{tls} ssl;
        ssl_certificate {tmp}/cert.pem;
        ssl_certificate_key {tmp}/key.pem;
        root {tmp}/site;
        location = /old.html {{ return 301 /index.html; }}
        location = /submit {{ default_type text/plain; return 201 "stored\\n"; }}
        # The substitution takes the length away: the answer comes chunked.
        location /chunked/ {{ sub_filter alpha omega!; sub_filter_once off; sub_filter_types text/plain; }}
        # Phases long enough to compare: requests after the first wait
        # 50 ms for their answer, the large file takes about 100 ms.
        location /ka/ {{ limit_req zone=paced burst=10; }}
        location = /big.bin {{ limit_rate 50m; }}
        # The load's small files: answered without opening them each time.
        location ^~ /load- {{ open_file_cache max=16; }}
    }}
}}
"""


def free_ports(count):
    sockets = [socket.socket() for _ in range(count)]
    for s in sockets:
        s.bind(("127.0.0.1", 0))
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def accepts(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def start_nginx(processes, tmp):
    """nginx on three free ports; should another program take one first, the next ones are tried."""
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    for _ in range(3):
        http, tls, load = free_ports(3)
        with open(tmp + "/nginx.conf", "w") as conf:
            conf.write(NGINX_CONF.format(tmp=tmp, http=http, tls=tls, load=load))
        process = processes.start([nginx, "-p", tmp, "-c", tmp + "/nginx.conf", "-e", tmp + "/error.log"],
                                  tmp + "/nginx.out", tmp + "/nginx.err")
        try:
            wait_for(lambda: process.poll() is not None or all(accepts(p) for p in (http, tls, load)), 10, "nginx")
        except RuntimeError:
            pass
        if process.poll() is None and all(accepts(p) for p in (http, tls, load)):
            return http, tls, load
        processes.stop(process, signal.SIGQUIT)
    raise RuntimeError("nginx did not start: " + open(tmp + "/error.log").read())


# ---- the collector ---------------------------------------------------------------

def start_collector(processes, build, work, extra):
    os.makedirs(work + "/log")
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZUB1_", "WQ5_", "MOQ_"))}
    env.update({"WQ5_WORK_PATH": work, "WQ5_COLLECTOR_ID": "live", "ZUB1_STATUS_FILE": work + "/status.json",
                "ZUB1_PAGE_IDLE_MS": str(PAGE_IDLE_MS), "ZUB1_THREADS": "1", "MOQ_TRACE": "error",
                "MOQ_TRACE_FILE": work + "/trace.log"})
    env.update({"WQ5_LOG_" + kind: "Y" for kind in KINDS})
    env.update(extra)  # None: the setting left out
    env = {k: v for k, v in env.items() if v is not None}
    return processes.start([os.path.join(build, "wq5collector")], work + "/stdout.log", work + "/stderr.log", env)


def status_of(work):
    try:
        with open(work + "/status.json") as status:
            return json.load(status)
    except (OSError, ValueError):
        return None


def wait_capturing(process, work):
    """A live capture writes its first status 5 s after it started (at once when it cannot capture)."""
    status = wait_for(lambda: process.poll() is not None or (status_of(work) or {}).get("capture"), 20,
                      "the first capture status of " + work)
    if process.poll() is not None or "error" in status:
        raise RuntimeError("the collector does not capture: %s %s" % (status, open(work + "/stderr.log").read()))


def stop_collector(processes, process, work, allowed=None):
    """Stops the collector; it must end well and write nothing to stderr but lines `allowed` matches."""
    check(processes.stop(process) == 0, "collector %s: exit status %s" % (work, process.returncode))
    lines = open(work + "/stderr.log").read().strip().splitlines()
    unexpected = [line for line in lines if not (allowed and allowed.fullmatch(line))]
    check(not unexpected, "collector %s wrote to stderr: %s" % (work, "\n".join(unexpected)))
    return status_of(work) or {}


# ---- the plan ---------------------------------------------------------------------

class Request:
    def __init__(self, path, status, ctype, tag="hpage", referer=None, data=None, media=-1, chunked=False,
                 redirect=None):
        self.path, self.status, self.ctype, self.tag = path, status, ctype, tag
        self.referer, self.data, self.media, self.chunked, self.redirect = referer, data, media, chunked, redirect
        self.curl = None  # what curl reported for it


# Each inner list is one curl run: its requests share one connection. The
# page's objects name it as Referer; every path is asked once.
PLAN = [
    [Request("/index.html", 200, "text/html")],
    [Request("/style.css", 200, "text/css", "hobj", "/index.html"),
     Request("/logo.png", 200, "image/png", "hobj", "/index.html"),
     Request("/app.js", 200, "application/javascript", "hobj", "/index.html")],
    [Request("/missing.html", 404, "text/html")],
    [Request("/old.html", 301, "text/html", redirect="/index.html")],
    [Request("/submit", 201, "text/plain", data=b"field=value&" * 60)],
    [Request("/chunked/words.txt", 200, "text/plain", chunked=True)],
    [Request("/ka/%d.txt" % n, 200, "text/plain") for n in range(1, 5)],
    [Request("/clip.mp4", 200, "video/mp4", "video", media=7)],
    [Request("/song.mp3", 200, "audio/mpeg", "audio", media=9)],
    [Request("/big.bin", 200, "application/octet-stream")],
]


def curl(tmp, requests, base, extra=()):
    """One curl run over `requests`; each request gets curl's measures (its -w %{json})."""
    args = ["curl", "--silent", "--show-error", "--noproxy", "*", "--http1.1", "--max-time", "30",
            "--write-out", "%{json}\n"] + list(extra)
    first = requests[0]
    if first.referer:
        args += ["--referer", base + first.referer]
    if first.data is not None:
        with open(tmp + "/post.data", "wb") as body:
            body.write(first.data)
        args += ["--data-binary", "@" + tmp + "/post.data"]
    for request in requests:
        args += ["--output", "/dev/null", base + request.path]
    for request, line in zip(requests, run(args).splitlines()):
        request.curl = json.loads(line)


def drive(tmp, base, tls, log_dir):
    """Runs the plan, then the TLS request; returns that one."""
    for group in PLAN:
        curl(tmp, group, base)
        if group[0].referer:
            # The page goes out once its objects have been idle; waiting
            # for it keeps the order of delivery the same in the replay.
            wait_for(lambda: any(tag == "hpage" and as_dict(tag, values)["url"] == base + group[0].referer
                                 for tag, values in read_records(log_dir)), 20, "the page's record")
    secure = Request("/index.html", -1, "N/A")
    curl(tmp, [secure], "https://%s:%d" % (TLS_NAME, tls),
         ["--insecure", "--resolve", "%s:%d:127.0.0.1" % (TLS_NAME, tls)])
    return secure


# ---- tshark: the same spans, read independently from tcpdump's recording ----------

TSHARK_FIELDS = ["frame.number", "frame.time_epoch", "tcp.stream", "tcp.srcport", "tcp.len", "tcp.flags.syn",
                 "tcp.flags.ack", "tcp.segment", "tcp.reassembled.length", "http.request.method",
                 "http.request.uri", "http.host", "http.response.code", "http.response.phrase", "http.request_in",
                 "http.transfer_encoding", "tls.record.content_type", "tls.handshake.type",
                 "tls.handshake.extensions_server_name"]


def pcap_packets(path):
    """The whole packets in a pcap file so far (tcpdump -U writes packet by packet)."""
    with open(path, "rb") as pcap:
        data = pcap.read()
    if len(data) < 24:
        return 0
    order = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    count, at = 0, 24
    while at + 16 <= len(data):
        at += 16 + struct.unpack(order + "I", data[at + 8:at + 12])[0]
        if at <= len(data):
            count += 1
    return count


def micros(epoch):
    seconds, _, fraction = epoch.partition(".")
    return int(seconds) * 1000000 + int((fraction + "000000")[:6])


def read_pcap(pcap, http, tls):
    """Per URL: the spans in microseconds and the response's bytes on the wire."""
    args = ["tshark", "-n", "-r", pcap, "-d", "tcp.port==%d,http" % http, "-d", "tcp.port==%d,tls" % tls,
            "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a", "-E", "aggregator=,"]
    for field in TSHARK_FIELDS:
        args += ["-e", field]
    frames = collections.OrderedDict()
    for line in run(args, 120).splitlines():
        frame = dict(zip(TSHARK_FIELDS, line.split("\t")))
        frame["time"] = micros(frame["frame.time_epoch"])
        frame["len"] = int(frame["tcp.len"] or 0)
        frames[int(frame["frame.number"])] = frame
    streams = collections.defaultdict(dict)
    exchanges = {}
    for number, frame in frames.items():
        stream = streams[frame["tcp.stream"]]
        if frame["tcp.flags.syn"] == "1":
            stream["synack" if frame["tcp.flags.ack"] == "1" else "syn"] = frame["time"]
            if frame["tcp.flags.ack"] == "0":
                stream["client"] = frame["tcp.srcport"]
        # The first byte of a message: the first segment tshark put it together from.
        first = min([frames[int(n)]["time"] for n in frame["tcp.segment"].split(",") if n] or [frame["time"]])
        if frame["http.request.method"]:
            url = "http://" + frame["http.host"] + frame["http.request.uri"]
            opens = "opened" not in stream
            stream["opened"] = True
            connect = stream["synack"] - stream["syn"] if opens and "syn" in stream else None
            exchanges[number] = {"url": url, "connect": connect, "send": frame["time"] - first,
                                 "last_request": frame["time"]}
        if frame["http.response.code"]:
            exchange = exchanges[int(frame["http.request_in"])]
            exchange.update(wait=first - exchange["last_request"], receive=frame["time"] - first,
                            phrase=frame["http.response.phrase"],
                            chunked="chunked" in frame["http.transfer_encoding"],
                            bytes=int(frame["tcp.reassembled.length"] or frame["len"]))
    by_url = {exchange["url"]: exchange for exchange in exchanges.values()}
    by_url["https://%s/" % TLS_NAME] = read_tls(frames, streams)
    return by_url


def read_tls(frames, streams):
    """The TLS connection's spans by the record types tshark shows."""
    hello = next(f for f in frames.values() if "1" in f["tls.handshake.type"].split(",")
                 and f["tls.handshake.extensions_server_name"] == TLS_NAME)
    stream = streams[hello["tcp.stream"]]
    mine = [f for f in frames.values() if f["tcp.stream"] == hello["tcp.stream"] and f["len"] > 0]
    client = [f for f in mine if f["tcp.srcport"] == stream["client"]]
    server = [f for f in mine if f["tcp.srcport"] != stream["client"]]

    def application(frame):
        return "23" in frame["tls.record.content_type"].split(",")

    request = next(f for f in client if application(f))
    response = next(f for f in server if application(f) and f["time"] >= request["time"]
                    and int(f["frame.number"]) > int(request["frame.number"]))
    request_last = [f for f in client if int(f["frame.number"]) < int(response["frame.number"])][-1]
    return {"connect": stream["synack"] - stream["syn"], "ssl": request["time"] - hello["time"],
            "send": request_last["time"] - request["time"], "wait": response["time"] - request_last["time"],
            "receive": server[-1]["time"] - response["time"], "bytes": sum(f["len"] for f in server)}


# ---- the checks ----------------------------------------------------------------

def near(ours, theirs_us):
    """Within 2 ms or 10 % of the span that tshark read."""
    theirs = theirs_us / 1000.0
    return abs(ours - theirs) <= max(2.0, 0.1 * theirs)


def check_phases(record, measured, name, differences):
    phases = {"connect": "connect_ms", "ssl": "ssl_ms", "send": "send_ms", "wait": "wait_ms",
              "receive": "receive_ms"}
    for phase, column in phases.items():
        ours = int(record[column])
        theirs = measured.get(phase)
        if theirs is None:
            check(ours == -1, "%s: %s %d, expected -1" % (name, column, ours))
            continue
        differences[phase].append((ours - theirs / 1000.0, theirs / 1000.0))
        check(near(ours, theirs), "%s: %s %d ms, tshark %.3f ms" % (name, column, ours, theirs / 1000.0))
    known = [int(record[c]) for c in ("dns_ms", "connect_ms", "ssl_ms", "send_ms", "wait_ms", "receive_ms")]
    check(int(record["total_ms"]) == sum(p for p in known if p > 0),
          "%s: total %s is not the sum of the phases %s" % (name, record["total_ms"], known))


def check_near_curl(record, request, name):
    """Loosely: our spans lie within curl's, which ends when curl has read everything."""
    total, curl_total = int(record["total_ms"]), request.curl["time_total"] * 1000
    check(total <= curl_total + 3 and curl_total - total <= CURL_SLACK_MS,
          "%s: total %d ms, curl %.1f ms" % (name, total, curl_total))


def expect(record, name, wanted):
    for column, value in wanted.items():
        check(record[column] == str(value), "%s: %s is %r, expected %r" % (name, column, record[column], str(value)))


def check_http(record, request, base, port, product, sizes, measured):
    name = request.path
    got = request.curl
    check(got["http_code"] == request.status and got["content_type"] == request.ctype,
          "%s: curl saw %s %s, the plan says %s %s" % (name, got["http_code"], got["content_type"], request.status,
                                                       request.ctype))
    if request.path in sizes:
        check(got["size_download"] == sizes[request.path] + (300 if request.chunked else 0),
              "%s: curl read %d bytes" % (name, got["size_download"]))
    check(measured["chunked"] == request.chunked, "%s: chunked %s" % (name, measured["chunked"]))
    body = measured["bytes"] - got["size_header"]
    if not request.chunked:
        check(body == got["size_download"], "%s: %d body bytes on the wire, curl read %d" % (name, body,
                                                                                          got["size_download"]))
    wanted = {"server_ip": "127.0.0.1", "http_version": "HTTP/1.1", "server_port": port, "client": product,
              "blocked_ms": -1, "dns_ms": -1, "ssl_ms": -1, "bytes_received": measured["bytes"]}
    if request.tag in ("video", "audio"):
        wanted.update(media_type=request.media, url=base + request.path, content_type=request.ctype,
                      status_text=measured["phrase"], title="N/A", method="GET", status=request.status,
                      content_bytes=got["size_download"], body_bytes=body)
    else:
        # curl's request size counts the body too.
        wanted.update(url=base + request.path, content_type=request.ctype, status_text=measured["phrase"],
                      method="POST" if request.data else "GET", redirect=got["redirect_url"] or "N/A",
                      body_bytes=body, header_bytes=got["size_header"], content_bytes=got["size_download"],
                      request_header_bytes=got["size_request"] - got["size_upload"],
                      request_body_bytes=got["size_upload"], dom_content_loaded_ms=-1, load_ms=-1,
                      compression_saved_bytes=-1, http_int7=-1, http_int6=-1, http_int5=-1, title="N/A",
                      status=request.status)
        if request.redirect:
            check(got["redirect_url"] == base + request.redirect, "%s: curl's redirect %s" % (name,
                                                                                             got["redirect_url"]))
        if request.data:
            check(got["size_upload"] == len(request.data), "%s: curl sent %d body bytes" % (name,
                                                                                           got["size_upload"]))
    expect(record, name, wanted)


def check_tls(record, request, port, measured):
    expect(record, "TLS", {"server_ip": "127.0.0.1", "server_port": port, "http_version": "", "client": "",
                           "blocked_ms": -1, "dns_ms": -1, "url": "https://%s/" % TLS_NAME, "content_type": "N/A",
                           "status_text": "N/A", "method": "N/A", "status": -1, "body_bytes": -1,
                           "header_bytes": -1, "content_bytes": -1, "request_header_bytes": -1,
                           "request_body_bytes": -1, "bytes_received": measured["bytes"]})
    check(request.curl["http_code"] == 200, "TLS: curl saw %s" % request.curl["http_code"])
    # curl is done once it has read the answer; the connection's last bytes
    # (the server's close) may come after that.
    connect_ssl = int(record["connect_ms"]) + int(record["ssl_ms"])
    check(connect_ssl <= request.curl["time_starttransfer"] * 1000 + 2,
          "TLS: connect and ssl %d ms, curl's first byte at %.1f ms" % (connect_ssl,
                                                                        request.curl["time_starttransfer"] * 1000))


def check_live(records, base, http, tls, secure, sizes, measured, product):
    by_url = {}
    for tag, values in records:
        record = as_dict(tag, values)
        check(record["url"] not in by_url, "two records for %s" % record["url"])
        by_url[record["url"]] = record
    differences = collections.defaultdict(list)
    page = by_url.get(base + "/index.html")
    for request in [r for group in PLAN for r in group]:
        record = by_url.get(base + request.path)
        if not check(record is not None and record["tag"] == request.tag,
                     "%s: no <%s> record" % (request.path, request.tag)):
            continue
        check_http(record, request, base, http, product, sizes, measured[base + request.path])
        check_phases(record, measured[base + request.path], request.path, differences)
        check_near_curl(record, request, request.path)
        if request.referer and page:
            expect(record, request.path, {"guid": page["guid"], "page": page["page"]})
            check(0 <= int(record["start_offset_ms"]), "%s: starts before its page" % request.path)
    if check("https://%s/" % TLS_NAME in by_url, "no record of the TLS connection"):
        record = by_url["https://%s/" % TLS_NAME]
        check_tls(record, secure, tls, measured["https://%s/" % TLS_NAME])
        check_phases(record, measured["https://%s/" % TLS_NAME], "TLS", differences)
    print("Phases, ours (rounded to whole ms) minus tshark's, ms:")
    for phase, pairs in differences.items():
        offsets = [offset for offset, _ in pairs]
        print("  %-8s %2d spans up to %7.3f: mean %+.3f, largest %+.3f"
              % (phase, len(pairs), max(span for _, span in pairs), sum(offsets) / len(offsets),
                 max(offsets, key=abs)))


def without_times(records):
    """Records as a multiset, the GUID and the start date and time left out."""
    skip = {"guid", "date", "time"}
    return collections.Counter((tag,) + tuple(v for n, v in zip(COLUMNS[tag], values) if n not in skip)
                               for tag, values in records)


# ---- load ------------------------------------------------------------------

LOAD_SECONDS = 20
LOAD_CLIENTS = 50
FIRST_RUN = 10000  # requests of the first ab run of a load, which measures the rate reached
LOAD_STEP = 5      # seconds that each later ab run is sized for, at the rate of the one before
# What the capture counts as lost in exchanges: with the records they make
# up every exchange it saw.
EXCHANGE_LOSSES = ("exchangesDropped", "incomplete", "exchangesCut")
# Every loss counter of the status file.
LOSS_COUNTERS = ("kernelDrops", "interfaceDrops", "tablesDropped", "exchangesDropped", "incomplete",
                 "connectionsCut", "exchangesCut", "bytesCut", "snapCut")
# The collector may name losses once a minute; they are counted all the same.
LOSS_LINE = re.compile(r"zub1api: lo: in the last minute: .*")


def ab(url, keep_alive, requests, seconds):
    """One ab run of `requests` requests by LOAD_CLIENTS clients, unpaced."""
    # -r: a failed receive is counted as failed instead of ending the run.
    args = ["ab", "-q", "-r", "-n", str(requests), "-c", str(LOAD_CLIENTS)] + (["-k"] if keep_alive else []) + [url]
    started = time.monotonic()
    out = run(args, seconds)
    other = re.search(r"Non-2xx responses:\s+(\d+)", out)
    return {"complete": int(re.search(r"Complete requests:\s+(\d+)", out).group(1)),
            "failed": int(re.search(r"Failed requests:\s+(\d+)", out).group(1)),
            "non2xx": int(other.group(1)) if other else 0, "seconds": time.monotonic() - started, "runs": 1}


def ab_full_speed(url, keep_alive, seconds, first_run=FIRST_RUN):
    """ab as fast as nginx answers, for about `seconds`.

    Counted with -n, not with a time limit: at its time limit ab leaves the
    requests it has in flight unread although nginx may have answered them
    and the capture seen them whole (up to one per client), so that its
    count would fall short of what went over the wire. With -n every
    request ab sends completes or counts as failed. A first run of
    `first_run` requests measures the rate reached; each further one asks
    for as many requests as fill LOAD_STEP seconds (or what is left of the
    time) at the rate of the run before it, which follows the rate as it
    changes."""
    started = time.monotonic()
    runs = [ab(url, keep_alive, first_run, 120)]
    while True:
        rest = min(LOAD_STEP, seconds - (time.monotonic() - started))
        wanted = int(runs[-1]["complete"] / runs[-1]["seconds"] * rest)
        if rest < 0.5 or wanted < LOAD_CLIENTS:
            break
        runs.append(ab(url, keep_alive, wanted, int(3 * rest) + 60))
    load = {key: sum(run[key] for run in runs) for key in runs[0]}
    load["seconds"] = time.monotonic() - started
    load["rate"] = load["complete"] / load["seconds"]
    return load


def peak_memory(pid):
    for line in open("/proc/%d/status" % pid):
        if line.startswith("VmHWM:"):
            return line.split(":")[1].strip()
    return "unknown"


def cpu_seconds(pid):
    """User and system CPU seconds of the process and, in the order they started, of its threads."""
    tick = os.sysconf("SC_CLK_TCK")

    def of(path):
        text = open(path).read()
        fields = text[text.rindex(")") + 2:].split()  # from the state on: utime and stime are 12th and 13th
        return (int(fields[11]) + int(fields[12])) / tick

    threads = []
    for task in sorted(os.listdir("/proc/%d/task" % pid), key=int):
        try:
            threads.append(of("/proc/%d/task/%s/stat" % (pid, task)))
        except OSError:
            pass  # a thread that just ended
    return of("/proc/%d/stat" % pid), threads


def cpu_sample():
    """All CPUs' time so far and the idle part of it, in ticks."""
    values = [int(v) for v in open("/proc/stat").readline().split()[1:]]
    return sum(values), values[3] + values[4]  # idle and iowait


def cpu_busy_since(sample):
    """The share of all CPUs in use since `sample`."""
    total, idle = cpu_sample()
    return 1 - (idle - sample[1]) / max(1, total - sample[0])


def count_records(log_dir):
    """The records of the log directory per tag, by their first characters."""
    tags = collections.Counter()
    for name in os.listdir(log_dir):
        if name.endswith(".wq5"):
            with open(os.path.join(log_dir, name), "rb") as log:
                for line in log:
                    tags[line[1:line.find(b">")].decode(errors="replace")] += 1
    return tags


def accounted(capture):
    """The exchanges the capture counted: those offered to the collector and those lost."""
    return capture.get("exchanges", 0) + capture.get("incomplete", 0) + capture.get("exchangesCut", 0)


def wait_accounted(work, expected, ended, seconds=60):
    """After the load, which `ended` then (time.time()): until the capture
    has counted `expected` exchanges (offered or lost) and the log holds
    every record offered, or until a status written after the load shows
    the same counters as the one before it (nothing moves any more), at
    most `seconds`. The status is rewritten every 5 s. Returns why it
    stopped waiting."""
    deadline = time.monotonic() + seconds
    seen, before = 0, None
    while time.monotonic() < deadline:
        try:
            written = os.stat(work + "/status.json").st_mtime
        except OSError:
            written = 0
        if written > ended and written != seen:
            seen = written
            capture = dict((status_of(work) or {}).get("capture", {}))
            capture.pop("memoryUsed", None)
            records = sum(count_records(work + "/log").values())
            if accounted(capture) >= expected and records >= capture.get("exchanges", 0) - capture.get(
                    "exchangesDropped", 0):
                return "every exchange counted"
            if (capture, records) == before:
                return "the counters stood still"
            before = (capture, records)
        time.sleep(0.2)
    return "gave up after %d s" % seconds


def load_mode(processes, build, work, port, path, keep_alive, extra=None, seconds=LOAD_SECONDS,
              first_run=FIRST_RUN):
    """A fresh collector capturing lo on `port` while ab asks for
    http://127.0.0.1:<port><path> as fast as nginx answers; returns its numbers."""
    env = {"ZUB1_CAPTURE": "lo", "ZUB1_CAPTURE_FILTER": "tcp port %d" % port,
           # The library's defaults for the rest: delivery threads, capture workers, memory.
           "ZUB1_THREADS": None, "ZUB1_PAGE_IDLE_MS": None}
    env.update(extra or {})
    collector = start_collector(processes, build, work, env)
    wait_capturing(collector, work)
    # What others use of the machine: in the second before the load and in
    # the one after it (when the collector has little left to deliver).
    sample = cpu_sample()
    time.sleep(1)
    result = {"mode": "keep-alive" if keep_alive else "a connection per request", "busy": cpu_busy_since(sample),
              "loadavg": os.getloadavg()[0]}
    result.update(ab_full_speed("http://127.0.0.1:%d%s" % (port, path), keep_alive, seconds, first_run))
    ended = time.time()
    sample = cpu_sample()
    time.sleep(1)
    result["busy after"] = cpu_busy_since(sample)
    result["waited"] = wait_accounted(work, result["complete"], ended)
    result["cpu"], result["threads"] = cpu_seconds(collector.pid)
    result["memory"] = peak_memory(collector.pid)
    status = stop_collector(processes, collector, work, LOSS_LINE)
    result["capture"] = status.get("capture", {})
    result["tags"] = count_records(work + "/log")
    result["records"] = sum(result["tags"].values())
    result["lost"] = sum(result["capture"].get(name, 0) for name in EXCHANGE_LOSSES)
    return result


def describe_load(result):
    """The numbers of a load as lines."""
    capture = result["capture"]
    losses = ", ".join("%s %s" % (name, capture.get(name, "?")) for name in LOSS_COUNTERS)
    return ["%s: others used %.0f %% of the CPUs before it (load average %.2f), %.0f %% after it"
            % (result["mode"], 100 * result["busy"], result["loadavg"], 100 * result["busy after"]),
            "  ab: %d complete, %d failed, %d not 2xx in %.1f s (%d runs): %.0f requests/s"
            % (result["complete"], result["failed"], result["non2xx"], result["seconds"], result["runs"],
               result["rate"]),
            "  records %d (%s); exchanges offered %s; losses: %s" % (
                result["records"], ", ".join("%s %d" % item for item in sorted(result["tags"].items())),
                capture.get("exchanges"), losses),
            "  records + exchangesDropped + incomplete + exchangesCut = %d, ab: %d (waited: %s)"
            % (result["records"] + result["lost"], result["complete"], result["waited"]),
            "  collector: CPU %.2f s (threads in start order: %s), peak resident %s; capture memory peak %s of %s; "
            "packets %s, unparsed %s, expired %s" % (
                result["cpu"], " ".join("%.2f" % t for t in result["threads"]), result["memory"],
                capture.get("memoryPeak"), capture.get("memoryBudget"), capture.get("packets"),
                capture.get("unparsed"), capture.get("expired"))]


def load_problems(result):
    """What is wrong with a load's accounting, in words; empty when every request is accounted for."""
    capture, problems = result["capture"], []
    name = "load, " + result["mode"]
    if result["failed"] or result["non2xx"]:
        problems.append("%s: ab saw %d failed and %d non-2xx requests" % (name, result["failed"], result["non2xx"]))
    drops = capture.get("kernelDrops", 0) + capture.get("interfaceDrops", 0)
    total = result["records"] + result["lost"]
    if drops:
        problems.append("%s: %d packets dropped by the kernel and %d by the interface: the capture lost whole "
                        "packets, whose exchanges it cannot always count, so records and losses cannot be held "
                        "to ab's count exactly (a fault of the capture): %d records + %d lost = %d, ab: %d"
                        % (name, capture.get("kernelDrops", 0), capture.get("interfaceDrops", 0), result["records"],
                           result["lost"], total, result["complete"]))
    elif total != result["complete"]:
        problems.append("%s: %d records + %d exchanges lost (%s) = %d, but ab completed %d" % (
            name, result["records"], result["lost"],
            ", ".join("%s %s" % (n, capture.get(n)) for n in EXCHANGE_LOSSES), total, result["complete"]))
    return problems


# ---- the whole run -------------------------------------------------------------------

def live_test(build, tmp, processes):
    site_sizes = make_site(tmp + "/site")
    os.makedirs(tmp + "/temp")
    run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-days", "1", "-subj", "/CN=" + TLS_NAME, "-keyout", tmp + "/key.pem", "-out", tmp + "/cert.pem"])
    # nginx's workers run as an unprivileged user.
    for directory, _, names in os.walk(tmp):
        os.chmod(directory, 0o755)
        for name in names:
            os.chmod(os.path.join(directory, name), 0o644)
    os.chmod(tmp + "/key.pem", 0o600)
    http, tls, load = start_nginx(processes, tmp)
    base = "http://127.0.0.1:%d" % http
    product = "curl/" + run(["curl", "--version"]).split()[1]
    print("nginx on 127.0.0.1: http %d, https %d, load %d" % (http, tls, load), flush=True)

    # The collector and tcpdump start together; each needs a few seconds.
    live, replayed = tmp + "/live", tmp + "/replay"
    pcap = tmp + "/live.pcap"
    ports = "tcp port %d or tcp port %d" % (http, tls)
    collector = start_collector(processes, build, live, {"ZUB1_CAPTURE": "lo", "ZUB1_CAPTURE_FILTER": ports})
    tcpdump = processes.start(["tcpdump", "-i", "lo", "-n", "-U", "-Z", "root", "-B", "16384", "-s", "262144",
                               "-w", pcap, ports], tmp + "/tcpdump.out", tmp + "/tcpdump.err")
    wait_for(lambda: tcpdump.poll() is not None or "listening on" in open(tmp + "/tcpdump.err").read(), 20,
             "tcpdump")
    wait_capturing(collector, live)

    print("== live", flush=True)
    secure = drive(tmp, base, tls, live + "/log")
    expected = collections.Counter(r.tag for group in PLAN for r in group) + collections.Counter(["hpage"])
    total = sum(expected.values())
    try:
        wait_for(lambda: count_lines(live + "/log") >= total, 30, "%d records" % total)
    except RuntimeError as error:
        check(False, str(error))
    status = stop_collector(processes, collector, live)
    capture = status.get("capture", {})
    # tcpdump stops reading at its signal: it must have written every
    # packet the collector saw by then.
    try:
        wait_for(lambda: pcap_packets(pcap) >= capture.get("packets", 0), 30, "tcpdump's recording")
    except RuntimeError as error:
        check(False, "%s: %d of %s packets" % (error, pcap_packets(pcap), capture.get("packets")))
    check(processes.stop(tcpdump, signal.SIGINT) == 0, "tcpdump failed")
    dropped = re.search(r"(\d+) packets dropped by kernel", open(tmp + "/tcpdump.err").read())
    check(dropped and dropped.group(1) == "0", "tcpdump: " + open(tmp + "/tcpdump.err").read())
    print("Capture: %s" % json.dumps(capture, sort_keys=True))
    check(capture.get("kernelDrops") == 0 and capture.get("unparsed") == 0 and capture.get("expired") == 0,
          "live capture status: %s" % capture)
    wq5check(build, live + "/log", dict(expected))
    live_records = read_records(live + "/log")
    check_live(live_records, base, http, tls, secure, site_sizes, read_pcap(pcap, http, tls), product)

    print("== offline", flush=True)
    replay = start_collector(processes, build, replayed, {"ZUB1_REPLAY": pcap})
    status = wait_for(lambda: replay.poll() is not None or status_of(replayed), 60, "the replay's status")
    stop_collector(processes, replay, replayed)
    check(status is not True and status.get("delivered") == status.get("freed") and "error" not in status,
          "replay status: %s" % status)
    replayed_records = read_records(replayed + "/log")
    ours, theirs = without_times(live_records), without_times(replayed_records)
    check(ours == theirs, "replay and live differ:\n  live only: %s\n  replay only: %s"
          % (list((ours - theirs).elements()), list((theirs - ours).elements())))
    print("%d records replayed" % len(replayed_records))

    # A fresh collector for each mode, so that its counts are its own.
    for keep_alive, path in ((False, "/load-close.txt"), (True, "/load-keep.txt")):
        print("== load, %s" % ("keep-alive" if keep_alive else "a connection per request"), flush=True)
        work = tmp + ("/load-keep" if keep_alive else "/load-close")
        result = load_mode(processes, build, work, load, path, keep_alive)
        print("\n".join(describe_load(result)), flush=True)
        for problem in load_problems(result):
            check(False, problem)
        wq5check(build, work + "/log", {"hpage": result["records"]})


def run_main(program, body, tools, needs_root=True, keep="WQ5_LIVE_KEEP"):
    """The main of a test program on loopback: checks its one argument, root
    (when `needs_root`) and `tools`, runs `body(build, tmp, processes)` with
    SIGTERM and SIGINT ending it in order, stops every process it started
    and removes its temporary directory (kept when `keep` names a variable
    that is set). The exit status: 0, 1 with problems, 2 for a wrong
    argument, 77 (skipped; a failure under CI=true) without what it needs."""
    if len(sys.argv) != 2:
        print("usage: %s.py BUILD_DIR" % program, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    if needs_root and os.geteuid() != 0:
        return skipping.skip(program, "capturing on lo needs root")
    missing = [tool for tool in tools if not shutil.which(tool) and not os.access("/usr/sbin/" + tool, os.X_OK)]
    if missing:
        return skipping.skip(program, "%s missing (scripts/deps.sh installs them)" % ", ".join(missing))

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    COLUMNS.update(column_names())
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    tmp = tempfile.mkdtemp(prefix="wq5-%s." % program)
    processes = Processes()
    try:
        body(build, tmp, processes)
    except Exception:  # reported as a failure; the clean-up below still runs
        check(False, traceback.format_exc())
    finally:
        processes.stop_all()
        if os.environ.get(keep):
            print("kept: " + tmp)
        else:
            shutil.rmtree(tmp, ignore_errors=True)
    print("%d problems" % len(failures) if failures else "%s passed" % program)
    return 1 if failures else 0


def main():
    return run_main("live_test", live_test, TOOLS)


if __name__ == "__main__":
    sys.exit(main())
