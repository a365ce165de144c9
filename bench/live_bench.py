#!/usr/bin/env python3
"""The collector capturing live traffic at full speed (case N).

    bench/live_bench.py BUILD-DIR [--seconds S] [--smoke] [--set NAME=VALUE ...] [--out FILE]

Starts a throw-away nginx on a free 127.0.0.1 port serving a small static
file (access log off), then, once with a connection per request and once
with keep-alive, a fresh BUILD-DIR/wq5collector capturing lo on that port
while ab's 50 clients ask for the file as fast as nginx answers for about
S seconds (default 20; --smoke: 3), the same load as tests/live_test.py
(whose code it runs). Reports the rate ab reached, the share of ab's
completed requests that became records (goal: at least 99 %), the
losses the capture counted, the collector's CPU time and peak resident
memory, as a Markdown table, written to FILE when given. --set passes a
library setting to the collector (ZUB1_CAPTURE_THREADS=1, ...).

A measurement, not a test: without root (capturing needs it) or without
nginx or ab it says so in one line and exits 0.
"""
import argparse
import os
import shutil
import signal
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
import live_test  # noqa: E402  (the load and its accounting)

GOAL = 0.99
NGINX_CONF = live_test.nginx_head(1024) + """    access_log off;
    types {{ text/plain txt; }}
    keepalive_requests 10000000;
    open_file_cache max=16;
    server {{
        listen 127.0.0.1:{port};
        root {tmp}/site;
    }}
}}
"""


def start_nginx(processes, tmp):
    """nginx on a free port serving tmp/site; returns the port."""
    os.makedirs(tmp + "/site")
    os.makedirs(tmp + "/temp")
    with open(tmp + "/site/load.txt", "wb") as page:
        page.write(b"a small file for the load\n")
    # nginx's workers run as an unprivileged user.
    for directory, _, names in os.walk(tmp):
        os.chmod(directory, 0o755)
        for name in names:
            os.chmod(os.path.join(directory, name), 0o644)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    for _ in range(3):
        port = live_test.free_ports(1)[0]
        with open(tmp + "/nginx.conf", "w") as conf:
            conf.write(NGINX_CONF.format(tmp=tmp, port=port))
        process = processes.start([nginx, "-p", tmp, "-c", tmp + "/nginx.conf", "-e", tmp + "/error.log"],
                                  tmp + "/nginx.out", tmp + "/nginx.err")
        try:
            live_test.wait_for(lambda: process.poll() is not None or live_test.accepts(port), 10, "nginx")
        except RuntimeError:
            pass
        if process.poll() is None and live_test.accepts(port):
            return port
        processes.stop(process, signal.SIGQUIT)
    raise RuntimeError("nginx did not start: " + open(tmp + "/error.log").read())


def row(result, settings):
    """The table row of one mode."""
    capture = result["capture"]
    share = result["records"] / result["complete"] if result["complete"] else 0.0
    losses = ", ".join("%s %d" % (name, capture.get(name, 0)) for name in live_test.LOSS_COUNTERS
                       if capture.get(name, 0))
    exact = result["records"] + result["lost"] == result["complete"]
    kib = result["memory"].split()
    memory = "%.1f MiB" % (int(kib[0]) / 1024) if len(kib) == 2 and kib[1] == "kB" else result["memory"]
    detail = "%s; records + exchanges lost %s ab's count; CPU %.2f s, peak %s; others used %.0f %% of the CPUs " \
             "before, %.0f %% after" % (losses or "no losses", "=" if exact else "≠", result["cpu"], memory,
                                       100 * result["busy"], 100 * result["busy after"])
    if result["failed"] or result["non2xx"]:
        detail += "; ab: %d failed, %d not 2xx" % (result["failed"], result["non2xx"])
    mode = "-k" if result["mode"] == "keep-alive" else "(a connection per request)"
    measurement = "collector capturing lo, ab -c %d %s, %.1f s%s" % (
        live_test.LOAD_CLIENTS, mode, result["seconds"], "".join(", " + s for s in settings))
    cells = ["N", measurement, "{:,.0f}".format(result["rate"]),
             "{:,} of {:,}".format(result["records"], result["complete"]), "%.2f %%" % (100 * share), detail,
             "≥ %d %% of ab's requests as records" % round(100 * GOAL), "yes" if share >= GOAL else "**no**"]
    return "| " + " | ".join(cells) + " |"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build")
    parser.add_argument("--seconds", type=float, default=None)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE")
    parser.add_argument("--out")
    args = parser.parse_args()
    if os.geteuid() != 0:
        print("live bench (case N): skipped: capturing on lo needs root")
        return 0
    missing = [tool for tool in ("nginx", "ab") if not shutil.which(tool) and not os.access("/usr/sbin/" + tool,
                                                                                         os.X_OK)]
    if missing:
        print("live bench (case N): skipped: %s missing (scripts/deps.sh installs them)" % ", ".join(missing))
        return 0
    seconds = args.seconds or (3 if args.smoke else live_test.LOAD_SECONDS)
    first_run = 2000 if args.smoke else live_test.FIRST_RUN
    extra = dict(setting.split("=", 1) for setting in args.set)
    build = os.path.abspath(args.build)

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    tmp = tempfile.mkdtemp(prefix="wq5-live-bench.")
    processes = live_test.Processes()
    lines = ["| Case | Measurement | requests/s | records of ab's requests | Share | Losses, detail | Goal | Met |",
             "|---|---|--:|--:|--:|---|---|---|"]
    try:
        port = start_nginx(processes, tmp)
        for keep_alive in (False, True):
            work = tmp + ("/keep" if keep_alive else "/close")
            result = live_test.load_mode(processes, build, work, port, "/load.txt", keep_alive, extra, seconds,
                                         first_run)
            print("\n".join(live_test.describe_load(result)), file=sys.stderr, flush=True)
            lines.append(row(result, args.set))
    finally:
        processes.stop_all()
        shutil.rmtree(tmp, ignore_errors=True)
    # The collector's own faults (exit status, stderr), as the test reports them.
    for failure in live_test.failures:
        lines.append("")
        lines.append("Problem: " + failure)
    table = "\n".join(lines) + "\n"
    print(table, end="")
    if args.out:
        with open(args.out, "w") as out:
            out.write(table)
    return 0


if __name__ == "__main__":
    sys.exit(main())
