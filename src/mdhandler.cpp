#include "src/mdhandler.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>
#include <utility>

#include <sys/uio.h>
#include <unistd.h>

#include "src/mcfg.h"
#include "src/mcolumns.h"
#include "src/mdwriter.h"
#include "src/murl.h"

static TRC1_CUB s_unit = TRC1_UNIT_INIT("mdhandler");

const char RDType_Defined[16][5] = {"NONE", "TCP ", "UDP ", "NONE", "HTTP", "MSVD", "REAL", "QTIM",
                                    "QOLB", "MSAU", "RLAU", "QOLC", "MALR", "PKTS", "CTXT", "STAT"};

namespace {

const char TYPE_HTTP[] = "HTTP";
const char NO_TITLE[] = "NO_TITLE_FOUND";
const char* const VIDEO_CODES[] = {"MSVD", "REAL", "QTIM"};
const char* const AUDIO_CODES[] = {"MSAU", "RLAU"};
// A GUID has at most this many characters; longer ones are cut.
const size_t GUID_MAX = 64;

// rdType is four characters without a terminator.
bool isType(const ZUB_RESPONSE_TIME_DATA* entry, const char* code)
{
    return memcmp(entry->rdType, code, sizeof(entry->rdType)) == 0;
}

const char* orNA(const char* text)
{
    return text != nullptr && text[0] != '\0' ? text : NA;
}

// Length of an inline text that may fill its field without a terminator.
template <size_t N>
int fieldLength(const char (&field)[N])
{
    return static_cast<int>(strnlen(field, N));
}

// The piece of `text` (of `length` characters) from `start`, at most
// `limit` characters; empty when the text is shorter than `start`.
int cutLength(int length, int start, int limit)
{
    if (length <= start)
        return 0;
    return length - start < limit ? length - start : limit;
}

// Where the next piece of a record goes: at `used` while that lies inside
// the buffer, else at its end with no room, so that the piece is only
// measured.
char* pieceAt(char* buffer, size_t size, size_t used)
{
    return used < size ? buffer + used : buffer + size;
}

size_t roomAt(size_t size, size_t used)
{
    return used < size ? size - used : 0;
}

// One piece of a record, written as snprintf writes: at most `size` bytes,
// the last of them a NUL, while the length of the whole piece is counted
// on past the end, so that the caller can tell a cut piece and make room.
// Every column is a text or a decimal number; appending them directly
// instead of interpreting a format string per record is what keeps the
// formatting a small part of a record's cost next to its write.
class Piece {
public:
    Piece(char* buffer, size_t size)
        : m_at(buffer), m_room(size > 0 ? size - 1 : 0), m_terminate(size > 0), m_length(0)
    {
    }

    // `length` characters of `text`.
    Piece& text(const char* text, size_t length)
    {
        if (length <= m_room) {
            copy(m_at, text, length);
            m_at += length;
            m_room -= length;
        } else {
            // Cut: the rest is only counted.
            if (m_room > 0)
                memcpy(m_at, text, m_room);
            m_at += m_room;
            m_room = 0;
        }
        m_length += length;
        return *this;
    }
    Piece& text(const char* text) { return this->text(text, strlen(text)); }
    // A part of `whole`, or "N/A" when the part is empty.
    Piece& textOrNA(const char* whole, Wq5UrlSplit::Span part)
    {
        if (part.length == 0)
            return text(NA, sizeof NA - 1);
        return text(whole + part.start, part.length);
    }
    Piece& ch(char c)
    {
        if (m_room > 0) {
            *m_at++ = c;
            --m_room;
        }
        ++m_length;
        return *this;
    }
    // A decimal number.
    Piece& number(int64_t value)
    {
        if (value < 0) {
            ch('-');
            return digits(0 - static_cast<uint64_t>(value));
        }
        return digits(static_cast<uint64_t>(value));
    }

