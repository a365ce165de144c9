#!/usr/bin/env python3
"""wq5ship's memory stays flat while the store is down and the collector
writes on; once the store is back every line gets there exactly once.

    tests/ship_outage_test.py BUILD_DIR [SECONDS]   (exit 77: skipped; under CI=true it fails)

A PostgreSQL 15 of its own (tests/fleet.py), one collector replaying the
sample at 1,000 tables a second (about 0.9 MB of log a second, 1 MiB
files) and a wq5ship with batches of 1,000 lines. Once it ships, the store
is stopped for SECONDS (default 20; the suite runs that, and README gives
the run of a full minute), the shipper's resident memory sampled twice a
second. Its growth from the third second of the outage on must stay under
2 MiB while the collector writes many times that; then the store starts
again, the collector stops, and every line of the files must be in the
store once (rows and lines set aside, at their offsets).
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402
import skipping  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
GROWTH_LIMIT = 2 << 20  # bytes: two batches are well below it
SETTLE = 3  # seconds of the outage before the baseline: the batch being built fills


def resident(pid):
    """Resident memory of `pid` in bytes."""
    with open('/proc/%d/status' % pid) as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith('VmRSS:'))


def scenario(build, seconds):
    problems = []
    with fleet.Fleet(build, prefix='wq5outage.') as run:
        pg = run.postgres()
        pg.run_file(os.path.join(build, 'sql', 'schema.sql'))
        host = run.host('outage', os.path.join(SOURCE, 'samples', 'demo.jsonl'), 1000)
        host.start_collector()
        shipper = run.shipper(host, {'WQ5SHIP_BATCH_RECORDS': '1000'})
        fleet.wait_until(lambda: len(host.files()) >= 2 and fleet.store_positions(pg, host.name), 60,
                         'a rollover and rows shipped')
        pg.stop('immediate')
        begin, size_at_stop = time.monotonic(), sum(host.whole_sizes().values())
        samples = []  # (seconds into the outage, resident bytes)
        while time.monotonic() - begin < seconds:
            samples.append((time.monotonic() - begin, resident(shipper.pid)))
            time.sleep(0.5)
        during = sum(host.whole_sizes().values()) - size_at_stop
        pg.start()
        growth = max(rss for at, rss in samples if at >= SETTLE) - next(rss for at, rss in samples if at >= SETTLE)
        print('store down %d s: the collector wrote %.1f MiB; shipper resident %s KiB (every 5 s)'
            % (seconds, during / 2 ** 20, ' '.join(str(rss >> 10) for at, rss in samples[::10])))
        print('growth from second %d on: %d KiB (limit %d KiB)' % (SETTLE, growth >> 10, GROWTH_LIMIT >> 10))
        if growth >= GROWTH_LIMIT or during < 4 * GROWTH_LIMIT:
            problems.append('grew by %d KiB while the collector wrote %d KiB' % (growth >> 10, during >> 10))
        if not shipper.alive() or 'trying again' not in shipper.output():
            problems.append('the shipper did not wait for the store:\n' + shipper.output())
        if host.collector.stop(60) != 0:
            problems.append('the collector did not stop cleanly')
        sizes = host.whole_sizes()
        fleet.wait_until(lambda: all(fleet.store_positions(pg, host.name).get(n) == s for n, s in sizes.items()),
                         120, 'wq5.position at the end of every file', interval=0.5)
        if shipper.stop(30) != 0:
            problems.append('the shipper did not stop cleanly:\n' + shipper.output())
        counts = fleet.account_host(host, fleet.store_pieces(pg, host.name))
        print('%(files)d files, lines %(lines)d, rows %(rows)d, lost %(lost)d, duplicated %(duplicated)d, '
            'misplaced %(misplaced)d' % counts)
        if counts['lost'] or counts['duplicated'] or counts['misplaced']:
            problems.append('not every line once')
    return problems


def main():
    if len(sys.argv) not in (2, 3):
        print('usage: ship_outage_test.py BUILD_DIR [SECONDS]', file=sys.stderr)
        return 2
    build, seconds = sys.argv[1], int(sys.argv[2]) if len(sys.argv) == 3 else 20
    reason = fleet.Postgres.missing()
    for program in ('wq5collector', 'wq5ship'):
        if not reason and not os.access(os.path.join(build, program), os.X_OK):
            reason = '%s/%s is not built' % (build, program)
    if reason:
        return skipping.skip('ship_outage_test', reason)
    signal.signal(signal.SIGALRM, lambda *_: (_ for _ in ()).throw(fleet.Timeout('the run took too long')))
    signal.alarm(200 + seconds)
    try:
        problems = scenario(build, seconds)
    except (fleet.Timeout, RuntimeError) as e:
        problems = [str(e)]
    for problem in problems:
        print('FAIL: ' + problem)
    print('PASS' if not problems else 'FAILED')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
