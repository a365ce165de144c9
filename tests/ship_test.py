#!/usr/bin/env python3
"""wq5ship against a PostgreSQL 15 of its own, on log files the test writes.

    tests/ship_test.py BUILD_DIR        (exit 77: skipped, with the reason; under CI=true it fails)

One cluster (tests/fleet.py) for every case; each case ships its own host
name, so that its rows are its own. The cases:
  - the command line and the settings: --help, --version, an unknown
    option, malformed connection strings, a wrong batch size or host name;
    and wq5report --pg without a store: the error alone;
  - a store that refuses (a wrong password, none, an unknown role or
    database, no schema, nobody listening): each named as what it is and
    tried again; once the schema is loaded the shipper comes up by itself;
  - poison records (bytes that are not UTF-8, a zero byte, days and times
    that do not exist, numbers beyond their column's type) and lines that
    are not whole records: set aside with their bytes and reported once,
    everything around them stored, and the store never asked to take them;
  - rows the store itself rejects (a check constraint of the test's own):
    the batch is split until they stand alone;
  - a file removed before it was shipped whole, while shipping and while
    the shipper is stopped: the error line with the bytes that never
    reached the store;
  - a file made again under an old name, while shipping, while the shipper
    is stopped, and written over in place: a new generation.
Every wait is bounded; the whole run takes about 15 seconds.
"""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402
import skipping  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else 'build')
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA = os.path.join(BUILD, 'sql', 'schema.sql')  # made by the build from sql/schema.sql.in
WQ5SHIP = os.path.join(BUILD, 'wq5ship')
LOG = '20240305.wq5'

# The record layout, counted by hand: 5 header and 17 common columns, then
# 24 HTTP or 9 media ones; the positions of the number columns.
COMMON_NUMBERS = {1, 2, 5, 8, 11, 13} | set(range(14, 22))
NUMBERS = {'hpage': COMMON_NUMBERS | set(range(27, 39)) | {45}, 'video': COMMON_NUMBERS | {22, 28, 29, 30}}
NUMBERS.update(hobj=NUMBERS['hpage'], audio=NUMBERS['video'])
COLLECTOR, GUID, ENTRY, DATE, TIME, TOTAL, URL, TITLE = 3, 4, 5, 6, 7, 8, 22, 44

RUN = PG = None  # the module's fleet (cluster and temporary directory) and its cluster


def record(tag='hpage', values=None):
    """A whole record line of `tag` (bytes, with its newline): numbers where
    the layout has numbers, texts elsewhere, but for `values`."""
    columns = [str(i).encode() if i in NUMBERS[tag] else b't%d' % i for i in range(46 if tag[0] == 'h' else 31)]
    columns[DATE], columns[TIME] = b'2024-03-05', b'13:45:12'
    for at, value in (values or {}).items():
        columns[at] = value if isinstance(value, bytes) else str(value).encode()
    return b'<%s>%s</%s>\n' % (tag.encode(), b'^'.join(columns), tag.encode())


def write(path, data):
    with open(path, 'wb') as f:
        f.write(data)


def output_of(args, env):
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=30)


def positions(host):
    """{file name: (generation, byte offset)} of `host` in wq5.position."""
    rows = PG.rows('SELECT log_file, log_generation, byte_offset FROM wq5.position WHERE log_host = %s'
                   % fleet.literal(host))
    return {f.decode(): (int(g), int(o)) for f, g, o in rows}


def set_aside(host):
    """{offset: (bytes, reason)} of `host`'s lines set aside."""
    rows = PG.rows("SELECT log_offset, encode(line, 'hex'), reason FROM wq5.set_aside WHERE log_host = %s"
                   % fleet.literal(host))
    return {int(o): (bytes.fromhex(line.decode()), reason.decode()) for o, line, reason in rows}


