#!/usr/bin/env python3
"""wq5ship against a PostgreSQL 15 of its own, on log files the test writes.

    tests/ship_test.py BUILD_DIR        (exit 77: skipped, with the reason)

One cluster (tests/fleet.py) for every case; each case ships its own host
name, so that its rows are its own. The cases:
  - the command line and the settings: --help, --version, an unknown
    option, a malformed connection string, a wrong batch size; and
    wq5report --pg without a store: the error alone;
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
  - a file made again under an old name, while shipping and while the
    shipper is stopped: a new generation.
Every wait is bounded; the whole run takes about half a minute.
"""

import os
import re
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else 'build')
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMA = os.path.join(SOURCE, 'sql', 'schema.sql')
WQ5SHIP = os.path.join(BUILD, 'wq5ship')
SKIP = 77

# The record layout, counted by hand: 5 header and 17 common columns, then
# 24 HTTP or 9 media ones; the positions of the number columns.
HTTP_COLUMNS, MEDIA_COLUMNS = 46, 31
COMMON_NUMBERS = {1, 2, 5, 8, 11, 13} | set(range(14, 22))
NUMBERS = {'hpage': COMMON_NUMBERS | set(range(27, 39)) | {45},
           'hobj': COMMON_NUMBERS | set(range(27, 39)) | {45},
           'video': COMMON_NUMBERS | {22, 28, 29, 30},
           'audio': COMMON_NUMBERS | {22, 28, 29, 30}}
COLLECTOR, GUID, ENTRY, DATE, TIME, TOTAL, URL, TITLE = 3, 4, 5, 6, 7, 8, 22, 44

RUN = None  # the module's fleet: cluster and temporary directory
PG = None


def record(tag='hpage', values=None):
    """A whole record line of `tag` (bytes, with its newline): numbers where
    the layout has numbers, texts elsewhere, but for `values`."""
    count = HTTP_COLUMNS if tag in ('hpage', 'hobj') else MEDIA_COLUMNS
    columns = [str(i).encode() if i in NUMBERS[tag] else b't%d' % i for i in range(count)]
    columns[DATE], columns[TIME] = b'2024-03-05', b'13:45:12'
    for at, value in (values or {}).items():
        columns[at] = value if isinstance(value, bytes) else str(value).encode()
    return b'<%s>%s</%s>\n' % (tag.encode(), b'^'.join(columns), tag.encode())


def write(path, data, mode='wb'):
    with open(path, mode) as f:
        f.write(data)


def output_of(args, env, timeout=30):
    return subprocess.run(args, env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)


def positions(host):
    """{file name: (generation, byte offset)} of `host` in wq5.position."""
    rows = PG.rows('SELECT log_file, log_generation, byte_offset FROM wq5.position WHERE log_host = %s'
                   % fleet.literal(host))
    return {f.decode(): (int(g), int(o)) for f, g, o in rows}


def set_aside(host):
    """{(file, generation, offset): (bytes, reason)} of `host`."""
    rows = PG.rows("SELECT log_file, log_generation, log_offset, encode(line, 'hex'), reason FROM wq5.set_aside "
                   "WHERE log_host = %s" % fleet.literal(host))
    return {(f.decode(), int(g), int(o)): (bytes.fromhex(line.decode()), reason.decode())
            for f, g, o, line, reason in rows}


def generation_pieces(host, name, generation):
    """[(offset, bytes)] of every row and line set aside of one file's generation."""
    rows = PG.rows("SELECT log_offset, encode(convert_to(line, 'UTF8'), 'hex') FROM wq5.lines "
                   "WHERE log_host = %s AND log_file = %s AND log_generation = %d "
                   "UNION ALL SELECT log_offset, encode(line, 'hex') FROM wq5.set_aside "
                   "WHERE log_host = %s AND log_file = %s AND log_generation = %d"
                   % ((fleet.literal(host), fleet.literal(name), generation) * 2))
    return sorted((int(o), bytes.fromhex(d.decode())) for o, d in rows)


def server_log_size():
    return os.path.getsize(PG.server_log)


