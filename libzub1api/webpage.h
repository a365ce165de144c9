// What every source of web measurements (HAR captures, packets) fills the
// same way: the texts as a record can hold them, the time stamp, the
// streaming-media kinds, which response is a page's document, and how one
// page of exchanges becomes its tables. Functions over typed values only;
// each source maps its own input into `PageItem`s.
#ifndef WQ5_LIBZUB1API_WEBPAGE_H
#define WQ5_LIBZUB1API_WEBPAGE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libzub1api/table.h"
#include "zub/zub1rt.h"

namespace zub1sim {

using Millis = std::optional<int64_t>;  // milliseconds since the epoch, UTC; empty: unknown

constexpr int32_t UNKNOWN = -1;

// The sizes of the fixed text fields of an entry, which hold a text cut to
// fit.
constexpr size_t TEXT_A = sizeof(ZUB_RESPONSE_TIME_DATA::textA);
constexpr size_t TEXT_B = sizeof(ZUB_RESPONSE_TIME_DATA::textB);
constexpr size_t TEXT_C = sizeof(ZUB_RESPONSE_TIME_DATA::textC);
constexpr size_t HTTP_TEXT = sizeof(ZUB_HTTP_DETAIL::httpText);
constexpr size_t MEDIA_TEXT = sizeof(ZUB_MEDIA_DETAIL::mediaText);

// The streaming-media kinds, with the protocol of the filter they go to.
struct MediaKind {
    const char* code;
    uint16_t protocol;
};

// "Text/HTML; charset=utf-8" -> "text/html".
std::string mediaTypeOf(const std::string& contentType);

// The streaming-media kind of a media type (as mediaTypeOf gives it), or
// null for everything that stays plain HTTP.
const MediaKind* mediaKindOf(const std::string& mediaType);

// A page's document: an HTML response that was served (2xx) or found
// unchanged (304). Redirects, errors and requests without response never
// are.
bool isDocument(const std::string& mediaType, int32_t status);

// The scheme of a URL, in lower case; empty when it has none.
std::string schemeOf(const std::string& url);

// True for the schemes "https" and "wss": their pages go to the secure
// filter. The same for a URL, without taking its scheme apart.
bool isSecureScheme(const std::string& scheme);
// The port the URL `url` of scheme `scheme` names, else the scheme's
// (443 for https and wss, else 80); 0 when what is written there is no port.
uint16_t portOf(const std::string& url, const std::string& scheme);
bool isSecureUrl(const std::string& url);

// `text` with every byte sequence that is no UTF-8 replaced by U+FFFD, one
// for each maximal part of a sequence that cannot go on.
std::string validUtf8(const std::string& text);
void makeValidUtf8(std::string& text);

// A record is one line: control characters in a text become blanks.
std::string printable(std::string text);
void makePrintable(std::string& text);

// A text for an inline field of `width` bytes: printable, cut at a UTF-8
// character boundary so that its terminator fits too.
std::string fitted(const std::string& text, size_t width);

// How many bytes of `text` fitted() keeps for a field of `width` bytes.
size_t fittedLength(const char* text, size_t size, size_t width);

// fitted() straight into an inline field, without a string between.
template <size_t N>
void fitInto(InlineText<N>& field, const std::string& text)
{
    char fit[N];
    const size_t size = fittedLength(text.data(), text.size(), N);
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        fit[i] = static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    field.assign(fit, size);
}

// A text reference: null for an empty text, else the text printable.
std::optional<std::string> reference(std::string text);

// "Tue 2024-03-05 13:45:12.345 UTC": the collector takes the date from
// characters 4 to 13 and the time from characters 15 to 22. Empty when the
// time is unknown or outside the years 1 to 9999.
std::string stampOf(Millis time);
// The same into the stamp's inline field.
void stampInto(InlineText<32>& field, Millis time);

// Earlier first; an unknown time after every known one. Used with stable
// sorts, so that ties keep the order the items came in.
bool startsBefore(Millis a, Millis b);

// Milliseconds from a page's start to an exchange's, -1 when either is
// unknown or the span does not fit 32 bits.
int32_t sinceStart(Millis pageStart, Millis start);

// One exchange of a page: its entry with every field that does not depend
// on the page (the view chosen: HTTP or media), and what grouping needs.
struct PageItem {
    Entry entry;
    Millis start;
    bool secure = false;    // an https or wss URL
    bool document = false;  // isDocument
    const MediaKind* media = nullptr;
};

// What a page knows of itself.
struct PageInfo {
    Millis start;
    std::string title;
    int32_t onContentLoad = UNKNOWN;
    int32_t onLoad = UNKNOWN;
};

// Appends the tables of one page to `tables`: its HTTP table (the first
// document by start time as the page entry, then every other exchange as an
// object, in start-time order) on 0/443 when the page entry's URL is
// secure, else on 0/80; then one table per media response, on its kind's
// filter. `number` goes into every entry as the page's number. The items
// are sorted and their entries moved out.
void pageTables(std::vector<PageItem*>& items, const PageInfo& page, uint16_t number, std::vector<Table>& tables);

}  // namespace zub1sim

#endif
