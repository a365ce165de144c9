// wq5report [--html FILE] [filters] [LOG-DIR | LOG-FILE]...
// Reads the collector's records and answers: records per tag, every host
// with its failures and latency percentiles, page loads, the slowest URLs,
// media by kind, and requests per minute. Text tables on standard output,
// or one self-contained HTML page with the same tables and charts. Times
// are milliseconds as the records hold them; percentiles are nearest-rank.
// Exit status as wq5cat's: 1 when a line was skipped or an input could not
// be read, 2 for a wrong command line.
#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#ifdef WQ5_PQ
#include <libpq-fe.h>
#endif

#include "tools/wq5log.h"
#include "tools/wq5report_assets.h"

namespace {

using wq5log::Record;
using wq5log::Schema;

const char USAGE[] =
    "usage: wq5report [--html FILE] [--tag TAG[,TAG]] [--since UTC] [--until UTC]\n"
    "                 [--host HOST] [--status N|Nxx] [--delimiter C]\n"
    "                 [LOG-DIR | LOG-FILE]... | --pg CONNINFO\n"
    "Prints records per tag, hosts, page loads, the slowest URLs, media by kind and\n"
    "requests per minute as text tables, or writes them with charts to one HTML page.\n"
    "Without inputs it reads $WQ5_LOG_DIR, else ./log. With --pg it reads every\n"
    "host's records from the PostgreSQL store that wq5ship fills (CONNINFO as libpq\n"
    "takes it; \"\" for its PG* variables).\n";

const int PERCENTILES[] = {50, 90, 99};
const size_t SLOWEST_URLS = 20, CHART_HOSTS = 15;
// Upper bounds (ms) of the latency classes of the distribution chart.
const int64_t LATENCY_BOUNDS[] = {10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 30000, 60000};
const size_t LATENCY_CLASSES = sizeof(LATENCY_BOUNDS) / sizeof(LATENCY_BOUNDS[0]) + 1;

// Nearest rank: the value at rank ceil(p/100 * n) of the sorted values.
int64_t nearestRank(const std::vector<int32_t>& sorted, int percent)
{
    const size_t rank = std::max<size_t>(1, (static_cast<size_t>(percent) * sorted.size() + 99) / 100);
    return sorted[rank - 1];
}

// The three percentiles of `values` (sorted here) as table cells, "-" for none.
std::vector<std::string> percentileCells(std::vector<int32_t>& values)
{
    std::sort(values.begin(), values.end());
    std::vector<std::string> cells;
    for (const int p : PERCENTILES)
        cells.push_back(values.empty() ? "-" : std::to_string(nearestRank(values, p)));
    return cells;
}

std::string utcText(int64_t seconds, bool withSeconds = true)
{
    const int64_t days = (seconds >= 0 ? seconds : seconds - 86399) / 86400, clock = seconds - days * 86400;
    // Civil date from days since 1970-01-01.
    const int64_t z = days + 719468, era = (z >= 0 ? z : z - 146096) / 146097, doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2);
    char text[128];
    std::snprintf(text, sizeof(text), "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02" PRId64 ":%02" PRId64, y, m, d,
                  clock / 3600, clock / 60 % 60);
    std::string result = text;
    if (withSeconds) {
        std::snprintf(text, sizeof(text), ":%02" PRId64, clock % 60);
        result += text;
    }
    return result;
}

std::string percentText(int64_t part, int64_t whole)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f%%", whole > 0 ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0);
    return text;
}

const char* mediaKind(int64_t type)
{
    switch (type) {
    case 5: return "MS video";
    case 6: return "Real video";
    case 7: return "QuickTime";
    case 9: return "MS audio";
    case 10: return "Real audio";
    default: return "other";
    }
}

// A table of the report: right-aligned cells where `numeric` says so.
struct Table {
    std::string title;
    std::vector<std::string> header;
    std::vector<bool> numeric;
    std::vector<std::vector<std::string>> rows;
    std::string note;  // shown under the title
};

// ---- What the records add up to -----------------------------------------

struct HostStats {
    std::string host;
    int64_t records = 0, failures = 0;
    std::vector<int32_t> total, wait, receive;
};

