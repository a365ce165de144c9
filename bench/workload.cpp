/*
 * Builds the benchmark's one table of a page and nine objects in three forms, all from the ten
 * rows of VIEW: a laid-out table in memory, a table script line whose numbers are read back from
 * that table, and a HAR capture whose sizes and times follow the same per-index formulas.
 * recordLines passes the table through a Collector into a TempDir and reads back what it wrote.
 * tableBytes sums those lines. Collector clears and sets process-wide WQ5_ environment variables
 * before building its DataHandler, so it depends on nothing else changing them while it is built.
 */
#include "bench/workload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "src/mcfg.h"

namespace wq5bench {

namespace {

// The measured texts of one entry; the numbers are derived from its index.
struct PageView {
    // Copied to httpEntryType. Row 0 is the only page; rows 1 to 9 are objects.
    int entryType;         // 1 = page, 2 = object
    const char* url;       // about 80 characters, as pages and assets have
    const char* title;     // null: none
    const char* mimeType;  // detailText1
    const char* referer;   // detailText3, null: none
};

const char* const AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:123.0) Gecko/20100101 Firefox/123.0";
const char* const PAGE_URL = "http://www.tentshop.example.com/catalogue/camping/tents/index.html?sort=price";

const PageView VIEW[RECORDS_PER_TABLE] = {
    {1, PAGE_URL, "Tents for four people - Camping - Outdoor Shop", "text/html; charset=utf-8",
     "http://search.example.org/results?q=four+person+tent&src=home"},
    {2, "http://static.tentshop.example.com/assets/css/catalogue.min.css?v=20240305a1", "NO_TITLE_FOUND",
     "text/css", PAGE_URL},
    {2, "http://static.tentshop.example.com/assets/js/vendor/jquery-3.7.1.min.js?v=3", nullptr,
     "application/javascript", PAGE_URL},
    {2, "http://static.tentshop.example.com/assets/js/catalogue-filters.js?build=8812", nullptr,
     "application/javascript", PAGE_URL},
    {2, "http://img.tentshop.example.com/products/tents/trailhead-4p/front-800x600.jpg", nullptr,
     "image/jpeg", PAGE_URL},
    {2, "http://img.tentshop.example.com/products/tents/summit-2p/front-800x600.jpg", nullptr, "image/jpeg",
     PAGE_URL},
    {2, "http://img.tentshop.example.com/products/tents/basecamp-6p/front-800x600.jpg", nullptr,
     "image/jpeg", PAGE_URL},
    {2, "http://static.tentshop.example.com/assets/fonts/opensans-regular.woff2#v2", "NO_TITLE_FOUND",
     "font/woff2", PAGE_URL},
    {2, "http://www.tentshop.example.com/api/v2/stock?ids=8812,8813,8814&region=eu", nullptr,
     "application/json", PAGE_URL},
    {2, "http://metrics.tentshop.example.com/collect/pixel.gif?page=tents&ref=search", nullptr, "image/gif",
     PAGE_URL},
};

// The numbers of entry `i`: sizes and times that differ per object.
void setNumbers(zub1sim::Entry& e, int i)
{
    // Worked example for i = 2: size = 1200 + 15838 = 17038 and millis = 40 + 26 = 66. captureHar
    // repeats both formulas, using millis - 20 as its wait, so both forms carry the same numbers.
    const int32_t size = 1200 + 7919 * i;
    const int32_t millis = 40 + 13 * i;
    // Only entry 0 gets the nonzero 35 and 12 below. captureHar gives the same values to entry 0
    // as connect and dns.
    const bool page = i == 0;
    e.ulongValue = 100000 + i;
    e.intValue = millis;
    // 52311 + i is also the HAR entry's connection value.
    e.ushortA = static_cast<uint16_t>(52311 + i);
    e.ushortB = 80;
    // ints[0] equals the HAR wait (20 + 13i). ints[4] is 0 for the page.
    const int32_t ints[5] = {millis - 20, page ? 35 : 0, page ? 12 : 0, 20, millis - 40};
    const int32_t longs[3] = {size, 1460, 0};
    const int32_t http[13] = {200, size, millis, ints[1], ints[2], 0, 1, page ? 9 : 0,
                              20, millis - 20, size, 410 + i, page ? 1 : 0};  // httpInt0 .. httpInt12
    // std::copy writes exactly 5, 3 and 13 values, so intMetric, longMetric and httpInt must hold
    // at least that many.
    std::copy(std::begin(ints), std::end(ints), e.intMetric);
    std::copy(std::begin(longs), std::end(longs), e.longMetric);
    std::copy(std::begin(http), std::end(http), e.httpInt);
}

const char* const STAMP = "Tue 2024-03-05 13:45:12 UTC";
const char* const CLIENT = "ws0142.corp.example.net";
const char* const ADDRESS = "10.20.30.41";
const char* const SERVER = "www.tentshop.example.com";

// Each member starts with a comma, so a caller must already have written the object's first
// member. Null becomes JSON null. Only quote and backslash get a backslash; every other byte is
// copied as it is.
void appendJsonText(std::ostringstream& out, const char* name, const char* text)
{
    out << ",\"" << name << "\":";
    if (text == nullptr) {
        out << "null";
        return;
    }
    out << '"';
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c == '"' || *c == '\\')
            out << '\\';
        out << *c;
    }
    out << '"';
}

}  // namespace

