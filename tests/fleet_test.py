#!/usr/bin/env python3
"""Three hosts shipping into one PostgreSQL through faults, every line once.

A PostgreSQL 15 of its own, three collectors (three hosts, 1 MiB files that
roll over during the run) and a wq5ship beside each. During the run:
  1. host-a's shipper is killed with SIGKILL while its batch is in flight
     (its transaction has written rows and waits for wq5.position, which the
     test holds locked), then started again;
  2. PostgreSQL is stopped with -m immediate while a batch is in flight;
  3. host-c's shipper starts for the first time while PostgreSQL is down,
     and the store stays down until every collector has started a new file;
then PostgreSQL starts again, and
  4. the network between host-b's shipper and PostgreSQL (a relay of the
     test's own) is cut in the middle of a COPY, half-way into a CopyData
     message. At the end the collectors stop with SIGTERM,
the shippers get a bounded time to reach the end of every file (wq5.position
against the file sizes) and stop with SIGTERM (exit status 0), and for each
host every line of its files must be in the store exactly once, as a row of
its table (wq5.lines gives it back as the line) or in wq5.set_aside, at the
file and offset it names, with the bytes the file holds there.

    tests/fleet_test.py BUILD_DIR        (exit 77: skipped, with the reason; under CI=true it fails instead)
"""

import os
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402
import skipping  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HOSTS = ('host-a', 'host-b', 'host-c')
RATE = 200  # tables per second and host: a new 1 MiB file about every 6 seconds
BUDGET = 330  # seconds for the whole run, below the ctest timeout, so that the cleanup always runs


def log(text):
    print('[%7.2f] %s' % (time.monotonic() - START, text), flush=True)


START = time.monotonic()


def in_flight(pg, shippers):
    """The backend of one of `shippers` that waits, inside its transaction,
    for the lock on wq5.position: (shipper, backend pid, whether its
    transaction has written anything yet, its statement), or None."""
    ports = {}
    for shipper in shippers:
        for port in fleet.tcp_ports(shipper.pid):
            ports[port] = shipper
    if not ports:
        return None
    rows = pg.rows("SELECT client_port, pid, backend_xid IS NOT NULL, left(query, 60) FROM pg_stat_activity "
                   "WHERE wait_event_type = 'Lock' AND xact_start IS NOT NULL AND client_port IN (%s)"
                   % ','.join(str(p) for p in ports))
    for port, pid, wrote, query in rows:
        return ports[int(port)], int(pid), wrote == b't', query.decode('utf-8', 'replace')
    return None


def counts_of_files(hosts):
    return [len(h.files()) for h in hosts]


def shipped_whole(pg, hosts):
    """Whether wq5.position of every host has reached the end of the last
    whole line of each of its files."""
    for host in hosts:
        positions = fleet.store_positions(pg, host.name)
        for name, size in host.whole_sizes().items():
            if positions.get(name, 0) != size:
                return False
    return True


