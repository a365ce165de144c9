#!/usr/bin/env python3
"""Case J of the benchmark: the tools that read the logs.

Writes a log directory of synthetic records (pages of one document and nine
objects with one GUID, one video and one audio record every 50 pages, 500
hosts, every URL of a page its own, start times spread over one UTC day,
about 330 bytes a record), then measures

  wq5cat to JSON Lines (standard output to /dev/null): records per CPU
  second of the process (user + system), one core;
  wq5report, text report and HTML page: CPU and wall seconds and the peak
  resident memory of each run, and the size of the page.

    bench/readers.py BUILD-DIR [--records N] [--smoke] [--out FILE]

Default 10,000,000 records (about 3.3 GB in /tmp, removed afterwards);
--smoke: 100,000. Prints a Markdown table and writes it to FILE when given.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

DAY = "2024-03-05"


def http_record(tag, guid, entry, second, host, url_path, total, wait, status, offset):
    clock = "%02d:%02d:%02d" % (second // 3600, second // 60 % 60, second % 60)
    columns = ["v121", "92", "0", "bench", guid, str(entry), DAY, clock, str(total), "192.0.2.%d" % (entry % 250),
               "HTTP/1.1", "80", "Firefox", str(entry // 10), "0", "12", "8", "-1", "0", str(wait),
               str(total - wait - 8), str(4000 + entry % 9000), "http://%s%s" % (host, url_path), "text/html", "OK",
               "N/A", "GET", "3800", "320", "9000", "410", "0", "-1", "-1", "-1", str(offset), "-1", "-1", "-1", host,
               url_path, "N/A", "N/A", "N/A", "Page %d" % entry, str(status)]
    return "<%s>%s</%s>\n" % (tag, "^".join(columns), tag)


def media_record(tag, guid, entry, second, host, kind, total):
    clock = "%02d:%02d:%02d" % (second // 3600, second // 60 % 60, second % 60)
    columns = ["v121", "92", "0", "bench", guid, str(entry), DAY, clock, str(total), "203.0.113.80", "HTTP/2", "443",
               "Firefox", str(entry // 10), "0", "-1", "-1", "-1", "0", "110", str(total - 110),
               str(2000000 + entry % 1000), str(kind), "https://%s/media/%d.mp4" % (host, entry), "video/mp4",
               "Partial Content", "Clip %d" % entry, "GET", "206", "2000000", "2000000"]
    return "<%s>%s</%s>\n" % (tag, "^".join(columns), tag)


def write_log(directory, records):
    """Writes about `records` records into directory/20240305.wq5; returns how many."""
    path = os.path.join(directory, "20240305.wq5")
    written = 0
    page = 0
    with open(path, "w", buffering=1 << 22) as out:
        while written < records:
            guid = "%08x6b16b124183f%08xbench" % (page * 2654435761 % (1 << 32), page)
            host = "host%03d.example.com" % (page * 7 % 500)
            second = page * 86400 // max(1, records // 10)
            second = min(second, 86399)
            lines = [http_record("hpage", guid, written, second, host, "/p/%d" % page, 200 + page % 900,
                                 60 + page % 300, 200 if page % 37 else 503, 0)]
            for i in range(1, 10):
                total = 20 + (page * 31 + i * 17) % 400
                lines.append(http_record("hobj", guid, written + i, second, host, "/p/%d/o%d.js" % (page, i), total,
                                         10 + total // 3, 200 if (page + i) % 53 else 404, i * 15))
            if page % 50 == 0:
                lines.append(media_record("video", guid[:-5] + "v", written + 10, second, host, 7, 2000 + page % 5000))
                lines.append(media_record("audio", guid[:-5] + "a", written + 11, second, host, 9, 60000))
            out.write("".join(lines))
            written += len(lines)
            page += 1
    return written, os.path.getsize(path)


def measure(args, stdout):
    """Runs `args`; returns (exit status, wall seconds, CPU seconds, peak resident KiB) of that child alone."""
    start = time.monotonic()
    child = subprocess.Popen(args, stdout=stdout, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    return os.waitstatus_to_exitcode(status), wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build")
    parser.add_argument("--records", type=int, default=0)
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--out")
    options = parser.parse_args()
    records = options.records or (100000 if options.smoke else 10000000)
    directory = tempfile.mkdtemp(prefix="wq5bench-readers.")
    try:
        count, size = write_log(directory, records)
        with open(os.devnull, "w") as null:
            cat = measure([os.path.join(options.build, "wq5cat"), directory], null)
            report = measure([os.path.join(options.build, "wq5report"), directory], null)
            page = os.path.join(directory, "report.html")
            html = measure([os.path.join(options.build, "wq5report"), "--html", page, directory], null)
            page_bytes = os.path.getsize(page) if html[0] == 0 else 0
    finally:
        shutil.rmtree(directory)
    if cat[0] != 0 or report[0] != 0 or html[0] != 0:
        print("a tool failed: wq5cat %d, wq5report %d, wq5report --html %d" % (cat[0], report[0], html[0]),
              file=sys.stderr)
        return 1
    full = count >= 10000000
    cat_rate = count / cat[2]
    table = ["| Case | Measurement | records/s | MB/s | Ratio, detail | Goal | Met |",
             "|---|---|--:|--:|---|---|---|",
             "| J | wq5cat to JSON Lines, %s records (%.0f MB) | %s | %.1f | per CPU second; %.2f s CPU, %.2f s wall "
             "| ≥ 1,000,000 records/s on one core | %s |"
             % ("{:,}".format(count), size / 1e6, "{:,.0f}".format(cat_rate), size / 1e6 / cat[2], cat[2], cat[1],
                "yes" if cat_rate >= 1e6 else "**no**"),
             "| J | wq5report, text, the same records | %s | %.1f | %.2f s CPU, %.2f s wall, peak %.0f MiB "
             "| 10,000,000 records < 30 s, < 1 GiB | %s |"
             % ("{:,.0f}".format(count / report[1]), size / 1e6 / report[1], report[2], report[1],
                report[3] / 1024.0,
                ("yes" if report[1] < 30 and report[3] < 1024 * 1024 else "**no**") if full
                else "(needs 10,000,000)"),
             "| J | wq5report, HTML page, the same records | %s | %.1f | %.2f s CPU, %.2f s wall, peak %.0f MiB, "
             "page %.2f MB | 10,000,000 records < 2 GB, page < 5 MB | %s |"
             % ("{:,.0f}".format(count / html[1]), size / 1e6 / html[1], html[2], html[1], html[3] / 1024.0,
                page_bytes / 1e6,
                ("yes" if html[3] * 1024 < 2e9 and page_bytes < 5e6 else "**no**") if full
                else "(needs 10,000,000)")]
    text = "\n".join(table) + "\n"
    sys.stdout.write(text)
    if options.out:
        with open(options.out, "w") as f:
            f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
