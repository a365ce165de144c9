"""A fleet on one machine, for the tests and measurements of shipping log
files into PostgreSQL: a throw-away PostgreSQL 15 cluster, collectors that
stand for hosts (each with its own log directory and collector id, replaying
a capture in a loop), the programs that ship their files, and the comparison
of every host's log lines with what reached the store.

Standard library only. Everything lives in one temporary directory; a
Fleet used as a context manager kills what it started, stops the cluster
and removes the directory on any exit, also on SIGTERM, SIGINT and SIGHUP.
"""

import collections
import glob
import os
import pwd
import select
import shutil
import signal
import socket
import subprocess
import sys
import struct
import tempfile
import threading
import time

PG_BIN = '/usr/lib/postgresql/15/bin'


class Timeout(Exception):
    """A bounded wait ended before its condition held."""


def wait_until(condition, timeout, what, interval=0.1):
    """Polls condition() until it returns something true and returns that;
    raises Timeout naming `what` once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise Timeout('gave up after %gs waiting for %s' % (timeout, what))
        time.sleep(interval)


def free_port():
    """A TCP port on the loopback address that nothing listens on now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def literal(text):
    """`text` as an SQL string literal."""
    return "'" + text.replace("'", "''") + "'"


def group_members(pgid):
    """The processes of process group `pgid`."""
    members = []
    for entry in os.listdir('/proc'):
        if entry.isdigit():
            try:
                with open('/proc/%s/stat' % entry) as f:
                    stat = f.read()
            except OSError:
                continue
            # pid (comm) state ppid pgrp ...: comm may hold spaces and parentheses
            if int(stat[stat.rfind(')') + 2:].split()[2]) == pgid:
                members.append(int(entry))
    return members


def tcp_ports(pgid):
    """The local ports of the TCP sockets that the processes of group `pgid`
    hold: what pg_stat_activity.client_port shows for their connections."""
    inodes = set()
    for pid in group_members(pgid):
        fd_dir = '/proc/%d/fd' % pid
        try:
            fds = os.listdir(fd_dir)
        except OSError:
            continue
        for fd in fds:
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith('socket:['):
                inodes.add(target[8:-1])
    ports = set()
    for table in ('/proc/net/tcp', '/proc/net/tcp6'):
        try:
            with open(table) as f:
                next(f)
                for row in f:
                    fields = row.split()
                    if len(fields) > 9 and fields[9] in inodes:
                        ports.add(int(fields[1].rsplit(':', 1)[1], 16))
        except OSError:
            pass
    return ports