    // Terminates the piece; its whole length, or -1 when that is beyond
    // what an int holds (snprintf fails then too).
    int end()
    {
        if (m_terminate)
            *m_at = '\0';
        return m_length > static_cast<size_t>(INT_MAX) ? -1 : static_cast<int>(m_length);
    }

private:
    Piece& digits(uint64_t value)
    {
        // Two digits per division, from the end, straight into the record.
        static const char PAIRS[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        size_t count = 1;
        for (uint64_t bound = 10; count < 20 && value >= bound; bound *= 10)
            ++count;
        char scratch[20];
        char* const first = count <= m_room ? m_at : scratch;
        char* at = first + count;
        while (value >= 100) {
            at -= 2;
            memcpy(at, PAIRS + 2 * (value % 100), 2);
            value /= 100;
        }
        if (value >= 10) {
            at -= 2;
            memcpy(at, PAIRS + 2 * value, 2);
        } else {
            *--at = static_cast<char>('0' + value);
        }
        if (first == scratch)
            return text(scratch, count);
        m_at += count;
        m_room -= count;
        m_length += count;
        return *this;
    }

    // Most columns are a few characters long: copied with fixed-size
    // moves (two overlapping ones) instead of a call per column.
    static void copy(char* to, const char* from, size_t length)
    {
        if (length > 32) {
            memcpy(to, from, length);
        } else if (length >= 16) {
            memcpy(to, from, 16);
            memcpy(to + length - 16, from + length - 16, 16);
        } else if (length >= 8) {
            memcpy(to, from, 8);
            memcpy(to + length - 8, from + length - 8, 8);
        } else if (length >= 4) {
            memcpy(to, from, 4);
            memcpy(to + length - 4, from + length - 4, 4);
        } else {
            for (size_t i = 0; i < length; ++i)
                to[i] = from[i];
        }
    }

    char* m_at;
    size_t m_room;  // characters that still fit before the NUL
    bool m_terminate;
    size_t m_length;
};

}  // namespace

int typeLookup(const char* code)
{
    if (code == nullptr)
        return 0;
    for (int i = 4; i < 16; ++i)
        if (strncmp(code, RDType_Defined[i], 4) == 0)
            return i;
    return 0;
}

void replace(char* text, char from, char to)
{
    // A NUL `from` would find the terminator and run on past it.
    if (text == nullptr || from == '\0')
        return;
    for (char* at = strchr(text, from); at != nullptr; at = strchr(at + 1, from))
        *at = to;
}

void replace(char* text, size_t size, char from, char to)
{
    if (text == nullptr || from == '\0')
        return;
    for (size_t i = 0; i < size && text[i] != '\0'; ++i)
        if (text[i] == from)
            text[i] = to;
}

// ---------------------------------------------------------------- sampling

SampleControl::SampleControl(int logPercent, int factor, bool skipMode)
    : m_logPercent(logPercent), m_count(0), m_factor(factor), m_skipMode(skipMode), m_samplesActive(true), m_lock()
{
}

bool SampleControl::checkSampling()
{
    // m_logPercent never changes, so the common case needs no lock.
    if (m_logPercent >= 100)
        return true;

    scoped_lock lock(m_lock, true);
    ++m_count;
    if (m_skipMode) {
        if (m_count < m_factor) {
            m_samplesActive = true;
            return true;
        }
        m_count = 0;
        m_samplesActive = false;
        return false;
    }
    if (m_count == 1) {
        m_samplesActive = true;
        return true;
    }
    if (m_count >= m_factor)
        m_count = 0;
    m_samplesActive = false;
    return false;
}

bool SampleControl::logSamplesActive()
{
    scoped_lock lock(m_lock, true);
    return m_samplesActive;
}

// ------------------------------------------------------------ construction

DataHandler::DataHandler(const Config& config, std::function<void()> registrationLost, CollectorMetrics* metrics)
    : m_httpSampler(), m_videoSampler(), m_audioSampler(), m_dataWriter(), m_version(), m_name(),
      m_registrationLost(std::move(registrationLost)), m_logHttp(false), m_logHttpObj(false), m_guidMutex(),
      m_guidCounter(0), m_lastGuid(), m_logPercent(100), m_factor(100), m_skipMode(true), m_random(0),
      m_delimiter('^'), m_subChar('_'), m_processId(static_cast<unsigned long>(getpid())), m_clock(&time),
      m_metrics(metrics)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "DataHandler::DataHandler");
    const int mask = trc1Mask(&blk);
    const bool entered = (mask & TRC_FLOW) != 0;
    if (entered)
        TRC1_Event(&blk, __LINE__, TRC1_ENTRY);

    m_name = config.getName();
    m_version = config.getVersion();
    m_logHttp = config.logHttp();
    m_logHttpObj = config.logHttpObj();
    m_dataWriter.reset(
        new DataWriter(config.getLogDir(), config.getLogSuffix(), config.getKeepDays(), config.getLogMaxSize()));
    m_dataWriter->setMetrics(m_metrics);
    m_delimiter = config.getDelimiter();
    m_subChar = config.getSubChar();
    m_logPercent = config.getLogPercent();
    calculateLogPercent();
    m_httpSampler.reset(new SampleControl(m_logPercent, m_factor, m_skipMode));
    m_videoSampler.reset(new SampleControl(m_logPercent, m_factor, m_skipMode));
    m_audioSampler.reset(new SampleControl(m_logPercent, m_factor, m_skipMode));

    srand(static_cast<unsigned>(time(nullptr)));
    m_random = rand();

    if (entered)
        TRC1_Event(&blk, __LINE__, TRC1_EXIT);
}

