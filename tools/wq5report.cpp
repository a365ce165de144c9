// wq5report [--html FILE] [options] [filters] [LOG-DIR | LOG-FILE]...
// Reads the collector's records and answers: records per tag; the hosts
// with the most records (and one row for the rest) with their failures,
// latency percentiles, status classes, Apdex and phases; page loads of
// document pages; the slowest URLs by p90; media by kind; and requests per
// time bucket. Text tables on standard output, or one self-contained HTML
// page with the same tables, charts and the waterfalls of the slowest
// pages. Times are milliseconds as the records hold them; every percentile
// is the nearest rank of the known values.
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
    "usage: wq5report [--html FILE] [--apdex-ms T] [--min-count N] [--top N]\n"
    "                 [--bucket 1m|5m|15m|1h|1d] [--waterfalls N] [--by-collector]\n"
    "                 [--tag TAG[,TAG]] [--since UTC] [--until UTC]\n"
    "                 [--host HOST] [--status N|Nxx] [--delimiter C]\n"
    "                 [LOG-DIR | LOG-FILE]... | --pg CONNINFO\n"
    "Prints records per tag, hosts, status classes and Apdex (threshold T ms, default\n"
    "500), phases, page loads, the slowest URLs by p90 (URLs of at least N records,\n"
    "default 3), media by kind and requests per time bucket (by the range, at most\n"
    "about 500 of them) as text tables, or writes them with charts to one HTML page.\n"
    "Hosts: the top N by records (default 50) and one row for the others. The HTML\n"
    "page shows the waterfalls of the N slowest pages (default 10). --by-collector:\n"
    "rows per collector host (the store's host, or the record's collector column).\n"
    "Without inputs it reads $WQ5_LOG_DIR, else ./log. With --pg it reads every\n"
    "host's records from the PostgreSQL store that wq5ship fills (CONNINFO as libpq\n"
    "takes it; \"\" for its PG* variables).\n";

const int PERCENTILES[] = {50, 90, 99};
// The header column that names the collector (WQ5_COLLECTOR_ID).
const size_t COLLECTOR_COLUMN = 3;
// The time buckets of the requests table and chart, shortest first: the
// report takes the first that cuts the whole range into at most
// MOST_BUCKETS, else the last.
struct Bucket {
    int64_t seconds;
    const char* option;  // as --bucket takes it
    const char* name;
};
const Bucket BUCKETS[] = {{60, "1m", "minute"},   {300, "5m", "5 minutes"}, {900, "15m", "15 minutes"},
                          {3600, "1h", "hour"}, {86400, "1d", "day"}};
const int64_t MOST_BUCKETS = 500;
const size_t SLOWEST_URLS = 20, CHART_HOSTS = 15;
// Upper bounds (ms) of the latency classes of the distribution chart.
const int64_t LATENCY_BOUNDS[] = {10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 30000, 60000};
const size_t LATENCY_CLASSES = sizeof(LATENCY_BOUNDS) / sizeof(LATENCY_BOUNDS[0]) + 1;

// A time or rate as the tables hold it: 32 bits, the rare larger value
// (more than 24 days in milliseconds) held at the largest.
int32_t clamped(int64_t value)
{
    return static_cast<int32_t>(std::min<int64_t>(value, INT32_MAX));
}

// The values of one measure (non-negative milliseconds or rates), for
// exact nearest-rank percentiles in memory that grows with the number of
// distinct values rather than with the number of values: times in
// milliseconds repeat a great deal over millions of records. New values
// wait in a buffer that is sorted and folded into runs of (value, count)
// whenever it has grown as long as the runs; a value that has a run
// already only counts there.
class Distribution {
public:
    void add(int32_t value)
    {
        ++m_count;
        const auto run = std::lower_bound(m_runs.begin(), m_runs.end(), value,
                                          [](const Run& r, int32_t v) { return r.value < v; });
        if (run != m_runs.end() && run->value == value) {
            ++run->count;
            return;
        }
        m_pending.push_back(value);
        if (m_pending.size() >= std::max<size_t>(16, m_runs.size()))
            fold();
    }
    void merge(const Distribution& other)
    {
        std::vector<int32_t> pending = other.m_pending;
        std::sort(pending.begin(), pending.end());
        m_runs = mergeRuns(mergeRuns(m_runs, other.m_runs), runsOf(pending));
        m_count += other.m_count;
    }
    int64_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // Nearest rank: the value at rank ceil(p/100 * n) of the sorted values.
    int64_t percentile(int percent)
    {
        fold();
        const int64_t rank = std::max<int64_t>(1, (percent * m_count + 99) / 100);
        int64_t below = 0;
        for (const Run& run : m_runs) {
            below += run.count;
            if (below >= rank)
                return run.value;
        }
        return -1;  // no values
    }
    int64_t max()
    {
        fold();
        return m_runs.empty() ? -1 : m_runs.back().value;
    }

private:
    struct Run {
        int32_t value;
        int64_t count;
    };
    void fold()
    {
        if (m_pending.empty())
            return;
        std::sort(m_pending.begin(), m_pending.end());
        m_runs = mergeRuns(m_runs, runsOf(m_pending));
        m_pending.clear();
    }
    static std::vector<Run> runsOf(const std::vector<int32_t>& sorted)
    {
        std::vector<Run> runs;
        for (const int32_t value : sorted) {
            if (!runs.empty() && runs.back().value == value)
                ++runs.back().count;
            else
                runs.push_back({value, 1});
        }
        return runs;
    }
    static std::vector<Run> mergeRuns(const std::vector<Run>& a, const std::vector<Run>& b)
    {
        std::vector<Run> out;
        out.reserve(a.size() + b.size());
        size_t i = 0, j = 0;
        while (i < a.size() || j < b.size()) {
            const Run& next = j == b.size() || (i < a.size() && a[i].value <= b[j].value) ? a[i++] : b[j++];
            if (!out.empty() && out.back().value == next.value)
                out.back().count += next.count;
            else
                out.push_back(next);
        }
        return out;
    }
    std::vector<int32_t> m_pending;
    std::vector<Run> m_runs;
    int64_t m_count = 0;
};

// A hash table of 64-bit keys that are hashes of texts already, with open
// addressing: one array of slots, so that a lookup among millions of
// entries costs one cache miss instead of a bucket's and a node's, and
// nothing is allocated per entry. A value is made on the first use of its
// key; entries are never removed. Key 0 marks a free slot, so a text
// whose hash is 0 shares the entry of hash 1.
template <typename Value>
class HashTable {
public:
    Value& operator[](uint64_t key)
    {
        key += key == 0;
        if ((m_size + 1) * 4 > m_slots.size() * 3)
            grow();
        Slot& slot = m_slots[place(key)];
        if (slot.key == 0) {
            slot.key = key;
            ++m_size;
        }
        return slot.value;
    }
    template <typename Visit>
    void forEach(Visit visit)
    {
        for (Slot& slot : m_slots)
            if (slot.key != 0)
                visit(slot.value);
    }

private:
    struct Slot {
        uint64_t key = 0;
        Value value{};
    };
    // The slot of `key` (the slots a power of two): its own, or the first
    // free one from its home on.
    size_t place(uint64_t key) const
    {
        const size_t mask = m_slots.size() - 1;
        size_t at = static_cast<size_t>((key * 0x9e3779b97f4a7c15ull) >> 32) & mask;
        while (m_slots[at].key != 0 && m_slots[at].key != key)
            at = (at + 1) & mask;
        return at;
    }
    void grow()
    {
        std::vector<Slot> old(std::max<size_t>(16, m_slots.size() * 2));
        old.swap(m_slots);
        for (Slot& slot : old)
            if (slot.key != 0)
                m_slots[place(slot.key)] = std::move(slot);
    }
    std::vector<Slot> m_slots;
    size_t m_size = 0;
};

