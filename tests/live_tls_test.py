#!/usr/bin/env python3
"""HTTP/2 and TLS on real loopback traffic, with tshark as the oracle.

    tests/live_tls_test.py BUILD_DIR

A throw-away nginx on 127.0.0.1 (TLS 1.2 and 1.3 with http2, and a plain
port with HTTP/2 by prior knowledge; a self-signed certificate made here)
and a collector capturing on lo with ZUB1_TLS_KEYLOG, while tcpdump records
the same ports. curl writes its keys with SSLKEYLOGFILE:

- HTTP/1.1 over TLS 1.2 with AES-128-GCM and with ChaCha20-Poly1305, over
  TLS 1.3 with each of its three suites;
- HTTP/2 over TLS 1.3: a page and three objects naming it in Referer, as
  streams of one connection (one of them slowed down by nginx);
- HTTP/2 in clear text with prior knowledge: a page, and an object naming
  it on a connection of its own (curl 7.88 fails on a second request over
  a prior-knowledge connection);
- then a session whose keys are not logged (Python's ssl module): two
  requests 2 s apart on one connection.

Checked: every record is whole and the counts per tag are exact; the status
counts what was decrypted and what not; method, URL, status, content type
and body bytes equal what tshark decodes from the recording with the same
key log, the phases lie within 2 ms or 10 % of the spans tshark shows (for
the session without keys: of its records' times); the two turns of that
session are two records, the idle time in neither. Then the recording
replayed with the key log gives the same records (GUIDs and times aside).

Needs root (capturing) and nginx, curl, tcpdump, tshark and openssl:
without them it prints why and exits 77 (skipped; under CI=true it fails). Every wait has a
deadline; what it starts goes on any exit.
"""
import collections
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_test as lt  # noqa: E402  (the processes, the collector, the records)

TOOLS = ["nginx", "curl", "tcpdump", "tshark", "openssl"]
NAME = "live.test"
check = lt.check

NGINX_CONF = lt.nginx_head(256) + """    access_log off;
    types {{ text/html html; text/css css; application/javascript js; text/plain txt;
             application/octet-stream bin; }}
    server {{
        listen 127.0.0.1:{tls} ssl http2;
        listen 127.0.0.1:{h2c} http2;
        ssl_certificate {tmp}/cert.pem;
        ssl_certificate_key {tmp}/key.pem;
        ssl_protocols TLSv1.2 TLSv1.3;
        ssl_ciphers ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384;
        root {tmp}/site;
        # A receive phase long enough to compare: about 50 ms.
        location = /big.bin {{ limit_rate 20m; }}
    }}
}}
"""


class Request:
    def __init__(self, path, ctype, tag="hpage", referer=None):
        self.path, self.ctype, self.tag, self.referer = path, ctype, tag, referer


class Run:
    """One curl run: its requests on one connection. `wait`: the next run
    starts once this one's records are delivered."""

    def __init__(self, name, args, requests, version, clear=False, wait=True):
        self.name, self.args, self.requests, self.version, self.clear = name, args, requests, version, clear
        self.wait = wait