// Each call makes a new table, and laidOut turns it into the delivered layout. The header asks for
// one table per thread.
TablePtr buildTable()
{
    zub1sim::Table table;
    for (int i = 0; i < RECORDS_PER_TABLE; ++i) {
        zub1sim::Entry e;
        const PageView& v = VIEW[i];
        e.rdType = "HTTP";
        e.stampText = STAMP;
        e.textA = CLIENT;
        e.textB = ADDRESS;
        e.textC = SERVER;
        e.view = zub1sim::View::HTTP;
        e.httpText = "GET";
        e.httpEntryType = v.entryType;
        setNumbers(e, i);
        e.url = v.url;
        e.detailText1 = v.mimeType;
        e.detailText2 = AGENT;
        // A null referer or title leaves the Entry's own default for that field instead of storing
        // a null pointer.
        if (v.referer != nullptr)
            e.detailText3 = v.referer;
        if (v.title != nullptr)
            e.title = v.title;
        table.entries.push_back(e);
    }
    return laidOut(table);
}

// A number field of the entry under its name in the table layout.
#define WQ5_NUMBER(record, field) << ",\"" #field "\":" << static_cast<long>((record).field)

// Texts come from VIEW and the constants. Numbers come from the laid-out table, so any narrowing
// done by the layout shows up in the line.
std::string tableScriptLine()
{
    // Read back from the table in memory, so that both carry the same data.
    const TablePtr table = buildTable();
    std::ostringstream out;
    out << "{\"filter\":[0,80],\"entries\":[";
    for (int i = 0; i < RECORDS_PER_TABLE; ++i) {
        const ZUB_RESPONSE_TIME_DATA& e = *zubEntry(table.get(), i);
        const ZUB_HTTP_DETAIL& h = e.detail.view.http;
        const PageView& v = VIEW[i];
        // The first member is written literally because appendJsonText always prefixes a comma.
        // Later entries get the comma that separates the array items.
        out << (i > 0 ? ",{" : "{") << "\"rdType\":\"HTTP\"";
        appendJsonText(out, "stampText", STAMP);
        appendJsonText(out, "textA", CLIENT);
        appendJsonText(out, "textB", ADDRESS);
        appendJsonText(out, "textC", SERVER);
        appendJsonText(out, "httpText", "GET");
        appendJsonText(out, "url", v.url);
        appendJsonText(out, "detailText1", v.mimeType);
        appendJsonText(out, "detailText2", AGENT);
        appendJsonText(out, "detailText3", v.referer);
        appendJsonText(out, "title", v.title);
        // WQ5_NUMBER stringizes the member name, so each JSON key is exactly the struct member's
        // name. The value is cast to long.
        out WQ5_NUMBER(e, ulongValue) WQ5_NUMBER(e, intValue) WQ5_NUMBER(e, ushortA) WQ5_NUMBER(e, ushortB)
            WQ5_NUMBER(e, intMetric1) WQ5_NUMBER(e, intMetric2) WQ5_NUMBER(e, intMetric3)
            WQ5_NUMBER(e, intMetric4) WQ5_NUMBER(e, intMetric5) WQ5_NUMBER(e, longMetric1)
            WQ5_NUMBER(e, longMetric2) WQ5_NUMBER(e, longMetric3) WQ5_NUMBER(h, httpEntryType)
            WQ5_NUMBER(h, httpInt0) WQ5_NUMBER(h, httpInt1) WQ5_NUMBER(h, httpInt2) WQ5_NUMBER(h, httpInt3)
            WQ5_NUMBER(h, httpInt4) WQ5_NUMBER(h, httpInt5) WQ5_NUMBER(h, httpInt6) WQ5_NUMBER(h, httpInt7)
            WQ5_NUMBER(h, httpInt8) WQ5_NUMBER(h, httpInt9) WQ5_NUMBER(h, httpInt10)
            WQ5_NUMBER(h, httpInt11) WQ5_NUMBER(h, httpInt12);
        out << '}';
    }
    out << "]}";
    return out.str();
}

