#!/usr/bin/env python3
"""Shipping the collectors' log files into PostgreSQL the way an operator
would without wq5ship, through the same faults as tests/fleet_test.py, and
what each way loses or stores twice.

rsyslog: on each of three hosts an rsyslog follows the host's log files
(imfile, a wildcard so that rolled-over files are picked up) and forwards
every line over RELP (omrelp) to a central rsyslog (imrelp) that inserts it
into PostgreSQL (ompgsql) as a row (host, line) of a table of its own. Both
forwarding actions have disk-assisted queues that are saved on shutdown and
retry for ever. Faults, at the same moments as in the test: host-a's
forwarder is killed with SIGKILL in the middle of the run and started
again; PostgreSQL is stopped with -m immediate while rows flow; while it is
down, host-c's forwarder starts for the first time and the central rsyslog
is stopped and started again (so that the one that writes to PostgreSQL
starts while the store is down); the store stays down until every host
has started a new file. After the collectors stop, every rsyslog gets time
to deliver what it holds (until the table has not grown for a while).

imfile keeps how far it has read each file in a state file. Two settings
are measured: the state written after every batch of lines handed on
(persistStateAfterSubmission, the most an operator can ask for) and the
default (written when rsyslog stops in order).

A third rsyslog run keeps the central rsyslog running through the outage
(state after every submission), to tell what the store's crash alone
costs. wq5ship: the scenario of tests/fleet_test.py, when build/wq5ship
exists.

Every rsyslogd is started here with -n -f CONF -i PIDFILE on its own
configuration, work and spool directories and loopback ports; the
machine's own syslog service is never touched. Run by hand (as root or
not), it prints a table per host and system:

    scripts/rsyslog-compare.py [--runs N] [BUILD_DIR]   (3 runs, build/ by default)
"""

import collections
import os
import shutil
import signal
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, 'tests'))
import fleet  # noqa: E402
import fleet_test  # noqa: E402

RSYSLOGD = shutil.which('rsyslogd') or '/usr/sbin/rsyslogd'
HOSTS = fleet_test.HOSTS
RATE = fleet_test.RATE


def log(text):
    fleet_test.log(text)


def forwarder_conf(host, work, relp_port, state_after_submission):
    """The configuration of the rsyslog on `host`: its log files into RELP."""
    persist = 'persistStateAfterSubmission="on"' if state_after_submission else ''
    return '''global(workDirectory="{work}" localHostName="{host}" maxMessageSize="64k")
module(load="imfile" mode="inotify")
module(load="omrelp")
input(type="imfile" file="{logs}/*.wq5" tag="wq5" ruleset="forward" {persist})
ruleset(name="forward") {{
  action(type="omrelp" target="127.0.0.1" port="{port}" template="RSYSLOG_SyslogProtocol23Format"
         queue.type="LinkedList" queue.filename="forward" queue.saveOnShutdown="on"
         queue.maxDiskSpace="1g" action.resumeRetryCount="-1" action.resumeInterval="1")
}}
*.* action(type="omfile" file="{work}/rsyslog.log")
'''.format(host=host.name, work=work, logs=host.log_dir, port=relp_port, persist=persist)


def central_conf(work, relp_port, pg):
    """The configuration of the central rsyslog: RELP in, a row per line into
    PostgreSQL."""
    return '''global(workDirectory="{work}" maxMessageSize="64k")
module(load="imrelp")
module(load="ompgsql")
input(type="imrelp" address="127.0.0.1" port="{port}" ruleset="store")
template(name="row" type="list" option.stdsql="on") {{
  constant(value="INSERT INTO rsyslog_lines (host, line) VALUES ('")
  property(name="hostname")
  constant(value="', '")
  property(name="msg")
  constant(value="')")
}}
ruleset(name="store") {{
  action(type="ompgsql" conninfo="{uri}" template="row"
         queue.type="LinkedList" queue.filename="store" queue.saveOnShutdown="on"
         queue.maxDiskSpace="1g" action.resumeRetryCount="-1" action.resumeInterval="1")
}}
*.* action(type="omfile" file="{work}/rsyslog.log")
'''.format(work=work, port=relp_port, uri="postgresql://%s@127.0.0.1:%d/%s" % (pg.USER, pg.port, pg.DATABASE))


def written(hosts):
    """{host name: whole lines in its files so far}."""
    return {h.name: sum(len(entries) for entries in h.lines().values()) for h in hosts}


class Growth:
    """True once the table has grown between two calls."""

    def __init__(self, pg):
        self.pg = pg
        self.last = None

    def __call__(self):
        now = sum(rsyslog_counts(self.pg).values())
        grew = self.last is not None and now > self.last
        self.last = now
        return grew


