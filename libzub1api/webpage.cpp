// Web exchanges into entries and pages into tables, the same for every
// source.
#include "libzub1api/webpage.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>

#include "zub/zub1rt.h"

namespace zub1sim {
namespace {

// Each media item keeps a pointer to one of these kinds, which mediaKindOf hands out, and
// pageTables takes the protocol of that item's own table from the kind.
const MediaKind MS_VIDEO{"MSVD", 1};
const MediaKind REAL_VIDEO{"REAL", 2};
const MediaKind QUICKTIME{"QTIM", 3};
const MediaKind MS_AUDIO{"MSAU", 5};
const MediaKind REAL_AUDIO{"RLAU", 6};

// The cast to unsigned char keeps bytes at or above 0x80 out of the negative values std::tolower
// must not be given.
std::string lowered(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Rounds toward negative infinity where plain division truncates: floorDiv(-1, 1000) is -1, not 0,
// so a time just before 1970 falls in the right second and day.
int64_t floorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// Turns days since 1970-01-01 into a Gregorian date. Counting from a year that starts on 1 March
// puts the leap day last, and eras of 146097 days repeat every 400 years. Example: days 0 gives
// era 4, dayOfEra 135080, yearOfEra 369, dayOfYear 306, shifted 10, so day 1, month 1 and year 369
// + 1600 + 1 = 1970.
void civilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day)
{
    days += 719468;
    const int64_t era = floorDiv(days, 146097);
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned shifted = (5 * dayOfYear + 2) / 153;
    day = dayOfYear - (153 * shifted + 2) / 5 + 1;
    month = shifted < 10 ? shifted + 3 : shifted - 9;
    year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2);
}

// The number of bytes of the well-formed UTF-8 sequence at `at` (at most
// `left` bytes there), or 0 when it is none; `bad` is then the length of
// its longest prefix that could still have gone on (at least 1).
size_t sequenceAt(const unsigned char* at, size_t left, size_t& bad)
{
    const unsigned char lead = at[0];
    size_t length = 0;
    // These limits keep out overlong forms (E0 needs A0 or more, F0 needs 90), surrogates (ED
    // allows at most 9F) and code points above U+10FFFF (F4 allows at most 8F).
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    // On a byte that does not fit, or at the end of the text, `bad` covers the lead and the bytes
    // that did fit, and the byte that broke the sequence is read again as a new start. Example: E2
    // 82 41 gives bad = 2, and the 41 is kept as 'A'.
    for (size_t i = 1; i < length; ++i) {
        const bool fits = i < left && at[i] >= (i == 1 ? low : 0x80) && at[i] <= (i == 1 ? high : 0xBF);
        if (!fits) {
            bad = i;
            return 0;
        }
    }
    return length;
}

}  // namespace

// The part before the first ';' (all of it when there is none, because min clamps npos), with
// spaces and tabs trimmed and ASCII lowered. Example: " Text/HTML; charset=utf-8" gives
// "text/html".
std::string mediaTypeOf(const std::string& contentType)
{
    // One pass, one string: every exchange's type is taken so.
    size_t first = 0;
    size_t end = std::min(contentType.size(), contentType.find(';'));
    while (first < end && (contentType[first] == ' ' || contentType[first] == '\t')) ++first;
    while (end > first && (contentType[end - 1] == ' ' || contentType[end - 1] == '\t')) --end;
    std::string type(contentType, first, end - first);
    for (char& c : type) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return type;
}