class Process:
    """A program started in a process group of its own, its standard output
    and error going to a file."""

    def __init__(self, args, env, out_path, cwd=None):
        self.args = args
        self.out_path = out_path
        with open(out_path, 'ab') as out:
            self.popen = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                          stderr=subprocess.STDOUT, cwd=cwd, start_new_session=True)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def signal(self, sig):
        if self.alive():
            try:
                os.killpg(self.pid, sig)
            except ProcessLookupError:
                pass

    def wait(self, timeout):
        """The exit status (negative: the signal), or None on timeout."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, timeout=30):
        """SIGTERM, then the exit status within `timeout` seconds (None: it
        did not end and was killed)."""
        self.signal(signal.SIGTERM)
        status = self.wait(timeout)
        if status is None:
            self.kill()
        return status

    def kill(self):
        self.signal(signal.SIGKILL)
        self.popen.wait()

    def output(self):
        try:
            with open(self.out_path, 'rb') as f:
                return f.read().decode('utf-8', 'replace')
        except OSError:
            return ''


class Postgres:
    """A PostgreSQL 15 cluster of its own: data and Unix socket in `directory`,
    TCP on a free loopback port, run by the `postgres` system user when we
    are root (the server refuses to run as root), by ourselves otherwise.
    Clients connect as the superuser `wq5`, trusted, to the database `wq5`."""

    USER = 'wq5'
    DATABASE = 'wq5'

    @staticmethod
    def missing():
        """Why no cluster can be made here, or None."""
        for program in ('initdb', 'pg_ctl', 'psql'):
            if not os.access(os.path.join(PG_BIN, program), os.X_OK):
                return '%s/%s is missing (Debian package postgresql-15)' % (PG_BIN, program)
        if os.geteuid() == 0:
            try:
                pwd.getpwnam('postgres')
            except KeyError:
                return 'running as root and there is no postgres system user to run the server'
            if not shutil.which('runuser'):
                return 'running as root and runuser is missing'
        return None

    def __init__(self, directory):
        self.dir = directory
        self.data = os.path.join(directory, 'data')
        self.server_log = os.path.join(directory, 'server.log')
        self.port = free_port()
        os.makedirs(directory)
        self.owner = 'postgres' if os.geteuid() == 0 else None
        if self.owner:
            entry = pwd.getpwnam(self.owner)
            os.chown(directory, entry.pw_uid, entry.pw_gid)

    def _server_command(self, args, timeout=120):
        command = [os.path.join(PG_BIN, args[0])] + args[1:]
        if self.owner:
            command = ['runuser', '-u', self.owner, '--'] + command
        done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=timeout, cwd=self.dir)
        return done.returncode, done.stdout.decode('utf-8', 'replace')

    def init(self):
        rc, out = self._server_command(['initdb', '-D', self.data, '-U', self.USER, '-A', 'trust',
                                        '-E', 'UTF8', '--locale=C', '--no-sync'])
        if rc != 0:
            raise RuntimeError('initdb failed:\n' + out)
        with open(os.path.join(self.data, 'postgresql.conf'), 'a') as conf:
            conf.write("\nlisten_addresses = '127.0.0.1'\nport = %d\nunix_socket_directories = '%s'\n"
                       "max_connections = 50\n" % (self.port, self.dir))

    def start(self):
        rc, out = self._server_command(['pg_ctl', '-D', self.data, '-l', self.server_log, '-w', '-t', '60',
                                        'start'])
        if rc != 0:
            raise RuntimeError('pg_ctl start failed:\n%s\n%s' % (out, self.log_tail()))

    def stop(self, mode='fast'):
        """Stops the server; mode 'immediate' ends every server process at
        once, without a checkpoint, like a crash."""
        rc, out = self._server_command(['pg_ctl', '-D', self.data, '-m', mode, '-w', '-t', '60', 'stop'])
        if rc != 0:
            raise RuntimeError('pg_ctl stop -m %s failed:\n%s' % (mode, out))

    def reload(self):
        """Makes the server read its configuration (pg_hba.conf) again."""
        rc, out = self._server_command(['pg_ctl', '-D', self.data, 'reload'])
        if rc != 0:
            raise RuntimeError('pg_ctl reload failed:\n' + out)

    def running(self):
        return os.path.exists(os.path.join(self.data, 'postmaster.pid'))

    def log_tail(self, lines=20):
        try:
            with open(self.server_log, errors='replace') as f:
                return ''.join(f.readlines()[-lines:])
        except OSError:
            return ''

    def env(self):
        """The libpq variables that lead a client to this cluster."""
        return {'PGHOST': '127.0.0.1', 'PGPORT': str(self.port), 'PGUSER': self.USER,
                'PGDATABASE': self.DATABASE}

    def conninfo(self):
        return 'host=127.0.0.1 port=%d user=%s dbname=%s' % (self.port, self.USER, self.DATABASE)

    def _psql(self, extra, database, timeout, stdin=None):
        env = dict(os.environ)
        env.update(self.env(), PGDATABASE=database, PGCONNECT_TIMEOUT='5')
        command = [os.path.join(PG_BIN, 'psql'), '-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1'] + extra
        done = subprocess.run(command, env=env, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=timeout)
        if done.returncode != 0:
            raise RuntimeError('psql %s failed: %s' % (' '.join(extra), done.stderr.decode('utf-8', 'replace')))
        return done.stdout

    def sql(self, statement, database=DATABASE, timeout=60):
        """Runs `statement`; its output in psql's unaligned form."""
        return self._psql(['-c', statement], database, timeout).decode('utf-8', 'replace')

    def rows(self, query, timeout=120):
        """The rows of `query` as tuples of bytes (no field may hold a
        newline or a zero byte)."""
        out = self._psql(['-z', '-c', query], self.DATABASE, timeout)
        return [tuple(line.split(b'\0')) for line in out.split(b'\n') if line]

    def create_database(self):
        self.sql('CREATE DATABASE %s' % self.DATABASE, database='postgres')

    def run_file(self, path):
        self._psql(['-f', path], self.DATABASE, 120)

    def lock(self, table, mode):
        """A connection holding `table` locked in `mode` until release()."""
        return TableLock(self, table, mode)