DataHandler::~DataHandler() = default;

void DataHandler::calculateLogPercent()
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "DataHandler::calculateLogPercent");
    const int mask = trc1Mask(&blk);

    const int p = m_logPercent;
    if (p == 0) {
        m_logPercent = 100;
        return;
    }

    // The first row whose threshold the percentage reaches gives the group
    // length. From 45 % up the last record of each group is dropped (skip
    // mode); below, only the first record of each group passes.
    struct Row {
        int threshold;
        int factor;
        bool skipMode;
    };
    static const Row rows[] = {
        {99, 100, true}, {98, 50, true}, {97, 34, true}, {96, 25, true}, {95, 20, true}, {90, 10, true},
        {85, 7, true},   {80, 5, true},  {70, 4, true},  {60, 3, true},  {45, 2, true},  {30, 3, false},
        {25, 4, false},  {20, 5, false}, {15, 6, false}, {10, 10, false}, {7, 14, false}, {6, 16, false},
        {5, 20, false},  {4, 25, false}, {3, 33, false}, {2, 50, false}, {1, 100, false},
    };
    m_skipMode = false;  // a percentage below 1 matches no row: keep mode, factor as it was
    for (const Row& row : rows) {
        if (p >= row.threshold) {
            m_factor = row.factor;
            m_skipMode = row.skipMode;
            break;
        }
    }

    if (mask & TRC_DETAIL)
        TRC1_Printf(&blk, __LINE__, "log pct = %d factor = %d skipMode = %s", p, m_factor,
                    m_skipMode ? "true" : "false");
}

// -------------------------------------------------------------------- GUID