def phases(host, stored, marks):
    """Where in the run the lines that went wrong were written: for each
    label of `marks` (label, {host: lines written by then}), the lines of
    that stretch lost and duplicated, as {label: [lost, duplicated]}."""
    stream = [line for entries in host.lines().values() for _, line in entries]
    index = {}
    for i, line in enumerate(stream):
        index.setdefault(line, i)
    want, have = collections.Counter(stream), collections.Counter(stored)
    result = {label: [0, 0] for label, _ in marks}
    for which, diff in ((0, want - have), (1, have - want)):
        for line, n in diff.items():
            i = index.get(line, len(stream))
            label = next((label for label, counts in marks if i < counts[host.name]), marks[-1][0])
            result[label][which] += n
    return result


class Rsyslog:
    """One rsyslogd of ours: configuration, work directory, pid file."""

    def __init__(self, run, name, conf):
        self.run = run
        self.dir = os.path.join(run.root, 'rsyslog-' + name)
        self.work = os.path.join(self.dir, 'work')
        os.makedirs(self.work)
        self.conf_path = os.path.join(self.dir, 'rsyslog.conf')
        with open(self.conf_path, 'w') as f:
            f.write(conf(self.work))
        self.process = None

    def start(self):
        args = [RSYSLOGD, '-n', '-f', self.conf_path, '-i', os.path.join(self.dir, 'rsyslogd.pid')]
        check = subprocess.run([RSYSLOGD, '-N1', '-f', self.conf_path], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, timeout=60)
        if check.returncode != 0:
            raise RuntimeError('rsyslogd -N1 -f %s:\n%s' % (self.conf_path, check.stdout.decode()))
        self.process = self.run.start(args, fleet.clean_env({}), os.path.join(self.dir, 'rsyslogd.out'))
        return self.process


def rsyslog_counts(pg):
    return {host.decode(): int(n) for host, n in pg.rows('SELECT host, count(*) FROM rsyslog_lines GROUP BY host')}


def rsyslog_scenario(build, state_after_submission, restart_central=True):
    """The faults of the test with rsyslog doing the shipping; ({host:
    counts}, [what happened]). Without `restart_central` the central rsyslog
    runs throughout (to tell what the store's crash alone costs)."""
    with fleet.Fleet(build, prefix='wq5rsyslog.') as run:
        pg = run.postgres()
        pg.sql('CREATE TABLE rsyslog_lines (id bigserial PRIMARY KEY, host text NOT NULL, line text NOT NULL, '
               'stored timestamptz NOT NULL DEFAULT clock_timestamp())')
        relp_port = fleet.free_port()
        central = Rsyslog(run, 'central', lambda work: central_conf(work, relp_port, pg))
        central.start()
        hosts = [run.host(name, os.path.join(ROOT, 'samples', 'demo.jsonl'), RATE) for name in HOSTS]
        forwarders = {h.name: Rsyslog(run, h.name, lambda work, h=h: forwarder_conf(h, work, relp_port,
                                                                                   state_after_submission))
                      for h in hosts}
        for host in hosts:
            host.start_collector()
        for name in HOSTS[:2]:
            forwarders[name].start()
        log('PostgreSQL on 127.0.0.1:%d, central rsyslog on RELP port %d, collectors of %s, forwarders of %s'
            % (pg.port, relp_port, ', '.join(HOSTS), ', '.join(HOSTS[:2])))

        fleet.wait_until(lambda: min(fleet_test.counts_of_files(hosts)) >= 2 and all(
            rsyslog_counts(pg).get(name) for name in HOSTS[:2]), 90, 'a rollover on every host and rows stored')

        # 1. SIGKILL of host-a's forwarder in the middle of the run, lines in flight.
        stored = rsyslog_counts(pg).get('host-a', 0)
        forwarders['host-a'].process.kill()
        marks = [('before the SIGKILL of host-a\'s forwarder', written(hosts))]
        log('killed host-a forwarder with SIGKILL: %d lines written, %d stored'
            % (marks[0][1]['host-a'], stored))
        forwarders['host-a'].start()
        log('host-a forwarder started again')

        # 2. PostgreSQL stopped with -m immediate while rows flow in.
        growing = Growth(pg)
        fleet.wait_until(growing, 60, 'rows flowing into the table', interval=0.2)
        pg.stop('immediate')
        marks.append(('between that and the store\'s crash', written(hosts)))
        log('PostgreSQL stopped with -m immediate while the central rsyslog inserted')
        files_at_stop = fleet_test.counts_of_files(hosts)

        # 3. While the store is down: host-c's forwarder starts, and the central
        # rsyslog stops in order and starts again.
        forwarders['host-c'].start()
        notes = []
        status = None
        if restart_central:
            status = central.process.stop(60)
            if status != 0:
                notes.append('the central rsyslog, stopped with SIGTERM while PostgreSQL was down, ended with %s'
                             % ('signal %d' % -status if status and status < 0 else 'status %s' % status))
            central.start()
        log('host-c forwarder started%s while PostgreSQL is down'
            % (', central rsyslog stopped (status %s) and started again' % status if restart_central else ''))
        fleet.wait_until(lambda: all(n > m for n, m in zip(fleet_test.counts_of_files(hosts), files_at_stop)), 60,
                         'a new file on every host while PostgreSQL is down')
        pg.start()
        marks.append(('while the store was down', written(hosts)))
        log('PostgreSQL started again; files per host %s' % fleet_test.counts_of_files(hosts))
        files_at_start = fleet_test.counts_of_files(hosts)
        fleet.wait_until(lambda: all(n > m for n, m in zip(fleet_test.counts_of_files(hosts), files_at_start)), 60,
                         'one more file on every host')
        for host in hosts:
            host.collector.stop(60)
        marks.append(('after the store came back', written(hosts)))
        total = sum(len(e) for h in hosts for e in h.lines().values())
        log('collectors stopped; %d lines in %s files' % (total, fleet_test.counts_of_files(hosts)))

        # Delivery: until the table has not grown for 20 seconds (10 minutes at most).
        last, since, deadline = -1, time.monotonic(), time.monotonic() + 600
        while time.monotonic() < deadline and time.monotonic() - since < 20:
            now = sum(rsyslog_counts(pg).values())
            if now != last:
                last, since = now, time.monotonic()
            time.sleep(1)
        log('table settled at %d rows' % last)
        for name, forwarder in sorted(forwarders.items()):
            forwarder.process.stop(60)
        central.process.stop(60)
        for name, rsyslog in [('central', central)] + sorted(forwarders.items()):
            seen = {}
            for line in rsyslog.process.output().splitlines():
                key = line.split(' [v8')[0]
                seen[key] = seen.get(key, 0) + 1
            for key, n in seen.items():
                notes.append('%s rsyslogd said %d times: %s' % (name, n, key))

        results = {}
        for host in hosts:
            rows = [line for (line,) in pg.rows('SELECT line FROM rsyslog_lines WHERE host = %s'
                                                % fleet.literal(host.name))]
            results[host.name] = fleet.compare_host(host, [(None, None, line) for line in rows])
            results[host.name]['phases'] = phases(host, rows, marks)
        return results, notes


