#!/usr/bin/env python3
"""The store says what wq5report says: wq5.host_percentiles (the schema)
over hand-made rows in a PostgreSQL 15 of the test's own gives the
nearest-rank percentiles of the known values, the same as wq5report --pg
over the same rows.

    tests/wq5report_store_test.py BUILD_DIR   (exit 77: skipped, with the reason)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402
import skipping  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else "build")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WQ5REPORT = os.path.join(BUILD, "wq5report")


class HostPercentiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="wq5report-store.")
        os.chmod(cls.dir, 0o755)  # the server may run as the postgres user
        cls.pg = fleet.Postgres(os.path.join(cls.dir, "pg"))
        cls.pg.init()
        cls.pg.start()
        try:
            cls.pg.create_database()
            schema = os.path.join(BUILD, "sql", "schema.sql")
            cls.pg.run_file(schema)
            cls.pg.run_file(schema)  # again over a store that has the view
            cls.pg.sql("SELECT wq5.add_partitions('hpage', ARRAY['2024-03-05'::date])")
        except Exception:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.pg.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def insert(self, host, offset, total, wait, receive, status):
        """One hpage row: every column a placeholder of its type, but these."""
        columns = [row[0].decode() + " " + row[1].decode() for row in self.pg.rows(
            "SELECT column_name, data_type FROM information_schema.columns "
            "WHERE table_schema = 'wq5' AND table_name = 'hpage' ORDER BY ordinal_position")]
        given = {"log_host": "'%s'" % host, "log_offset": str(offset), "start_day": "'2024-03-05'",
                 "date": "'2024-03-05'", "time": "'13:45:12'", "version": "'v121'", "total_ms": str(total),
                 "wait_ms": str(wait), "receive_ms": str(receive), "status": str(status), "host": "'a.example'",
                 "url": "'http://a.example/'", "guid": "'g%d'" % offset}
        names, values = [], []
        for column in columns:
            name, kind = column.split(" ", 1)
            names.append(name)
            values.append(given.get(name, "'N/A'" if kind == "text" else "1" if kind == "integer" else "-1"))
        self.pg.sql("INSERT INTO wq5.hpage (%s) VALUES (%s)" % (", ".join(names), ", ".join(values)))

    def test_nearest_rank_of_known_values_as_wq5report(self):
        # host-a: totals 10..100 and two unknown; waits 1..10 and two unknown
        # too; receives all unknown. Nearest rank of the ten known: p50 the
        # 5th, p90 the 9th, p99 the 10th (interpolating over all twelve
        # would give 45, 89.9, ...).
        for i in range(1, 11):
            self.insert("host-a", i, 10 * i, i, -1, 404 if i == 3 else 200)
        self.insert("host-a", 11, -1, -1, -1, 0)
        self.insert("host-a", 12, -1, -1, -1, 200)
        rows = self.pg.rows("SELECT records, failures, total_p50, total_p90, total_p99, wait_p50, wait_p90, "
                            "wait_p99, coalesce(receive_p50::text, 'none') FROM wq5.host_percentiles "
                            "WHERE log_host = 'host-a' AND tag = 'hpage'")
        self.assertEqual([tuple(v.decode() for v in row) for row in rows],
                         [("12", "2", "50", "90", "100", "5", "9", "10", "none")])
        # wq5report --pg over the same rows: the same percentiles.
        report = subprocess.run([WQ5REPORT, "--pg", self.pg.conninfo()], capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(report.returncode, 0, report.stderr)
        lines = report.stdout.splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("Hosts"))
        row = lines[start + 2].split()
        self.assertEqual(row[:9], ["a.example", "12", "16.7%", "50", "90", "100", "5", "9", "10"])
        # --by-collector: one row per host of the store.
        report = subprocess.run([WQ5REPORT, "--pg", self.pg.conninfo(), "--by-collector"], capture_output=True,
                                text=True, timeout=60)
        self.assertEqual(report.returncode, 0, report.stderr)
        lines = report.stdout.splitlines()
        start = next(i for i, line in enumerate(lines) if line.startswith("Hosts"))
        self.assertEqual(lines[start + 1].split()[0], "collector")
        self.assertEqual(lines[start + 2].split()[:6], ["host-a", "12", "16.7%", "50", "90", "100"])
        self.assertFalse(lines[start + 3].startswith("  "), "one row only")


if __name__ == "__main__":
    why = fleet.Postgres.missing() or (None if os.access(WQ5REPORT, os.X_OK) else WQ5REPORT + " is missing")
    if why:
        sys.exit(skipping.skip("wq5report_store_test", why))
    unittest.main(verbosity=2)