PAGE = "/index.html"
RUNS = [
    Run("TLS 1.2 AES-128-GCM", ["--http1.1", "--tlsv1.2", "--tls-max", "1.2", "--ciphers",
                                "ECDHE-ECDSA-AES128-GCM-SHA256"], [Request("/t/12-aes128.txt", "text/plain")],
        "HTTP/1.1"),
    Run("TLS 1.2 ChaCha20-Poly1305", ["--http1.1", "--tlsv1.2", "--tls-max", "1.2", "--ciphers",
                                      "ECDHE-ECDSA-CHACHA20-POLY1305"], [Request("/t/12-chacha.txt", "text/plain")],
        "HTTP/1.1"),
    Run("TLS 1.3 AES-128-GCM", ["--http1.1", "--tlsv1.3", "--tls13-ciphers", "TLS_AES_128_GCM_SHA256"],
        [Request("/t/13-aes128.txt", "text/plain")], "HTTP/1.1"),
    Run("TLS 1.3 AES-256-GCM", ["--http1.1", "--tlsv1.3", "--tls13-ciphers", "TLS_AES_256_GCM_SHA384"],
        [Request("/t/13-aes256.txt", "text/plain")], "HTTP/1.1"),
    Run("TLS 1.3 ChaCha20-Poly1305", ["--http1.1", "--tlsv1.3", "--tls13-ciphers", "TLS_CHACHA20_POLY1305_SHA256"],
        [Request("/t/13-chacha.txt", "text/plain")], "HTTP/1.1"),
    Run("HTTP/2 over TLS 1.3", ["--http2", "--tlsv1.3"],
        [Request(PAGE, "text/html"), Request("/style.css", "text/css", "hobj", PAGE),
         Request("/app.js", "application/javascript", "hobj", PAGE),
         Request("/big.bin", "application/octet-stream", "hobj", PAGE)], "HTTP/2"),
    Run("HTTP/2 with prior knowledge, the page", ["--http2-prior-knowledge"], [Request(PAGE, "text/html")],
        "HTTP/2", clear=True, wait=False),
    Run("HTTP/2 with prior knowledge, an object", ["--http2-prior-knowledge"],
        [Request("/style.css", "text/css", "hobj", PAGE)], "HTTP/2", clear=True),
]
NO_KEYS = ["/k1.txt", "/k2.txt"]  # 2 s apart on one connection, keys not logged


def make_site(site):
    files = {PAGE: b"<!DOCTYPE html>\n<html><head><title>h2</title><link rel=stylesheet href=style.css>"
                   b"<script src=app.js></script></head><body>h2</body></html>\n",
             "/style.css": b"body { color: #123; }\n" * 40,
             "/app.js": b"console.log('h2');\n" * 70,
             "/big.bin": os.urandom(1024 * 1024 + 77)}
    for number, run in enumerate(RUNS[:5]):
        files[run.requests[0].path] = b"TLS variant %d\n" % number * (50 + 17 * number)
    for number, path in enumerate(NO_KEYS):
        files[path] = b"no keys %d\n" % number * (30 + number)
    for path, body in files.items():
        os.makedirs(os.path.dirname(site + path), exist_ok=True)
        with open(site + path, "wb") as out:
            out.write(body)
    return {path: len(body) for path, body in files.items()}


def start_nginx(processes, tmp):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    for _ in range(3):
        tls, h2c = lt.free_ports(2)
        with open(tmp + "/nginx.conf", "w") as conf:
            conf.write(NGINX_CONF.format(tmp=tmp, tls=tls, h2c=h2c))
        process = processes.start([nginx, "-p", tmp, "-c", tmp + "/nginx.conf", "-e", tmp + "/error.log"],
                                  tmp + "/nginx.out", tmp + "/nginx.err")
        try:
            lt.wait_for(lambda: process.poll() is not None or all(lt.accepts(p) for p in (tls, h2c)), 10, "nginx")
        except RuntimeError:
            pass
        if process.poll() is None and all(lt.accepts(p) for p in (tls, h2c)):
            return tls, h2c
        processes.stop(process, signal.SIGQUIT)
    raise RuntimeError("nginx did not start: " + open(tmp + "/error.log").read())


def base_of(run, tls, h2c):
    return "http://127.0.0.1:%d" % h2c if run.clear else "https://%s:%d" % (NAME, tls)


def curl(run, base, keys):
    args = ["curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "30", "--insecure",
            "--resolve", "%s:%d:127.0.0.1" % (NAME, int(base.rsplit(":", 1)[1]))] + run.args
    if any(r.referer for r in run.requests):
        args += ["--referer", base + PAGE]
    for request in run.requests:
        args += ["--output", "/dev/null", base + request.path]
    env = dict(os.environ, SSLKEYLOGFILE=keys)
    subprocess.run(args, env=env, stdin=subprocess.DEVNULL, check=True, timeout=60)