def print_table(title, results):
    print('\n%s' % title)
    print('| host | lines written | rows stored | lost | duplicated |')
    print('|---|---:|---:|---:|---:|')
    for name, r in sorted(results.items()):
        print('| %s | %d | %d | %d | %d |' % (name, r['lines'], r['rows'], r['lost'], r['duplicated']))
    for name, r in sorted(results.items()):
        for label, (lost, duplicated) in r.get('phases', {}).items():
            if lost or duplicated:
                print('  %s, lines written %s: %d lost, %d duplicated' % (name, label, lost, duplicated))


def add(total, results):
    for name, r in results.items():
        t = total.setdefault(name, {'lines': 0, 'rows': 0, 'lost': 0, 'duplicated': 0, 'phases': {}})
        for key in ('lines', 'rows', 'lost', 'duplicated'):
            t[key] += r[key]
        for label, (lost, duplicated) in r.get('phases', {}).items():
            p = t['phases'].setdefault(label, [0, 0])
            p[0] += lost
            p[1] += duplicated


def main():
    args = sys.argv[1:]
    runs = 3
    if len(args) >= 2 and args[0] == '--runs':
        runs = int(args[1])
        args = args[2:]
    build = os.path.abspath(args[0] if args else os.path.join(ROOT, 'build'))
    reason = fleet.Postgres.missing()
    if not reason and not os.access(RSYSLOGD, os.X_OK):
        reason = 'rsyslogd is missing (Debian packages rsyslog, rsyslog-relp, rsyslog-pgsql)'
    if not reason and not os.access(os.path.join(build, 'wq5collector'), os.X_OK):
        reason = '%s/wq5collector is not built' % build
    if reason:
        print(reason, file=sys.stderr)
        return 1
    systems = [('rsyslog, read position saved after every submission', lambda: rsyslog_scenario(build, True)),
               ('rsyslog, read position saved on orderly stop (default)', lambda: rsyslog_scenario(build, False)),
               ('rsyslog, read position saved after every submission, central rsyslog not restarted',
                lambda: rsyslog_scenario(build, True, restart_central=False))]
    if os.access(os.path.join(build, 'wq5ship'), os.X_OK):
        systems.append(('wq5ship', lambda: fleet_test.scenario(build)))
    else:
        print('%s/wq5ship is not built: no wq5ship column' % build)
    totals = {label: {} for label, _ in systems}
    for run in range(1, runs + 1):
        for label, scenario in systems:
            log('== run %d: %s' % (run, label))
            results, notes = scenario()
            for note in notes:
                print('  ' + note)
            print_table('run %d: %s' % (run, label), results)
            add(totals[label], results)
    for label, total in totals.items():
        print_table('all %d runs: %s' % (runs, label), total)
    return 0


if __name__ == '__main__':
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    sys.exit(main())
