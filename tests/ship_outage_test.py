#!/usr/bin/env python3
"""wq5ship's memory stays flat while the store is down and the collector
writes on; once the store is back every line gets there exactly once.

    tests/ship_outage_test.py BUILD_DIR [--seconds N]   (exit 77: skipped)

A PostgreSQL 15 of its own (tests/fleet.py), one collector replaying the
sample at 1,000 tables a second (about 0.9 MB of log a second, 1 MiB
files) and a wq5ship with batches of 1,000 lines. Once it ships, the store
is stopped for N seconds (default 20; the suite runs that, and README
gives the run of a full minute), the shipper's resident memory sampled
twice a second. Its growth from the third second of the outage on must stay
under 2 MiB while the collector writes many times that; then the store
starts again, the collector stops, and every line of the files must be in
the store once (rows and lines set aside, at their offsets).
"""

import argparse
import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SKIP = 77
RATE = 1000
GROWTH_LIMIT = 2 << 20  # bytes: two batches are well below it
SETTLE = 3  # seconds of the outage before the baseline: the batch being built fills


def log(text):
    print('[%7.2f] %s' % (time.monotonic() - START, text), flush=True)


START = time.monotonic()


def resident(pid):
    """Resident memory of `pid` in bytes."""
    with open('/proc/%d/status' % pid) as f:
        for line in f:
            if line.startswith('VmRSS:'):
                return int(line.split()[1]) * 1024
    raise RuntimeError('no VmRSS for %d' % pid)


def written(host):
    return sum(os.path.getsize(path) for path in host.files())


def scenario(build, seconds):
    problems = []
    with fleet.Fleet(build, prefix='wq5outage.') as run:
        pg = run.postgres()
        pg.run_file(os.path.join(SOURCE, 'sql', 'schema.sql'))
        host = run.host('outage', os.path.join(SOURCE, 'samples', 'demo.jsonl'), RATE)
        host.start_collector()
        shipper = run.shipper(host, {'WQ5SHIP_BATCH_RECORDS': '1000'})
        fleet.wait_until(lambda: len(host.files()) >= 2 and fleet.store_positions(pg, host.name), 60,
                         'a rollover and rows shipped')
        log('shipping; resident memory of the shipper %d KiB' % (resident(shipper.pid) >> 10))

        pg.stop('immediate')
        begin, size_at_stop = time.monotonic(), written(host)
        samples = []  # (seconds into the outage, resident bytes)
        while time.monotonic() - begin < seconds:
            samples.append((time.monotonic() - begin, resident(shipper.pid)))
            time.sleep(0.5)
        during = written(host) - size_at_stop
        pg.start()
        baseline = next(rss for at, rss in samples if at >= SETTLE)
        peak = max(rss for at, rss in samples if at >= SETTLE)
        log('store down %d s: the collector wrote %.1f MiB; shipper resident %s KiB (every 5 s)'
            % (seconds, during / 2 ** 20, ' '.join(str(rss >> 10) for at, rss in samples[::10])))
        log('growth from second %d on: %d KiB (limit %d KiB)' % (SETTLE, (peak - baseline) >> 10, GROWTH_LIMIT >> 10))
        if peak - baseline >= GROWTH_LIMIT:
            problems.append('the shipper grew by %d KiB while the store was down' % ((peak - baseline) >> 10))
        if during < 4 * GROWTH_LIMIT:
            problems.append('the collector wrote only %d KiB during the outage: no measure' % (during >> 10))
        if not shipper.alive():
            problems.append('the shipper ended during the outage:\n' + shipper.output())
        if 'trying again' not in shipper.output():
            problems.append('the shipper did not say that the store was down')

        status = host.collector.stop(60)
        if status != 0:
            problems.append('collector: exit status %s' % status)
        sizes = host.whole_sizes()
        try:
            fleet.wait_until(lambda: all(fleet.store_positions(pg, host.name).get(n) == s for n, s in sizes.items()),
                             120, 'wq5.position at the end of every file', interval=0.5)
        except fleet.Timeout as e:
            problems.append(str(e))
        log('caught up: %d files, %.1f MiB' % (len(sizes), sum(sizes.values()) / 2 ** 20))
        status = shipper.stop(30)
        if status != 0:
            problems.append('shipper: exit status %s after SIGTERM' % status)
        counts = fleet.account_host(host, fleet.store_pieces(pg, host.name))
        log('lines %(lines)d, rows %(rows)d, lost %(lost)d, duplicated %(duplicated)d, misplaced %(misplaced)d'
            % counts)
        if counts['lost'] or counts['duplicated'] or counts['misplaced']:
            problems.append('not every line once: %s' % counts)
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('build')
    parser.add_argument('--seconds', type=int, default=20, help='how long the store stays down (default 20)')
    args = parser.parse_args()
    reason = fleet.Postgres.missing()
    for program in ('wq5collector', 'wq5ship'):
        if not reason and not os.access(os.path.join(args.build, program), os.X_OK):
            reason = '%s/%s is not built' % (args.build, program)
    if reason:
        print('SKIP: ' + reason)
        return SKIP
    budget = 200 + args.seconds

    def over_budget(_sig, _frame):
        raise fleet.Timeout('the run took over %d seconds' % budget)

    signal.signal(signal.SIGALRM, over_budget)
    signal.alarm(budget)
    try:
        problems = scenario(args.build, args.seconds)
    except (fleet.Timeout, RuntimeError) as e:
        problems = [str(e)]
    for problem in problems:
        print('FAIL: ' + problem)
    print('PASS' if not problems else 'FAILED')
    return 1 if problems else 0


if __name__ == '__main__':
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