def no_keys_session(tls):
    """Two requests 2 s apart on one TLS 1.2 connection whose keys nobody logs."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.maximum_version = ssl.TLSVersion.TLSv1_2
    connection = http.client.HTTPSConnection(NAME, tls, context=context, timeout=30)
    connection.sock = context.wrap_socket(socket.create_connection(("127.0.0.1", tls), timeout=30),
                                          server_hostname=NAME)
    for number, path in enumerate(NO_KEYS):
        if number:
            time.sleep(2)  # the idle time on the kept-alive connection, part of the plan
        connection.request("GET", path)
        answer = connection.getresponse()
        answer.read()
        check(answer.status == 200, "no-keys session: %s answered %d" % (path, answer.status))
    connection.close()


def records_of(log_dir):
    return [lt.as_dict(tag, values) for tag, values in lt.read_records(log_dir)]


def drive(tls, h2c, keys, log_dir):
    """Runs the plan; waits for each run's records, so that live and replay deliver in one order."""
    expected = 0
    for run in RUNS:
        curl(run, base_of(run, tls, h2c), keys)
        expected += len(run.requests)
        if run.wait:
            lt.wait_for(lambda: len(records_of(log_dir)) >= expected, 20, "the records of " + run.name)
    no_keys_session(tls)
    expected += len(NO_KEYS)
    lt.wait_for(lambda: len(records_of(log_dir)) >= expected, 20, "the records of the session without keys")


# ---- tshark -----------------------------------------------------------------------

FIELDS = ["frame.number", "frame.time_epoch", "tcp.stream", "tcp.srcport", "tcp.flags.syn", "tcp.flags.ack",
          "tls.record.content_type", "tls.handshake.type", "tls.handshake.extensions_server_name",
          "http.request.method", "http.request.full_uri", "http.response.code", "http.content_type",
          "http.content_length_header", "http.request_in"]


def tshark_frames(pcap, keys, tls, h2c):
    args = ["tshark", "-n", "-r", pcap, "-o", "tls.keylog_file:" + keys, "-d", "tcp.port==%d,tls" % tls,
            "-d", "tcp.port==%d,http2" % h2c, "-T", "fields", "-E", "separator=/t", "-E", "occurrence=a",
            "-E", "aggregator=,"]
    for field in FIELDS:
        args += ["-e", field]
    frames = collections.OrderedDict()
    for line in lt.run(args, 120).splitlines():
        frame = dict(zip(FIELDS, line.split("\t")))
        frame["time"] = lt.micros(frame["frame.time_epoch"])
        frame["number"] = int(frame["frame.number"])
        frame["types"] = frame["tls.record.content_type"].split(",") if frame["tls.record.content_type"] else []
        frame["handshake"] = frame["tls.handshake.type"].split(",") if frame["tls.handshake.type"] else []
        frames[frame["number"]] = frame
    return frames


def http2_frames(pcap, keys, tls, h2c):
    """Per packet number: its HTTP/2 frames in order, as tshark decodes them."""
    args = ["tshark", "-n", "-r", pcap, "-o", "tls.keylog_file:" + keys, "-d", "tcp.port==%d,tls" % tls,
            "-d", "tcp.port==%d,http2" % h2c, "-Y", "http2", "-T", "json", "--no-duplicate-keys", "-J",
            "frame http2"]
    packets = json.loads(lt.run(args, 120) or "[]")

    def listed(value):
        return value if isinstance(value, list) else [value]

    frames = {}
    for packet in packets:
        layers = packet["_source"]["layers"]
        number = int(listed(layers["frame"])[0]["frame.number"])
        mine = []
        for layer in listed(layers.get("http2", [])):
            for stream in listed(layer.get("http2.stream", [])):
                if "http2.type" not in stream:
                    continue  # the connection preface
                headers = {}
                for field in listed(stream.get("http2.header", [])):
                    headers[field.get("http2.header.name")] = field.get("http2.header.value")
                mine.append({"type": int(stream["http2.type"]), "flags": int(stream["http2.flags"], 16),
                             "stream": int(stream["http2.streamid"]), "length": int(stream["http2.length"]),
                             "pad": int(stream.get("http2.pad_length", "0") or 0), "headers": headers})
        frames[number] = mine
    return frames


