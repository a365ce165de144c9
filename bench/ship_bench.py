#!/usr/bin/env python3
"""wq5ship against a bare COPY of the rows it stored, into the same tables.

    bench/ship_bench.py [BUILD_DIR] [--records N] [--batch N] [--runs N]

Starts a throw-away PostgreSQL 15 on a free loopback port, makes a log
directory of about N records (default 200,000) with the collector
replaying the bundled sample in a loop (1 MiB files, so several of them)
and ships it once unmeasured (that makes the daily partitions and warms
the caches). Then, --runs times (default 3), into freshly emptied tables:

  wq5ship     the shipper from its start until the store's positions say
              every line is in (polled every 20 ms), batches of --batch
              lines (default 5000), one position row per file per batch;
  bare COPY   the rows wq5ship stored, exported with COPY ... TO (outside
              the timing), the tables emptied again, and the export loaded
              by psql's \\copy, one per table, in one transaction.

Prints rows per second of each, their ratio (wq5ship / bare COPY) per run
and the median. Needs root or a user that can run initdb; a measurement,
not a test.
"""
import argparse
import glob
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PGBIN = "/usr/lib/postgresql/15/bin"
KINDS = ["HTTP", "HTTPOBJ", "HTTPS", "MS_VIDEO", "MS_AUDIO", "REAL_VIDEO", "REAL_AUDIO", "QUICKTIME"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Postgres:
    """A PostgreSQL server of its own in a temporary directory."""

    def __init__(self, work):
        self.dir = os.path.join(work, "pg")
        self.port = free_port()
        os.makedirs(self.dir)
        self.user = []
        if os.getuid() == 0:
            # The server refuses to run as root.
            uid = pwd.getpwnam("postgres").pw_uid
            os.chown(self.dir, uid, -1)
            self.user = ["runuser", "-u", "postgres", "--"]
        subprocess.run(self.user + [PGBIN + "/initdb", "-D", self.dir + "/data", "-A", "trust", "-U", "postgres"],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(self.user + [PGBIN + "/pg_ctl", "-D", self.dir + "/data", "-l", self.dir + "/log", "-w",
                                    "-o", f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1 "
                                          "-c fsync=on -c synchronous_commit=on", "start"],
                       check=True, stdout=subprocess.DEVNULL)
        self.env = dict(os.environ, PGHOST="127.0.0.1", PGPORT=str(self.port), PGUSER="postgres",
                        PGDATABASE="postgres")

    def psql(self, *args, stdin=None):
        out = subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-tA"] + list(args), env=self.env,
                             check=True, stdout=subprocess.PIPE, input=stdin, text=True)
        return out.stdout.strip()

    def stop(self):
        subprocess.run(self.user + [PGBIN + "/pg_ctl", "-D", self.dir + "/data", "-m", "immediate", "stop"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_logs(build, logdir, records):
    """Runs the collector on the bundled sample until about `records` are written."""
    env = dict(os.environ, WQ5_LOG_DIR=logdir, WQ5_COLLECTOR_ID="bench", WQ5_LOG_MAX_SIZE_MB="1",
               ZUB1_REPLAY=os.path.join(ROOT, "samples/demo.har"), ZUB1_LOOPS="0", ZUB1_THREADS="1",
               ZUB1_START_DELAY_MS="0", MOQ_TRACE="error")
    env.update({"WQ5_LOG_" + k: "Y" for k in KINDS})
    collector = subprocess.Popen([os.path.join(build, "wq5collector")], env=env)
    try:
        while count_lines(logdir) < records:
            time.sleep(0.2)
    finally:
        collector.send_signal(signal.SIGTERM)
        collector.wait(timeout=30)


def count_lines(logdir):
    total = 0
    for path in glob.glob(os.path.join(logdir, "*.wq5")):
        with open(path, "rb") as f:
            total += sum(1 for _ in f)
    return total


def columns_of(pg, tag):
    return pg.psql("-c", "SELECT string_agg(attname, ', ' ORDER BY attnum) FROM pg_attribute "
                   f"WHERE attrelid = 'wq5.{tag}'::regclass AND attnum > 0 AND NOT attisdropped")


TABLES = ["hpage", "hobj", "video", "audio"]


def empty(pg):
    pg.psql("-c", "TRUNCATE wq5.hpage, wq5.hobj, wq5.video, wq5.audio, wq5.position, wq5.set_aside")
    pg.psql("-c", "CHECKPOINT")


def ship(pg, build, logdir, lines, batch):
    """Runs wq5ship until every line is stored: (seconds, CPU seconds)."""
    env = dict(pg.env, WQ5SHIP_LOG_DIR=logdir, WQ5SHIP_HOST="bench", WQ5SHIP_BATCH_RECORDS=str(batch))
    start = time.monotonic()
    shipper = subprocess.Popen([os.path.join(build, "wq5ship")], env=env)
    probe = subprocess.Popen(["psql", "-X", "-tA", "-q"], env=pg.env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, bufsize=1)
    while True:
        probe.stdin.write("SELECT coalesce(sum(records), 0) FROM wq5.position;\n")
        if int(probe.stdout.readline()) >= lines:
            break
        if shipper.poll() is not None:
            sys.exit(f"ship_bench: wq5ship ended with status {shipper.returncode}")
        time.sleep(0.02)
    seconds = time.monotonic() - start
    probe.stdin.close()
    probe.wait()
    shipper.send_signal(signal.SIGTERM)
    _, status, usage = os.wait4(shipper.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"ship_bench: wq5ship exit status {os.waitstatus_to_exitcode(status)}")
    return seconds, usage.ru_utime + usage.ru_stime


def bare_copy(pg, work):
    """Exports what wq5ship stored, empties the tables and loads the export
    with one \\copy per table in one transaction: the seconds of the load."""
    columns = {tag: columns_of(pg, tag) for tag in TABLES}
    for tag in TABLES:
        pg.psql("-c", f"\\copy (SELECT {columns[tag]} FROM wq5.{tag}) TO '{os.path.join(work, tag + '.copy')}'")
    empty(pg)
    script = "BEGIN;\n" + "".join(
        f"\\copy wq5.{tag} ({columns[tag]}) FROM '{os.path.join(work, tag + '.copy')}'\n" for tag in TABLES) + "COMMIT;\n"
    start = time.monotonic()
    pg.psql(stdin=script)
    return time.monotonic() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--records", type=int, default=200000)
    parser.add_argument("--batch", type=int, default=5000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="wq5shipbench.")
    os.chmod(work, 0o755)
    pg = None
    try:
        pg = Postgres(work)
        pg.psql("-f", os.path.join(build, "sql/schema.sql"))
        logdir = os.path.join(work, "log")
        os.makedirs(logdir)
        make_logs(build, logdir, args.records)
        lines = count_lines(logdir)
        files = len(glob.glob(os.path.join(logdir, "*.wq5")))
        print(f"records: {lines} in {files} files, batch {args.batch}")
        ship(pg, build, logdir, lines, args.batch)  # partitions made, caches warm
        ratios = []
        for run in range(1, args.runs + 1):
            empty(pg)
            ship_seconds, ship_cpu = ship(pg, build, logdir, lines, args.batch)
            stored = int(pg.psql("-c", "SELECT count(*) FROM wq5.lines"))
            if stored != lines:
                sys.exit(f"ship_bench: {stored} rows stored, {lines} records in the files")
            copy_seconds = bare_copy(pg, work)
            ratios.append(copy_seconds / ship_seconds)
            print(f"run {run}: bare COPY {copy_seconds:.2f} s, {lines / copy_seconds:,.0f} rows/s; "
                  f"wq5ship {ship_seconds:.2f} s, {lines / ship_seconds:,.0f} rows/s, its own CPU {ship_cpu:.2f} s; "
                  f"ratio {ratios[-1]:.2f}")
        print(f"ratio wq5ship / bare COPY, median of {len(ratios)}: {sorted(ratios)[len(ratios) // 2]:.2f}")
    finally:
        if pg is not None:
            pg.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