// Compares lower-case texts only, so `type` must come lowered, as mediaTypeOf gives it.
const MediaKind* mediaKindOf(const std::string& type)
{
    // Most responses are no media at all: told by their first letters.
    if (type.size() < 6 || (type[0] != 'v' && type[0] != 'a')) return nullptr;
    // An "ap..." type is media only as "application/vnd."; every "a..." type that does not start
    // "ap" goes on to the lookups below.
    if (type[0] == 'a' && type[1] == 'p' && type.compare(0, 16, "application/vnd.") != 0) return nullptr;
    // Never destroyed: the library's threads build tables until an exit
    // handler stops them, after static objects of this file would be gone.
    static const auto& NAMED = *new std::map<std::string, const MediaKind*>{
        {"application/vnd.rn-realmedia", &REAL_VIDEO},   {"application/vnd.rn-realmedia-vbr", &REAL_VIDEO},
        {"video/vnd.rn-realvideo", &REAL_VIDEO},         {"video/x-pn-realvideo", &REAL_VIDEO},
        {"audio/vnd.rn-realaudio", &REAL_AUDIO},         {"audio/x-pn-realaudio", &REAL_AUDIO},
        {"audio/x-pn-realaudio-plugin", &REAL_AUDIO},    {"audio/x-realaudio", &REAL_AUDIO},
        {"application/vnd.ms-asf", &MS_VIDEO},
    };
    // Exact names are tried before the prefixes, and "video/x-ms-" before "video/". So
    // "video/x-ms-wmv" is MS_VIDEO, "video/mp4" is QUICKTIME, any other "audio/" is MS_AUDIO, and
    // an unlisted "application/vnd." type is no media.
    const auto named = NAMED.find(type);
    if (named != NAMED.end()) return named->second;
    if (type.rfind("video/x-ms-", 0) == 0) return &MS_VIDEO;
    if (type.rfind("video/", 0) == 0) return &QUICKTIME;
    if (type.rfind("audio/", 0) == 0) return &MS_AUDIO;
    return nullptr;
}

// A page's document is an HTML or XHTML response with a 2xx status or 304. `type` is compared in
// lower case.
bool isDocument(const std::string& type, int32_t status)
{
    return ((status >= 200 && status <= 299) || status == 304) &&
           (type == "text/html" || type == "application/xhtml+xml");
}

std::string schemeOf(const std::string& url)
{
    const size_t colon = url.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(url[0]))) return "";
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    }
    return lowered(url.substr(0, colon));
}

bool isSecureScheme(const std::string& scheme) { return scheme == "https" || scheme == "wss"; }

// `scheme` is the one schemeOf gave, so the "://" check is made just behind it.
uint16_t portOf(const std::string& url, const std::string& scheme)
{
    const uint16_t fallback = isSecureScheme(scheme) ? 443 : 80;
    const size_t start = scheme.size() + 3;  // after "://"
    if (url.size() < start || url.compare(scheme.size(), 3, "://") != 0) return fallback;
    // The authority ends at the first '/', '?' or '#', or at the end of the URL, because substr
    // clamps the count. Userinfo up to the last '@' is removed so that a password's colon is not
    // read as a port.
    std::string authority = url.substr(start, url.find_first_of("/?#", start) - start);
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) authority.erase(0, at + 1);
    const size_t colon = authority.rfind(':');
    const size_t bracket = authority.rfind(']');
    // A colon before the last ']' lies inside an IPv6 literal: "[::1]" takes the fallback, and
    // "[::1]:8443" gives 8443.
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket)) return fallback;
    const std::string digits = authority.substr(colon + 1);
    if (digits.empty()) return fallback;
    // A port that is not decimal or is above 65535 gives 0, not the fallback. At most five digits
    // are let through, so std::stol cannot overflow.
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
    const long port = std::stol(digits);
    return port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// Tests the prefix case-insensitively, without making a lowered copy of the URL.
bool isSecureUrl(const std::string& url)
{
    const auto startsWith = [&url](const char* scheme, size_t length) {
        if (url.size() < length) return false;
        for (size_t i = 0; i < length; ++i) {
            const char c = url[i];
            if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
        }
        return true;
    };
    return startsWith("https:", 6) || startsWith("wss:", 4);
}