struct PageLoad {
    int64_t start = 0;  // seconds, of the page record
    int32_t pageMs = -1;
    int64_t lastEndMs = -1;         // after the page's start, from the objects' start offsets
    int64_t lastEndEpochMs = -1;    // objects without a start offset: their own start and time
    bool page = false;
};

struct MediaStats {
    int64_t records = 0, bytes = 0, ms = 0;
    std::vector<int32_t> kbps;  // per record, kbit/s
};

class Totals {
public:
    void add(const Record& record)
    {
        const Schema& schema = *record.schema;
        ++m_tags[static_cast<size_t>(record.schema - wq5log::schemas().data())];
        int64_t total = -1, wait = -1, receive = -1, status = -1, start = 0;
        wq5log::parseNumber(record.column(schema.totalMs), total);
        wq5log::parseNumber(record.column(schema.waitMs), wait);
        wq5log::parseNumber(record.column(schema.receiveMs), receive);
        wq5log::parseNumber(record.column(schema.status), status);
        const bool timed = wq5log::recordStart(record, start);
        if (timed) {
            m_first = std::min(m_first, start);
            m_last = std::max(m_last, start);
        }

        std::string_view host = wq5log::recordHost(record);
        if (host.empty())
            host = "(none)";
        auto found = m_hostIndex.find(std::string(host));
        if (found == m_hostIndex.end()) {
            found = m_hostIndex.emplace(std::string(host), m_hosts.size()).first;
            m_hosts.push_back(HostStats{std::string(host), 0, 0, {}, {}, {}});
        }
        HostStats& stats = m_hosts[found->second];
        ++stats.records;
        stats.failures += status == 0 || status >= 400;
        addTime(stats.total, total);
        addTime(stats.wait, wait);
        addTime(stats.receive, receive);

        const size_t tag = static_cast<size_t>(record.schema - wq5log::schemas().data());
        addTime(m_tagTotals[tag], total);
        if (total >= 0) {
            size_t bucket = 0;
            while (bucket + 1 < LATENCY_CLASSES && total > LATENCY_BOUNDS[bucket])
                ++bucket;
            ++m_latency[tag][bucket];
            addSlowUrl(record, total);
        }
        if (timed) {
            Minute& minute = m_minutes[start / 60];
            ++minute.requests;
            addTime(minute.totals, total);
        }

        if (schema.http)
            addPage(record, total, start, timed);
        else
            addMedia(record, total);
    }

    std::vector<Table> tables();
    // The chart data as a JavaScript object literal.
    std::string chartData();
    int64_t records() const
    {
        int64_t sum = 0;
        for (const int64_t n : m_tags)
            sum += n;
        return sum;
    }
    std::string covered() const
    {
        return m_first > m_last ? std::string("no record time")
                                : utcText(m_first) + " to " + utcText(m_last) + " UTC";
    }

private:
    static void addTime(std::vector<int32_t>& to, int64_t value)
    {
        if (value >= 0)
            to.push_back(static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX)));
    }
    void addSlowUrl(const Record& record, int64_t total)
    {
        const std::string_view url = record.column(record.schema->url);
        auto found = m_slowUrls.find(std::string(url));
        if (found != m_slowUrls.end()) {
            if (total > found->second.ms)
                found->second = {total, record.schema->tag, std::string(wq5log::recordHost(record))};
            return;
        }
        if (m_slowUrls.size() == SLOWEST_URLS) {
            auto least = std::min_element(m_slowUrls.begin(), m_slowUrls.end(),
                                          [](const auto& a, const auto& b) { return a.second.ms < b.second.ms; });
            if (least->second.ms >= total)
                return;
            m_slowUrls.erase(least);
        }
        m_slowUrls.emplace(std::string(url), SlowUrl{total, record.schema->tag, std::string(wq5log::recordHost(record))});
    }
    void addPage(const Record& record, int64_t total, int64_t start, bool timed)
    {
        PageLoad& load = m_pages[wq5log::hashText(record.column(record.schema->guid))];
        if (record.schema == &wq5log::schemas()[0]) {  // hpage
            load.page = true;
            load.start = start;
            load.pageMs = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
            load.lastEndMs = std::max<int64_t>(load.lastEndMs, total);
            return;
        }
        int64_t offset = -1;
        wq5log::parseNumber(record.column(record.schema->startOffsetMs), offset);
        if (total < 0)
            return;
        if (offset >= 0)
            load.lastEndMs = std::max(load.lastEndMs, offset + total);
        else if (timed)
            load.lastEndEpochMs = std::max(load.lastEndEpochMs, start * 1000 + total);
    }
    void addMedia(const Record& record, int64_t total)
    {
        int64_t type = 0, bytes = -1;
        wq5log::parseNumber(record.column(record.schema->mediaType), type);
        wq5log::parseNumber(record.column(record.schema->bytesReceived), bytes);
        MediaStats& stats = m_media[type];
        ++stats.records;
        if (bytes >= 0)
            stats.bytes += bytes;
        if (bytes >= 0 && total > 0) {
            stats.ms += total;
            stats.kbps.push_back(static_cast<int32_t>(std::min<int64_t>(bytes * 8 / total, INT32_MAX)));
        }
    }

    struct SlowUrl {
        int64_t ms;
        const char* tag;
        std::string host;
    };
    int64_t m_tags[4] = {0, 0, 0, 0};
    int64_t m_first = INT64_MAX, m_last = INT64_MIN;
    std::unordered_map<std::string, size_t> m_hostIndex;
    std::vector<HostStats> m_hosts;
    int64_t m_latency[4][LATENCY_CLASSES] = {};
    std::map<std::string, SlowUrl> m_slowUrls;
    std::unordered_map<uint64_t, PageLoad> m_pages;  // by a hash of the GUID
    std::map<int64_t, MediaStats> m_media;
    struct Minute {
        int64_t requests = 0;
        std::vector<int32_t> totals;
    };
    std::map<int64_t, Minute> m_minutes;  // by minutes since the epoch
    std::vector<int32_t> m_tagTotals[4];
    // Filled by tables() for the charts.
    std::vector<std::pair<std::string, int64_t>> m_hostP90;
    std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> m_perMinute;  // minute, requests, p90
};