class TableLock:
    """A psql session inside a transaction that holds a table lock, so that
    any writer of that table stops in the middle of its own transaction."""

    def __init__(self, pg, table, mode, timeout=30):
        env = dict(os.environ)
        env.update(pg.env())
        self.popen = subprocess.Popen([os.path.join(PG_BIN, 'psql'), '-X', '-q', '-A', '-t', '-v', 'ON_ERROR_STOP=1'],
                                      env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
        self.popen.stdin.write(('BEGIN;\nLOCK TABLE %s IN %s MODE;\nSELECT \'held\';\n' % (table, mode)).encode())
        self.popen.stdin.flush()
        ready, _, _ = select.select([self.popen.stdout], [], [], timeout)
        if not ready or self.popen.stdout.readline().strip() != b'held':
            self.release()
            raise RuntimeError('could not lock %s' % table)

    def release(self):
        try:
            self.popen.stdin.write(b'COMMIT;\n')
            self.popen.stdin.close()
        except OSError:
            pass  # the server went away with the lock
        try:
            self.popen.wait(30)
        except subprocess.TimeoutExpired:
            self.popen.kill()
            self.popen.wait()
        self.popen.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.release()


def clean_env(extra):
    """Our environment without any setting of the collector, the collection
    library, the trace library or libpq, with `extra` added."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(('WQ5', 'ZUB1_', 'MOQ_', 'PG'))}
    env.update(extra)
    return env


class Host:
    """One host of the fleet: a collector with its own directory, log
    directory and collector id, replaying `replay` in a loop at `rate`
    tables per second, with files limited to 1 MiB so that they roll over
    while they are shipped."""

    KINDS = ('HTTP', 'HTTPOBJ', 'HTTPS', 'MS_VIDEO', 'MS_AUDIO', 'REAL_VIDEO', 'REAL_AUDIO', 'QUICKTIME')

    def __init__(self, fleet, name, replay, rate):
        self.fleet = fleet
        self.name = name
        self.dir = os.path.join(fleet.root, name)
        self.log_dir = os.path.join(self.dir, 'log')
        os.makedirs(self.log_dir)
        self.replay = replay
        self.rate = rate
        self.collector = None

    def start_collector(self):
        env = {'WQ5_WORK_PATH': self.dir, 'WQ5_LOG_DIR': self.log_dir, 'WQ5_COLLECTOR_ID': self.name,
               'WQ5_LOG_MAX_SIZE_MB': '1', 'WQ5_LOG_KEEPDAYS': '0',
               'ZUB1_REPLAY': self.replay, 'ZUB1_LOOPS': '0', 'ZUB1_RATE': str(self.rate),
               'MOQ_TRACE': 'error', 'MOQ_TRACE_FILE': os.path.join(self.dir, 'trace.log')}
        env.update(('WQ5_LOG_' + kind, 'Y') for kind in self.KINDS)
        self.collector = self.fleet.start([os.path.join(self.fleet.build, 'wq5collector')], clean_env(env),
                                          os.path.join(self.dir, 'collector.out'))
        return self.collector

    def files(self):
        """The host's log files, oldest first (day, then sequence number)."""
        def order(path):
            parts = os.path.basename(path).split('.')
            return parts[0], int(parts[1]) if len(parts) == 3 and parts[1].isdigit() else 0
        return sorted(glob.glob(os.path.join(self.log_dir, '*.wq5')), key=order)

    def lines(self):
        """Every whole line of the host's files: {file name: [(offset, line)]}."""
        result = {}
        for path in self.files():
            with open(path, 'rb') as f:
                data = f.read()
            found, offset = [], 0
            while True:
                end = data.find(b'\n', offset)
                if end < 0:
                    break
                found.append((offset, data[offset:end]))
                offset = end + 1
            result[os.path.basename(path)] = found
        return result

    def whole_sizes(self):
        """{file name: bytes up to the end of its last whole line}."""
        sizes = {}
        for path in self.files():
            with open(path, 'rb') as f:
                data = f.read()
            sizes[os.path.basename(path)] = data.rfind(b'\n') + 1
        return sizes


def store_positions(pg, host):
    """{file name: byte offset shipped} of `host` in wq5.position."""
    rows = pg.rows('SELECT log_file, byte_offset FROM wq5.position WHERE log_host = %s' % literal(host))
    positions = {}
    for log_file, offset in rows:
        name = os.path.basename(log_file.decode())
        positions[name] = max(positions.get(name, 0), int(offset))
    return positions


def store_pieces(pg, host, generation=None):
    """{file name: [(offset, bytes)]} of `host`: every row of the record
    tables (as the line it came from) and every line set aside, of the
    latest generation of each file (or of `generation`)."""
    rows = pg.rows("SELECT log_file, log_generation, log_offset, encode(convert_to(line, 'UTF8'), 'hex') "
                   "FROM wq5.lines WHERE log_host = %s "
                   "UNION ALL SELECT log_file, log_generation, log_offset, encode(line, 'hex') "
                   "FROM wq5.set_aside WHERE log_host = %s" % (literal(host), literal(host)))
    chosen, pieces = {}, {}
    for name, stored_generation, offset, data in rows:
        name = os.path.basename(name.decode())
        chosen[name] = generation or max(chosen.get(name, 0), int(stored_generation))
        pieces.setdefault((name, int(stored_generation)), []).append((int(offset), bytes.fromhex(data.decode())))
    return {name: pieces.get((name, g), []) for name, g in chosen.items()}


def account_pieces(data, pieces):
    """Lays the stored pieces [(offset, bytes)] of one file over its bytes
    `data` (whole lines only) and counts what does not fit: lines no piece
    holds (lost), pieces over bytes another piece holds already
    (duplicated), and pieces whose bytes are not those at their offset
    (misplaced). Every line of the file must be held by pieces that follow
    each other: a whole line, or the torn start of one and the record after
    it; between two pieces at most the newline that ends a line."""
    lost = duplicated = misplaced = 0
    at = 0
    for offset, piece in sorted(pieces):
        if data[offset:offset + len(piece)] != piece:
            misplaced += 1
            continue
        if offset < at:
            duplicated += 1
            continue
        gap = data[at:offset]
        if gap not in (b'', b'\n'):
            lost += max(1, gap.count(b'\n'))
        at = offset + len(piece)
    if data[at:] not in (b'', b'\n'):
        lost += max(1, data[at:].count(b'\n'))
    return lost, duplicated, misplaced


def account_host(host, pieces):
    """Compares a host's log files with the pieces stored for it
    ({file name: [(offset, bytes)]}, from store_pieces): counts of files,
    lines, rows (pieces), lost, duplicated and misplaced."""
    result = collections.Counter(files=0, lines=0, rows=0, lost=0, duplicated=0, misplaced=0)
    names = set(pieces)
    for path in host.files():
        name = os.path.basename(path)
        names.discard(name)
        with open(path, 'rb') as f:
            data = f.read()
        data = data[:data.rfind(b'\n') + 1]
        lost, duplicated, misplaced = account_pieces(data, pieces.get(name, []))
        result.update(files=1, lines=data.count(b'\n'), rows=len(pieces.get(name, [])), lost=lost,
                      duplicated=duplicated, misplaced=misplaced)
    for name in names:  # rows of a file that is not there
        result.update(rows=len(pieces[name]), misplaced=len(pieces[name]))
    return dict(result)


def multiset_difference(expected, stored):
    """(lost, duplicated): lines of `expected` missing from `stored`, and
    rows of `stored` beyond `expected` (twice stored, or never written),
    both counted with multiplicity."""
    want, have = collections.Counter(expected), collections.Counter(stored)
    return sum((want - have).values()), sum((have - want).values())


def compare_host(host, stored):
    """Compares a host's log lines with the rows stored for it, given as
    [(file name, offset, line)] (offsets may be None where the store keeps
    none). Returns a dict of counts: lines, rows, lost, duplicated, and
    misplaced (rows whose file and offset do not hold their line)."""
    written = host.lines()
    expected = [line for entries in written.values() for _, line in entries]
    lost, duplicated = multiset_difference(expected, [line for _, _, line in stored])
    at = {(name, offset): line for name, entries in written.items() for offset, line in entries}
    misplaced = sum(1 for name, offset, line in stored if offset is not None and at.get((name, offset)) != line)
    return {'files': len(written), 'lines': len(expected), 'rows': len(stored), 'lost': lost,
            'duplicated': duplicated, 'misplaced': misplaced}


class CutProxy:
    """A TCP relay on a free loopback port in front of the cluster, that can
    cut the network in the middle of a COPY: once armed, it closes both
    sides of the connection that is sending a CopyData message, after
    passing on half of that message. It follows the client's side of the
    protocol for that: untyped messages (SSLRequest, the startup packet)
    until the startup packet, then a type byte and a length each."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.bind(('127.0.0.1', 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.armed = threading.Event()
        self.cut = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(('127.0.0.1', self.target), timeout=5)
            except OSError:
                client.close()  # the cluster is down: as if refused
                continue
            server.settimeout(None)
            threading.Thread(target=self._relay, args=(client, server), daemon=True).start()

    def _relay(self, client, server):
        sockets = [client, server]
        pending = b''  # the client's bytes not yet passed on
        startup = True
        try:
            while True:
                readable, _, _ = select.select(sockets, [], [])
                if server in readable:
                    data = server.recv(65536)
                    if not data:
                        return
                    client.sendall(data)
                if client in readable:
                    data = client.recv(65536)
                    if not data:
                        return
                    pending += data
                    # Pass on whole messages; stop half-way into a CopyData
                    # message when armed.
                    while True:
                        if startup:
                            if len(pending) < 8:
                                break
                            size, code = struct.unpack('!II', pending[:8])
                            if len(pending) < size:
                                break
                            startup = code != 196608  # protocol 3.0: the startup packet
                            server.sendall(pending[:size])
                            pending = pending[size:]
                            continue
                        if len(pending) < 5:
                            break
                        kind = pending[:1]
                        size = struct.unpack('!I', pending[1:5])[0] + 1
                        if kind == b'd' and self.armed.is_set() and size > 64:
                            server.sendall(pending[:min(size, len(pending)) // 2])
                            self.armed.clear()
                            self.cut.set()
                            return
                        if len(pending) < size:
                            break
                        server.sendall(pending[:size])
                        pending = pending[size:]
        except OSError:
            return
        finally:
            client.close()
            server.close()

    def close(self):
        self.listener.close()


class Fleet:
    """The temporary directory, the cluster and every process of one run."""

    def __init__(self, build, prefix='wq5fleet.'):
        self.build = os.path.abspath(build)
        self.root = tempfile.mkdtemp(prefix=prefix)
        os.chmod(self.root, 0o755)  # the server's user must reach its directory
        self.processes = []
        self.pg = None
        self.hosts = []
        self.proxies = []
        self._signals = {}

    def __enter__(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            self._signals[sig] = signal.signal(sig, self._interrupted)
        return self

    @staticmethod
    def _interrupted(sig, _frame):
        raise SystemExit('stopped by signal %d' % sig)

    def __exit__(self, *exc):
        for proxy in self.proxies:
            proxy.close()
        for process in self.processes:
            if process.alive():
                process.kill()
        if self.pg is not None and self.pg.running():
            try:
                self.pg.stop('immediate')
            except (RuntimeError, subprocess.TimeoutExpired) as e:
                print('cleanup: %s' % e, file=sys.stderr)
        if os.environ.get('WQ5_FLEET_KEEP') == '1':
            print('kept %s' % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
        for sig, handler in self._signals.items():
            signal.signal(sig, handler)

    def postgres(self):
        """Makes the cluster and its database; starts it."""
        self.pg = Postgres(os.path.join(self.root, 'pg'))
        self.pg.init()
        self.pg.start()
        self.pg.create_database()
        return self.pg

    def host(self, name, replay, rate):
        host = Host(self, name, replay, rate)
        self.hosts.append(host)
        return host

    def start(self, args, env, out_path, cwd=None):
        process = Process(args, env, out_path, cwd)
        self.processes.append(process)
        return process

    def cut_proxy(self, port):
        """A relay to `port` that can cut the network mid-COPY (CutProxy)."""
        proxy = CutProxy(port)
        self.proxies.append(proxy)
        return proxy

    def shipper(self, host, extra_env=None):
        """Starts wq5ship for `host`: its log directory, its name, the
        cluster through the libpq variables."""
        env = clean_env(self.pg.env())
        env.update(WQ5SHIP_LOG_DIR=host.log_dir, WQ5SHIP_HOST=host.name, PGAPPNAME='wq5ship-' + host.name)
        env.update(extra_env or {})
        return self.start([os.path.join(self.build, 'wq5ship')], env, os.path.join(host.dir, 'wq5ship.out'))