def oracle(pcap, keys, tls, h2c):
    """What tshark shows: per URL, the exchange; and the session without keys."""
    frames = tshark_frames(pcap, keys, tls, h2c)
    h2 = http2_frames(pcap, keys, tls, h2c)
    streams = collections.defaultdict(lambda: {"frames": []})
    for frame in frames.values():
        stream = streams[frame["tcp.stream"]]
        stream["frames"].append(frame)
        if frame["tcp.flags.syn"] == "1":
            stream["synack" if frame["tcp.flags.ack"] == "1" else "syn"] = frame["time"]
            if frame["tcp.flags.ack"] == "0":
                stream["client"] = frame["tcp.srcport"]
        if "1" in frame["handshake"]:
            stream["hello"] = frame["time"]
            stream["name"] = frame["tls.handshake.extensions_server_name"]
        if "20" in frame["handshake"] and frame["tcp.srcport"] == stream.get("client"):
            stream["finished"] = frame["time"]
    exchanges = {}

    def first_exchange(stream):
        """connect and ssl, for the connection's first exchange only."""
        if stream.get("opened"):
            return {"connect": None, "ssl": None}
        stream["opened"] = True
        ssl_us = stream["finished"] - stream["hello"] if "hello" in stream else None
        return {"connect": stream["synack"] - stream["syn"], "ssl": ssl_us}

    for frame in frames.values():
        stream = streams[frame["tcp.stream"]]
        if frame["http.request.method"]:
            exchange = {"method": frame["http.request.method"], "url": frame["http.request.full_uri"],
                        "version": "HTTP/1.1", "send": 0, "last_request": frame["time"]}
            exchange.update(first_exchange(stream))
            exchanges[frame["number"]] = exchange
        if frame["http.response.code"]:
            exchange = exchanges[int(frame["http.request_in"])]
            # The answer's first bytes: the server's first application data after the request.
            first = next(f for f in stream["frames"] if f["number"] > int(frame["http.request_in"])
                         and f["tcp.srcport"] != stream["client"] and "23" in f["types"])
            exchange.update(status=int(frame["http.response.code"]), type=frame["http.content_type"],
                            body=int(frame["http.content_length_header"]), wait=first["time"] - exchange["last_request"],
                            receive=frame["time"] - first["time"])
    by_stream = {}
    for number, mine in sorted(h2.items()):
        frame = frames[number]
        stream = streams[frame["tcp.stream"]]
        from_client = frame["tcp.srcport"] == stream["client"]
        for f in mine:
            if f["stream"] == 0:
                continue
            key = (frame["tcp.stream"], f["stream"])
            ends = f["flags"] & 0x1 and f["type"] in (0, 1)
            if key not in by_stream and from_client and f["type"] == 1:
                h = f["headers"]
                by_stream[key] = {"method": h.get(":method"), "version": "HTTP/2", "body": 0,
                                  "url": "%s://%s%s" % (h.get(":scheme"), h.get(":authority"), h.get(":path")),
                                  "first_request": frame["time"]}
                by_stream[key].update(first_exchange(stream))
            exchange = by_stream.get(key)
            if exchange is None:
                continue
            if from_client:
                if ends:
                    exchange["send"] = frame["time"] - exchange["first_request"]
                    exchange["last_request"] = frame["time"]
                continue
            if f["type"] == 1 and "status" not in exchange and int(f["headers"].get(":status", "0")) >= 200:
                exchange.update(status=int(f["headers"][":status"]), type=f["headers"].get("content-type"),
                                first_response=frame["time"], wait=frame["time"] - exchange["last_request"])
            if f["type"] == 0:
                exchange["body"] += f["length"] - (f["pad"] + 1 if f["flags"] & 0x8 else 0)
            if ends:
                exchange["receive"] = frame["time"] - exchange["first_response"]
    by_url = {e["url"]: e for e in list(exchanges.values()) + list(by_stream.values())}
    return by_url, turns_of(streams)