def server_errors_since(size):
    """The ERROR lines the server logged after `size` bytes of its log."""
    with open(PG.server_log, 'rb') as f:
        f.seek(size)
        return [line for line in f.read().decode('utf-8', 'replace').splitlines() if 'ERROR:' in line]


class Shipping(unittest.TestCase):
    """A host of the case's own: its log directory, and its shipper."""

    def host(self, name):
        host = RUN.host(name, None, 0)
        return host

    def ship(self, host, extra_env=None):
        shipper = RUN.shipper(host, extra_env)
        self.addCleanup(lambda: shipper.alive() and shipper.kill())
        return shipper

    def wait_shipped(self, host, sizes, generation=1, timeout=30):
        """Waits until wq5.position holds every file of `sizes` ({name:
        bytes}) at its end."""
        try:
            fleet.wait_until(lambda: all(positions(host.name).get(n) == (generation, s) for n, s in sizes.items()),
                             timeout, '%s shipped to %s' % (host.name, sizes))
        except fleet.Timeout as e:
            with open(os.path.join(host.dir, 'wq5ship.out'), errors='replace') as f:
                self.fail('%s; positions %s; the shipper said:\n%s' % (e, positions(host.name), f.read()[-3000:]))

    def stop(self, shipper):
        self.assertEqual(shipper.stop(30), 0, shipper.output())

    def assert_every_line_once(self, host):
        counts = fleet.account_host(host, fleet.store_pieces(PG, host.name))
        self.assertEqual((counts['lost'], counts['duplicated'], counts['misplaced']), (0, 0, 0), counts)
        return counts


class CommandLine(Shipping):
    def test_options_and_settings_fail_at_once(self):
        with open(os.path.join(SOURCE, 'CMakeLists.txt')) as f:
            version = re.search(r'project\(wq5collector VERSION (\S+)', f.read()).group(1)
        # Nothing listens where these would connect: an attempt would retry
        # for ever instead of ending.
        nowhere = fleet.clean_env({'PGHOST': '127.0.0.1', 'PGPORT': str(fleet.free_port()), 'PGCONNECT_TIMEOUT': '2'})
        cases = [
            (['--help'], {}, 0, b'usage: wq5ship', b''),
            (['--version'], {}, 0, b'wq5ship %s\n' % version.encode(), b''),
            (['--bogus'], {}, 2, b'', b'unknown option --bogus'),
            ([], {'WQ5SHIP_CONNINFO': 'host=127.0.0.1 port'}, 2, b'',
             b'missing "=" after "port" in connection info string'),
            ([], {'WQ5SHIP_CONNINFO': 'postgresql://[::1'}, 2, b'', b'WQ5SHIP_CONNINFO: '),
            ([], {'WQ5SHIP_BATCH_RECORDS': '0'}, 2, b'', b'WQ5SHIP_BATCH_RECORDS must be a number'),
            ([], {'WQ5SHIP_HOST': 'h\udcff'}, 2, b'', b'is not UTF-8'),
        ]
        for args, env, status, out, err in cases:
            with self.subTest(args=args, env=env):
                full = dict(nowhere, **{k: v.encode('utf-8', 'surrogateescape') for k, v in env.items()})
                done = output_of([WQ5SHIP] + args, full)
                self.assertEqual(done.returncode, status, done.stderr)
                self.assertIn(out, done.stdout)
                self.assertIn(err, done.stderr)
                if status == 2 and args:
                    self.assertIn(b'usage: wq5ship', done.stderr)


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
        with open(hba) as f:
            rules = f.read()
        write(hba, b'host all wq5pw 127.0.0.1/32 scram-sha-256\n' + rules.encode())
        PG.reload()
        probe = dict(os.environ, **dict(PG.env(), PGUSER='wq5pw', PGPASSWORD='wrong'))
        fleet.wait_until(lambda: output_of([os.path.join(fleet.PG_BIN, 'psql'), '-c', 'SELECT 1'], probe).returncode,
                         30, 'the server asking wq5pw for its password')
        cases = [
            ('wrong-password', {'PGUSER': 'wq5pw', 'PGPASSWORD': 'wrong'},
             ['authentication failed', 'password authentication failed for user "wq5pw"']),
            ('no-password', {'PGUSER': 'wq5pw', 'PGPASSFILE': os.path.join(RUN.root, 'none')},
             ['authentication failed: the store asks for a password and none is given']),
            ('unknown-role', {'PGUSER': 'nobody_here'},
             ['authentication failed', 'role "nobody_here" does not exist']),
            ('no-database', {'PGDATABASE': 'nosuch'},
             ['the database does not exist', 'database "nosuch" does not exist']),
            ('nobody-listening', {'PGPORT': str(fleet.free_port())}, ['cannot reach the store']),
            ('no-schema', {'PGDATABASE': 'bare'}, ['the store has no schema wq5 (database bare)', 'run sql/schema.sql']),
        ]
        for name, env, said in cases:
            with self.subTest(name):
                host = self.host('refused-' + name)
                shipper = self.ship(host, env)
                # Two attempts, the second after the first pause of the backoff.
                fleet.wait_until(lambda: 'trying again in 1000 ms' in shipper.output(), 30,
                                 'two attempts of %s' % name)
                text = shipper.output()
                attempts = [line for line in text.splitlines() if 'trying again' in line]
                self.assertGreaterEqual(len(attempts), 2, text)
                for line in attempts:
                    for part in said:
                        self.assertIn(part, line)
                self.assertNotIn('no transaction in progress', text)
                if name != 'no-schema':
                    self.stop(shipper)
                    continue
                # The store set up after the shipper started: it comes up.
                write(os.path.join(host.log_dir, '20240305.wq5'), record())
                PG._psql(['-f', SCHEMA], 'bare', 60)
                fleet.wait_until(lambda: PG._psql(['-c', 'SELECT count(*) FROM wq5.hpage'], 'bare', 30).strip()
                                 == b'1', 60, 'the record in database bare')
                self.stop(shipper)