std::vector<Table> Totals::tables()
{
    std::vector<Table> tables;
    const int64_t all = records();

    Table tags{"Records per tag", {"tag", "records", "share", "total p50", "p90", "p99"},
               {false, true, true, true, true, true}, {}, ""};
    for (size_t i = 0; i < 4; ++i) {
        std::vector<std::string> row = {wq5log::schemas()[i].tag, std::to_string(m_tags[i]),
                                        percentText(m_tags[i], all)};
        for (const std::string& cell : percentileCells(m_tagTotals[i]))
            row.push_back(cell);
        tags.rows.push_back(std::move(row));
    }
    tables.push_back(tags);

    Table hosts{"Hosts",
                {"host", "records", "failed", "total p50", "p90", "p99", "wait p50", "p90", "p99", "receive p50",
                 "p90", "p99"},
                {false, true, true, true, true, true, true, true, true, true, true, true},
                {},
                "by records; failed: status 0 (no response) or 400 and above"};
    std::stable_sort(m_hosts.begin(), m_hosts.end(), [](const HostStats& a, const HostStats& b) {
        return a.records != b.records ? a.records > b.records : a.host < b.host;
    });
    m_hostP90.clear();
    for (HostStats& stats : m_hosts) {
        std::vector<std::string> row = {stats.host, std::to_string(stats.records),
                                        percentText(stats.failures, stats.records)};
        for (std::vector<int32_t>* values : {&stats.total, &stats.wait, &stats.receive}) {
            const std::vector<std::string> cells = percentileCells(*values);
            row.insert(row.end(), cells.begin(), cells.end());
        }
        if (!stats.total.empty())
            m_hostP90.emplace_back(stats.host, nearestRank(stats.total, 90));
        hosts.rows.push_back(std::move(row));
    }
    tables.push_back(hosts);

    std::vector<int32_t> pageMs, untilLast;
    for (const auto& entry : m_pages) {
        const PageLoad& load = entry.second;
        if (!load.page || load.pageMs < 0)
            continue;
        pageMs.push_back(load.pageMs);
        int64_t last = load.lastEndMs;
        if (load.lastEndEpochMs >= 0)
            last = std::max(last, load.lastEndEpochMs - load.start * 1000);
        untilLast.push_back(static_cast<int32_t>(std::min<int64_t>(last, INT32_MAX)));
    }
    Table pages{"Page loads", {"", "pages", "p50", "p90", "p99"}, {false, true, true, true, true}, {},
                "a page record and its object records, joined by GUID"};
    std::vector<std::string> row = {"page's own time", std::to_string(pageMs.size())};
    for (const std::string& cell : percentileCells(pageMs))
        row.push_back(cell);
    pages.rows.push_back(row);
    row = {"until the last object ended", std::to_string(untilLast.size())};
    for (const std::string& cell : percentileCells(untilLast))
        row.push_back(cell);
    pages.rows.push_back(row);
    tables.push_back(pages);

    Table slow{"Slowest URLs", {"total", "tag", "host", "URL"}, {true, false, false, false}, {},
               "each URL once, with its longest total time"};
    std::vector<std::pair<std::string, SlowUrl>> sorted(m_slowUrls.begin(), m_slowUrls.end());
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.ms > b.second.ms; });
    for (const auto& entry : sorted)
        slow.rows.push_back({std::to_string(entry.second.ms), entry.second.tag, entry.second.host, entry.first});
    tables.push_back(slow);

    Table media{"Media by kind", {"kind", "records", "bytes", "kbit/s overall", "kbit/s p50", "p90"},
                {false, true, true, true, true, true}, {}, "bytes received; rate: bytes over total time"};
    for (auto& entry : m_media) {
        MediaStats& stats = entry.second;
        std::sort(stats.kbps.begin(), stats.kbps.end());
        media.rows.push_back({std::to_string(entry.first) + " " + mediaKind(entry.first), std::to_string(stats.records),
                              std::to_string(stats.bytes),
                              stats.ms > 0 ? std::to_string(stats.bytes * 8 / stats.ms) : "-",
                              stats.kbps.empty() ? "-" : std::to_string(nearestRank(stats.kbps, 50)),
                              stats.kbps.empty() ? "-" : std::to_string(nearestRank(stats.kbps, 90))});
    }
    tables.push_back(media);

    Table minutes{"Requests per minute", {"minute (UTC)", "requests", "total p90"}, {false, true, true}, {}, ""};
    m_perMinute.clear();
    for (auto& entry : m_minutes) {
        std::vector<int32_t>& totals = entry.second.totals;
        std::sort(totals.begin(), totals.end());
        const int64_t requests = entry.second.requests;
        const int64_t p90 = totals.empty() ? -1 : nearestRank(totals, 90);
        m_perMinute.push_back({entry.first, {requests, p90}});
        minutes.rows.push_back({utcText(entry.first * 60, false), std::to_string(requests),
                                p90 < 0 ? "-" : std::to_string(p90)});
    }
    tables.push_back(minutes);
    return tables;
}