def turns_of(streams):
    """The session that tshark could not decrypt, turn by turn from its record types."""
    stream = next(s for s in streams.values() if s.get("name") == NAME and "finished" not in s)
    client = [f for f in stream["frames"] if f["tcp.srcport"] == stream["client"]]
    change = next(f for f in client if "20" in f["types"])  # its ChangeCipherSpec, then its Finished
    turns, turn = [], None
    for frame in stream["frames"]:
        if "23" not in frame["types"]:
            continue
        if frame["tcp.srcport"] == stream["client"]:
            if turn is None or "first_response" in turn:
                turn = {"first_request": frame["time"]}
                turns.append(turn)
            turn["last_request"] = frame["time"]
        elif turn is not None:
            turn.setdefault("first_response", frame["time"])
            turn["last_response"] = frame["time"]
    spans = []
    for number, t in enumerate(turns):
        spans.append({"connect": stream["synack"] - stream["syn"] if number == 0 else None,
                      "ssl": change["time"] - stream["hello"] if number == 0 else None,
                      "send": t["last_request"] - t["first_request"],
                      "wait": t["first_response"] - t["last_request"],
                      "receive": t["last_response"] - t["first_response"], "start": t["first_request"]})
    return spans


# ---- the checks -------------------------------------------------------------------

def check_phases(record, measured, name):
    for phase in ("connect", "ssl", "send", "wait", "receive"):
        ours, theirs = int(record[phase + "_ms"]), measured.get(phase)
        if theirs is None:
            check(ours == -1, "%s: %s %d, expected -1" % (name, phase, ours))
        else:
            check(lt.near(ours, theirs), "%s: %s %d ms, tshark %.3f ms" % (name, phase, ours, theirs / 1000.0))


def check_records(records, tls, h2c, sizes, measured, turns, product):
    by_url = collections.defaultdict(list)
    for record in records:
        by_url[record["url"]].append(record)
    for run in RUNS:
        base = base_of(run, tls, h2c)
        for request in run.requests:
            url = base + request.path
            name = "%s %s" % (run.name, request.path)
            if not check(len(by_url.get(url, [])) == 1, "%s: %d records" % (name, len(by_url.get(url, [])))):
                continue
            record, theirs = by_url[url][0], measured.get(url)
            if not check(theirs is not None, "%s: tshark shows no such exchange" % name):
                continue
            lt.expect(record, name, {"tag": request.tag, "method": theirs["method"], "status": theirs["status"],
                                     "content_type": theirs["type"], "body_bytes": theirs["body"],
                                     "content_bytes": sizes[request.path], "http_version": run.version,
                                     "server_port": h2c if run.clear else tls, "client": product})
            check(theirs["body"] == sizes[request.path], "%s: tshark saw %d body bytes" % (name, theirs["body"]))
            check_phases(record, theirs, name)
    mine = sorted(by_url.get("https://%s/" % NAME, []), key=lambda r: (r["date"], r["time"], r["entry"]))
    if check(len(mine) == len(NO_KEYS) == len(turns), "session without keys: %d records, tshark %d turns"
             % (len(mine), len(turns))):
        for number, (record, turn) in enumerate(zip(mine, turns)):
            name = "session without keys, turn %d" % (number + 1)
            lt.expect(record, name, {"status": -1, "method": "N/A", "content_type": "N/A", "http_version": "",
                                     "server_port": tls})
            check_phases(record, turn, name)
            check(int(record["total_ms"]) < 1000, "%s: %s ms, the idle time counted" % (name, record["total_ms"]))
        check(turns[1]["start"] - turns[0]["start"] >= 2000000, "the turns are not 2 s apart")