namespace {

// Appends `value` in lowercase hexadecimal, at least `width` digits.
char* appendHex(char* at, uint64_t value, int width)
{
    char digits[16];
    int count = 0;
    do {
        digits[count++] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    while (count < width)
        digits[count++] = '0';
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

}  // namespace

void DataHandler::makeGuid(std::string& guid)
{
    const time_t now = m_clock(nullptr);
    // Process id, time, random number and counter in hexadecimal (the
    // counter 8 digits wide), then the collector name, cut after GUID_MAX
    // characters. The numbers take 48 characters at most.
    char text[48];
    scoped_lock lock(m_guidMutex, true);
    const uint32_t counter = m_guidCounter++;
    char* at = appendHex(text, m_processId, 1);
    at = appendHex(at, static_cast<unsigned long long>(now), 1);
    at = appendHex(at, static_cast<unsigned>(m_random), 1);
    at = appendHex(at, counter, 8);
    const size_t length = static_cast<size_t>(at - text);
    m_lastGuid.assign(text, length).append(m_name, 0, GUID_MAX - length);
    guid = m_lastGuid;
}

std::string DataHandler::generateGuid()
{
    std::string guid;
    makeGuid(guid);
    return guid;
}

std::string DataHandler::getGuid()
{
    std::string last;
    {
        scoped_lock lock(m_guidMutex, true);
        last = m_lastGuid;
    }
    if (!last.empty())
        return last;
    return generateGuid();
}

// ------------------------------------------------------------ record pieces

int DataHandler::addHeader(char* buffer, size_t size, const char* tag, const std::string& guid)
{
    if (buffer == nullptr || tag == nullptr)
        return 0;
    Piece piece(buffer, size);
    piece.ch('<').text(tag).ch('>');
    for (const RecordColumn& column : HEADER_COLUMNS) {
        switch (column.source) {
        case ColumnSource::Version:
            piece.text(m_version.c_str());
            break;
        case ColumnSource::ApplId:
            piece.number(WEBMEDIA_APPL_ID);
            break;
        case ColumnSource::Zero:
            piece.number(0);
            break;
        case ColumnSource::CollectorName:
            piece.text(m_name.c_str());
            break;
        case ColumnSource::Guid:
            piece.text(guid.c_str());
            break;
        default:
            break;
        }
        piece.ch(m_delimiter);
    }
    return piece.end();
}

namespace {

// What the columns of one entry are cut from, its texts located once.
struct EntryView {
    ZUB_RESPONSE_TIME_DATA* entry;
    const char* url;    // "" when the entry has none
    Wq5UrlSplit parts;  // of `url`; filled for HTTP records only
    const char* title;  // the title column's text (HTTP records only)
};

// An inline text that may fill its field, or "N/A" when it is empty.
template <size_t N>
Piece& inlineTextOrNA(Piece& piece, const char (&field)[N])
{
    const int length = fieldLength(field);
    return length > 0 ? piece.text(field, static_cast<size_t>(length)) : piece.text(NA);
}

// Appends the value of one column of the entry (no delimiter).
inline __attribute__((always_inline)) void appendColumn(Piece& piece, ColumnSource source, const EntryView& view)
{
    ZUB_RESPONSE_TIME_DATA& e = *view.entry;
    const ResponseTimeDetail& detail = e.detail;
    const ZUB_HTTP_DETAIL& http = detail.view.http;
    const ZUB_MEDIA_DETAIL& media = detail.view.media;
    switch (source) {
    case ColumnSource::UlongValue: piece.number(e.ulongValue); break;
    // Columns 2 and 3 are cut from the stamp; a short stamp gives what is
    // there.
    case ColumnSource::StampDate:
        piece.text(e.stampText + 4, static_cast<size_t>(cutLength(fieldLength(e.stampText), 4, 10)));
        break;
    case ColumnSource::StampTime:
        piece.text(e.stampText + 15, static_cast<size_t>(cutLength(fieldLength(e.stampText), 15, 8)));
        break;
    case ColumnSource::IntValue: piece.number(e.intValue); break;
    case ColumnSource::TextA: piece.text(e.textA, static_cast<size_t>(fieldLength(e.textA))); break;
    case ColumnSource::TextB: piece.text(e.textB, static_cast<size_t>(fieldLength(e.textB))); break;
    case ColumnSource::UshortA: piece.number(e.ushortA); break;
    case ColumnSource::TextC: piece.text(e.textC, static_cast<size_t>(fieldLength(e.textC))); break;
    case ColumnSource::UshortB: piece.number(e.ushortB); break;
    case ColumnSource::IntMetric1: piece.number(e.intMetric1); break;
    case ColumnSource::IntMetric2: piece.number(e.intMetric2); break;
    case ColumnSource::IntMetric3: piece.number(e.intMetric3); break;
    case ColumnSource::IntMetric4: piece.number(e.intMetric4); break;
    case ColumnSource::IntMetric5: piece.number(e.intMetric5); break;
    case ColumnSource::LongMetric1: piece.number(e.longMetric1); break;
    case ColumnSource::LongMetric2: piece.number(e.longMetric2); break;
    case ColumnSource::LongMetric3: piece.number(e.longMetric3); break;
    case ColumnSource::Url: piece.text(orNA(view.url)); break;
    case ColumnSource::UrlPartial: piece.textOrNA(view.url, view.parts.partialForm); break;
    case ColumnSource::UrlHost: piece.textOrNA(view.url, view.parts.host); break;
    case ColumnSource::UrlPath: piece.textOrNA(view.url, view.parts.path); break;
    case ColumnSource::UrlFile: piece.textOrNA(view.url, view.parts.file); break;
    case ColumnSource::UrlQuery: piece.textOrNA(view.url, view.parts.query); break;
    case ColumnSource::UrlFragment: piece.textOrNA(view.url, view.parts.ref); break;
    case ColumnSource::DetailText1: piece.text(orNA(zubText(&e, detail.detailText1))); break;
    case ColumnSource::DetailText2: piece.text(orNA(zubText(&e, detail.detailText2))); break;
    case ColumnSource::DetailText3: piece.text(orNA(zubText(&e, detail.detailText3))); break;
    case ColumnSource::HttpText: inlineTextOrNA(piece, http.httpText); break;
    case ColumnSource::Title: piece.text(view.title); break;
    case ColumnSource::HttpInt0: piece.number(http.httpInt0); break;
    case ColumnSource::HttpInt1: piece.number(http.httpInt1); break;
    case ColumnSource::HttpInt2: piece.number(http.httpInt2); break;
    case ColumnSource::HttpInt3: piece.number(http.httpInt3); break;
    case ColumnSource::HttpInt4: piece.number(http.httpInt4); break;
    case ColumnSource::HttpInt5: piece.number(http.httpInt5); break;
    case ColumnSource::HttpInt6: piece.number(http.httpInt6); break;
    case ColumnSource::HttpInt7: piece.number(http.httpInt7); break;
    case ColumnSource::HttpInt8: piece.number(http.httpInt8); break;
    case ColumnSource::HttpInt9: piece.number(http.httpInt9); break;
    case ColumnSource::HttpInt10: piece.number(http.httpInt10); break;
    case ColumnSource::HttpInt11: piece.number(http.httpInt11); break;
    case ColumnSource::HttpInt12: piece.number(http.httpInt12); break;
    case ColumnSource::MediaType: piece.number(typeLookup(e.rdType)); break;
    case ColumnSource::MediaText: inlineTextOrNA(piece, media.mediaText); break;
    case ColumnSource::MediaInt0: piece.number(media.mediaInt0); break;
    case ColumnSource::MediaInt1: piece.number(media.mediaInt1); break;
    case ColumnSource::MediaInt2: piece.number(media.mediaInt2); break;
    default: break;  // the header columns are the handler's own
    }
}

// The columns of `Table` for the entry, each followed by `delimiter` but,
// when `Last` is set, the last one. The walk over the table is unrolled at
// compile time, so that every column is the code for its source alone.
template <const auto& Table, bool Last, size_t... I>
void appendEach(Piece& piece, const EntryView& view, char delimiter, std::index_sequence<I...>)
{
    constexpr size_t N = sizeof...(I);
    ((appendColumn(piece, Table[I].source, view), (Last && I + 1 == N) ? void() : (void)piece.ch(delimiter)), ...);
}

template <const auto& Table, bool Last>
int appendColumns(Piece& piece, const EntryView& view, char delimiter)
{
    appendEach<Table, Last>(piece, view, delimiter, std::make_index_sequence<std::size(Table)>());
    return piece.end();
}

}  // namespace

int DataHandler::addCommon(char* buffer, size_t size, ZUB_RESPONSE_TIME_DATA* entry)
{
    if (buffer == nullptr || entry == nullptr)
        return 0;
    Piece piece(buffer, size);
    return appendColumns<COMMON_COLUMNS, false>(piece, EntryView{entry, "", Wq5UrlSplit(), NA}, m_delimiter);
}

int DataHandler::addHttpMain(char* buffer, size_t size, ZUB_RESPONSE_TIME_DATA* entry)
{
    if (buffer == nullptr || entry == nullptr)
        return 0;
    ResponseTimeDetail& detail = entry->detail;
    ZUB_HTTP_DETAIL& http = detail.view.http;
    char* url = zubText(entry, detail.url);
    char* title = zubText(entry, http.title);

    const char d = m_delimiter;
    replace(url, d, m_subChar);
    replace(zubText(entry, detail.detailText1), d, m_subChar);
    replace(zubText(entry, detail.detailText2), d, m_subChar);
    replace(zubText(entry, detail.detailText3), d, m_subChar);
    replace(http.httpText, sizeof(http.httpText), d, m_subChar);
    replace(title, d, m_subChar);

    // The parts are read straight out of the URL text; it outlives the
    // record.
    const char* urlText = url != nullptr ? url : "";
    // Compared after the substitution: when '_' is the delimiter, the
    // marker no longer reads NO_TITLE_FOUND and is written as a title.
    const char* titleText = orNA(title);
    if (strcmp(titleText, NO_TITLE) == 0)
        titleText = NA;

    Piece piece(buffer, size);
    return appendColumns<HTTP_COLUMNS, true>(
        piece, EntryView{entry, urlText, splitUrl(urlText, strlen(urlText)), titleText}, d);
}

int DataHandler::addHttpObj(char* buffer, size_t size, ZUB_RESPONSE_TIME_DATA* entry)
{
    return addHttpMain(buffer, size, entry);
}

int DataHandler::addHttpSummary(char* buffer, size_t size, ZUB_RESPONSE_TIME_DATA* entry)
{
    return addHttpMain(buffer, size, entry);
}

int DataHandler::addMedia(char* buffer, size_t size, ZUB_RESPONSE_TIME_DATA* entry)
{
    if (buffer == nullptr || entry == nullptr)
        return 0;
    const char* url = zubText(entry, entry->detail.url);
    Piece piece(buffer, size);
    return appendColumns<MEDIA_COLUMNS, true>(piece, EntryView{entry, url != nullptr ? url : "", Wq5UrlSplit(), NA},
                                              m_delimiter);
}

int DataHandler::addFooter(char* buffer, size_t size, const char* tag)
{
    if (buffer == nullptr || tag == nullptr)
        return 0;
    return Piece(buffer, size).text("</", 2).text(tag).ch('>').ch('\n').end();
}

// ------------------------------------------------------------ whole records

int64_t DataHandler::formatRecord(char* buffer, size_t size, const char* tag, const std::string& guid,
                                  ZUB_RESPONSE_TIME_DATA* entry, FamilyPart family)
{
    size_t used = 0;
    int n = addHeader(buffer, size, tag, guid);
    if (n < 0)
        return -1;
    used += static_cast<size_t>(n);
    if ((n = addCommon(pieceAt(buffer, size, used), roomAt(size, used), entry)) < 0)
        return -1;
    used += static_cast<size_t>(n);
    if ((n = (this->*family)(pieceAt(buffer, size, used), roomAt(size, used), entry)) < 0)
        return -1;
    used += static_cast<size_t>(n);
    if ((n = addFooter(pieceAt(buffer, size, used), roomAt(size, used), tag)) < 0)
        return -1;
    used += static_cast<size_t>(n);
    return static_cast<int64_t>(used);
}

// The records of one table on their way to the log: formatted one after
// the other into one buffer, each a piece of the write that takes them all.
// With metrics, what each record is goes beside it, to be counted once the
// batch has been written.
struct RecordBatch {
    // Records in one batch at most: a batch of records of a few hundred
    // bytes fills the buffer first.
    static constexpr size_t MAX_RECORDS = 128;

    RecordBatch(CollectorMetrics* counting, CollectorMetrics::Kind tableKind) : metrics(counting), kind(tableKind) {}
    // Records still here were formatted and never tried, and the table is
    // not counted yet: its processing ended in an exception (a lock that
    // failed, no memory).
    ~RecordBatch()
    {
        if (metrics == nullptr)
            return;
        if (count > 0)
            metrics->addLoss(CollectorMetrics::ABORTED, count);
        if (!tableCounted)
            metrics->addTable(kind);
    }
    RecordBatch(const RecordBatch&) = delete;
    RecordBatch& operator=(const RecordBatch&) = delete;

    char buffer[RECORD_BUFFER_SIZE];
    struct iovec records[MAX_RECORDS];
    size_t count = 0;
    size_t used = 0;  // bytes of `buffer` taken
    CollectorMetrics* const metrics;  // null: nothing is counted
    const CollectorMetrics::Kind kind;
    bool endsTable = false;     // the table is to be counted with this batch
    bool tableCounted = false;  // it has been
    WrittenRecord written[MAX_RECORDS];  // filled with metrics only

    bool empty() const { return count == 0; }
    void add(char* record, size_t length, const ZUB_RESPONSE_TIME_DATA* entry, uint8_t tag)
    {
        records[count].iov_base = record;
        records[count].iov_len = length;
        if (metrics != nullptr)
            written[count] = WrittenRecord{entry, length, tag, false};
        ++count;
    }
};

namespace {

// Traces each record that the writer drops, with the reason, as the
// processing call that made it, and marks it in the batch.
class TracedFailures : public RecordFailures {
public:
    TracedFailures(TRC1_EPB* blk, int mask, RecordBatch& batch) : m_blk(blk), m_mask(mask), m_batch(batch) {}
    void failed(size_t index, bool fileOpen, int error) override
    {
        if (m_batch.metrics != nullptr)
            m_batch.written[index].lost = true;
        if (!(m_mask & TRC_ERROR))
            return;
        if (!fileOpen)
            TRC1_Printf(m_blk, __LINE__, "Failed to open log file.");
        else
            TRC1_Printf(m_blk, __LINE__, "Write to log file failed %d", error);
    }

private:
    TRC1_EPB* m_blk;
    int m_mask;
    RecordBatch& m_batch;
};

// The metrics' tag of a record tag.
uint8_t tagIndex(const char* tag)
{
    if (tag == TAG_HTTPPAGE)
        return CollectorMetrics::HPAGE;
    if (tag == TAG_HTTPOBJ)
        return CollectorMetrics::HOBJ;
    return tag == TAG_VIDEO ? CollectorMetrics::VIDEO : CollectorMetrics::AUDIO;
}

}  // namespace

void DataHandler::writeBatch(TRC1_EPB* blk, int mask, RecordBatch& batch)
{
    if (batch.empty())
        return;
    // The writer counts each dropped record and takes off whatever part of
    // it reached the file; the reason is traced here.
    TracedFailures failures(blk, mask, batch);
    {
        DataWriterLock lock(*m_dataWriter);
        lock.writeRecords(batch.records, batch.count, failures);
        // Inside the writer's lock: batches of other threads wait for it
        // anyway, so that they never wait for each other in the metrics.
        if (m_metrics != nullptr) {
            m_metrics->addBatch(batch.written, batch.count, batch.endsTable, batch.kind, lock.checkedAt());
            batch.tableCounted = batch.endsTable;
        }
    }
    batch.count = 0;
    batch.used = 0;
}

void DataHandler::endTable(TRC1_EPB* blk, int mask, RecordBatch& batch)
{
    if (m_metrics != nullptr) {
        if (batch.empty()) {
            m_metrics->addTable(batch.kind);
            batch.tableCounted = true;
        } else {
            batch.endsTable = true;
        }
    }
    writeBatch(blk, mask, batch);
}

void DataHandler::addRecord(TRC1_EPB* blk, int mask, RecordBatch& batch, FamilyPart family, const char* tag,
                            const std::string& guid, ZUB_RESPONSE_TIME_DATA* entry)
{
    const uint8_t tagId = m_metrics != nullptr ? tagIndex(tag) : 0;
    if (batch.count == RecordBatch::MAX_RECORDS)
        writeBatch(blk, mask, batch);
    char* const at = batch.buffer + batch.used;
    int64_t length = formatRecord(at, RECORD_BUFFER_SIZE - batch.used, tag, guid, entry, family);
    if (length >= 0 && static_cast<uint64_t>(length) < RECORD_BUFFER_SIZE - batch.used) {
        batch.add(at, static_cast<size_t>(length), entry, tagId);
        batch.used += static_cast<size_t>(length);
        return;
    }
    // Too long for the rest of the buffer: formatting is repeatable, so
    // write what waits and build the record again at the start.
    if (length >= 0 && !batch.empty()) {
        writeBatch(blk, mask, batch);
        length = formatRecord(batch.buffer, RECORD_BUFFER_SIZE, tag, guid, entry, family);
        if (length >= 0 && static_cast<uint64_t>(length) < RECORD_BUFFER_SIZE) {
            batch.add(batch.buffer, static_cast<size_t>(length), entry, tagId);
            batch.used = static_cast<size_t>(length);
            return;
        }
    }

    // Too long for the buffer (texts of the library have no bound): build
    // the record whole in a buffer of its exact size rather than cut it.
    if (length < 0 || static_cast<uint64_t>(length) >= SIZE_MAX) {
        if (m_metrics != nullptr)
            m_metrics->addLoss(CollectorMetrics::NOT_FORMATTED);
        if (mask & TRC_ERROR)
            TRC1_Printf(blk, __LINE__, "Record with tag <%s> could not be formatted.", tag);
        return;
    }
    const size_t size = static_cast<size_t>(length) + 1;
    std::unique_ptr<char[]> large(new (std::nothrow) char[size]);
    if (!large || formatRecord(large.get(), size, tag, guid, entry, family) != length) {
        if (m_metrics != nullptr)
            m_metrics->addLoss(large ? CollectorMetrics::NOT_FORMATTED : CollectorMetrics::NO_MEMORY);
        if (mask & TRC_ERROR)
            TRC1_Printf(blk, __LINE__, "Record of <%lld> bytes with tag <%s> dropped.",
                        static_cast<long long>(length), tag);
        return;
    }
    // Alone: whatever came before it has been written.
    batch.add(large.get(), static_cast<size_t>(length), entry, tagId);
    writeBatch(blk, mask, batch);
}

// ------------------------------------------------------------ table walks

bool DataHandler::stillRegistered(ZUB_RESPONSE_TIME_DATA_TABLE* table, CollectorMetrics::Kind kind)
{
    // A table without an entry area has nothing to read, not even the flag.
    ZUB_RESPONSE_TIME_DATA* first = zubEntry(table, 0);
    if (first == nullptr) {
        tableSkipped(kind);
        return false;
    }
    if (first->registeredFlag != 0)
        return true;
    if (m_registrationLost)
        m_registrationLost();
    if (m_metrics != nullptr) {
        uint64_t lost = 0;
        for (int32_t i = 0; i < table->entryCount; ++i) {
            const ZUB_RESPONSE_TIME_DATA* entry = zubEntry(table, i);
            if (kind == CollectorMetrics::HTTP_TABLES) {
                const int type = entry->detail.view.http.httpEntryType;
                lost += isType(entry, TYPE_HTTP) && ((type == 1 && m_logHttp) || (type == 2 && m_logHttpObj));
            } else if (kind == CollectorMetrics::VIDEO_TABLES) {
                for (const char* code : VIDEO_CODES)
                    lost += isType(entry, code);
            } else {
                for (const char* code : AUDIO_CODES)
                    lost += isType(entry, code);
            }
        }
        if (lost > 0)
            m_metrics->addLoss(CollectorMetrics::UNREGISTERED, lost);
        m_metrics->addTable(kind);
    }
    return false;
}

void DataHandler::processHttp(ZUB_RESPONSE_TIME_DATA_TABLE* table)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "DataHandler::processHttp");
    const int mask = trc1Mask(&blk);