class Shipping(unittest.TestCase):
    def host(self, name, files=None):
        """A host of the case's own, its log files written."""
        host = RUN.host(name, None, 0)
        for file, data in (files or {}).items():
            write(os.path.join(host.log_dir, file), data)
        return host

    def ship(self, host, extra_env=None):
        shipper = RUN.shipper(host, extra_env)
        self.addCleanup(lambda: shipper.alive() and shipper.kill())
        return shipper

    def wait_shipped(self, host, sizes, generation=1):
        """Waits until wq5.position holds every file of `sizes` ({name:
        bytes}) at its end."""
        try:
            fleet.wait_until(lambda: all(positions(host.name).get(n) == (generation, s) for n, s in sizes.items()),
                             30, '%s shipped to %s' % (host.name, sizes))
        except fleet.Timeout as e:
            with open(os.path.join(host.dir, 'wq5ship.out'), errors='replace') as f:
                self.fail('%s; positions %s; the shipper said:\n%s' % (e, positions(host.name), f.read()[-3000:]))

    def stop(self, shipper):
        self.assertEqual(shipper.stop(30), 0, shipper.output())
        return shipper.output()

    def assert_every_line_once(self, host, pieces=None):
        counts = fleet.account_host(host, pieces or fleet.store_pieces(PG, host.name))
        self.assertEqual((counts['lost'], counts['duplicated'], counts['misplaced']), (0, 0, 0), counts)
        return counts


    def assert_metrics_agree(self, host, path, set_aside_lines, lines):
        """The metrics file written at the stop: what the store holds of
        `host`, nothing behind in its one log file, the store up; and
        promtool takes it."""
        with open(path, 'rb') as text:
            check = subprocess.run(['promtool', 'check', 'metrics'], stdin=text, capture_output=True)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        samples = {}
        with open(path) as f:
            for line in f:
                if not line.startswith('#'):
                    name, value = line.rsplit(' ', 1)
                    samples[name] = int(value)
        label = 'host="%s"' % host.name
        for tag in ('hpage', 'hobj', 'video', 'audio'):
            stored = int(PG.rows('SELECT count(*) FROM wq5.%s WHERE log_host = %s' % (tag, fleet.literal(host.name)))
                         [0][0])
            self.assertEqual(samples['wq5ship_rows_shipped_total{%s,table="%s"}' % (label, tag)], stored, tag)
        self.assertEqual(samples['wq5ship_lines_set_aside_total{%s}' % label], set_aside_lines)
        self.assertTrue(1 <= samples['wq5ship_batches_total{%s}' % label] <= lines, samples)
        self.assertEqual(samples['wq5ship_lag_bytes{%s,file="%s"}' % (label, LOG)], 0)
        self.assertEqual(samples['wq5ship_store_up{%s}' % label], 1)


class CommandLine(Shipping):
    def test_options_and_settings_fail_at_once(self):
        # Nothing listens where these would connect: an attempt would retry
        # for ever instead of ending.
        nowhere = fleet.clean_env({'PGHOST': '127.0.0.1', 'PGPORT': str(fleet.free_port())})
        cases = [
            (['--help'], {}, 0, b'usage: wq5ship', b''),
            (['--version'], {}, 0, b'wq5ship 1.', b''),
            (['--bogus'], {}, 2, b'', b'unknown option --bogus\nusage: wq5ship'),
            ([], {'WQ5SHIP_CONNINFO': 'host=127.0.0.1 port'}, 2, b'',
             b'WQ5SHIP_CONNINFO: missing "=" after "port" in connection info string'),
            ([], {'WQ5SHIP_BATCH_RECORDS': '0'}, 2, b'', b'WQ5SHIP_BATCH_RECORDS must be a number'),
            ([], {'WQ5SHIP_HOST': 'h\udcff'}, 2, b'', b'is not UTF-8'),
        ]
        for args, env, status, out, err in cases:
            with self.subTest(args=args, env=env):
                done = output_of([WQ5SHIP] + args, dict(nowhere, **{k: v.encode(errors='surrogateescape')
                                                                    for k, v in env.items()}))
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(out, done.stdout)
                self.assertIn(err, done.stderr)

    def test_a_report_over_a_store_out_of_reach_is_only_the_error(self):
        done = output_of([os.path.join(BUILD, 'wq5report'), '--pg', 'host=127.0.0.1 port=%d' % fleet.free_port()],
                         fleet.clean_env({}))
        self.assertEqual((done.returncode, done.stdout), (1, b''))
        self.assertIn(b'wq5report: store: connection to server at "127.0.0.1"', done.stderr)


