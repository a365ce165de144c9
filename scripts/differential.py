#!/usr/bin/env python3
"""Runs the collector of two builds over the same replay files and compares
what they wrote: every record with its GUID masked, as multisets, and the
counters of the library's status file.

    scripts/differential.sh [options] BUILD_A BUILD_B FILE_OR_DIR...

BUILD_A and BUILD_B are build directories as scripts/build.sh makes them,
each holding wq5collector, libzub1api.so and libmoq.so. Each FILE is a
table script (.jsonl), a HAR capture (.har) or a packet capture (.pcap,
.pcapng, .cap); a directory stands for the files of those kinds in it.

For each file, each delivery thread count and each build the collector
runs once in a fresh temporary directory, with every WQ5_LOG_ switch on and
the sample percentage 100; once the library has written its status file
(everything delivered and given back) the collector is stopped with
SIGTERM. Then the two builds' runs are compared:

- the records, every column as written except the GUID (header column 5,
  found by its name in src/mcolumns.h), as multisets: with two delivery
  threads the tables come in any order;
- with one delivery thread, which records share a GUID (a page and its
  objects): the multiset of those groups;
- every counter of the status file (the packet capture's too), and the
  collector's exit status.

One line per file and thread count, the first differences under it with
the differing columns named, and a total line. Exit status 0 when every
comparison is equal, 1 when any differs, 2 for a wrong command line.
"""

import argparse
import collections
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPLAY_SUFFIXES = ('.har', '.jsonl', '.pcap', '.pcapng', '.cap')
TRAFFIC_SWITCHES = ('HTTP', 'HTTPOBJ', 'HTTPS', 'MS_VIDEO', 'MS_AUDIO', 'REAL_VIDEO', 'REAL_AUDIO', 'QUICKTIME')
COLLECTOR_ID = 'diff'
DELIMITER = b'^'
# A record: the tag, its columns and the closing tag. A column may hold a
# line break, so a record may span lines.
RECORD = re.compile(rb'<([A-Za-z0-9_]+)>(.*?)</\1>\n', re.DOTALL)
HTTP_TAGS = (b'hpage', b'hobj')


def column_names():
    """The record's column names per family, from the table the formatter
    walks (src/mcolumns.h), so that a change of columns needs no change
    here."""
    text = open(os.path.join(ROOT, 'src', 'mcolumns.h'), encoding='utf-8').read()
    tables = {}
    for name in ('HEADER_COLUMNS', 'COMMON_COLUMNS', 'HTTP_COLUMNS', 'MEDIA_COLUMNS'):
        body = re.search(name + r'\[\]\s*=\s*\{(.*?)\n\};', text, re.DOTALL)
        if body is None:
            raise SystemExit('differential: %s not found in src/mcolumns.h' % name)
        tables[name] = re.findall(r'\{ColumnSource::\w+,\s*"(\w+)"', body.group(1))
    head = tables['HEADER_COLUMNS'] + tables['COMMON_COLUMNS']
    return head.index('guid'), {'http': head + tables['HTTP_COLUMNS'], 'media': head + tables['MEDIA_COLUMNS']}


GUID_COLUMN, COLUMNS = column_names()


# ------------------------------------------------------------ one run

class Run:
    """What one collector run left behind."""

    def __init__(self):
        self.records = []   # (masked record, GUID)
        self.status = None  # the status file's object, None when none came
        self.exit = None
        self.problems = []  # what went wrong around the run itself
        self.messages = []  # the library's lines on standard error
        self.work = None
        self.seconds = 0.0