class Poison(Shipping):
    def test_poison_and_bad_lines_are_set_aside_once(self):
        # (what, the line, what its reason says). The reading library may
        # itself reject a record with a day, time or number that does not
        # exist as not whole: either way it is set aside.
        poison = [
            ('not UTF-8', record('hpage', {URL: b'http://a.example/\xff\xfe'}), 'column url is not UTF-8'),
            ('overlong UTF-8', record('hobj', {TITLE: b'\xc0\xaf'}), 'column title is not UTF-8'),
            ('surrogate', record('hpage', {TITLE: b'\xed\xa0\x80'}), 'column title is not UTF-8'),
            ('zero byte', record('video', {URL + 1: b'a\x00b'}), 'column url holds a zero byte'),
            ('no such day', record('hpage', {DATE: '2024-02-30'}), 'date|not a whole record'),
            ('no such year', record('audio', {DATE: '0000-01-01'}), 'date|not a whole record'),
            ('no 29 February in 1900', record('hpage', {DATE: '1900-02-29'}), 'date|not a whole record'),
            ('no such time', record('hobj', {TIME: '25:61:61'}), 'time|not a whole record'),
            ('beyond bigint', record('hpage', {TOTAL: '99999999999999999999'}),
             'column total_ms holds 99999999999999999999, beyond the range of bigint|not a whole record'),
            ('just beyond bigint', record('hobj', {TOTAL: '9223372036854775808'}), 'beyond the range of bigint|not a whole'),
            ('below bigint', record('hpage', {TOTAL: '-9223372036854775809'}), 'beyond the range of bigint|not a whole'),
            ('beyond numeric(20,0)', record('hobj', {ENTRY: '1' + '0' * 20}), 'column entry holds|not a whole record'),
            ('not a number', record('video', {TOTAL: '12ms'}), 'column total_ms holds "12ms", not a number|not a whole'),
            ('torn', b'<hpage>1^2^3\n', 'not a whole record'),
            ('too few columns', b'<hobj>only^three^columns</hobj>\n', 'not a whole record: 3 columns'),
            ('not a record', b'garbage \xff between records\n', 'not a whole record'),
            ('empty line', b'\n', 'not a whole record'),
        ]
        # Records the store takes although they look unusual: the largest
        # numbers, escapes of COPY's text format, a text over two lines.
        good = [record('hpage', {TOTAL: '9223372036854775807', ENTRY: '99999999999999999999'}),
                record('hobj', {TOTAL: '-9223372036854775808', TIME: '23:59:60', DATE: '2024-02-29'}),
                record('hpage', {URL: b'http://a.example/back\\slash\ttab\rreturn\\N', TITLE: 'caf\u00e9 \U0001f600'.encode()}),
                record('video', {URL + 1: b'two\nlines'}),
                record('audio')]
        host = self.host('poison')
        data, expected = b'', {}
        for i, (what, line, reason) in enumerate(poison):
            data += good[i % len(good)]
            expected[len(data)] = (what, line.rstrip(b'\n'), reason)
            data += line
        # The torn start of a record, and a whole record behind it on its line.
        torn = b'<hpage>1^2^3^4'
        expected[len(data)] = ('torn start', torn, 'not a whole record')
        data += torn + record('audio')
        data += good[0]
        name = '20240305.wq5'
        write(os.path.join(host.log_dir, name), data)
        log_size = server_log_size()
        shipper = self.ship(host, {'WQ5SHIP_BATCH_RECORDS': '7'})
        self.wait_shipped(host, {name: len(data)})
        self.stop(shipper)

        counts = self.assert_every_line_once(host)
        aside = set_aside(host.name)
        self.assertEqual(sorted(o for _, _, o in aside), sorted(expected))
        self.assertEqual(counts['rows'] - len(aside), len(poison) + 2)  # the good records
        said = shipper.output()
        for offset, (what, line, reason) in expected.items():
            with self.subTest(what):
                stored, why = aside[(name, 1, offset)]
                self.assertEqual(stored, line)
                self.assertRegex(why, reason)
                report = 'set aside: host poison, file %s (generation 1), offset %d,' % (name, offset)
                self.assertEqual(said.count(report), 1, said)
        self.assertEqual(said.count('set aside:'), len(expected), said)
        # Everything was checked before it went into a batch.
        self.assertEqual(server_errors_since(log_size), [])