class Refusals(Shipping):
    def test_each_refusal_is_named_and_tried_again(self):
        PG.sql("CREATE ROLE wq5pw LOGIN PASSWORD 'right'")
        PG.sql('CREATE DATABASE bare')
        hba = os.path.join(PG.data, 'pg_hba.conf')
        with open(hba, 'rb') as f:
            write(hba, b'host all wq5pw 127.0.0.1/32 scram-sha-256\n' + f.read())
        PG.reload()
        probe = dict(os.environ, **dict(PG.env(), PGUSER='wq5pw', PGPASSWORD='wrong'))
        fleet.wait_until(lambda: output_of([os.path.join(fleet.PG_BIN, 'psql'), '-c', 'SELECT 1'], probe).returncode,
                         30, 'the server asking wq5pw for its password')
        cases = [
            ('wrong-password', {'PGUSER': 'wq5pw', 'PGPASSWORD': 'wrong'},
             ['authentication failed', 'password authentication failed for user "wq5pw"']),
            ('no-password', {'PGUSER': 'wq5pw', 'PGPASSFILE': os.path.join(RUN.root, 'none')},
             ['authentication failed: the store asks for a password and none is given']),
            ('unknown-role', {'PGUSER': 'nobody_here'}, ['authentication failed', 'role "nobody_here" does not exist']),
            ('no-database', {'PGDATABASE': 'nosuch'},
             ['the database does not exist', 'database "nosuch" does not exist']),
            ('nobody-listening', {'PGPORT': str(fleet.free_port())}, ['cannot reach the store']),
            ('no-schema', {'PGDATABASE': 'bare'}, ['the store has no schema wq5 (database bare)', 'run sql/schema.sql of the build']),
        ]
        for name, env, said in cases:
            with self.subTest(name):
                host = self.host('refused-' + name, {LOG: record()})
                shipper = self.ship(host, env)
                # Two attempts, the second after the first pause of the backoff.
                fleet.wait_until(lambda: 'trying again in 1000 ms' in shipper.output(), 30, 'two attempts')
                attempts = [line for line in shipper.output().splitlines() if 'trying again' in line]
                self.assertGreaterEqual(len(attempts), 2)
                for line in attempts:
                    for part in said:
                        self.assertIn(part, line)
                if name == 'no-schema':  # the store set up after the shipper started: it comes up
                    PG._psql(['-f', SCHEMA], 'bare', 60)
                    fleet.wait_until(lambda: PG._psql(['-c', 'SELECT count(*) FROM wq5.hpage'], 'bare', 30)
                                     == b'1\n', 30, 'the record in database bare')
                self.assertNotIn('no transaction in progress', self.stop(shipper))