    if (mask & TRC_DETAIL)
        TRC1_Printf(&blk, __LINE__, "processing table <%p>", static_cast<void*>(table));
    if (table == nullptr) {
        tableSkipped(CollectorMetrics::HTTP_TABLES);
        return;
    }
    if (mask & TRC_DETAIL)
        TRC1_Printf(&blk, __LINE__, "  total entries <%d>", static_cast<int>(table->entryCount));
    if (!stillRegistered(table, CollectorMetrics::HTTP_TABLES))
        return;

    RecordBatch batch(m_metrics, CollectorMetrics::HTTP_TABLES);
    // The GUID of the records; an object record carries that of the page
    // entry before it in this table. Tables of one kind arrive on several
    // threads at once, so the handler's last GUID and its page sampler's
    // latest decision may by then belong to another thread's page: they
    // are used only for objects with no page before them in their table
    // (and the decision also when that page was not sampled).
    std::string guid;
    bool pageSeen = false;
    bool pageSampled = false;
    bool pageActive = true;

    const int32_t count = table->entryCount;
    for (int32_t i = 0; i < count; ++i) {
        ZUB_RESPONSE_TIME_DATA* entry = zubEntry(table, i);
        if (!isType(entry, TYPE_HTTP))
            continue;
        const int entryType = entry->detail.view.http.httpEntryType;
        if (mask & TRC_DETAIL)
            TRC1_Printf(&blk, __LINE__, "  processing entry <%d> type <%d>", static_cast<int>(i), entryType);

        // The GUID is made or fetched before the switches and the sampler
        // are consulted, so every page moves the GUID counter on.
        const char* tag;
        if (entryType == 1) {
            makeGuid(guid);
            pageSeen = true;
            pageSampled = false;
            if (!m_logHttp)
                continue;
            pageActive = m_httpSampler->checkSampling();
            pageSampled = true;
            if (!pageActive)
                continue;
            tag = TAG_HTTPPAGE;
        } else if (entryType == 2) {
            if (!pageSeen)
                guid = getGuid();
            if (!m_logHttpObj)
                continue;
            const bool active = pageSampled ? pageActive : m_httpSampler->logSamplesActive();
            if (!active)
                continue;
            tag = TAG_HTTPOBJ;
        } else {
            continue;
        }

        if (mask & TRC_DETAIL) {
            TRC1_Printf(&blk, __LINE__, "    writing <%d> tag <%s>", static_cast<int>(i), tag);
            // Shows the URL before the delimiter in it is substituted.
            TRC1_Printf(&blk, __LINE__, "    url <%s>", orNA(zubText(entry, entry->detail.url)));
        }
        addRecord(&blk, mask, batch, &DataHandler::addHttpMain, tag, guid, entry);
    }
    endTable(&blk, mask, batch);
}