class StoreRejects(Shipping):
    def test_rejected_rows_are_found_by_splitting_the_batch(self):
        PG.sql("ALTER TABLE wq5.hpage ADD CONSTRAINT test_poison CHECK (url <> 'http://poison.example/')")
        self.addCleanup(lambda: PG.sql('ALTER TABLE wq5.hpage DROP CONSTRAINT test_poison'))
        host = self.host('split')
        lines = [record('hpage', {GUID: 'g%d' % i}) for i in range(60)]
        rejected = (0, 17, 18, 59)  # the edges, and two side by side
        for i in rejected:
            lines[i] = record('hpage', {GUID: 'g%d' % i, URL: 'http://poison.example/'})
        name = '20240305.wq5'
        write(os.path.join(host.log_dir, name), b''.join(lines))
        shipper = self.ship(host, {'WQ5SHIP_BATCH_RECORDS': '60'})
        self.wait_shipped(host, {name: sum(map(len, lines))})
        self.stop(shipper)

        self.assert_every_line_once(host)
        aside = set_aside(host.name)
        offsets = {sum(map(len, lines[:i])): lines[i].rstrip(b'\n') for i in rejected}
        self.assertEqual({o: line for (_, _, o), (line, _) in aside.items()}, offsets)
        for line, reason in aside.values():
            self.assertIn('violates check constraint "test_poison"', reason)
        said = shipper.output()
        self.assertEqual(said.count('splitting it to find them'), 1, said)
        self.assertNotIn('no transaction in progress', said)