#undef WQ5_NUMBER

std::string captureHar()
{
    std::ostringstream out;
    // The page title is VIEW[0].title, the same text as the document entry.
    out << "{\"log\":{\"version\":\"1.2\",\"creator\":{\"name\":\"wq5bench\",\"version\":\"1\"},"
        << "\"pages\":[{\"id\":\"page_1\",\"startedDateTime\":\"2024-03-05T13:45:12.104Z\"";
    appendJsonText(out, "title", VIEW[0].title);
    out << ",\"pageTimings\":{\"onContentLoad\":612,\"onLoad\":1187}}],\"entries\":[";
    for (int i = 0; i < RECORDS_PER_TABLE; ++i) {
        const PageView& v = VIEW[i];
        // These must stay in step with setNumbers: size is the same formula, and wait = millis -
        // 20.
        const int size = 1200 + 7919 * i;
        const int wait = 20 + 13 * i;
        char started[40];
        // Start times are 40 ms apart: i = 3 gives 104 + 120 = .224Z. The largest, for i = 9, is
        // .464Z, so three digits always suffice.
        snprintf(started, sizeof started, "2024-03-05T13:45:12.%03dZ", 104 + 40 * i);
        out << (i > 0 ? "," : "") << "{\"pageref\":\"page_1\",\"startedDateTime\":\"" << started
            << "\",\"time\":" << wait + 21 << ",\"request\":{\"method\":\"GET\"";
        appendJsonText(out, "url", v.url);
        out << ",\"httpVersion\":\"HTTP/1.1\",\"cookies\":[],\"headers\":[{\"name\":\"User-Agent\"";
        appendJsonText(out, "value", AGENT);
        out << "}],\"queryString\":[],\"headersSize\":388,\"bodySize\":0},"
            << "\"response\":{\"status\":200,\"statusText\":\"OK\",\"httpVersion\":\"HTTP/1.1\",\"cookies\":[],"
            << "\"headers\":[],\"content\":{\"size\":" << size;
        appendJsonText(out, "mimeType", v.mimeType);
        out << "},\"redirectURL\":\"\",\"headersSize\":290,\"bodySize\":" << size << "},\"cache\":{},"
            << "\"timings\":{\"blocked\":1,\"dns\":" << (i == 0 ? 12 : -1) << ",\"connect\":" << (i == 0 ? 35 : -1)
            << ",\"ssl\":-1,\"send\":0,\"wait\":" << wait << ",\"receive\":20},"
            << "\"serverIPAddress\":\"192.0.2.10\",\"connection\":\"" << 52311 + i << "\"}";
    }
    out << "]}}";
    return out.str();
}

TempDir::TempDir(const char* purpose)
{
    const char* base = std::getenv("TMPDIR");
    // Worked example: TMPDIR unset or empty with purpose "records" gives
    // /tmp/wq5bench-records.XXXXXX.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/wq5bench-" +
                          purpose + ".XXXXXX";
    // mkdtemp overwrites the X's in place in pattern's buffer, so pattern then holds the created
    // directory's path.
    if (mkdtemp(&pattern[0]) == nullptr)
        throw std::runtime_error("cannot make a temporary directory from " + pattern);
    m_path = pattern;
}