void makeValidUtf8(std::string& text)
{
    // Nearly every text is ASCII: told in one pass the compiler vectorises.
    unsigned char any = 0;
    // OR-ing every byte sets the high bit only if some byte is non-ASCII, and pure ASCII is
    // already valid UTF-8.
    for (const char c : text) any |= static_cast<unsigned char>(c);
    if (any >= 0x80) text = validUtf8(text);
}

std::string validUtf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    size_t pos = 0;
    // Most texts are plain: they are returned as they are.
    while (pos < text.size() && bytes[pos] < 0x80) ++pos;
    if (pos == text.size()) return text;
    // Starts from the ASCII prefix already scanned, then copies each valid sequence and writes one
    // U+FFFD for each broken one. Example: "caf\xE9" becomes "caf" followed by U+FFFD.
    std::string valid = text.substr(0, pos);
    while (pos < text.size()) {
        size_t bad = 0;
        const size_t length = sequenceAt(bytes + pos, text.size() - pos, bad);
        if (length != 0) {
            valid.append(text, pos, length);
            pos += length;
        } else {
            valid += "\xEF\xBF\xBD";
            pos += bad;
        }
    }
    return valid;
}

// Replaces C0 controls and DEL with spaces in place, so the length stays the same. Bytes at or
// above 0x80 are left alone, which keeps UTF-8 whole.
void makePrintable(std::string& text)
{
    // Told first in a pass without branches, which the compiler vectorises:
    // nearly every text is printable already.
    unsigned bad = 0;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        bad |= static_cast<unsigned>(u < 0x20) | static_cast<unsigned>(u == 0x7f);
    }
    if (bad == 0) return;
    for (char& c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
}

std::string printable(std::string text)
{
    makePrintable(text);
    return text;
}

// The result is always below `width`, so a terminator still fits, and the cut steps back over
// continuation bytes so no UTF-8 sequence is split. Example: width 4 and "abc\xC3\xA9" give 3.
size_t fittedLength(const char* text, size_t size, size_t width)
{
    if (size < width) return size;
    size_t end = width - 1;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

std::string fitted(const std::string& text, size_t width)
{
    std::string fit = printable(text);
    fit.resize(fittedLength(fit.data(), fit.size(), width));
    return fit;
}

// An empty text becomes an unset reference, which the layout writes as null, not as a reference to
// "".
std::optional<std::string> reference(std::string text)
{
    if (text.empty()) return std::nullopt;
    makePrintable(text);
    return std::optional<std::string>(std::move(text));
}

namespace {

// Writes the stamp of `time` into `stamp` (31 characters); false when
// there is none.
bool writeStamp(Millis time, char (&stamp)[32])
{
    static const char* const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    // Exchanges come many a second: the stamp of the last second is kept
    // and only its milliseconds written again.
    thread_local int64_t lastSeconds = INT64_MIN;
    thread_local char last[32];
    if (!time) return false;
    const int64_t seconds = floorDiv(*time, 1000);
    if (seconds == lastSeconds) {
        std::memcpy(stamp, last, sizeof stamp);
        int64_t millis = *time - seconds * 1000;
        // Only the millisecond digits, at offsets 24 to 26 of the stamp, change within one second.
        for (size_t i = 26; i >= 24; --i, millis /= 10) stamp[i] = static_cast<char>('0' + millis % 10);
        return true;
    }
    const int64_t days = floorDiv(seconds, 86400);
    const int64_t secondOfDay = seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days, year, month, day);
    // The stamp has room for four-digit years only.
    if (year < 1 || year > 9999) return false;
    // Written digit by digit: every exchange of a capture has a stamp, and
    // printf's parsing of the format would be most of what it costs.
    std::memcpy(stamp, "Www YYYY-MM-DD hh:mm:ss.mmm UTC", sizeof stamp);
    const auto digits = [&stamp](size_t at, int64_t value, size_t count) {
        for (size_t i = count; i-- > 0; value /= 10) stamp[at + i] = static_cast<char>('0' + value % 10);
    };
    // For days before 1970, days % 7 is negative, and adding 7 makes it non-negative: days -1
    // gives (-1 + 7 + 4) % 7 = 3, a Wednesday.
    const int64_t weekday = (days % 7 + 7 + 4) % 7;  // 1970-01-01 was a Thursday
    std::memcpy(stamp, WEEKDAYS[weekday], 3);
    digits(4, year, 4);
    digits(9, month, 2);
    digits(12, day, 2);
    digits(15, secondOfDay / 3600, 2);
    digits(18, secondOfDay / 60 % 60, 2);
    digits(21, secondOfDay % 60, 2);
    // floorDiv keeps this between 0 and 999: time -1 is 1969-12-31 23:59:59.999.
    digits(24, *time - seconds * 1000, 3);
    lastSeconds = seconds;
    std::memcpy(last, stamp, sizeof last);
    return true;
}

}  // namespace

