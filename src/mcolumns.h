// The columns of a log record: for each, in the order it is written, the
// table field it comes from, its name for readers of the log, and whether
// it holds a number or a text. The formatter in mdhandler walks these
// tables, so a column's place in the record is decided here and nowhere
// else; tools that read the logs take the names from here too.
//
// A record is "<tag>", the header columns, the common columns and the
// columns of its family (HTTP for hpage/hobj, media for video/audio), each
// column but the last followed by the delimiter, then "</tag>\n". What a
// column means is the collection library's business; the names say what
// our library puts there.
#ifndef WQ5_MCOLUMNS_H
#define WQ5_MCOLUMNS_H

#include <cstddef>
#include <cstdint>

// Where a column's value comes from: a field of the table entry
// (zub/zub1rt.h), a part of one, or the collector itself.
enum class ColumnSource : uint8_t {
    // The collector's own header columns.
    Version,        // the record version text ("v121")
    ApplId,         // the application id, 92
    Zero,           // always "0"
    CollectorName,  // WQ5_COLLECTOR_ID
    Guid,           // the record GUID
    // Common columns.
    UlongValue,
    StampDate,  // stampText: up to 10 characters from position 4
    StampTime,  // stampText: up to 8 characters from position 15
    IntValue,
    TextA,
    TextB,
    UshortA,
    TextC,
    UshortB,
    IntMetric1,
    IntMetric2,
    IntMetric3,
    IntMetric4,
    IntMetric5,
    LongMetric1,
    LongMetric2,
    LongMetric3,
    // Detail texts, shared by both families.
    Url,          // media: the whole text
    UrlPartial,   // HTTP: the URL without query and fragment
    UrlHost,
    UrlPath,
    UrlFile,
    UrlQuery,
    UrlFragment,
    DetailText1,
    DetailText2,
    DetailText3,
    // HTTP view.
    HttpText,
    Title,  // "NO_TITLE_FOUND" is written as "N/A"
    HttpInt0,
    HttpInt1,
    HttpInt2,
    HttpInt3,
    HttpInt4,
    HttpInt5,
    HttpInt6,
    HttpInt7,
    HttpInt8,
    HttpInt9,
    HttpInt10,
    HttpInt11,
    HttpInt12,
    // Media view.
    MediaType,  // index of rdType among the type codes (typeLookup)
    MediaText,
    MediaInt0,
    MediaInt1,
    MediaInt2,
};

struct RecordColumn {
    ColumnSource source;
    const char* name;
    bool numeric;  // decimal number; otherwise a text, "N/A" when empty
};

inline constexpr RecordColumn HEADER_COLUMNS[] = {
    {ColumnSource::Version, "version", false},
    {ColumnSource::ApplId, "appl_id", true},
    {ColumnSource::Zero, "reserved", true},
    {ColumnSource::CollectorName, "collector", false},
    {ColumnSource::Guid, "guid", false},
};

inline constexpr RecordColumn COMMON_COLUMNS[] = {
    {ColumnSource::UlongValue, "entry", true},
    {ColumnSource::StampDate, "date", false},
    {ColumnSource::StampTime, "time", false},
    {ColumnSource::IntValue, "total_ms", true},
    {ColumnSource::TextA, "server_ip", false},
    {ColumnSource::TextB, "http_version", false},
    {ColumnSource::UshortA, "server_port", true},
    {ColumnSource::TextC, "client", false},
    {ColumnSource::UshortB, "page", true},
    {ColumnSource::IntMetric1, "blocked_ms", true},
    {ColumnSource::IntMetric2, "dns_ms", true},
    {ColumnSource::IntMetric3, "connect_ms", true},
    {ColumnSource::IntMetric4, "ssl_ms", true},
    {ColumnSource::IntMetric5, "send_ms", true},
    {ColumnSource::LongMetric1, "wait_ms", true},
    {ColumnSource::LongMetric2, "receive_ms", true},
    {ColumnSource::LongMetric3, "bytes_received", true},
};

// Three values (httpInt7, httpInt6, httpInt5) come in descending order of
// their fields, after httpInt8 to httpInt12, and httpInt0 comes last.
inline constexpr RecordColumn HTTP_COLUMNS[] = {
    {ColumnSource::UrlPartial, "url", false},
    {ColumnSource::DetailText1, "content_type", false},
    {ColumnSource::DetailText2, "status_text", false},
    {ColumnSource::DetailText3, "redirect", false},
    {ColumnSource::HttpText, "method", false},
    {ColumnSource::HttpInt1, "body_bytes", true},
    {ColumnSource::HttpInt2, "header_bytes", true},
    {ColumnSource::HttpInt3, "content_bytes", true},
    {ColumnSource::HttpInt4, "request_header_bytes", true},
    {ColumnSource::HttpInt8, "request_body_bytes", true},
    {ColumnSource::HttpInt9, "dom_content_loaded_ms", true},
    {ColumnSource::HttpInt10, "load_ms", true},
    {ColumnSource::HttpInt11, "compression_saved_bytes", true},
    {ColumnSource::HttpInt12, "start_offset_ms", true},
    {ColumnSource::HttpInt7, "http_int7", true},
    {ColumnSource::HttpInt6, "http_int6", true},
    {ColumnSource::HttpInt5, "http_int5", true},
    {ColumnSource::UrlHost, "host", false},
    {ColumnSource::UrlPath, "path", false},
    {ColumnSource::UrlFile, "file", false},
    {ColumnSource::UrlQuery, "query", false},
    {ColumnSource::UrlFragment, "fragment", false},
    {ColumnSource::Title, "title", false},
    {ColumnSource::HttpInt0, "status", true},
};

inline constexpr RecordColumn MEDIA_COLUMNS[] = {
    {ColumnSource::MediaType, "media_type", true},
    {ColumnSource::Url, "url", false},
    {ColumnSource::DetailText1, "content_type", false},
    {ColumnSource::DetailText2, "status_text", false},
    {ColumnSource::DetailText3, "title", false},
    {ColumnSource::MediaText, "method", false},
    {ColumnSource::MediaInt0, "status", true},
    {ColumnSource::MediaInt1, "content_bytes", true},
    {ColumnSource::MediaInt2, "body_bytes", true},
};

template <class T, size_t N>
constexpr size_t columnCount(const T (&)[N])
{
    return N;
}

static_assert(columnCount(HEADER_COLUMNS) == 5 && columnCount(COMMON_COLUMNS) == 17, "record header and common part");
static_assert(columnCount(HTTP_COLUMNS) == 24 && columnCount(MEDIA_COLUMNS) == 9, "record family parts");

#endif