class Poison(Shipping):
    def test_poison_and_bad_lines_are_set_aside_once(self):
        # (what, the line, what its reason says). The reading library may
        # itself reject a record with a day, time or number that does not
        # exist as not whole: either way it is set aside.
        poison = [
            ('not UTF-8', record('hpage', {URL: b'http://a.example/\xff\xfe'}), 'column url is not UTF-8'),
            ('surrogate', record('hpage', {TITLE: b'\xed\xa0\x80'}), 'column title is not UTF-8'),
            ('zero byte', record('video', {URL + 1: b'a\x00b'}), 'column url holds a zero byte'),
            ('no such day', record('hpage', {DATE: '2024-02-30'}), 'date|not a whole'),
            ('no 29 February in 1900', record('hpage', {DATE: '1900-02-29'}), 'date|not a whole'),
            ('no such time', record('hobj', {TIME: '25:61:61'}), 'time|not a whole'),
            ('beyond bigint', record('hpage', {TOTAL: '99999999999999999999'}),
             'column total_ms holds 99999999999999999999, beyond the range of bigint|not a whole'),
            ('just beyond bigint', record('hobj', {TOTAL: '9223372036854775808'}), 'range of bigint|not a whole'),
            ('beyond numeric(20,0)', record('hobj', {ENTRY: '1' + '0' * 20}), 'column entry holds|not a whole'),
            ('not a number', record('video', {TOTAL: '12ms'}), 'column total_ms holds "12ms", not a number|not a whole'),
            ('torn', b'<hpage>1^2^3\n', 'not a whole record'),
            ('too few columns', b'<hobj>only^three^columns</hobj>\n', 'not a whole record: 3 columns'),
            ('not a record', b'garbage \xff between records\n', 'not a whole record'),
            ('empty line', b'\n', 'not a whole record'),
        ]
        # Records the store takes although they look unusual: the largest
        # numbers, escapes of COPY's text format, a text over two lines.
        good = [record('hpage', {TOTAL: '9223372036854775807', ENTRY: '99999999999999999999'}),
                record('hobj', {TOTAL: '-9223372036854775808', TIME: '23:59:59', DATE: '2024-02-29'}),
                record('hpage', {URL: b'http://a.example/back\\slash\ttab\rreturn\\N', TITLE: 'caf\u00e9 \U0001f600'.encode()}),
                record('video', {URL + 1: b'two\nlines'}),
                record('audio')]
        data, expected = b'', {}
        for i, (what, line, reason) in enumerate(poison):
            data += good[i % len(good)]
            expected[len(data)] = (what, line.rstrip(b'\n'), reason)
            data += line
        # The torn start of a record, and a whole record behind it on its line.
        expected[len(data)] = ('torn start', b'<hpage>1^2^3^4', 'not a whole record')
        data += b'<hpage>1^2^3^4' + record('audio') + good[0]
        host = self.host('poison', {LOG: data})
        log_size = os.path.getsize(PG.server_log)
        metrics = os.path.join(host.dir, 'wq5ship.prom')
        shipper = self.ship(host, {'WQ5SHIP_BATCH_RECORDS': '7', 'WQ5SHIP_METRICS_FILE': metrics})
        self.wait_shipped(host, {LOG: len(data)})
        said = self.stop(shipper)
        self.assert_metrics_agree(host, metrics, len(expected), data.count(b'\n'))

        counts = self.assert_every_line_once(host)
        aside = set_aside(host.name)
        self.assertEqual(sorted(aside), sorted(expected))
        self.assertEqual(counts['rows'] - len(aside), len(poison) + 2)  # the good records
        for offset, (what, line, reason) in expected.items():
            with self.subTest(what):
                self.assertEqual(aside[offset][0], line)
                self.assertRegex(aside[offset][1], reason)
                self.assertEqual(said.count('set aside: host poison, file %s (generation 1), offset %d,'
                                            % (LOG, offset)), 1, said)
        self.assertEqual(said.count('set aside:'), len(expected), said)
        # Everything was checked before it went into a batch: the server
        # rejected nothing.
        with open(PG.server_log, 'rb') as f:
            f.seek(log_size)
            self.assertNotIn(b'ERROR:', f.read())


class StoreRejects(Shipping):
    def test_rejected_rows_are_found_by_splitting_the_batch(self):
        PG.sql("ALTER TABLE wq5.hpage ADD CONSTRAINT test_poison CHECK (url <> 'http://poison.example/')")
        self.addCleanup(lambda: PG.sql('ALTER TABLE wq5.hpage DROP CONSTRAINT test_poison'))
        rejected = (0, 17, 18, 59)  # the edges of a batch of 60, and two side by side
        lines = [record('hpage', {GUID: 'g%d' % i, URL: 'http://poison.example/' if i in rejected else 'u'})
                 for i in range(60)]
        host = self.host('split', {LOG: b''.join(lines)})
        shipper = self.ship(host, {'WQ5SHIP_BATCH_RECORDS': '60'})
        self.wait_shipped(host, {LOG: sum(map(len, lines))})
        said = self.stop(shipper)

        self.assert_every_line_once(host)
        aside = set_aside(host.name)
        self.assertEqual({o: line for o, (line, _) in aside.items()},
                         {sum(map(len, lines[:i])): lines[i].rstrip(b'\n') for i in rejected})
        for line, reason in aside.values():
            self.assertIn('violates check constraint "test_poison"', reason)
        self.assertEqual(said.count('splitting it to find them'), 1, said)
        self.assertNotIn('no transaction in progress', said)