def clean_environment():
    """The caller's environment without anything that would steer the
    collector, its libraries or the loader behind the harness's back."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(('WQ5_', 'ZUB1_', 'MOQ_')) and k not in ('LD_LIBRARY_PATH', 'LD_PRELOAD')}
    return env


def run_environment(work, replay, threads, extra):
    env = clean_environment()
    env.update({
        'WQ5_WORK_PATH': work,
        'WQ5_COLLECTOR_ID': COLLECTOR_ID,
        'WQ5_LOG_DIR': 'log',
        'WQ5_LOG_SAMPLE_PERCENTAGE': '100',
        'ZUB1_REPLAY': replay,
        'ZUB1_STATUS_FILE': os.path.join(work, 'status.json'),
        'ZUB1_THREADS': str(threads),
        'ZUB1_LOOPS': '1',
        'ZUB1_RATE': '0',
        'MOQ_TRACE': 'error',
        'MOQ_TRACE_FILE': os.path.join(work, 'trace.log'),
    })
    for switch in TRAFFIC_SWITCHES:
        env['WQ5_LOG_' + switch] = 'Y'
    env.update(extra)
    return env


def loaded_library(pid):
    """The path of the libzub1api.so the process mapped, or None."""
    try:
        with open('/proc/%d/maps' % pid) as maps:
            for line in maps:
                if line.rstrip().endswith('/libzub1api.so'):
                    return line.split(None, 5)[5].strip()
    except OSError:
        pass
    return None


def parse_records(data):
    """(masked record, GUID) for every record in data; bytes between
    records (a torn or foreign line) come back as records of their own so
    that they are compared too."""
    out = []
    at = 0
    for match in RECORD.finditer(data):
        if match.start() > at:
            out.append((b'?' + data[at:match.start()], None))
        columns = match.group(2).split(DELIMITER)
        guid = None
        if len(columns) > GUID_COLUMN:
            guid = columns[GUID_COLUMN]
            columns[GUID_COLUMN] = b'*'
        out.append((b'<' + match.group(1) + b'>' + DELIMITER.join(columns), guid))
        at = match.end()
    if at < len(data):
        out.append((b'?' + data[at:], None))
    return out


def run_collector(build, replay, threads, extra, timeout, keep_root):
    run = Run()
    run.work = tempfile.mkdtemp(prefix='wq5diff.', dir=keep_root)
    os.mkdir(os.path.join(run.work, 'log'))
    status_path = os.path.join(run.work, 'status.json')
    started = time.monotonic()
    with open(os.path.join(run.work, 'output.txt'), 'wb') as output:
        proc = subprocess.Popen([os.path.join(build, 'wq5collector')], cwd=run.work, stdin=subprocess.DEVNULL,
                                stdout=output, stderr=subprocess.STDOUT,
                                env=run_environment(run.work, replay, threads, extra))
    library = None
    # The status file is written (renamed into place) once everything was
    # delivered and given back.
    while True:
        if library is None and proc.poll() is None:
            library = loaded_library(proc.pid)
        if os.path.exists(status_path) and os.path.getsize(status_path) > 0:
            break
        if proc.poll() is not None:
            run.problems.append('the collector ended before the status file came')
            break
        if time.monotonic() - started > timeout:
            run.problems.append('no status file within %d s' % timeout)
            break
        time.sleep(0.05)
    if library is None and proc.poll() is None:
        library = loaded_library(proc.pid)
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
    try:
        run.exit = proc.wait(timeout=60)
    except subprocess.TimeoutExpired:
        run.problems.append('did not stop within 60 s of SIGTERM; killed')
        proc.kill()
        run.exit = proc.wait()
    run.seconds = time.monotonic() - started
    if library is not None and not library.startswith(os.path.realpath(build) + '/'):
        run.problems.append('loaded %s, not the build\'s own library' % library)
    log_dir = os.path.join(run.work, 'log')
    for name in sorted(os.listdir(log_dir)):
        with open(os.path.join(log_dir, name), 'rb') as log:
            run.records.extend(parse_records(log.read()))
    try:
        with open(status_path) as status:
            run.status = json.load(status)
    except (OSError, ValueError):
        run.status = None
    with open(os.path.join(run.work, 'output.txt'), 'rb') as output:
        run.messages = [line for line in output.read().splitlines() if line.startswith(b'zub1api:')]
    return run


# ------------------------------------------------------------ comparing

def flatten(status, prefix=''):
    """The status object as {"capture.packets": 12, ...}."""
    flat = {}
    for key, value in (status or {}).items():
        if isinstance(value, dict):
            flat.update(flatten(value, prefix + key + '.'))
        else:
            flat[prefix + key] = value
    return flat


def groups(records):
    """The records that share a GUID, each group as the sorted tuple of its
    masked records; a multiset of those groups."""
    by_guid = collections.defaultdict(list)
    for masked, guid in records:
        by_guid[guid if guid is not None else id(masked)].append(masked)
    return collections.Counter(tuple(sorted(group)) for group in by_guid.values())


def text(data, width=None):
    shown = data.decode('utf-8', 'backslashreplace')
    shown = ''.join(c if c.isprintable() else repr(c)[1:-1] for c in shown)
    if width and len(shown) > width:
        shown = shown[:width - 3] + '...'
    return shown


def split_record(masked):
    match = re.match(rb'<([A-Za-z0-9_]+)>', masked)
    if not match:
        return None, [masked]
    return match.group(1), masked[match.end():].split(DELIMITER)


def likeness(a, b):
    """How many columns two records share, less what tells them apart in
    shape; records of the same family may differ in their tag (a page that
    became an object)."""
    tag_a, cols_a = split_record(a)
    tag_b, cols_b = split_record(b)
    if tag_a != tag_b and not (tag_a in HTTP_TAGS and tag_b in HTTP_TAGS):
        return -1
    return (sum(1 for x, y in zip(cols_a, cols_b) if x == y) - abs(len(cols_a) - len(cols_b))
            - (2 if tag_a != tag_b else 0))


def label(masked):
    """A record in short: its tag, entry number and URL."""
    tag, cols = split_record(masked)
    names = COLUMNS['http' if tag in HTTP_TAGS else 'media']
    entry, url = names.index('entry'), names.index('url')
    return ' '.join([text(tag or b'?')] + [text(cols[i], 80) for i in (entry, url) if i < len(cols)])


def side_by_side(a, b, width):
    """Lines naming the columns where two records differ, A's value | B's."""
    tag, cols_a = split_record(a)
    tag_b, cols_b = split_record(b)
    names = COLUMNS['http' if tag in HTTP_TAGS else 'media']
    lines = ['      ' + label(a)]
    if tag != tag_b:
        lines.append('        %-24s %s | %s' % ('tag', text(tag or b'?'), text(tag_b or b'?')))
    if len(cols_a) != len(cols_b):
        lines.append('        columns: %d | %d' % (len(cols_a), len(cols_b)))
    for i in range(max(len(cols_a), len(cols_b))):
        x = cols_a[i] if i < len(cols_a) else b'(none)'
        y = cols_b[i] if i < len(cols_b) else b'(none)'
        if x != y:
            name = names[i] if i < len(names) and len(cols_a) == len(names) else 'column %d' % (i + 1)
            lines.append('        %-24s %s | %s' % (name, text(x, width // 2), text(y, width // 2)))
    return lines


def show_differences(only_a, only_b, limit, width):
    """The first `limit` differing records, each paired with the most alike
    record of the other side when there is one."""
    lines = []
    rest_b = list(only_b)
    for a in only_a[:limit]:
        best = max(rest_b, key=lambda b: likeness(a, b), default=None)
        if best is not None and likeness(a, best) * 2 > len(split_record(a)[1]):
            rest_b.remove(best)
            lines.extend(side_by_side(a, best, width))
        else:
            lines.append('      A only: ' + text(a, width))
    shown = min(limit, len(only_a))
    for b in rest_b[:max(0, limit - shown)]:
        lines.append('      B only: ' + text(b, width))
    return lines


class Comparison:
    def __init__(self, name, threads, a, b, ignore, messages, limit, width):
        self.name, self.threads = name, threads
        self.records = max(len(a.records), len(b.records))
        self.lines = []
        self.count = 0
        self.details = []
        if a.problems or b.problems:
            self.details += ['A: ' + p for p in a.problems] + ['B: ' + p for p in b.problems]
            self.count += len(a.problems) + len(b.problems)
        if a.exit != b.exit:
            self.details.append('exit status %s | %s' % (a.exit, b.exit))
            self.count += 1
        masked_a = collections.Counter(m for m, _ in a.records)
        masked_b = collections.Counter(m for m, _ in b.records)
        only_a = sorted((masked_a - masked_b).elements())
        only_b = sorted((masked_b - masked_a).elements())
        if only_a or only_b:
            self.details.append('%d records only in A, %d only in B' % (len(only_a), len(only_b)))
            self.lines = show_differences(only_a, only_b, limit, width)
            self.count += len(only_a) + len(only_b)
        elif threads == 1:
            groups_a, groups_b = groups(a.records), groups(b.records)
            if groups_a != groups_b:
                differ = sum(((groups_a - groups_b) + (groups_b - groups_a)).values())
                self.details.append('the same records, grouped by GUID differently (%d groups)' % differ)
                for group in list((groups_a - groups_b).elements())[:limit]:
                    self.lines.append('      A group: ' + ', '.join(label(m) for m in group))
                for group in list((groups_b - groups_a).elements())[:limit]:
                    self.lines.append('      B group: ' + ', '.join(label(m) for m in group))
                self.count += differ
        if (a.status is None) != (b.status is None):
            self.details.append('status file: %s | %s' % ('written' if a.status is not None else 'none',
                                                           'written' if b.status is not None else 'none'))
            self.count += 1
        status_a, status_b = flatten(a.status), flatten(b.status)
        for key in sorted(set(status_a) | set(status_b)):
            if key in ignore or (a.status is None) != (b.status is None):
                continue
            if status_a.get(key) != status_b.get(key):
                self.details.append('status %s: %s | %s' % (key, json.dumps(status_a.get(key)),
                                                            json.dumps(status_b.get(key))))
                self.count += 1
        if messages and collections.Counter(a.messages) != collections.Counter(b.messages):
            for line in sorted((collections.Counter(a.messages) - collections.Counter(b.messages)).elements()):
                self.lines.append('      A says: ' + text(line, width))
            for line in sorted((collections.Counter(b.messages) - collections.Counter(a.messages)).elements()):
                self.lines.append('      B says: ' + text(line, width))
            self.details.append('the library\'s messages differ')
            self.count += 1
        self.kept = []

    def report(self, name_width):
        verdict = 'equal' if self.count == 0 else 'DIFFERENT: ' + '; '.join(self.details)
        out = ['%-*s  threads %d  records %6d  %s' % (name_width, self.name, self.threads, self.records, verdict)]
        out += self.lines
        out += ['      kept: ' + path for path in self.kept]
        return out


# ------------------------------------------------------------ the whole run

def replay_files(arguments):
    """(name shown, absolute path) of every file named or in a directory
    named, in the order given (a directory's files sorted by name)."""
    files = []
    for argument in arguments:
        if os.path.isdir(argument):
            for name in sorted(os.listdir(argument)):
                path = os.path.join(argument, name)
                if os.path.isfile(path) and name.lower().endswith(REPLAY_SUFFIXES):
                    files.append((path, os.path.abspath(path)))
        elif os.path.isfile(argument):
            files.append((argument, os.path.abspath(argument)))
        else:
            raise SystemExit('differential: %s: no such file or directory' % argument)
    return files


def assignment(value):
    name, equals, setting = value.partition('=')
    if not equals or not name:
        raise argparse.ArgumentTypeError('expected NAME=VALUE, got %r' % value)
    return name, setting


def parse_arguments(argv):
    parser = argparse.ArgumentParser(
        prog='scripts/differential.sh',
        description='Compare the records and status counters of two builds\' collectors over replay files.')
    parser.add_argument('build_a', metavar='BUILD_A', help='the build compared against ("before")')
    parser.add_argument('build_b', metavar='BUILD_B', help='the build under test ("after")')
    parser.add_argument('files', metavar='FILE_OR_DIR', nargs='+', help='replay files, or directories of them')
    parser.add_argument('-j', '--jobs', type=int, default=4, help='collectors running at once (default 4)')
    parser.add_argument('--threads', default='1,2', help='delivery thread counts, comma separated (default 1,2)')
    parser.add_argument('--env', type=assignment, action='append', default=[], metavar='NAME=VALUE',
                        help='extra environment for both builds\' runs (repeatable)')
    parser.add_argument('--env-a', type=assignment, action='append', default=[], metavar='NAME=VALUE',
                        help='extra environment for the runs of BUILD_A only (repeatable)')
    parser.add_argument('--env-b', type=assignment, action='append', default=[], metavar='NAME=VALUE',
                        help='extra environment for the runs of BUILD_B only (repeatable)')
    parser.add_argument('--ignore-status', action='append', default=[], metavar='KEY',
                        help='a status counter not to compare, e.g. capture.unparsed (repeatable)')
    parser.add_argument('--messages', action='store_true',
                        help='also compare the library\'s messages on standard error (zub1api: ...)')
    parser.add_argument('--show', type=int, default=3, help='differing records shown per comparison (default 3)')
    parser.add_argument('--timeout', type=int, default=120, help='seconds to wait for a status file (default 120)')
    parser.add_argument('--keep', action='store_true',
                        help='keep every run\'s directory (those of differing comparisons are always kept)')
    options = parser.parse_args(argv)
    try:
        options.threads = [int(n) for n in options.threads.split(',')]
    except ValueError:
        parser.error('--threads: a comma-separated list of numbers')
    if options.jobs < 1:
        parser.error('--jobs: at least 1')
    for build in (options.build_a, options.build_b):
        for name in ('wq5collector', 'libzub1api.so', 'libmoq.so'):
            if not os.path.isfile(os.path.join(build, name)):
                parser.error('%s: no %s (build it with scripts/build.sh %s)' % (build, name, build))
    return options


def main(argv):
    options = parse_arguments(argv)
    files = replay_files(options.files)
    if os.path.realpath(options.build_a) == os.path.realpath(options.build_b):
        print('differential: warning: both sides are the same build directory', file=sys.stderr)
    width = max(80, shutil.get_terminal_size((160, 24)).columns - 16)
    keep_root = tempfile.mkdtemp(prefix='wq5diff-runs.')
    sides = {'A': (os.path.abspath(options.build_a), dict(options.env + options.env_a)),
             'B': (os.path.abspath(options.build_b), dict(options.env + options.env_b))}
    for side, (build, extra) in sides.items():
        shown = ' '.join('%s=%s' % kv for kv in sorted(extra.items()))
        print('%s: %s%s' % (side, build, '  with ' + shown if shown else ''))
    keys = [(name, path, threads) for name, path in files for threads in options.threads]
    name_width = max([len(name) for name, _ in files] + [10])
    started = time.monotonic()
    lock = threading.Lock()
    results = {}
    printed = 0
    totals = collections.Counter()

    def print_ready():
        # Comparisons are printed in the order of the files, as soon as
        # every earlier one is done.
        nonlocal printed
        while printed < len(keys):
            name, path, threads = keys[printed]
            if (path, threads, 'A') not in results or (path, threads, 'B') not in results:
                return
            a, b = results.pop((path, threads, 'A')), results.pop((path, threads, 'B'))
            comparison = Comparison(name, threads, a, b, set(options.ignore_status), options.messages,
                                    options.show, width)
            for run in (a, b):
                if options.keep or comparison.count:
                    comparison.kept.append(run.work)
                else:
                    shutil.rmtree(run.work, ignore_errors=True)
            print('\n'.join(comparison.report(name_width)), flush=True)
            totals['comparisons'] += 1
            totals['records'] += comparison.records
            totals['differences'] += comparison.count
            totals['differing'] += 1 if comparison.count else 0
            totals['runs'] += 2
            printed += 1

    def one(key, side):
        name, path, threads = key
        build, extra = sides[side]
        run = run_collector(build, path, threads, extra, options.timeout, keep_root)
        with lock:
            results[(path, threads, side)] = run
            print_ready()

    interrupted = False
    futures = []
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=options.jobs)
    try:
        futures = [pool.submit(one, key, side) for key in keys for side in 'AB']
        for future in futures:
            future.result()
    except KeyboardInterrupt:
        interrupted = True
    finally:
        # Runs not yet started are dropped; those under way end within
        # their timeouts.
        for future in futures:
            future.cancel()
        pool.shutdown(wait=True)
    if not os.listdir(keep_root):
        os.rmdir(keep_root)
    seconds = time.monotonic() - started
    print('Total: %d files, %d comparisons (%d collector runs), %d records compared, %d differences%s; %.0f s'
          % (len(files), totals['comparisons'], totals['runs'], totals['records'], totals['differences'],
             ' in %d comparisons' % totals['differing'] if totals['differing'] else '', seconds))
    if interrupted:
        print('differential: interrupted', file=sys.stderr)
        return 1
    return 0 if totals['differences'] == 0 else 1


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