def live_tls_test(build, tmp, processes):
    sizes = make_site(tmp + "/site")
    os.makedirs(tmp + "/temp")
    lt.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-days", "1", "-subj", "/CN=" + NAME, "-keyout", tmp + "/key.pem", "-out", tmp + "/cert.pem"])
    for directory, _, names in os.walk(tmp):
        os.chmod(directory, 0o755)
        for name in names:
            os.chmod(os.path.join(directory, name), 0o644)
    os.chmod(tmp + "/key.pem", 0o600)
    tls, h2c = start_nginx(processes, tmp)
    product = "curl/" + lt.run(["curl", "--version"]).split()[1]
    print("nginx on 127.0.0.1: TLS %d, h2c %d" % (tls, h2c), flush=True)
    keys = tmp + "/keys.log"
    open(keys, "w").close()

    live, replayed, pcap = tmp + "/live", tmp + "/replay", tmp + "/live.pcap"
    ports = "tcp port %d or tcp port %d" % (tls, h2c)
    collector = lt.start_collector(processes, build, live, {"ZUB1_CAPTURE": "lo", "ZUB1_CAPTURE_FILTER": ports,
                                                            "ZUB1_TLS_KEYLOG": keys})
    tcpdump = processes.start(["tcpdump", "-i", "lo", "-n", "-U", "-Z", "root", "-B", "16384", "-s", "262144",
                               "-w", pcap, ports], tmp + "/tcpdump.out", tmp + "/tcpdump.err")
    lt.wait_for(lambda: tcpdump.poll() is not None or "listening on" in open(tmp + "/tcpdump.err").read(), 20,
                "tcpdump")
    lt.wait_capturing(collector, live)

    print("== live", flush=True)
    drive(tls, h2c, keys, live + "/log")
    status = lt.stop_collector(processes, collector, live)
    capture = status.get("capture", {})
    lt.wait_for(lambda: lt.pcap_packets(pcap) >= capture.get("packets", 0), 30, "tcpdump's recording")
    check(processes.stop(tcpdump, signal.SIGINT) == 0, "tcpdump failed")
    print("Capture: %s" % json.dumps(capture, sort_keys=True))
    decrypted = sum(1 for run in RUNS if not run.clear)
    exchanges = sum(len(run.requests) for run in RUNS)
    wanted = {"tlsConnections": decrypted + 1, "tlsDecrypted": decrypted, "tlsNoKeys": 1, "tlsTurns": len(NO_KEYS),
              "exchanges": exchanges, "unparsed": 0, "http2Failed": 0, "tlsAuthFailed": 0, "tlsUnsupported": 0,
              "tlsNoHandshake": 0, "incomplete": 0, "kernelDrops": 0}
    check(all(capture.get(k) == v for k, v in wanted.items()),
          "live capture status: %s, expected %s" % (capture, wanted))
    tags = collections.Counter(r.tag for run in RUNS for r in run.requests) + collections.Counter(
        {"hpage": len(NO_KEYS)})
    lt.wq5check(build, live + "/log", dict(tags))
    live_records = lt.read_records(live + "/log")
    measured, turns = oracle(pcap, keys, tls, h2c)
    check_records([lt.as_dict(t, v) for t, v in live_records], tls, h2c, sizes, measured, turns, product)

    print("== offline", flush=True)
    replay = lt.start_collector(processes, build, replayed, {"ZUB1_REPLAY": pcap, "ZUB1_TLS_KEYLOG": keys})
    status = lt.wait_for(lambda: replay.poll() is not None or lt.status_of(replayed), 60, "the replay's status")
    lt.stop_collector(processes, replay, replayed)
    check(status is not True and status.get("delivered") == status.get("freed") and "error" not in status,
          "replay status: %s" % status)
    replayed_records = lt.read_records(replayed + "/log")
    ours, theirs = lt.without_times(live_records), lt.without_times(replayed_records)
    check(ours == theirs, "replay and live differ:\n  live only: %s\n  replay only: %s"
          % (list((ours - theirs).elements()), list((theirs - ours).elements())))
    print("%d records live, %d replayed" % (len(live_records), len(replayed_records)))


def main():
    return lt.run_main("live_tls_test", live_tls_test, TOOLS)


if __name__ == "__main__":
    sys.exit(main())