std::string stampOf(Millis time)
{
    char stamp[32];
    // The 31 characters without the terminator, or "" when there is no time or its year is out of
    // range.
    return writeStamp(time, stamp) ? std::string(stamp, sizeof stamp - 1) : std::string();
}

void stampInto(InlineText<32>& field, Millis time)
{
    char stamp[32];
    if (writeStamp(time, stamp)) {
        field.assign(stamp, sizeof stamp - 1);
    } else {
        field.assign("", 0);
    }
}

// A known start sorts before an unknown one, and two unknown starts are equal, which keeps the
// order strict for sorting.
bool startsBefore(Millis a, Millis b)
{
    if (!a || !b) return a.has_value() && !b.has_value();
    return *a < *b;
}

int32_t sinceStart(Millis pageStart, Millis start)
{
    if (!pageStart || !start) return UNKNOWN;
    const int64_t offset = *start - *pageStart;
    return offset >= INT32_MIN && offset <= INT32_MAX ? static_cast<int32_t>(offset) : UNKNOWN;
}

// Each item is stamped with the page `number`. The HTTP items become one table, with the document
// first and the page's title and timings on it. Each media item gets a table of its own. Entries
// are moved out of the items, so the items must not be tabled again.
void pageTables(std::vector<PageItem*>& items, const PageInfo& page, uint16_t number, std::vector<Table>& tables)
{
    std::stable_sort(items.begin(), items.end(),
                     [](const PageItem* a, const PageItem* b) { return startsBefore(a->start, b->start); });
    std::vector<PageItem*> http;
    for (PageItem* item : items) {
        item->entry.ushortB = number;
        if (item->media == nullptr) {
            item->entry.httpInt[12] = sinceStart(page.start, item->start);
            http.push_back(item);
        }
    }
    if (!http.empty()) {
        const auto document =
            std::find_if(http.begin(), http.end(), [](const PageItem* item) { return item->document; });
        // Moves only the first document to the front. The items before it each shift back by one
        // and keep their start order.
        if (document != http.end()) std::rotate(http.begin(), document, document + 1);
        Table table;
        table.protocol = 0;
        // The port of the front entry (the document, or else the earliest item) picks the service
        // for the whole table.
        table.service = http.front()->secure ? 443 : 80;
        table.entries.reserve(http.size());
        for (PageItem* item : http) {
            Entry& e = item->entry;
            e.httpEntryType = table.entries.empty() ? 1 : 2;
            if (table.entries.empty()) {
                e.title = reference(page.title);
                e.httpInt[9] = page.onContentLoad;
                e.httpInt[10] = page.onLoad;
            }
            table.entries.push_back(std::move(e));
        }
        tables.push_back(std::move(table));
    }
    for (PageItem* item : items) {
        if (item->media == nullptr) continue;
        item->entry.detailText3 = reference(page.title);
        Table table;
        table.protocol = item->media->protocol;
        table.entries.push_back(std::move(item->entry));
        tables.push_back(std::move(table));
    }
}

}  // namespace zub1sim