def scenario(build, shipper_env=None):
    """Runs the scenario; returns ({host: counts}, [problems])."""
    problems = []
    with fleet.Fleet(build) as run:
        pg = run.postgres()
        pg.run_file(os.path.join(build, 'sql', 'schema.sql'))
        log('PostgreSQL on 127.0.0.1:%d, schema loaded' % pg.port)
        hosts = [run.host(name, os.path.join(SOURCE, 'samples', 'demo.jsonl'), RATE) for name in HOSTS]
        for host in hosts:
            host.start_collector()
        # host-b reaches the store through a relay that can cut the network.
        proxy = run.cut_proxy(pg.port)
        via_proxy = dict(shipper_env or {}, PGPORT=str(proxy.port))
        shippers = {'host-a': run.shipper(hosts[0], shipper_env), 'host-b': run.shipper(hosts[1], via_proxy)}
        log('collectors of %s and shippers of %s started' % (', '.join(HOSTS), ', '.join(shippers)))

        fleet.wait_until(lambda: min(counts_of_files(hosts)) >= 2 and all(
            fleet.store_positions(pg, name) for name in shippers), 90, 'a rollover on every host and rows shipped')
        log('files per host %s; host-a and host-b shipping' % counts_of_files(hosts))

        # 1. SIGKILL in the middle of a batch of host-a's shipper.
        with pg.lock('wq5.position', 'SHARE'):
            victim, backend, wrote, query = fleet.wait_until(
                lambda: in_flight(pg, [shippers['host-a']]), 60, "host-a's shipper inside a batch")
            shippers['host-a'].kill()
        log('killed host-a shipper with SIGKILL in its batch (backend %d, rows written in the transaction: %s, '
            'waiting in: %s)' % (backend, wrote, query))
        fleet.wait_until(lambda: not pg.rows('SELECT 1 FROM pg_stat_activity WHERE pid = %d' % backend), 60,
                         "the killed shipper's backend to end")
        shippers['host-a'] = run.shipper(hosts[0], shipper_env)
        log('host-a shipper started again')

        # 2. PostgreSQL stopped with -m immediate while a batch is in flight.
        with pg.lock('wq5.position', 'SHARE'):
            victim, backend, wrote, query = fleet.wait_until(
                lambda: in_flight(pg, list(shippers.values())), 60, 'a shipper inside a batch')
            pg.stop('immediate')
        log('PostgreSQL stopped with -m immediate while a batch of %s was in flight'
            % next(name for name, s in shippers.items() if s is victim))
        files_at_stop = counts_of_files(hosts)

        # 3. host-c's shipper starts while PostgreSQL is down.
        shippers['host-c'] = run.shipper(hosts[2], shipper_env)
        fleet.wait_until(lambda: all(n > m for n, m in zip(counts_of_files(hosts), files_at_stop)), 60,
                         'a new file on every host while PostgreSQL is down')
        if not shippers['host-c'].alive():
            problems.append('host-c shipper ended while PostgreSQL was down: status %s, output:\n%s'
                            % (shippers['host-c'].popen.returncode, shippers['host-c'].output()))
        said = shippers['host-c'].output().strip().splitlines()
        log('host-c shipper started while PostgreSQL was down; it said: %s' % (said[0] if said else '(nothing)'))
        pg.start()
        log('PostgreSQL started again; files per host %s' % counts_of_files(hosts))

        # 4. The network cut in the middle of a COPY of host-b's shipper,
        # while it catches up on what piled up during the outage.
        proxy.armed.set()
        fleet.wait_until(proxy.cut.is_set, 60, "a COPY of host-b's shipper cut by the network")
        log("network cut in the middle of a COPY of host-b's shipper")

        files_at_start = counts_of_files(hosts)
        fleet.wait_until(lambda: all(n > m for n, m in zip(counts_of_files(hosts), files_at_start)), 60,
                         'one more file on every host')
        for host in hosts:
            status = host.collector.stop(60)
            if status != 0:
                problems.append('%s collector: exit status %s' % (host.name, status))
        log('collectors stopped; files per host %s' % counts_of_files(hosts))

        try:
            fleet.wait_until(lambda: shipped_whole(pg, hosts), 90, 'wq5.position at the end of every file',
                             interval=0.5)
            log('every file shipped to its end')
        except fleet.Timeout as e:
            problems.append(str(e))
        for name, shipper in sorted(shippers.items()):
            status = shipper.stop(30)
            if status != 0:
                problems.append('%s shipper: exit status %s after SIGTERM, output:\n%s'
                                % (name, status, shipper.output()))
        log('shippers stopped with SIGTERM')

        results = {host.name: fleet.account_host(host, fleet.store_pieces(pg, host.name)) for host in hosts}
        for name, shipper in sorted(shippers.items()):
            out = shipper.output().strip()
            if out:
                log('%s shipper said (%d lines), last: %s' % (name, len(out.splitlines()), out.splitlines()[-1]))
    return results, problems


def over_budget(_sig, _frame):
    raise fleet.Timeout('the run took over %d seconds' % BUDGET)


def main():
    if len(sys.argv) != 2:
        print('usage: fleet_test.py BUILD_DIR', file=sys.stderr)
        return 2
    build = sys.argv[1]
    reason = fleet.Postgres.missing()
    for program in ('wq5collector', 'wq5ship'):
        if not reason and not os.access(os.path.join(build, program), os.X_OK):
            reason = '%s/%s is not built' % (build, program)
    if reason:
        return skipping.skip('fleet_test', reason)
    signal.signal(signal.SIGALRM, over_budget)
    signal.alarm(BUDGET)
    try:
        results, problems = scenario(build)
    except (fleet.Timeout, RuntimeError) as e:
        print('FAIL: %s' % e)
        return 1
    print('%-6s %5s %8s %8s %5s %10s %9s' % ('host', 'files', 'lines', 'rows', 'lost', 'duplicated', 'misplaced'))
    for name, r in sorted(results.items()):
        print('%-6s %5d %8d %8d %5d %10d %9d' % (name, r['files'], r['lines'], r['rows'], r['lost'],
                                                r['duplicated'], r['misplaced']))
        if r['lost'] or r['duplicated'] or r['misplaced'] or r['files'] < 3:
            problems.append('%s: %d lost, %d duplicated, %d misplaced, %d files'
                            % (name, r['lost'], r['duplicated'], r['misplaced'], r['files']))
    for problem in problems:
        print('FAIL: ' + problem)
    print('PASS' if not problems else 'FAILED')
    return 1 if problems else 0


if __name__ == '__main__':
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