class Files(Shipping):
    def test_a_file_removed_before_it_was_shipped_whole(self):
        for case in ('while shipping', 'while stopped'):
            with self.subTest(case):
                host = self.host('removed-' + case.split()[1])
                names = ['20240305.wq5', '20240305.1.wq5', '20240305.2.wq5']
                data = [b''.join(record('hpage', {GUID: '%d-%d' % (n, i)}) for i in range(count))
                        for n, count in enumerate((20, 5, 3))]
                for name, content in zip(names, data):
                    write(os.path.join(host.log_dir, name), content)
                # The first batch waits for the positions the test holds
                # locked, so the reading stops inside the first file, with
                # the sizes of all three seen at start.
                with PG.lock('wq5.position', 'SHARE'):
                    shipper = self.ship(host, {'WQ5SHIP_BATCH_RECORDS': '5'})
                    fleet.wait_until(lambda: PG.rows("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = "
                                                     "'Lock' AND application_name = %s"
                                                     % fleet.literal('wq5ship-' + host.name)), 60,
                                     'the first batch waiting for wq5.position')
                    if case == 'while shipping':
                        gone = 1
                        os.unlink(os.path.join(host.log_dir, names[gone]))
                    else:
                        shipper.signal(signal.SIGTERM)  # it ends once the batches built are stored
                if case == 'while stopped':
                    # Stopped inside the first file, whose size it stored:
                    # removed now, it is found missing at the next start.
                    self.assertEqual(shipper.wait(30), 0, shipper.output())
                    gone = 0
                    offset = positions(host.name)[names[gone]][1]
                    self.assertLess(offset, len(data[gone]))
                    os.unlink(os.path.join(host.log_dir, names[gone]))
                    shipper = self.ship(host, {'WQ5SHIP_BATCH_RECORDS': '5'})
                self.wait_shipped(host, {names[2]: len(data[2])})
                self.stop(shipper)
                said = shipper.output()
                missing = len(data[gone]) - (offset if case == 'while stopped' else 0)
                self.assertIn('%s: removed before it was shipped whole; %d bytes never reached the store'
                              % (names[gone], missing), said)
                self.assertEqual(said.count('removed before'), 1, said)
                pieces = fleet.store_pieces(PG, host.name)
                if case == 'while stopped':  # what it holds of the removed file, the lines up to its position
                    self.assertEqual(fleet.account_pieces(data[gone][:offset], pieces.pop(names[gone])), (0, 0, 0))
                counts = fleet.account_host(host, pieces)
                self.assertEqual((counts['lost'], counts['duplicated'], counts['misplaced']), (0, 0, 0), counts)

    def test_a_file_made_again_under_an_old_name(self):
        name = '20240305.wq5'
        old = record('hpage', {COLLECTOR: 'first'}) + record('hobj') + record('audio')
        new = record('video', {COLLECTOR: 'second'}) + record('hpage')
        # Made again while the shipper follows the file; while it is
        # stopped; and written over in place while it is stopped (the same
        # inode: only the first bytes tell the new file from the old).
        for case in ('while shipping', 'while stopped', 'in place'):
            with self.subTest(case):
                host = self.host('again-' + case.split()[-1])
                path = os.path.join(host.log_dir, name)
                write(path, old)
                shipper = self.ship(host)
                self.wait_shipped(host, {name: len(old)})
                if case != 'while shipping':
                    self.stop(shipper)
                if case != 'in place':
                    os.unlink(path)
                write(path, new)
                if case != 'while shipping':
                    shipper = self.ship(host)
                self.wait_shipped(host, {name: len(new)}, generation=2)
                self.stop(shipper)
                self.assertIn('%s: a new file under this name; shipping it as generation 2' % name, shipper.output())
                for generation, content in ((1, old), (2, new)):
                    pieces = generation_pieces(host.name, name, generation)
                    self.assertEqual(fleet.account_pieces(content, pieces), (0, 0, 0))
                    self.assertEqual(len(pieces), content.count(b'\n'))


def setUpModule():
    global RUN, PG
    RUN = fleet.Fleet(BUILD, prefix='wq5ship.')
    RUN.__enter__()
    PG = RUN.postgres()
    PG.run_file(SCHEMA)


def tearDownModule():
    RUN.__exit__(None, None, None)


def main():
    reason = fleet.Postgres.missing()
    if not reason and not os.access(WQ5SHIP, os.X_OK):
        reason = '%s is not built' % WQ5SHIP
    if reason:
        print('SKIP: ' + reason)
        return SKIP
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(fleet.Timeout('the run took over 240 s')))
    signal.alarm(240)
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == '__main__':
    sys.exit(main())