// The three percentiles of `values` as table cells, "-" for none.
std::vector<std::string> percentileCells(Distribution& values)
{
    std::vector<std::string> cells;
    for (const int p : PERCENTILES)
        cells.push_back(values.empty() ? "-" : std::to_string(values.percentile(p)));
    return cells;
}

// a / b rounded down (b > 0), for times before 1970 too.
int64_t floorDiv(int64_t a, int64_t b)
{
    return a / b - (a % b < 0);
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

// "1 record", "2 records".
std::string counted(int64_t n, const std::string& one, const std::string& many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The columns `text` takes on a terminal: a character of the East Asian
// wide and fullwidth ranges two, a combining mark or zero-width character
// none, any other one; a byte that is no UTF-8 one (printable() makes
// those \xHH first).
size_t displayWidth(std::string_view text)
{
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t length = wq5log::utf8Length(text, at);
        if (length <= 1) {
            ++width;
            ++at;
            continue;
        }
        const unsigned char lead = static_cast<unsigned char>(text[at]);
        uint32_t c = lead & (0x7f >> length);
        for (size_t i = 1; i < length; ++i)
            c = (c << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3f);
        at += length;
        if ((c >= 0x0300 && c <= 0x036f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f))
            continue;
        const bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0x303e) ||
                          (c >= 0x3041 && c <= 0x33ff) || (c >= 0x3400 && c <= 0x4dbf) ||
                          (c >= 0x4e00 && c <= 0x9fff) || (c >= 0xa000 && c <= 0xa4cf) ||
                          (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
                          (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
                          (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
                          (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd);
        width += wide ? 2 : 1;
    }
    return width;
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

// Status classes: 0 for no response (a status outside 100 to 599: 0, the
// capture's unknown), 1 to 5 for 1xx to 5xx.
const size_t STATUS_CLASSES = 6;
size_t statusClass(int64_t status)
{
    return status >= 100 && status < 600 ? static_cast<size_t>(status / 100) : 0;
}

// Apdex counts of HTTP records against a threshold T: satisfied (total at
// most T), tolerating (at most 4T), frustrated (above, or failed).
struct Apdex {
    int64_t satisfied = 0, tolerating = 0, frustrated = 0;
    void add(int64_t total, bool failed, int64_t threshold)
    {
        if (failed)
            ++frustrated;
        else if (total < 0)
            return;  // no total and not failed: not rated
        else if (total <= threshold)
            ++satisfied;
        else if (total <= 4 * threshold)
            ++tolerating;
        else
            ++frustrated;
    }
    // (satisfied + tolerating / 2) / rated, two decimals; "-" when none rated.
    std::string score() const
    {
        const int64_t rated = satisfied + tolerating + frustrated;
        if (rated == 0)
            return "-";
        char text[16];
        std::snprintf(text, sizeof(text), "%.2f",
                      static_cast<double>(2 * satisfied + tolerating) / static_cast<double>(2 * rated));
        return text;
    }
};

// The phases of a request, each a column "<phase>_ms" of every tag.
const char* const PHASES[] = {"dns", "connect", "ssl", "send", "wait", "receive"};
const size_t PHASE_COUNT = sizeof(PHASES) / sizeof(PHASES[0]);

// The phases of a record in `ms`, -1 where unknown.
void phaseValues(const Record& record, int32_t (&ms)[PHASE_COUNT])
{
    {
        // The phase columns' positions per tag, looked up by name once.
        static const std::vector<std::vector<size_t>> positions = [] {
            std::vector<std::vector<size_t>> all;
            for (const Schema& schema : wq5log::schemas()) {
                std::vector<size_t> at;
                for (const char* phase : PHASES) {
                    const std::string name = std::string(phase) + "_ms";
                    size_t i = 0;
                    while (i < schema.columns.size() && name != schema.columns[i].name)
                        ++i;
                    at.push_back(i);  // columns.size() when the tag has none
                }
                all.push_back(std::move(at));
            }
            return all;
        }();
        const std::vector<size_t>& at = positions[static_cast<size_t>(record.schema - wq5log::schemas().data())];
        for (size_t p = 0; p < PHASE_COUNT; ++p) {
            int64_t value = -1;
            ms[p] = at[p] < record.columns.size() && wq5log::parseNumber(record.column(at[p]), value) && value >= 0
                        ? clamped(value)
                        : -1;
        }
    }
}

// The known (0 and above) values of each phase.
struct Phases {
    Distribution ms[PHASE_COUNT];

    // A record's phases, -1 where unknown.
    void add(const int32_t (&values)[PHASE_COUNT])
    {
        for (size_t p = 0; p < PHASE_COUNT; ++p)
            if (values[p] >= 0)
                ms[p].add(values[p]);
    }
    // Per phase: known values, p50, p90 ("-" for none).
    std::vector<std::string> cells()
    {
        std::vector<std::string> out;
        for (Distribution& values : ms) {
            out.push_back(std::to_string(values.size()));
            for (const int p : {50, 90})
                out.push_back(values.empty() ? "-" : std::to_string(values.percentile(p)));
        }
        return out;
    }
};

struct HostStats {
    std::string host;
    int64_t records = 0, failures = 0;
    Distribution total, wait, receive;
    int64_t classes[STATUS_CLASSES] = {};
    Apdex apdex;
    Phases phases;

    // Adds another host's records to these (the "other" row).
    void merge(const HostStats& other)
    {
        records += other.records;
        failures += other.failures;
        total.merge(other.total);
        wait.merge(other.wait);
        receive.merge(other.receive);
        for (size_t c = 0; c < STATUS_CLASSES; ++c)
            classes[c] += other.classes[c];
        apdex.satisfied += other.apdex.satisfied;
        apdex.tolerating += other.apdex.tolerating;
        apdex.frustrated += other.apdex.frustrated;
        for (size_t p = 0; p < PHASE_COUNT; ++p)
            phases.ms[p].merge(other.phases.ms[p]);
    }
};

struct PageLoad {
    int64_t start = 0;  // seconds, of the page record
    int32_t pageMs = -1;
    int64_t lastEndMs = -1;         // after the page's start, from the objects' start offsets
    int64_t lastEndEpochMs = -1;    // objects without a start offset: their own start and time
    bool page = false;
    bool document = false;  // the page record is an HTML document, 2xx or 304
};

// An HTML content type ("text/html; charset=utf-8", XHTML), any case.
bool htmlType(std::string_view type)
{
    const auto startsWith = [&](std::string_view prefix) {
        return type.size() >= prefix.size() &&
               std::equal(prefix.begin(), prefix.end(), type.begin(),
                          [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
    };
    return startsWith("text/html") || startsWith("application/xhtml+xml");
}

// One bar of a page's waterfall: the page's document or one of its objects.
struct WaterfallBar {
    int64_t offset = 0, total = 0;  // ms after the page's start
    int32_t phases[PHASE_COUNT];
    int64_t status = -1, bytes = -1;
    std::string url;
};

// A page among the slowest so far, with the bars of its document and objects.
struct Waterfall {
    int32_t pageMs = 0;
    std::string host;
    std::vector<WaterfallBar> bars;
};
// The most bars a waterfall shows: a page of more objects shows its first.
const size_t WATERFALL_BARS = 300;

struct MediaStats {
    int64_t records = 0, bytes = 0, ms = 0;
    Distribution kbps;  // per record, kbit/s
};

class Totals {
public:
    // `bucket`: seconds of a time bucket, 0 to choose by the range.
    Totals(int64_t apdexMs, int64_t minCount, size_t top, int64_t bucket)
        : m_apdexMs(apdexMs), m_minCount(minCount), m_top(top), m_bucket(bucket)
    {
    }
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

        std::string host;
        if (!m_byCollector)
            host = hostWithPort(record);
        else if (m_storeHost != nullptr)
            host = *m_storeHost;
        else
            host = std::string(record.column(COLLECTOR_COLUMN));
        if (host.empty())
            host = "(none)";
        auto found = m_hostIndex.find(host);
        if (found == m_hostIndex.end()) {
            found = m_hostIndex.emplace(host, m_hosts.size()).first;
            m_hosts.emplace_back();
            m_hosts.back().host = host;
        }
        HostStats& stats = m_hosts[found->second];
        ++stats.records;
        const bool failed = status == 0 || status >= 400;
        stats.failures += failed;
        ++stats.classes[statusClass(status)];
        ++m_classes[statusClass(status)];
        if (schema.http) {
            stats.apdex.add(total, failed, m_apdexMs);
            m_apdex.add(total, failed, m_apdexMs);
        }
        addTime(stats.total, total);
        addTime(stats.wait, wait);
        addTime(stats.receive, receive);
        int32_t phases[PHASE_COUNT];
        phaseValues(record, phases);
        stats.phases.add(phases);

        const size_t tag = static_cast<size_t>(record.schema - wq5log::schemas().data());
        addTime(m_tagTotals[tag], total);
        m_tagPhases[tag].add(phases);
        if (total >= 0) {
            size_t bucket = 0;
            while (bucket + 1 < LATENCY_CLASSES && total > LATENCY_BOUNDS[bucket])
                ++bucket;
            ++m_latency[tag][bucket];
            addSlowUrl(record, total);
        }
        if (timed) {
            // Records mostly come in time order: the last minute's entry
            // serves again without a lookup.
            const int64_t key = floorDiv(start, 60);
            if (m_minute == nullptr || key != m_minuteKey) {
                m_minute = &m_minutes[key];
                m_minuteKey = key;
            }
            ++m_minute->requests;
            addTime(m_minute->totals, total);
        }

        if (schema.http)
            addPage(record, total, start, timed);
        else
            addMedia(record, total);
    }

    std::vector<Table> tables();
    // The time bucket tables() chose, "minute" to "day".
    const char* bucketName() const { return m_bucketName; }
    void waterfallPages(size_t pages) { m_waterfallPages = pages; }
    // Rows per collector host instead of per URL host: the store's host of
    // the row (`storeHost`, the text the reader keeps up to date), else
    // the record's collector column.
    void byCollector(const std::string* storeHost)
    {
        m_byCollector = true;
        m_storeHost = storeHost;
    }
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
    // The record's host, with the server port when that is not the default
    // of the URL's scheme (80 for http, 443 for https), so that services on
    // one address are told apart; "(none)" without a host.
    static std::string hostWithPort(const Record& record)
    {
        static const size_t portAt = [] {
            const Schema& schema = wq5log::schemas()[0];
            size_t i = 0;
            while (i < schema.columns.size() && std::strcmp(schema.columns[i].name, "server_port") != 0)
                ++i;
            return i;  // a common column: at the same place in every tag
        }();
        const std::string_view host = wq5log::recordHost(record);
        if (host.empty())
            return "(none)";
        const std::string_view url = record.column(record.schema->url);
        int64_t port = -1;
        if (portAt < record.columns.size())
            wq5log::parseNumber(record.column(portAt), port);
        const auto scheme = [&](std::string_view prefix) {
            return url.size() >= prefix.size() &&
                   std::equal(prefix.begin(), prefix.end(), url.begin(),
                              [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
        };
        const int64_t defaultPort = scheme("https://") ? 443 : scheme("http://") ? 80 : -1;
        if (port <= 0 || defaultPort < 0 || port == defaultPort)
            return std::string(host);
        const bool bareIpv6 = host.find(':') != std::string_view::npos && host.front() != '[';
        return (bareIpv6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
    }
    static void addTime(Distribution& to, int64_t value)
    {
        if (value >= 0)
            to.add(clamped(value));
    }
    // Counts a known total time of the record's URL. Most URLs of a busy
    // site come once (a query string of their own), so a URL is kept by a
    // hash of its text with its first two times only, and gets its text
    // and a distribution of its times only when it may be shown: at its
    // third record, or earlier when --min-count asks for fewer.
    void addSlowUrl(const Record& record, int64_t total)
    {
        const std::string_view url = record.column(record.schema->url);
        UrlStats& stats = m_urls[wq5log::hashText(url)];
        const int32_t ms = clamped(total);
        if (stats.count == 0) {
            stats.tag = static_cast<uint8_t>(record.schema - wq5log::schemas().data());
            const std::string_view host = wq5log::recordHost(record);
            if (m_urlHosts.empty() || host != *m_urlHosts[m_lastUrlHost]) {
                const auto known = m_urlHostIds.emplace(std::string(host), m_urlHosts.size());
                if (known.second)
                    m_urlHosts.push_back(&known.first->first);
                m_lastUrlHost = known.first->second;
            }
            stats.host = m_lastUrlHost;
        }
        if (stats.detail == 0 && (stats.count + 1 >= m_minCount || stats.count == 2)) {
            m_urlDetails.push_back({std::string(url), {}});
            stats.detail = static_cast<uint32_t>(m_urlDetails.size());
            for (uint32_t i = 0; i < stats.count; ++i)
                m_urlDetails.back().totals.add(stats.first[i]);
        }
        if (stats.detail != 0)
            m_urlDetails[stats.detail - 1].totals.add(ms);
        else
            stats.first[stats.count] = ms;
        ++stats.count;
    }
    void addPage(const Record& record, int64_t total, int64_t start, bool timed)
    {
        const uint64_t guid = wq5log::hashText(record.column(record.schema->guid));
        PageLoad& load = m_pages[guid];
        if (record.schema == &wq5log::schemas()[0]) {  // hpage
            static const size_t typeAt = [] {
                const Schema& schema = wq5log::schemas()[0];
                size_t i = 0;
                while (i < schema.columns.size() && std::strcmp(schema.columns[i].name, "content_type") != 0)
                    ++i;
                return i;
            }();
            int64_t status = -1;
            wq5log::parseNumber(record.column(record.schema->status), status);
            load.page = true;
            load.document = typeAt < record.columns.size() && htmlType(record.column(typeAt)) &&
                            ((status >= 200 && status < 300) || status == 304);
            load.start = start;
            load.pageMs = clamped(total);
            load.lastEndMs = std::max<int64_t>(load.lastEndMs, total);
            if (load.document && total >= 0)
                addWaterfall(record, guid, total);
            return;
        }
        int64_t offset = -1;
        wq5log::parseNumber(record.column(record.schema->startOffsetMs), offset);
        // An object of one of the slowest pages so far: a bar of its waterfall.
        const auto waterfall = m_waterfalls.find(guid);
        if (waterfall != m_waterfalls.end() && waterfall->second.bars.size() < WATERFALL_BARS && total >= 0 &&
            offset >= 0)
            waterfall->second.bars.push_back(bar(record, offset, total));
        if (total < 0)
            return;
        if (offset >= 0)
            load.lastEndMs = std::max(load.lastEndMs, offset + total);
        else if (timed)
            load.lastEndEpochMs = std::max(load.lastEndEpochMs, start * 1000 + total);
    }
    static WaterfallBar bar(const Record& record, int64_t offset, int64_t total)
    {
        WaterfallBar bar;
        bar.offset = offset;
        bar.total = total;
        phaseValues(record, bar.phases);
        wq5log::parseNumber(record.column(record.schema->status), bar.status);
        wq5log::parseNumber(record.column(record.schema->bytesReceived), bar.bytes);
        bar.url = std::string(record.column(record.schema->url));
        return bar;
    }
    // Keeps the document page `record` (its own time `total`) among the
    // slowest pages when it is one of them so far: their objects, which
    // come after the page record, are kept for the waterfalls and no others.
    void addWaterfall(const Record& record, uint64_t guid, int64_t total)
    {
        if (m_waterfallPages == 0)
            return;
        if (m_waterfalls.size() == m_waterfallPages) {
            auto least = std::min_element(m_waterfalls.begin(), m_waterfalls.end(), [](const auto& a, const auto& b) {
                return a.second.pageMs < b.second.pageMs;
            });
            if (least->second.pageMs >= total)
                return;
            m_waterfalls.erase(least);
        }
        Waterfall& waterfall = m_waterfalls[guid];
        waterfall.pageMs = clamped(total);
        waterfall.host = std::string(wq5log::recordHost(record));
        waterfall.bars.clear();
        waterfall.bars.push_back(bar(record, 0, total));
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
            stats.kbps.add(clamped(bytes * 8 / total));
        }
    }

    // A URL's known total times, with the tag and host of its first record.
    struct UrlDetail {
        std::string url;
        Distribution totals;
    };
    struct UrlStats {
        int32_t first[2];  // its times while it has no detail
        uint32_t count = 0;
        uint32_t host = 0;    // in m_urlHosts
        uint32_t detail = 0;  // 1 + its place in m_urlDetails, 0 for none yet
        uint8_t tag = 0;      // the schema's place
    };
    int64_t m_apdexMs, m_minCount;
    size_t m_top;
    int64_t m_bucket, m_bucketSeconds = 60;
    const char* m_bucketName = "minute";
    int64_t m_classes[STATUS_CLASSES] = {};
    Apdex m_apdex;
    int64_t m_tags[4] = {0, 0, 0, 0};
    int64_t m_first = INT64_MAX, m_last = INT64_MIN;
    std::unordered_map<std::string, size_t> m_hostIndex;
    std::vector<HostStats> m_hosts;
    int64_t m_latency[4][LATENCY_CLASSES] = {};
    HashTable<UrlStats> m_urls;  // by a hash of the URL
    std::vector<UrlDetail> m_urlDetails;
    std::unordered_map<std::string, uint32_t> m_urlHostIds;
    std::vector<const std::string*> m_urlHosts;  // the keys of m_urlHostIds, by id
    uint32_t m_lastUrlHost = 0;
    HashTable<PageLoad> m_pages;  // by a hash of the GUID
    size_t m_waterfallPages = 10;
    bool m_byCollector = false;
    const std::string* m_storeHost = nullptr;
    std::unordered_map<uint64_t, Waterfall> m_waterfalls;  // the slowest document pages so far, by GUID hash
    std::map<int64_t, MediaStats> m_media;
    struct Minute {
        int64_t requests = 0;
        Distribution totals;
    };
    std::map<int64_t, Minute> m_minutes;  // by minutes since the epoch
    Minute* m_minute = nullptr;  // the last one added to, m_minuteKey's
    int64_t m_minuteKey = 0;
    Distribution m_tagTotals[4];
    Phases m_tagPhases[4];
    // Filled by tables() for the charts: hosts by records and their median phases.
    std::vector<std::string> m_phaseHosts;
    std::vector<std::vector<int64_t>> m_phaseMedians;
    // Filled by tables() for the charts.
    std::vector<std::pair<std::string, int64_t>> m_hostP90;
    std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>> m_perBucket;  // start (s), requests, p90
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
                {m_byCollector ? "collector" : "host", "records", "failed", "total p50", "p90", "p99", "wait p50", "p90", "p99", "receive p50",
                 "p90", "p99"},
                {false, true, true, true, true, true, true, true, true, true, true, true},
                {},
                "by records; failed: status 0 (no response) or 400 and above"};
    std::stable_sort(m_hosts.begin(), m_hosts.end(), [](const HostStats& a, const HostStats& b) {
        return a.records != b.records ? a.records > b.records : a.host < b.host;
    });
    // The top hosts by records, and one row for all the others.
    const size_t hostCount = m_hosts.size();
    if (hostCount > m_top) {
        HostStats other;
        other.host = "(other)";
        for (size_t i = m_top; i < hostCount; ++i)
            other.merge(m_hosts[i]);
        m_hosts.resize(m_top);
        m_hosts.push_back(std::move(other));
        hosts.note += "; the " + std::to_string(m_top) + " of " + std::to_string(hostCount) +
                      " hosts with the most records, (other) the rest";
    }
    m_hostP90.clear();
    for (HostStats& stats : m_hosts) {
        std::vector<std::string> row = {stats.host, std::to_string(stats.records),
                                        percentText(stats.failures, stats.records)};
        for (Distribution* values : {&stats.total, &stats.wait, &stats.receive}) {
            const std::vector<std::string> cells = percentileCells(*values);
            row.insert(row.end(), cells.begin(), cells.end());
        }
        if (!stats.total.empty())
            m_hostP90.emplace_back(stats.host, stats.total.percentile(90));
        hosts.rows.push_back(std::move(row));
    }
    tables.push_back(hosts);

    const std::string t = std::to_string(m_apdexMs);
    Table classes{"Status classes and Apdex",
                  {m_byCollector ? "collector" : "host", "records", "1xx", "2xx", "3xx", "4xx", "5xx", "none", "Apdex", "satisfied", "tolerating",
                   "frustrated"},
                  {false, true, true, true, true, true, true, true, true, true, true, true},
                  {},
                  "records by status class, none: no response (status 0 or unknown); Apdex of the HTTP records, T = " +
                      t + " ms: satisfied total <= " + t + ", tolerating <= " + std::to_string(4 * m_apdexMs) +
                      ", frustrated above or failed (status 0 or 400 and above)"};
    const auto classRow = [](const std::string& host, int64_t records, const int64_t* counts, const Apdex& apdex) {
        std::vector<std::string> row = {host, std::to_string(records)};
        for (size_t c = 1; c <= STATUS_CLASSES; ++c)
            row.push_back(std::to_string(counts[c % STATUS_CLASSES]));  // 1xx to 5xx, then none
        row.push_back(apdex.score());
        for (const int64_t n : {apdex.satisfied, apdex.tolerating, apdex.frustrated})
            row.push_back(std::to_string(n));
        return row;
    };
    classes.rows.push_back(classRow("(all)", all, m_classes, m_apdex));
    for (const HostStats& stats : m_hosts)
        classes.rows.push_back(classRow(stats.host, stats.records, stats.classes, stats.apdex));
    tables.push_back(classes);

    std::vector<std::string> phaseHeader = {""};
    std::vector<bool> phaseNumeric = {false};
    for (const char* phase : PHASES) {
        for (const std::string& name : {std::string(phase) + " n", std::string("p50"), std::string("p90")})
            phaseHeader.push_back(name);
        phaseNumeric.insert(phaseNumeric.end(), 3, true);
    }
    const std::string phaseNote = "ms; n: records that know the phase, whose values alone make the percentiles";
    Table tagPhases{"Phases per tag", phaseHeader, phaseNumeric, {}, phaseNote};
    tagPhases.header[0] = "tag";
    for (size_t i = 0; i < 4; ++i) {
        std::vector<std::string> row = {wq5log::schemas()[i].tag};
        for (const std::string& cell : m_tagPhases[i].cells())
            row.push_back(cell);
        tagPhases.rows.push_back(std::move(row));
    }
    tables.push_back(tagPhases);
    Table hostPhases{"Phases per host", phaseHeader, phaseNumeric, {}, phaseNote};
    hostPhases.header[0] = m_byCollector ? "collector" : "host";
    m_phaseHosts.clear();
    m_phaseMedians.assign(PHASE_COUNT, {});
    for (HostStats& stats : m_hosts) {
        std::vector<std::string> row = {stats.host};
        for (const std::string& cell : stats.phases.cells())
            row.push_back(cell);
        hostPhases.rows.push_back(std::move(row));
        if (m_phaseHosts.size() < CHART_HOSTS) {
            m_phaseHosts.push_back(stats.host);
            for (size_t p = 0; p < PHASE_COUNT; ++p) {
                Distribution& values = stats.phases.ms[p];
                m_phaseMedians[p].push_back(values.empty() ? -1 : values.percentile(50));
            }
        }
    }
    tables.push_back(hostPhases);

    Distribution pageMs, untilLast, standaloneMs;
    size_t standalone = 0;
    m_pages.forEach([&](const PageLoad& load) {
        if (load.page && !load.document) {
            ++standalone;
            if (load.pageMs >= 0)
                standaloneMs.add(load.pageMs);
        }
        if (!load.page || !load.document || load.pageMs < 0)
            return;
        pageMs.add(load.pageMs);
        int64_t last = load.lastEndMs;
        if (load.lastEndEpochMs >= 0)
            last = std::max(last, load.lastEndEpochMs - load.start * 1000);
        untilLast.add(clamped(last));
    });
    Table pages{"Page loads", {"", "pages", "p50", "p90", "p99"}, {false, true, true, true, true}, {},
                "a page record that is a document (an HTML content type, status 2xx or 304) and its object "
                "records, joined by GUID; other page records (connection entries, redirects, errors) are "
                "standalone requests, their percentiles of the known totals"};
    std::vector<std::string> row = {"page's own time", std::to_string(pageMs.size())};
    for (const std::string& cell : percentileCells(pageMs))
        row.push_back(cell);
    pages.rows.push_back(row);
    row = {"until the last object ended", std::to_string(untilLast.size())};
    for (const std::string& cell : percentileCells(untilLast))
        row.push_back(cell);
    pages.rows.push_back(row);
    row = {"standalone requests", std::to_string(standalone)};
    for (const std::string& cell : percentileCells(standaloneMs))
        row.push_back(cell);
    pages.rows.push_back(row);
    tables.push_back(pages);

    Table slow{"Slowest URLs",
               {"total p90", "records", "p50", "max", "tag", "host", "URL"},
               {true, true, true, true, false, false, false},
               {},
               "by the p90 of their total time; URLs with at least " + std::to_string(m_minCount) +
                   " records of known total time (--min-count)"};
    struct Slow {
        int64_t p90, p50, max, count;
        const UrlStats* stats;
    };
    std::vector<Slow> sorted;
    m_urls.forEach([&](UrlStats& url) {
        if (url.detail == 0 || url.count < m_minCount)
            return;
        Distribution& totals = m_urlDetails[url.detail - 1].totals;
        sorted.push_back({totals.percentile(90), totals.percentile(50), totals.max(), totals.size(), &url});
    });
    const auto text = [&](const Slow& url) -> const std::string& { return m_urlDetails[url.stats->detail - 1].url; };
    std::sort(sorted.begin(), sorted.end(), [&](const Slow& a, const Slow& b) {
        if (a.p90 != b.p90)
            return a.p90 > b.p90;
        return a.max != b.max ? a.max > b.max : text(a) < text(b);
    });
    sorted.resize(std::min(sorted.size(), SLOWEST_URLS));
    for (const Slow& url : sorted)
        slow.rows.push_back({std::to_string(url.p90), std::to_string(url.count), std::to_string(url.p50),
                             std::to_string(url.max), wq5log::schemas()[url.stats->tag].tag,
                             *m_urlHosts[url.stats->host], text(url)});
    tables.push_back(slow);

    Table media{"Media by kind", {"kind", "records", "bytes", "kbit/s overall", "kbit/s p50", "p90"},
                {false, true, true, true, true, true}, {}, "bytes received; rate: bytes over total time"};
    for (auto& entry : m_media) {
        MediaStats& stats = entry.second;
        media.rows.push_back({std::to_string(entry.first) + " " + mediaKind(entry.first), std::to_string(stats.records),
                              std::to_string(stats.bytes),
                              stats.ms > 0 ? std::to_string(stats.bytes * 8 / stats.ms) : "-",
                              stats.kbps.empty() ? "-" : std::to_string(stats.kbps.percentile(50)),
                              stats.kbps.empty() ? "-" : std::to_string(stats.kbps.percentile(90))});
    }
    tables.push_back(media);

    // Minutes into buckets: of --bucket, else the shortest that cuts the
    // range from the first to the last minute into at most MOST_BUCKETS.
    int64_t bucket = m_bucket;
    if (bucket == 0 && !m_minutes.empty()) {
        const int64_t first = m_minutes.begin()->first * 60, last = m_minutes.rbegin()->first * 60;
        for (const Bucket& b : BUCKETS) {
            bucket = b.seconds;
            if (floorDiv(last, bucket) - floorDiv(first, bucket) + 1 <= MOST_BUCKETS)
                break;
        }
    }
    if (bucket == 0)
        bucket = 60;
    for (const Bucket& b : BUCKETS)
        if (b.seconds == bucket)
            m_bucketName = b.name;
    std::map<int64_t, Minute> buckets;  // by start, seconds
    for (auto& entry : m_minutes) {
        Minute& into = buckets[floorDiv(entry.first * 60, bucket) * bucket];
        into.requests += entry.second.requests;
        into.totals.merge(entry.second.totals);
    }
    Table perBucket{std::string("Requests per ") + m_bucketName, {"start (UTC)", "requests", "total p90"},
                    {false, true, true}, {}, ""};
    m_perBucket.clear();
    for (auto& entry : buckets) {
        const int64_t requests = entry.second.requests;
        const int64_t p90 = entry.second.totals.percentile(90);
        m_perBucket.push_back({entry.first, {requests, p90}});
        perBucket.rows.push_back({utcText(entry.first, false), std::to_string(requests),
                                  p90 < 0 ? "-" : std::to_string(p90)});
    }
    m_bucketSeconds = bucket;
    tables.push_back(perBucket);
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
    std::string out = "{\"buckets\":[";
    // Every bucket from the first to the last, empty ones included, unless
    // that is more than 2000 (a --bucket too short for the range); labels
    // without the date when all buckets are of one day.
    const std::vector<std::pair<int64_t, std::pair<int64_t, int64_t>>>& perBucket = m_perBucket;
    const int64_t step = m_bucketSeconds;
    const bool any = !perBucket.empty();
    const int64_t first = any ? perBucket.front().first : 0, last = any ? perBucket.back().first : 0;
    const bool fill = (last - first) / step < 2000, oneDay = floorDiv(first, 86400) == floorDiv(last, 86400);
    std::string counts, p90s;
    size_t next = 0;
    for (int64_t start = first; next < perBucket.size(); start += step) {
        if (!fill)
            start = perBucket[next].first;
        const bool has = perBucket[next].first == start;
        const std::string sep = next == 0 && start == first ? "" : ",";
        out += sep + jsonText(utcText(start, false).substr(oneDay ? 11 : 0));
        counts += sep + (has ? std::to_string(perBucket[next].second.first) : "0");
        p90s += sep + (has && perBucket[next].second.second >= 0 ? std::to_string(perBucket[next].second.second)
                                                                 : "null");
        next += has;
    }
    out += "],\"bucket\":" + jsonText(m_bucketName) + ",\"requests\":[" + counts + "],\"p90\":[" + p90s + "],\"latencyClasses\":[";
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
    out += "],\"hostP90\":[" + values + "],\"waterfalls\":[";
    // The slowest pages first; in each the document, then the objects by start.
    std::vector<Waterfall*> waterfalls;
    for (auto& entry : m_waterfalls)
        waterfalls.push_back(&entry.second);
    std::sort(waterfalls.begin(), waterfalls.end(), [](const Waterfall* a, const Waterfall* b) {
        return a->pageMs != b->pageMs ? a->pageMs > b->pageMs : a->bars.front().url < b->bars.front().url;
    });
    for (size_t w = 0; w < waterfalls.size(); ++w) {
        std::vector<WaterfallBar>& bars = waterfalls[w]->bars;
        std::stable_sort(bars.begin() + 1, bars.end(),
                         [](const WaterfallBar& a, const WaterfallBar& b) { return a.offset < b.offset; });
        std::string urls, statuses, bytes, segments[PHASE_COUNT + 1];
        for (size_t i = 0; i < bars.size(); ++i) {
            const WaterfallBar& bar = bars[i];
            const std::string sep = i > 0 ? "," : "";
            urls += sep + jsonText(bar.url);
            statuses += sep + std::to_string(bar.status);
            bytes += sep + std::to_string(bar.bytes);
            // Each known phase a segment after the one before; the rest of
            // the total (unknown phases, blocking) a last one.
            int64_t at = bar.offset;
            for (size_t p = 0; p <= PHASE_COUNT; ++p) {
                const int64_t length = p < PHASE_COUNT ? std::max<int32_t>(bar.phases[p], 0)
                                                       : std::max<int64_t>(bar.offset + bar.total - at, 0);
                segments[p] += sep + (length > 0 ? "[" + std::to_string(at) + "," + std::to_string(at + length) + "]"
                                                 : std::string("null"));
                at += length;
            }
        }
        out += std::string(w > 0 ? "," : "") + "{\"title\":" +
               jsonText(waterfalls[w]->host + " " + bars.front().url + ": " + std::to_string(waterfalls[w]->pageMs) +
                        " ms") +
               ",\"urls\":[" + urls + "],\"status\":[" + statuses + "],\"bytes\":[" + bytes + "],\"segments\":{";
        for (size_t p = 0; p <= PHASE_COUNT; ++p)
            out += std::string(p > 0 ? "," : "") + "\"" + (p < PHASE_COUNT ? PHASES[p] : "other") + "\":[" +
                   segments[p] + "]";
        out += "}}";
    }
    out += "],\"phaseHosts\":[";
    for (size_t i = 0; i < m_phaseHosts.size(); ++i)
        out += (i > 0 ? "," : "") + jsonText(m_phaseHosts[i]);
    out += "],\"phases\":{";
    for (size_t p = 0; p < PHASE_COUNT; ++p) {
        out += std::string(p > 0 ? "," : "") + "\"" + PHASES[p] + "\":[";
        for (size_t i = 0; i < m_phaseMedians[p].size(); ++i)
            out += (i > 0 ? "," : "") + (m_phaseMedians[p][i] < 0 ? std::string("null") : std::to_string(m_phaseMedians[p][i]));
        out += "]";
    }
    return out + "}}";
}

// ---- Output -------------------------------------------------------------------

// The tables for a terminal: every cell printable() (a host or URL of the
// records may hold control characters), aligned in columns.
std::string textTables(std::vector<Table> tables)
{
    std::string out;
    for (Table& table : tables) {
        for (auto& row : table.rows)
            for (std::string& cell : row)
                cell = wq5log::printable(cell);
        out += "\n" + table.title + (table.note.empty() ? "" : " (" + table.note + ")") + "\n";
        if (table.rows.empty()) {
            out += "  (none)\n";
            continue;
        }
        // Aligned by the columns a terminal shows, not by bytes.
        std::vector<size_t> widths(table.header.size());
        for (size_t i = 0; i < widths.size(); ++i) {
            widths[i] = displayWidth(table.header[i]);
            for (const auto& row : table.rows)
                widths[i] = std::max(widths[i], i < row.size() ? displayWidth(row[i]) : 0);
        }
        const auto line = [&](const std::vector<std::string>& cells) {
            std::string text = " ";
            for (size_t i = 0; i < widths.size(); ++i) {
                const std::string cell = i < cells.size() ? cells[i] : "";
                const std::string pad(widths[i] - displayWidth(cell), ' ');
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

// The page's own script: draws the charts and the waterfalls; an error
// marks the page with data-chart-error, for a reader's bug report and the
// tests.
const char PAGE_SCRIPT[] = R"JS(
(function () {
  var root = document.documentElement;
  window.addEventListener('error', function (e) { root.setAttribute('data-chart-error', String(e.message)); });
  try {
    var d = WQ5_DATA;
    var phaseColours = ['rgb(120,120,120)', 'rgb(240,160,40)', 'rgb(150,100,210)', 'rgb(75,192,120)',
                        'rgb(54,162,235)', 'rgb(220,80,60)'];
    var common = { animation: false, responsive: true, maintainAspectRatio: false };
    new Chart(document.getElementById('perMinute'), {
      type: 'bar',
      data: { labels: d.buckets, datasets: [
        { type: 'bar', label: 'requests', data: d.requests, yAxisID: 'y', order: 1,
          backgroundColor: 'rgba(54,162,235,0.6)' },
        { type: 'line', label: 'total p90 (ms)', data: d.p90, yAxisID: 'y1', order: 0, borderColor: 'rgb(220,80,60)',
          backgroundColor: 'rgb(220,80,60)', spanGaps: true, pointRadius: 2 }] },
      options: Object.assign({}, common, { scales: {
        y: { position: 'left', beginAtZero: true, ticks: { precision: 0 },
             title: { display: true, text: 'requests per ' + d.bucket } },
        y1: { position: 'right', type: 'logarithmic', grid: { drawOnChartArea: false },
              title: { display: true, text: 'p90 ms (log)' } } } })
    });
    var colours = ['rgb(54,162,235)', 'rgb(75,192,120)', 'rgb(240,160,40)', 'rgb(150,100,210)'];
    // Pages and objects on one chart, media (long streams) on their own.
    [['latency', ['hpage', 'hobj']], ['mediaLatency', ['video', 'audio']]].forEach(function (chart) {
      var sets = chart[1].map(function (tag, i) {
        return { label: tag, data: d.latency[tag], backgroundColor: colours[i % colours.length] };
      });
      new Chart(document.getElementById(chart[0]), {
        type: 'bar', data: { labels: d.latencyClasses, datasets: sets },
        options: Object.assign({}, common, { scales: {
          x: { title: { display: true, text: 'total time, ms' } },
          y: { beginAtZero: true, ticks: { precision: 0 }, title: { display: true, text: 'records' } } } })
      });
    });
    new Chart(document.getElementById('hosts'), {
      type: 'bar',
      data: { labels: d.hosts, datasets: [{ label: 'total p90 (ms)', data: d.hostP90,
                                            backgroundColor: 'rgba(220,80,60,0.7)' }] },
      options: Object.assign({}, common, { indexAxis: 'y', scales: {
        x: { type: 'logarithmic', title: { display: true, text: 'total p90, ms (log)' } } } })
    });
    new Chart(document.getElementById('phases'), {
      type: 'bar',
      data: { labels: d.phaseHosts, datasets: Object.keys(d.phases).map(function (phase, i) {
        return { label: phase, data: d.phases[phase], backgroundColor: phaseColours[i % phaseColours.length] };
      }) },
      options: Object.assign({}, common, { indexAxis: 'y', scales: {
        x: { stacked: true, beginAtZero: true, title: { display: true, text: 'median ms per phase' } },
        y: { stacked: true } } })
    });
    var phaseNames = Object.keys(d.phases).concat(['other']);
    var place = document.getElementById('waterfalls');
    d.waterfalls.forEach(function (w, n) {
      var heading = document.createElement('h3');
      heading.textContent = w.title;
      var box = document.createElement('div');
      box.className = 'chart';
      box.style.height = (90 + 22 * w.urls.length) + 'px';
      var canvas = document.createElement('canvas');
      box.appendChild(canvas);
      place.appendChild(heading);
      place.appendChild(box);
      new Chart(canvas, {
        type: 'bar',
        data: { labels: w.urls.map(function (url) { return url.length > 60 ? url.slice(0, 57) + '...' : url; }),
                datasets: phaseNames.map(function (phase, i) {
                  return { label: phase, data: w.segments[phase], grouped: false,
                           backgroundColor: i < phaseColours.length ? phaseColours[i] : 'rgb(200,200,200)' };
                }) },
        options: Object.assign({}, common, { indexAxis: 'y', scales: {
          x: { beginAtZero: true, title: { display: true, text: 'ms after the page started' } },
          y: { ticks: { autoSkip: false, font: { size: 10 } } } },
          plugins: { tooltip: { callbacks: {
            title: function (items) { return w.urls[items[0].dataIndex]; },
            footer: function (items) {
              var i = items[0].dataIndex;
              return 'status ' + w.status[i] + ', ' + (w.bytes[i] < 0 ? 'size unknown' : w.bytes[i] + ' bytes');
            } } } } })
      });
    });
  } catch (e) {
    root.setAttribute('data-chart-error', String(e && e.message));
  }
})();
)JS";

std::string htmlPage(const std::vector<Table>& tables, const std::string& summary, const std::string& data,
                     const char* bucketName)
{
    std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                      "<title>WQ5 report</title>\n<style>";
    out += PAGE_STYLE;
    out += "</style>\n<script>\n/* Chart.js, included whole; its licence is at the end of this page. */\n";
    out.append(wq5report::CHART_JS, wq5report::CHART_JS_SIZE);
    out += "\n</script>\n</head>\n<body>\n<h1>WQ5 report</h1>\n<p>" + html(summary) + "</p>\n";
    out += "<h2>Requests and total p90 per " + std::string(bucketName) + "</h2>\n<div class=\"chart\"><canvas id=\"perMinute\"></canvas></div>\n"
           "<h2>Latency distribution of pages and objects</h2>\n<div class=\"chart\"><canvas id=\"latency\"></canvas></div>\n"
           "<h2>Latency distribution of media</h2>\n<div class=\"chart\"><canvas id=\"mediaLatency\"></canvas></div>\n"
           "<h2>Slowest hosts (total p90)</h2>\n<div class=\"chart\"><canvas id=\"hosts\"></canvas></div>\n"
           "<h2>Median phases of the hosts with the most records</h2>\n"
           "<div class=\"chart\"><canvas id=\"phases\"></canvas></div>\n"
           "<h2>Waterfalls of the slowest pages</h2>\n<p class=\"note\">each bar an object from its start offset for "
           "its total time, coloured by phase (other: the rest of the total); the page's document first</p>\n"
           "<div id=\"waterfalls\"></div>\n";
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
// Every record of the store (the schema wq5ship fills), row by row, as the line the
// collector wrote: the same reading, filters and report as over files.
// `host` is the store's host of the row being read, for --by-collector.
bool readStore(const std::string& conninfo, wq5log::Scanner& scanner, std::string& host, std::string& error)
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
    if (PQsendQuery(conn, "SELECT log_host, line FROM wq5.lines") != 1 || PQsetSingleRowMode(conn) != 1)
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
            host.assign(PQgetvalue(result, 0, 0), static_cast<size_t>(PQgetlength(result, 0, 0)));
            text.assign(PQgetvalue(result, 0, 1), static_cast<size_t>(PQgetlength(result, 0, 1)));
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
    bool pg = false, byCollector = false;
    int64_t apdexMs = 500, minCount = 3, top = 50, bucket = 0, waterfalls = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const int taken = wq5log::takeOption(argc, argv, i, options, error);
        if (taken < 0 || (taken > 0 && options.follow)) {
            std::fprintf(stderr, "wq5report: %s\n%s", taken < 0 ? wq5log::printable(error).c_str() : "--follow is wq5cat's", USAGE);
            return 2;
        }
        if (taken > 0)
            continue;
        if (arg == "--html" && i + 1 < argc) {
            htmlPath = argv[++i];
        } else if (arg == "--top" && i + 1 < argc) {
            if (!wq5log::parseNumber(argv[++i], top) || top <= 0) {
                std::fprintf(stderr, "wq5report: --top takes a number of hosts above 0\n%s", USAGE);
                return 2;
            }
        } else if (arg == "--bucket" && i + 1 < argc) {
            const std::string value = argv[++i];
            for (const Bucket& b : BUCKETS)
                if (value == b.option)
                    bucket = b.seconds;
            if (bucket == 0) {
                std::fprintf(stderr, "wq5report: --bucket takes 1m, 5m, 15m, 1h or 1d\n%s", USAGE);
                return 2;
            }
        } else if (arg == "--by-collector") {
            byCollector = true;
        } else if (arg == "--waterfalls" && i + 1 < argc) {
            if (!wq5log::parseNumber(argv[++i], waterfalls) || waterfalls < 0 || waterfalls > 1000) {
                std::fprintf(stderr, "wq5report: --waterfalls takes a number of pages, 0 to 1000\n%s", USAGE);
                return 2;
            }
        } else if (arg == "--min-count" && i + 1 < argc) {
            if (!wq5log::parseNumber(argv[++i], minCount) || minCount <= 0) {
                std::fprintf(stderr, "wq5report: --min-count takes a number above 0\n%s", USAGE);
                return 2;
            }
        } else if (arg == "--apdex-ms" && i + 1 < argc) {
            if (!wq5log::parseNumber(argv[++i], apdexMs) || apdexMs <= 0 || apdexMs > INT32_MAX) {
                std::fprintf(stderr, "wq5report: --apdex-ms takes a number of milliseconds above 0\n%s", USAGE);
                return 2;
            }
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
            std::fprintf(stderr, "wq5report: unknown option %s\n%s", wq5log::printable(arg).c_str(), USAGE);
            return 2;
        }
    }
    if (pg && !options.inputs.empty()) {
        std::fprintf(stderr, "wq5report: --pg reads the store, not log files\n%s", USAGE);
        return 2;
    }
    wq5log::defaultInputs(options);

    Totals totals(apdexMs, minCount, static_cast<size_t>(top), bucket);
    totals.waterfallPages(static_cast<size_t>(waterfalls));
    std::string storeHost;  // of the store's row being read
    if (byCollector)
        totals.byCollector(pg ? &storeHost : nullptr);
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
        read = readStore(conninfo, scanner, storeHost, error);
#endif
    } else {
        wq5log::Reader reader(options, onRecord, onBad);
        const std::atomic<bool> never(false);
        read = reader.run(never, error);
    }
    if (!read)
        std::fprintf(stderr, "wq5report: %s\n", wq5log::printable(error).c_str());

    const std::vector<Table> tables = totals.tables();
    // What the report is of: the input, the time it covers, every filter.
    std::string input;
    for (const std::string& path : options.inputs)
        input += (input.empty() ? "" : ", ") + path;
    std::string summary = "Input: " + (pg ? std::string("the store (--pg)") : input) + ". " +
                          counted(totals.records(), "record", "records") + ", " + totals.covered();
    if (badLines.lines() > 0)
        summary += "; " + counted(badLines.lines(), "line", "lines") + " skipped (not whole or malformed records)";
    std::string filters;
    const auto addFilter = [&](const std::string& text) { filters += (filters.empty() ? "" : ", ") + text; };
    if (!filter.tags.empty()) {
        std::string tags;
        for (const Schema* tag : filter.tags)
            tags += (tags.empty() ? "" : ",") + std::string(tag->tag);
        addFilter("--tag " + tags);
    }
    if (filter.hasSince)
        addFilter("--since " + utcText(filter.since));
    if (filter.hasUntil)
        addFilter("--until " + utcText(filter.until));
    for (const std::string& host : filter.hosts)
        addFilter("--host " + host);
    if (filter.hasStatus)
        addFilter("--status " + (filter.statusClass > 0 ? std::to_string(filter.statusClass) + "xx"
                                                         : std::to_string(filter.status)));
    summary += ". Filters: " + (filters.empty() ? std::string("none") : filters) + ". " +
               (byCollector ? "Rows per collector host. " : "") + "Apdex T " +
               std::to_string(apdexMs) + " ms; slowest URLs of at least " + counted(minCount, "record", "records") +
               "; top " + std::to_string(top) + " hosts. Times in ms as the records hold them; percentiles are "
               "nearest-rank of the known values.";
    bool written = true;
    if (htmlPath.empty()) {
        const std::string text = summary + "\n" + textTables(tables);
        written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
    } else {
        const std::string page = htmlPage(tables, summary, totals.chartData(), totals.bucketName());
        FILE* file = std::fopen(htmlPath.c_str(), "wb");
        written = file != nullptr && std::fwrite(page.data(), 1, page.size(), file) == page.size();
        written = file != nullptr && std::fclose(file) == 0 && written;
        if (!written)
            std::fprintf(stderr, "wq5report: %s: %s\n", wq5log::printable(htmlPath).c_str(), std::strerror(errno));
    }
    badLines.summary();
    return read && written && badLines.count() == 0 ? 0 : 1;
}