std::string jsonText(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\')
            (out += '\\') += c;
        else if (c == '<')
            out += "\\u003c";  // keeps "</script>" out of the page's script
        else if (u < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof(escape), "\\u%04x", u);
            out += escape;
        } else
            out += c;
    }
    return out + "\"";
}

std::string Totals::chartData()
{
    std::string out = "{\"minutes\":[";
    // Every minute from the first to the last, empty ones included, unless
    // that is more than a week of minutes; labels without the date when
    // all minutes are of one day.
    const bool any = !m_perMinute.empty();
    const int64_t first = any ? m_perMinute.front().first : 0, last = any ? m_perMinute.back().first : 0;
    const bool fill = last - first < 7 * 24 * 60, oneDay = first / 1440 == last / 1440;
    std::string counts, p90s;
    size_t next = 0;
    for (int64_t minute = first; next < m_perMinute.size(); ++minute) {
        if (!fill)
            minute = m_perMinute[next].first;
        const bool has = m_perMinute[next].first == minute;
        const std::string sep = next == 0 && minute == first ? "" : ",";
        out += sep + jsonText(utcText(minute * 60, false).substr(oneDay ? 11 : 0));
        counts += sep + (has ? std::to_string(m_perMinute[next].second.first) : "0");
        p90s += sep + (has && m_perMinute[next].second.second >= 0 ? std::to_string(m_perMinute[next].second.second)
                                                                     : "null");
        next += has;
    }
    out += "],\"requests\":[" + counts + "],\"p90\":[" + p90s + "],\"latencyClasses\":[";
    for (size_t i = 0; i < LATENCY_CLASSES; ++i)
        out += (i > 0 ? "," : "") +
               jsonText(i + 1 < LATENCY_CLASSES ? "<= " + std::to_string(LATENCY_BOUNDS[i])
                                                : "> " + std::to_string(LATENCY_BOUNDS[i - 1]));
    out += "],\"latency\":{";
    for (size_t t = 0; t < 4; ++t) {
        out += std::string(t > 0 ? "," : "") + "\"" + wq5log::schemas()[t].tag + "\":[";
        for (size_t i = 0; i < LATENCY_CLASSES; ++i)
            out += (i > 0 ? "," : "") + std::to_string(m_latency[t][i]);
        out += "]";
    }
    out += "},\"hosts\":[";
    std::vector<std::pair<std::string, int64_t>> slowest = m_hostP90;
    std::stable_sort(slowest.begin(), slowest.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    slowest.resize(std::min(slowest.size(), CHART_HOSTS));
    std::string values;
    for (size_t i = 0; i < slowest.size(); ++i) {
        out += (i > 0 ? "," : "") + jsonText(slowest[i].first);
        values += (i > 0 ? "," : "") + std::to_string(slowest[i].second);
    }
    return out + "],\"hostP90\":[" + values + "]}";
}

// ---- Output -------------------------------------------------------------------

std::string textTables(const std::vector<Table>& tables)
{
    std::string out;
    for (const Table& table : tables) {
        out += "\n" + table.title + (table.note.empty() ? "" : " (" + table.note + ")") + "\n";
        if (table.rows.empty()) {
            out += "  (none)\n";
            continue;
        }
        std::vector<size_t> widths(table.header.size());
        for (size_t i = 0; i < widths.size(); ++i) {
            widths[i] = table.header[i].size();
            for (const auto& row : table.rows)
                widths[i] = std::max(widths[i], i < row.size() ? row[i].size() : 0);
        }
        const auto line = [&](const std::vector<std::string>& cells) {
            std::string text = " ";
            for (size_t i = 0; i < widths.size(); ++i) {
                const std::string cell = i < cells.size() ? cells[i] : "";
                const std::string pad(widths[i] - cell.size(), ' ');
                const bool last = i + 1 == widths.size();
                text += " " + (table.numeric[i] ? pad + cell : cell + (last ? "" : pad));
            }
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            return text + "\n";
        };
        out += line(table.header);
        for (const auto& row : table.rows)
            out += line(row);
    }
    return out;
}

std::string html(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

const char PAGE_STYLE[] =
    "body{font-family:sans-serif;margin:1.5em;color:#222}h1{font-size:1.4em}h2{font-size:1.15em;margin-top:1.6em}"
    "table{border-collapse:collapse;font-size:.9em}td,th{padding:.2em .6em;border-bottom:1px solid #ddd;"
    "text-align:left;white-space:nowrap}td.n,th.n{text-align:right}p.note{color:#666;margin:.2em 0 .5em}"
    ".chart{width:900px;height:320px;margin-bottom:1em}pre{white-space:pre-wrap;font-size:.8em}";

// The page's own script: draws the three charts, then marks the page with
// data-charts-drawn (how many canvases hold painted pixels) or
// data-chart-error, so that a headless browser can tell they rendered.
const char PAGE_SCRIPT[] = R"JS(
(function () {
  var root = document.documentElement;
  window.addEventListener('error', function (e) { root.setAttribute('data-chart-error', String(e.message)); });
  try {
    var d = WQ5_DATA;
    var common = { animation: false, responsive: true, maintainAspectRatio: false };
    new Chart(document.getElementById('perMinute'), {
      type: 'bar',
      data: { labels: d.minutes, datasets: [
        { type: 'bar', label: 'requests', data: d.requests, yAxisID: 'y', order: 1,
          backgroundColor: 'rgba(54,162,235,0.6)' },
        { type: 'line', label: 'total p90 (ms)', data: d.p90, yAxisID: 'y1', order: 0, borderColor: 'rgb(220,80,60)',
          backgroundColor: 'rgb(220,80,60)', spanGaps: true, pointRadius: 2 }] },
      options: Object.assign({}, common, { scales: {
        y: { position: 'left', beginAtZero: true, title: { display: true, text: 'requests per minute' } },
        y1: { position: 'right', beginAtZero: true, grid: { drawOnChartArea: false },
              title: { display: true, text: 'p90 ms' } } } })
    });
    var colours = ['rgb(54,162,235)', 'rgb(75,192,120)', 'rgb(240,160,40)', 'rgb(150,100,210)'];
    var sets = Object.keys(d.latency).map(function (tag, i) {
      return { label: tag, data: d.latency[tag], backgroundColor: colours[i % colours.length] };
    });
    new Chart(document.getElementById('latency'), {
      type: 'bar', data: { labels: d.latencyClasses, datasets: sets },
      options: Object.assign({}, common, { scales: {
        x: { title: { display: true, text: 'total time, ms' } },
        y: { beginAtZero: true, title: { display: true, text: 'records' } } } })
    });
    new Chart(document.getElementById('hosts'), {
      type: 'bar',
      data: { labels: d.hosts, datasets: [{ label: 'total p90 (ms)', data: d.hostP90,
                                            backgroundColor: 'rgba(220,80,60,0.7)' }] },
      options: Object.assign({}, common, { indexAxis: 'y' })
    });
    var drawn = 0;
    Array.prototype.forEach.call(document.querySelectorAll('canvas'), function (canvas) {
      var pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      for (var i = 3; i < pixels.length; i += 4) { if (pixels[i] !== 0) { drawn++; return; } }
    });
    root.setAttribute('data-charts-drawn', String(drawn));
  } catch (e) {
    root.setAttribute('data-chart-error', String(e && e.message));
  }
})();
)JS";

std::string htmlPage(const std::vector<Table>& tables, const std::string& summary, const std::string& data)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                      "<title>WQ5 report</title>\n<style>";
    out += PAGE_STYLE;
    out += "</style>\n<script>\n/* Chart.js, included whole; its licence is at the end of this page. */\n";
    out.append(wq5report::CHART_JS, wq5report::CHART_JS_SIZE);
    out += "\n</script>\n</head>\n<body>\n<h1>WQ5 report</h1>\n<p>" + html(summary) + "</p>\n";
    out += "<h2>Requests and total p90 per minute</h2>\n<div class=\"chart\"><canvas id=\"perMinute\"></canvas></div>\n"
           "<h2>Latency distribution per tag</h2>\n<div class=\"chart\"><canvas id=\"latency\"></canvas></div>\n"
           "<h2>Slowest hosts (total p90)</h2>\n<div class=\"chart\"><canvas id=\"hosts\"></canvas></div>\n";
    for (const Table& table : tables) {
        out += "<h2>" + html(table.title) + "</h2>\n";
        if (!table.note.empty())
            out += "<p class=\"note\">" + html(table.note) + "</p>\n";
        out += "<table>\n<tr>";
        for (size_t i = 0; i < table.header.size(); ++i)
            out += std::string(table.numeric[i] ? "<th class=\"n\">" : "<th>") + html(table.header[i]) + "</th>";
        out += "</tr>\n";
        for (const auto& row : table.rows) {
            out += "<tr>";
            for (size_t i = 0; i < row.size(); ++i)
                out += std::string(table.numeric[i] ? "<td class=\"n\">" : "<td>") + html(row[i]) + "</td>";
            out += "</tr>\n";
        }
        out += "</table>\n";
    }
    out += "<script>\nvar WQ5_DATA = " + data + ";\n" + PAGE_SCRIPT + "</script>\n";
    out += "<h2>Chart.js licence</h2>\n<pre>";
    out += html(std::string_view(wq5report::CHART_JS_LICENSE, wq5report::CHART_JS_LICENSE_SIZE));
    out += "</pre>\n</body>\n</html>\n";
    return out;
}

}  // namespace