class Files(Shipping):
    def test_a_file_removed_before_it_was_shipped_whole(self):
        names = ['20240305.wq5', '20240305.1.wq5', '20240305.2.wq5']
        data = [b''.join(record('hpage', {GUID: '%d-%d' % (n, i)}) for i in range(count))
                for n, count in enumerate((20, 5, 3))]
        for case in ('while shipping', 'while stopped'):
            with self.subTest(case):
                host = self.host('removed-' + case.split()[1], dict(zip(names, data)))
                # The first batch waits for the positions the test holds
                # locked, so the reading stops inside the first file, with
                # the sizes of all three seen at start.
                with PG.lock('wq5.position', 'SHARE'):
                    shipper = self.ship(host, {'WQ5SHIP_BATCH_RECORDS': '5'})
                    fleet.wait_until(lambda: PG.rows("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = "
                                                     "'Lock' AND application_name = 'wq5ship-%s'" % host.name),
                                     30, 'the first batch waiting for wq5.position')
                    gone, offset = (1, 0) if case == 'while shipping' else (0, None)
                    if case == 'while shipping':
                        os.unlink(os.path.join(host.log_dir, names[gone]))
                    else:  # it ends once the batches built are stored
                        shipper.signal(signal.SIGTERM)
                if case == 'while stopped':
                    # Stopped inside the first file, whose size it stored:
                    # removed now, it is found missing at the next start.
                    self.assertEqual(shipper.wait(30), 0, shipper.output())
                    offset = positions(host.name)[names[gone]][1]
                    self.assertLess(offset, len(data[gone]))
                    os.unlink(os.path.join(host.log_dir, names[gone]))
                    shipper = self.ship(host, {'WQ5SHIP_BATCH_RECORDS': '5'})
                self.wait_shipped(host, {names[2]: len(data[2])})
                said = self.stop(shipper)
                self.assertEqual(said.count('removed before'), 1, said)
                self.assertIn('%s: removed before it was shipped whole; %d bytes never reached the store'
                              % (names[gone], len(data[gone]) - offset), said)
                # Of the file removed, what the store holds are its lines up to its position.
                pieces = fleet.store_pieces(PG, host.name)
                self.assertEqual(fleet.account_pieces(data[gone][:offset], pieces.pop(names[gone], [])), (0, 0, 0))
                self.assert_every_line_once(host, pieces)

    def test_a_file_made_again_under_an_old_name(self):
        old = record('hpage', {COLLECTOR: 'first'}) + record('hobj') + record('audio')
        new = record('video', {COLLECTOR: 'second'}) + record('hpage')
        # Made again while the shipper follows the file; while it is
        # stopped; and written over in place while it is stopped (the same
        # inode: only the first bytes tell the new file from the old).
        for case in ('while shipping', 'while stopped', 'in place'):
            with self.subTest(case):
                host = self.host('again-' + case.split()[-1], {LOG: old})
                shipper = self.ship(host)
                self.wait_shipped(host, {LOG: len(old)})
                if case != 'while shipping':
                    self.stop(shipper)
                if case != 'in place':
                    os.unlink(os.path.join(host.log_dir, LOG))
                write(os.path.join(host.log_dir, LOG), new)
                if case != 'while shipping':
                    shipper = self.ship(host)
                self.wait_shipped(host, {LOG: len(new)}, generation=2)
                self.assertIn('%s: a new file under this name; shipping it as generation 2' % LOG, self.stop(shipper))
                for generation, content in ((1, old), (2, new)):
                    pieces = fleet.store_pieces(PG, host.name, generation)[LOG]
                    self.assertEqual(fleet.account_pieces(content, pieces), (0, 0, 0))


def setUpModule():
    global RUN, PG
    RUN = fleet.Fleet(BUILD, prefix='wq5ship.').__enter__()
    PG = RUN.postgres()
    PG.run_file(SCHEMA)


def tearDownModule():
    RUN.__exit__(None, None, None)


def main():
    reason = fleet.Postgres.missing() or (None if os.access(WQ5SHIP, os.X_OK) else '%s is not built' % WQ5SHIP)
    if reason:
        return skipping.skip('ship_test', reason)
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(fleet.Timeout('the run took over 240 s')))
    signal.alarm(240)
    return 0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