TempDir::~TempDir()
{
    // The error_code overload keeps the destructor from throwing. A failed removal is silently
    // ignored.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

Collector::Collector(const std::string& logDir, long maxSizeMb, CollectorMetrics* metrics)
{
    // Every setting is cleared first so that values from the caller's environment cannot reach the
    // handler. Only the five set below apply.
    static const char* const SETTINGS[] = {
        "WQ5_WORK_PATH", "WQ5_COLLECTOR_ID", "WQ5_LOG_DIR", "WQ5_LOG_KEEPDAYS", "WQ5_LOG_SAMPLE_PERCENTAGE",
        "WQ5_LOG_MAX_SIZE_MB", "WQ5_LOG_HTTP", "WQ5_LOG_HTTPOBJ", "WQ5_LOG_HTTPS", "WQ5_LOG_MS_VIDEO",
        "WQ5_LOG_MS_AUDIO", "WQ5_LOG_REAL_VIDEO", "WQ5_LOG_REAL_AUDIO", "WQ5_LOG_QUICKTIME",
        "WQ5_FIELD_DELIMITER", "WQ5_SUB_CHAR"};
    for (const char* name : SETTINGS)
        unsetenv(name);
    setenv("WQ5_COLLECTOR_ID", "bench01", 1);
    setenv("WQ5_LOG_DIR", logDir.c_str(), 1);
    setenv("WQ5_LOG_HTTP", "Y", 1);
    setenv("WQ5_LOG_HTTPOBJ", "Y", 1);
    // maxSizeMb is passed as decimal text; recordLines passes 0.
    setenv("WQ5_LOG_MAX_SIZE_MB", std::to_string(maxSizeMb).c_str(), 1);
    // Created after the variables are set, because the handler is built from their settings.
    m_handler.reset(new DataHandler(Config(), [] {}, metrics));
}

Collector::~Collector()
{
    // Destroys the handler explicitly when the collector goes away. recordLines relies on this
    // happening before it reads the files.
    m_handler.reset();
}

std::vector<std::string> recordLines()
{
    TempDir dir("records");
    {
        Collector collector(dir.path(), 0);
        collector.handler().processHttp(buildTable().get());
    }
    std::vector<std::string> lines;
    // Reads every file in the directory, in directory-iteration order. getline drops each newline,
    // so it is added back to count the bytes written.
    for (const auto& file : std::filesystem::directory_iterator(dir.path())) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line);)
            lines.push_back(line + "\n");
    }
    // Anything other than exactly RECORDS_PER_TABLE lines (10) throws, whether too few or too
    // many.
    if (lines.size() != RECORDS_PER_TABLE)
        throw std::runtime_error("the collector wrote " + std::to_string(lines.size()) + " records for one table, not " +
                                 std::to_string(RECORDS_PER_TABLE));
    return lines;
}

size_t tableBytes(const std::vector<std::string>& records)
{
    size_t bytes = 0;
    // Counts each newline as well, since recordLines keeps it on every line.
    for (const std::string& r : records)
        bytes += r.size();
    return bytes;
}

int defineCollectorFilters(ZUB_APPL_ID& appl, ZUB_CALLBACK callback)
{
    // Each pair is {protocol, service}, giving seven requests in all.
    const uint16_t filters[][2] = {{0, 80}, {0, 443}, {1, 0}, {2, 0}, {3, 0}, {5, 0}, {6, 0}};
    int refused = 0;
    for (const auto& filter : filters) {
        // Zero-initialised so that every field not set here is zero.
        ZUB_FILTER_REQUEST request{};
        request.requestType = ZUB_REQ_DEFINE_FILTER;
        request.level = ZUB_REQ_LEVEL;
        request.flags = ZUB_REQ_FLAG_CALLBACK;
        request.protocol = filter[0];
        request.service = filter[1];
        request.callback = callback;
        // A nonzero return counts as refused. The loop still tries every filter, so 0 means all
        // seven were accepted.
        refused += ZUB1_DefineFilter(&appl, &request) != 0;
    }
    return refused;
}

}  // namespace wq5bench