#ifdef WQ5_PQ
// Every record of the store (sql/schema.sql), row by row, as the line the
// collector wrote: the same reading, filters and report as over files.
bool readStore(const std::string& conninfo, wq5log::Scanner& scanner, std::string& error)
{
    PGconn* conn = PQconnectdb(conninfo.c_str());
    const auto fail = [&](const char* what) {
        error = std::string("store: ") + what;
        while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
            error.pop_back();
        PQfinish(conn);
        return false;
    };
    if (PQstatus(conn) != CONNECTION_OK) {
        // No store, nothing to report on: the error alone, and status 1.
        fail(PQerrorMessage(conn));
        std::fprintf(stderr, "wq5report: %s\n", error.c_str());
        std::exit(1);
    }
    // One row at a time: the store may hold more than memory.
    if (PQsendQuery(conn, "SELECT line FROM wq5.lines") != 1 || PQsetSingleRowMode(conn) != 1)
        return fail(PQerrorMessage(conn));
    wq5log::LogFile store;
    store.path = store.name = "store";
    scanner.setFile(&store, wq5log::FileId{});
    uint64_t offset = 0;
    long line = 1;
    std::string text;
    bool ok = true;
    while (PGresult* result = PQgetResult(conn)) {
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_SINGLE_TUPLE) {
            text.assign(PQgetvalue(result, 0, 0), static_cast<size_t>(PQgetlength(result, 0, 0)));
            text += '\n';
            offset += scanner.scan(text, offset, line, true);
        } else if (status != PGRES_TUPLES_OK) {
            error = std::string("store: ") + PQresultErrorMessage(result);
            ok = false;
        }
        PQclear(result);
    }
    PQfinish(conn);
    while (!error.empty() && (error.back() == '\n' || error.back() == ' '))
        error.pop_back();
    return ok;
}
#endif

