// HAR entries become table entries.
//
// A capture lists requests (entries), usually grouped into pages. Each page
// becomes one HTTP table: its document first, as the page entry, then every
// other request of the page as an object entry, in start-time order, so that
// the collector links the objects to the page by its GUID. Responses of a
// streaming-media content type leave the page's table and become a video or
// audio table of their own (libzub1api/webpage.h). Entries that name no page
// are grouped into pages by their documents (see groupLoose).
//
// The JSON is read here and nowhere else: each entry's values are taken out
// once, leniently (a value of the wrong type is an absent one), into a typed
// entry. Values that a capture does not know (absent, or -1 as HAR writes
// it) stay recognisable in the record: -1 for numbers, an empty or null
// text. Nothing is made up to fill a gap.
#include "libzub1api/har.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "libzub1api/json_values.h"
#include "libzub1api/webpage.h"
#include "zub/zub1rt.h"

namespace zub1sim {
namespace {

using nlohmann::json;

// ---- reading values leniently (json_values.h): a value of the wrong type is an absent one

// A duration in milliseconds or a size in bytes, rounded to a whole number;
// -1 when absent, negative (HAR's "does not apply") or beyond 32 bits.
int32_t amountOf(const json& object, const char* key)
{
    const json& value = child(object, key);
    if (!value.is_number()) return UNKNOWN;
    const double amount = value.get<double>();
    if (!(amount >= 0) || amount > INT32_MAX) return UNKNOWN;
    return static_cast<int32_t>(std::llround(amount));
}

std::string lowered(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// ---- time

int64_t floorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar, and
// back.
int64_t daysFromCivil(int64_t year, unsigned month, unsigned day)
{
    year -= month <= 2;
    const int64_t era = floorDiv(year, 400);
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<int64_t>(dayOfEra) - 719468;
}

// An ISO 8601 date and time as HAR writes it, "2024-03-05T14:45:12.345+01:00":
// a fraction of any length (cut to milliseconds), and a zone "Z", "+hh:mm",
// "+hhmm" or "+hh"; a time without zone is taken as UTC.
Millis parseTime(const std::string& text)
{
    size_t pos = 0;
    const auto number = [&](size_t count, int& out) {
        out = 0;
        for (size_t i = 0; i < count; ++i, ++pos) {
            if (pos >= text.size() || !std::isdigit(static_cast<unsigned char>(text[pos]))) return false;
            out = out * 10 + (text[pos] - '0');
        }
        return true;
    };
    const auto skip = [&](const char* choices) {
        if (pos >= text.size() || std::string(choices).find(text[pos]) == std::string::npos) return false;
        ++pos;
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!number(4, year) || !skip("-") || !number(2, month) || !skip("-") || !number(2, day) ||
        !skip("Tt ") || !number(2, hour) || !skip(":") || !number(2, minute) || !skip(":") ||
        !number(2, second)) {
        return std::nullopt;
    }
    int millis = 0;
    if (skip(".,")) {
        int digits = 0;
        for (; pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])); ++pos, ++digits) {
            if (digits < 3) millis = millis * 10 + (text[pos] - '0');
        }
        if (digits == 0) return std::nullopt;
        for (; digits < 3; ++digits) millis *= 10;
    }
    int offsetMinutes = 0;
    if (pos < text.size() && !skip("Zz")) {
        const int sign = text[pos] == '-' ? -1 : 1;
        int hours = 0, minutes = 0;
        if (!skip("+-") || !number(2, hours)) return std::nullopt;
        if (pos < text.size()) {
            skip(":");
            if (!number(2, minutes)) return std::nullopt;
        }
        if (hours > 23 || minutes > 59) return std::nullopt;
        offsetMinutes = sign * (hours * 60 + minutes);
    }
    static const unsigned MONTH_DAYS[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (pos != text.size() || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > MONTH_DAYS[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 60) {
        return std::nullopt;
    }
    const int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetMinutes * 60;
    return seconds * 1000 + millis;
}

// ---- requests and responses

bool isNetworkScheme(const std::string& scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// The response's content type as the capture gives it: the content's
// mimeType, else the Content-Type header.
std::string contentTypeOf(const json& response)
{
    std::string type = trimmed(textOf(child(response, "content"), "mimeType"));
    const json& headers = child(response, "headers");
    if (!type.empty() || !headers.is_array()) return type;
    for (const json& header : headers) {
        if (lowered(textOf(header, "name")) == "content-type") return trimmed(textOf(header, "value"));
    }
    return "";
}

// Bytes of the response on the wire: Chrome's _transferSize, else headers
// plus body when the capture knows both.
int32_t bytesReceived(const json& response)
{
    const int32_t transfer = amountOf(response, "_transferSize");
    if (transfer != UNKNOWN) return transfer;
    const int32_t headers = amountOf(response, "headersSize");
    const int32_t body = amountOf(response, "bodySize");
    if (headers == UNKNOWN || body == UNKNOWN || headers > INT32_MAX - body) return UNKNOWN;
    return headers + body;
}

// A page of the capture, with its items.
struct Page {
    PageInfo info;
    std::vector<PageItem*> items;
};

// Entries whose start or total time is there but cannot be read; their
// columns stay unknown, and the file is warned about once.
struct Unreadable {
    uint64_t start = 0;
    uint64_t time = 0;
};

std::string entriesText(uint64_t count)
{
    return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// "3 entries with an unreadable startedDateTime, 1 with an unreadable time"
std::string unreadableText(const Unreadable& unreadable)
{
    std::string text;
    if (unreadable.start != 0) text = entriesText(unreadable.start) + " with an unreadable startedDateTime";
    if (unreadable.time != 0) {
        text += text.empty() ? entriesText(unreadable.time) : ", " + std::to_string(unreadable.time);
        text += " with an unreadable time";
    }
    return text.empty() ? text : text + "; replayed with those values unknown";
}

PageItem makeItem(const json& entry, uint64_t number, const std::string& url, const std::string& client,
                  Unreadable& unreadable)
{
    const json& request = child(entry, "request");
    const json& response = child(entry, "response");
    const json& timings = child(entry, "timings");
    const std::string scheme = schemeOf(url);
    const std::string contentType = contentTypeOf(response);
    const std::string type = mediaTypeOf(contentType);
    const int32_t status = amountOf(response, "status");
    std::string version = textOf(response, "httpVersion");
    if (version.empty()) version = textOf(request, "httpVersion");
    std::string address = textOf(entry, "serverIPAddress");
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
        address = address.substr(1, address.size() - 2);
    }

    PageItem item;
    item.start = parseTime(textOf(entry, "startedDateTime"));
    item.secure = isSecureScheme(scheme);
    item.media = mediaKindOf(type);
    item.document = isDocument(type, status);
    Entry& e = item.entry;
    e.ulongValue = number <= UINT32_MAX ? static_cast<uint32_t>(number) : 0;
    e.stampText = stampOf(item.start);
    e.intValue = amountOf(entry, "time");
    // Absent values are merely unknown; present ones of the wrong type or
    // form are counted.
    const auto present = [&](const char* key) { return entry.is_object() && entry.contains(key); };
    if (present("startedDateTime") && e.stampText.empty()) ++unreadable.start;
    if (present("time") && !entry.at("time").is_number()) ++unreadable.time;
    e.textA = fitted(address, TEXT_A);
    e.textB = fitted(version, TEXT_B);
    e.ushortA = portOf(url, scheme);
    e.textC = fitted(client, TEXT_C);
    e.intMetric[0] = amountOf(timings, "blocked");
    e.intMetric[1] = amountOf(timings, "dns");
    e.intMetric[2] = amountOf(timings, "connect");
    e.intMetric[3] = amountOf(timings, "ssl");
    e.intMetric[4] = amountOf(timings, "send");
    e.longMetric[0] = amountOf(timings, "wait");
    e.longMetric[1] = amountOf(timings, "receive");
    e.longMetric[2] = bytesReceived(response);
    e.url = printable(url);
    e.detailText1 = reference(contentType);
    e.detailText2 = reference(textOf(response, "statusText"));
    const int32_t contentSize = amountOf(child(response, "content"), "size");
    if (item.media != nullptr) {
        e.rdType = item.media->code;
        e.view = View::MEDIA;
        e.mediaText = fitted(textOf(request, "method"), MEDIA_TEXT);
        e.mediaInt[0] = status;
        e.mediaInt[1] = contentSize;
        e.mediaInt[2] = amountOf(response, "bodySize");
        return item;
    }
    e.rdType = "HTTP";
    e.view = View::HTTP;
    e.detailText3 = reference(textOf(response, "redirectURL"));
    e.httpText = fitted(textOf(request, "method"), HTTP_TEXT);
    e.httpInt[0] = status;
    e.httpInt[1] = amountOf(response, "bodySize");
    e.httpInt[2] = amountOf(response, "headersSize");
    e.httpInt[3] = contentSize;
    e.httpInt[4] = amountOf(request, "headersSize");
    e.httpInt[5] = UNKNOWN;  // not used
    e.httpInt[6] = UNKNOWN;
    e.httpInt[7] = UNKNOWN;
    e.httpInt[8] = amountOf(request, "bodySize");
    e.httpInt[9] = UNKNOWN;  // page timings, for the page entry only
    e.httpInt[10] = UNKNOWN;
    e.httpInt[11] = amountOf(child(response, "content"), "compression");
    return item;
}

// Entries that name no page of the capture, in start-time order: a
// document starts a page and the requests after it are its objects; the
// requests before the first document belong to the first page. Without any
// document they make one page, led by the first of them.
std::vector<Page> groupLoose(std::vector<PageItem*> items)
{
    std::stable_sort(items.begin(), items.end(),
                     [](const PageItem* a, const PageItem* b) { return startsBefore(a->start, b->start); });
    std::vector<Page> pages;
    std::vector<PageItem*> leading;
    for (PageItem* item : items) {
        if (item->document) {
            pages.emplace_back();
            if (pages.size() == 1) pages.back().items.swap(leading);
        } else if (pages.empty()) {
            leading.push_back(item);
            continue;
        }
        pages.back().items.push_back(item);
    }
    if (pages.empty() && !leading.empty()) {
        pages.emplace_back();
        pages.back().items.swap(leading);
    }
    for (Page& page : pages) page.info.start = page.items.front()->start;
    return pages;
}

}  // namespace

bool looksLikeHar(const std::string& start)
{
    size_t pos = start.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    const auto blanks = [&] {
        while (pos < start.size() && std::isspace(static_cast<unsigned char>(start[pos]))) ++pos;
    };
    blanks();
    if (pos >= start.size() || start[pos] != '{') return false;
    ++pos;
    blanks();
    return start.compare(pos, 5, "\"log\"") == 0;
}

bool convertHar(const std::string& content, HarReplay& replay, std::string& error)
{
    replay = HarReplay();
    json doc;
    try {
        const size_t bom = content.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
        doc = json::parse(content.begin() + static_cast<std::ptrdiff_t>(bom), content.end());
    } catch (const json::exception& e) {
        error = printable(std::string("invalid JSON: ") + e.what());
        return false;
    }
    const json& log = child(doc, "log");
    const json& entries = child(log, "entries");
    if (!log.is_object()) {
        error = "no \"log\" object";
        return false;
    }
    if (!entries.is_array()) {
        error = "\"log\" has no \"entries\" array";
        return false;
    }
    std::string client = textOf(child(log, "browser"), "name");
    if (client.empty()) client = textOf(child(log, "creator"), "name");

    std::vector<Page> pages;
    std::map<std::string, size_t> pageIndex;
    const json& pageList = child(log, "pages");
    if (pageList.is_array()) {
        for (const json& record : pageList) {
            const std::string id = textOf(record, "id");
            if (id.empty() || pageIndex.count(id) != 0) continue;
            Page page;
            page.info.start = parseTime(textOf(record, "startedDateTime"));
            page.info.title = textOf(record, "title");
            page.info.onContentLoad = amountOf(child(record, "pageTimings"), "onContentLoad");
            page.info.onLoad = amountOf(child(record, "pageTimings"), "onLoad");
            pageIndex[id] = pages.size();
            pages.push_back(std::move(page));
        }
    }

    std::vector<PageItem> items;
    items.reserve(entries.size());
    std::vector<PageItem*> loose;
    Unreadable unreadable;
    for (const json& entry : entries) {
        const uint64_t number = ++replay.entries;
        const std::string url = textOf(child(entry, "request"), "url");
        if (url.empty()) {
            ++replay.skipped;
            replay.problems.push_back("entry " + std::to_string(number) + " has no request URL; skipped");
            continue;
        }
        if (!isNetworkScheme(schemeOf(url))) {
            ++replay.skipped;
            continue;
        }
        items.push_back(makeItem(entry, number, url, client, unreadable));
        const auto page = pageIndex.find(textOf(entry, "pageref"));
        if (page == pageIndex.end()) {
            loose.push_back(&items.back());
        } else {
            pages[page->second].items.push_back(&items.back());
        }
    }
    const std::string warning = unreadableText(unreadable);
    if (!warning.empty()) replay.problems.push_back(warning);
    pages.erase(std::remove_if(pages.begin(), pages.end(), [](const Page& p) { return p.items.empty(); }),
                pages.end());
    for (Page& page : pages) {
        if (page.info.start) continue;
        for (const PageItem* item : page.items) {
            if (startsBefore(item->start, page.info.start)) page.info.start = item->start;
        }
    }
    for (Page& page : groupLoose(loose)) pages.push_back(std::move(page));
    std::stable_sort(pages.begin(), pages.end(),
                     [](const Page& a, const Page& b) { return startsBefore(a.info.start, b.info.start); });

    size_t number = 0;
    for (Page& page : pages) {
        ++number;
        pageTables(page.items, page.info, number <= UINT16_MAX ? static_cast<uint16_t>(number) : 0, replay.tables);
    }
    return true;
}

}  // namespace zub1sim
