#!/usr/bin/env python3
"""wq5ship against a bare COPY of the same rows into the same tables.

    bench/ship_bench.py [BUILD_DIR] [--records N] [--batch N]

Starts a throw-away PostgreSQL 15 on a free loopback port, makes a log
directory of about N records (default 200,000) with the collector
replaying the bundled sample in a loop (1 MiB files, so several of them),
then, into freshly emptied tables with their partitions made beforehand:

  bare COPY   the rows written as COPY text beforehand (outside the timing)
              and loaded by psql's \\copy, one per table, in one transaction;
  wq5ship     the shipper from its start until the store's positions say
              every record is in (polled every 20 ms), batches of --batch
              records (default 5000), one position row per file per batch.

Prints rows per second of each and their ratio (wq5ship / bare COPY).
Needs root or a user that can run initdb; a measurement, not a test.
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


def copy_files(logdir, work):
    """The COPY text of every record, one file per tag, as wq5ship would send it."""
    out = {}
    for path in sorted(glob.glob(os.path.join(logdir, "*.wq5"))):
        name = os.path.basename(path)
        offset = 0
        with open(path, "rb") as f:
            for raw in f:
                line = raw.decode().rstrip("\n")
                tag = line[1:line.index(">")]
                columns = line[len(tag) + 2:-(len(tag) + 3)].split("^")
                if tag not in out:
                    out[tag] = open(os.path.join(work, tag + ".copy"), "w")
                out[tag].write("\t".join(["bench", name, "1", str(offset), columns[6]] + columns) + "\n")
                offset += len(raw)
    for f in out.values():
        f.close()
    return sorted(out)


def columns_of(pg, tag):
    return pg.psql("-c", "SELECT string_agg(attname, ', ' ORDER BY attnum) FROM pg_attribute "
                   f"WHERE attrelid = 'wq5.{tag}'::regclass AND attnum > 0 AND NOT attisdropped")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("build", nargs="?", default=os.path.join(ROOT, "build"))
    parser.add_argument("--records", type=int, default=200000)
    parser.add_argument("--batch", type=int, default=5000)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="wq5shipbench.")
    os.chmod(work, 0o755)
    pg = None
    try:
        pg = Postgres(work)
        pg.psql("-f", os.path.join(ROOT, "sql/schema.sql"))
        logdir = os.path.join(work, "log")
        os.makedirs(logdir)
        make_logs(build, logdir, args.records)
        records = count_lines(logdir)
        tags = copy_files(logdir, work)
        # Partitions for every day of the sample, made before both runs.
        for tag in tags:
            with open(os.path.join(work, tag + ".copy")) as f:
                found = sorted({line.split("\t")[4] for line in f})
            pg.psql("-c", f"SELECT wq5.add_partitions('{tag}', ARRAY[{', '.join(repr(d) for d in found)}]::date[])")

        def empty():
            pg.psql("-c", "TRUNCATE wq5.hpage, wq5.hobj, wq5.video, wq5.audio, wq5.position")
            pg.psql("-c", "CHECKPOINT")

        empty()
        script = "BEGIN;\n" + "".join(
            f"\\copy wq5.{tag} ({columns_of(pg, tag)}) FROM '{os.path.join(work, tag + '.copy')}'\n"
            for tag in tags) + "COMMIT;\n"
        start = time.monotonic()
        pg.psql(stdin=script)
        copy_seconds = time.monotonic() - start

        empty()
        env = dict(pg.env, WQ5SHIP_LOG_DIR=logdir, WQ5SHIP_HOST="bench",
                   WQ5SHIP_BATCH_RECORDS=str(args.batch))
        start = time.monotonic()
        shipper = subprocess.Popen([os.path.join(build, "wq5ship")], env=env)
        probe = subprocess.Popen(["psql", "-X", "-tA", "-q"], env=pg.env, stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True, bufsize=1)
        while True:
            probe.stdin.write("SELECT coalesce(sum(records), 0) FROM wq5.position;\n")
            if int(probe.stdout.readline()) >= records:
                break
            time.sleep(0.02)
        ship_seconds = time.monotonic() - start
        probe.stdin.close()
        probe.wait()
        shipper.send_signal(signal.SIGTERM)
        _, status, usage = os.wait4(shipper.pid, 0)
        shipper.returncode = os.waitstatus_to_exitcode(status)
        ship_cpu = usage.ru_utime + usage.ru_stime
        stored = int(pg.psql("-c", "SELECT count(*) FROM wq5.lines"))
        if stored != records:
            sys.exit(f"ship_bench: {stored} rows stored, {records} records in the files")
        print(f"records: {records} in {len(glob.glob(os.path.join(logdir, '*.wq5')))} files, batch {args.batch}")
        print(f"bare COPY: {copy_seconds:.2f} s, {records / copy_seconds:,.0f} rows/s")
        print(f"wq5ship:   {ship_seconds:.2f} s, {records / ship_seconds:,.0f} rows/s; "
              f"its own CPU time {ship_cpu:.2f} s (exit status {shipper.returncode})")
        print(f"ratio wq5ship / bare COPY: {copy_seconds / ship_seconds:.2f}")
    finally:
        if pg is not None:
            pg.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