int main(int argc, char** argv)
{
    wq5log::Options options;
    options.delimiter = wq5log::defaultDelimiter();
    std::string htmlPath, error, conninfo;
    bool pg = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const int taken = wq5log::takeOption(argc, argv, i, options, error);
        if (taken < 0 || (taken > 0 && options.follow)) {
            std::fprintf(stderr, "wq5report: %s\n%s", taken < 0 ? error.c_str() : "--follow is wq5cat's", USAGE);
            return 2;
        }
        if (taken > 0)
            continue;
        if (arg == "--html" && i + 1 < argc) {
            htmlPath = argv[++i];
        } else if (arg == "--pg" && i + 1 < argc) {
#ifdef WQ5_PQ
            pg = true;
            conninfo = argv[++i];
#else
            std::fprintf(stderr, "wq5report: this build has no PostgreSQL client library (libpq)\n");
            return 2;
#endif
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "wq5report: unknown option %s\n%s", arg.c_str(), USAGE);
            return 2;
        }
    }
    if (pg && !options.inputs.empty()) {
        std::fprintf(stderr, "wq5report: --pg reads the store, not log files\n%s", USAGE);
        return 2;
    }
    wq5log::defaultInputs(options);

    Totals totals;
    wq5log::BadLineReport badLines("wq5report");
    const wq5log::Filter& filter = options.filter;
    const auto onRecord = [&](const Record& record) {
        if (filter.matches(record))
            totals.add(record);
    };
    const auto onBad = [&](const wq5log::BadLine& bad) { badLines(bad); };
    bool read = false;
    if (pg) {
#ifdef WQ5_PQ
        // The store gives the lines with the collector's default delimiter.
        wq5log::Scanner scanner('^', onRecord, onBad);
        read = readStore(conninfo, scanner, error);
#endif
    } else {
        wq5log::Reader reader(options, onRecord, onBad);
        const std::atomic<bool> never(false);
        read = reader.run(never, error);
    }
    if (!read)
        std::fprintf(stderr, "wq5report: %s\n", error.c_str());

    const std::vector<Table> tables = totals.tables();
    std::string summary = std::to_string(totals.records()) + " records, " + totals.covered();
    if (badLines.count() > 0)
        summary += "; " + std::to_string(badLines.count()) + " lines skipped (not whole records)";
    summary += ". Times in ms as the records hold them; percentiles are nearest-rank.";
    bool written = true;
    if (htmlPath.empty()) {
        const std::string text = summary + "\n" + textTables(tables);
        written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    } else {
        const std::string page = htmlPage(tables, summary, totals.chartData());
        FILE* file = std::fopen(htmlPath.c_str(), "wb");
        written = file != nullptr && std::fwrite(page.data(), 1, page.size(), file) == page.size();
        written = file != nullptr && std::fclose(file) == 0 && written;
        if (!written)
            std::fprintf(stderr, "wq5report: %s: %s\n", htmlPath.c_str(), std::strerror(errno));
    }
    badLines.summary();
    return read && written && badLines.count() == 0 ? 0 : 1;
}