void DataHandler::processVideo(ZUB_RESPONSE_TIME_DATA_TABLE* table)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "DataHandler::processVideo");
    processMedia(&blk, trc1Mask(&blk), table, *m_videoSampler, VIDEO_CODES,
                 static_cast<int>(sizeof(VIDEO_CODES) / sizeof(VIDEO_CODES[0])), TAG_VIDEO);
}

void DataHandler::processAudio(ZUB_RESPONSE_TIME_DATA_TABLE* table)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "DataHandler::processAudio");
    processMedia(&blk, trc1Mask(&blk), table, *m_audioSampler, AUDIO_CODES,
                 static_cast<int>(sizeof(AUDIO_CODES) / sizeof(AUDIO_CODES[0])), TAG_AUDIO);
}

void DataHandler::processMedia(TRC1_EPB* blk, int mask, ZUB_RESPONSE_TIME_DATA_TABLE* table, SampleControl& sampler,
                               const char* const* codes, int codeCount, const char* tag)
{
    if (mask & TRC_DETAIL)
        TRC1_Printf(blk, __LINE__, "processing table <%p>", static_cast<void*>(table));
    const CollectorMetrics::Kind kind = tag == TAG_VIDEO ? CollectorMetrics::VIDEO_TABLES : CollectorMetrics::AUDIO_TABLES;
    if (table == nullptr) {
        tableSkipped(kind);
        return;
    }
    if (!stillRegistered(table, kind))
        return;

    RecordBatch batch(m_metrics, kind);
    std::string guid;
    const int32_t count = table->entryCount;
    for (int32_t i = 0; i < count; ++i) {
        ZUB_RESPONSE_TIME_DATA* entry = zubEntry(table, i);
        // Every entry counts for the sampler, whatever its type.
        if (!sampler.checkSampling())
            continue;
        bool accepted = false;
        for (int c = 0; c < codeCount && !accepted; ++c)
            accepted = isType(entry, codes[c]);
        if (!accepted)
            continue;

        ResponseTimeDetail& detail = entry->detail;
        replace(zubText(entry, detail.url), m_delimiter, m_subChar);
        replace(zubText(entry, detail.detailText1), m_delimiter, m_subChar);
        replace(zubText(entry, detail.detailText2), m_delimiter, m_subChar);
        replace(zubText(entry, detail.detailText3), m_delimiter, m_subChar);
        replace(detail.view.media.mediaText, sizeof(detail.view.media.mediaText), m_delimiter, m_subChar);

        makeGuid(guid);
        addRecord(blk, mask, batch, &DataHandler::addMedia, tag, guid, entry);
    }
    endTable(blk, mask, batch);
}
