/*
 * Reads and checks wq5 log lines: each line is "<tag>" columns joined by a delimiter "</tag>", and
 * each of four tags has a fixed Schema of columns. splitRecord checks the frame and the column
 * count, and checkValues checks numbers, dates and times. Scanner cuts a byte stream into lines,
 * joins a record whose text runs over several lines, finds a whole record behind torn bytes, and
 * passes each result to a record or bad-line callback. Tail keeps one open file, its read offset
 * and the unfinished bytes. Reader reads its inputs once, or follows a directory with inotify,
 * moving from file to file in day and number order. Filters, option parsing and message printing
 * helpers sit between.
 */
#include "tools/wq5log.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/mcolumns.h"

namespace wq5log {

namespace {

// N is taken from the array type, so every entry of a fixed column table is appended in order.
template <size_t N>
void addColumns(std::vector<Column>& to, const RecordColumn (&from)[N])
{
    for (const RecordColumn& column : from)
        to.push_back({column.name, column.numeric});
}

size_t indexOf(const std::vector<Column>& columns, const char* name)
{
    for (size_t i = 0; i < columns.size(); ++i)
        if (std::strcmp(columns[i].name, name) == 0)
            return i;
    // An index equal to the column count marks a column this family lacks.
    return columns.size();  // not in this family
}

Schema makeSchema(const char* tag, bool http)
{
    // Every index starts at 0 and is set below once the columns are in place.
    Schema schema{tag, http, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Header columns, then common ones, then those of the family: this order gives the positions
    // that splitRecord's columns are matched against.
    addColumns(schema.columns, HEADER_COLUMNS);
    addColumns(schema.columns, COMMON_COLUMNS);
    if (http)
        addColumns(schema.columns, HTTP_COLUMNS);
    else
        addColumns(schema.columns, MEDIA_COLUMNS);
    const std::vector<Column>& c = schema.columns;
    schema.guid = indexOf(c, "guid");
    schema.date = indexOf(c, "date");
    schema.time = indexOf(c, "time");
    schema.totalMs = indexOf(c, "total_ms");
    schema.waitMs = indexOf(c, "wait_ms");
    schema.receiveMs = indexOf(c, "receive_ms");
    schema.bytesReceived = indexOf(c, "bytes_received");
    schema.url = indexOf(c, "url");
    schema.status = indexOf(c, "status");
    schema.host = indexOf(c, "host");
    schema.query = indexOf(c, "query");
    schema.startOffsetMs = indexOf(c, "start_offset_ms");
    schema.mediaType = indexOf(c, "media_type");
    return schema;
}

// The schema of the tag that opens `text` ("<hpage>..."), or null.
const Schema* openingTag(std::string_view text, size_t& length)
{
    // At least "<", one character and ">" are needed for a tag.
    if (text.size() < 3 || text[0] != '<')
        return nullptr;
    // Only the first 8 bytes are searched, so a tag longer than 6 characters is never taken as
    // opening one. In "<hpage>..." close is 6 and length becomes 7.
    const size_t close = text.substr(0, 8).find('>');
    if (close == std::string_view::npos)
        return nullptr;
    length = close + 1;
    return schemaOf(text.substr(1, close - 1));
}

}  // namespace

// Reads exactly `count` digits starting at `from`; it fails if the text ends first or a byte is no
// digit, leaving `value` partly built.
bool digitsAt(std::string_view text, size_t from, size_t count, int& value)
{
    value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d)
{
    // Counting years from March makes a leap day the last day of its year. For the epoch day, y
    // becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and the result is 584388 + 135080 -
    // 719468 = 0.
    y -= m <= 2;
    // Rounds the era down for negative years as well; dateSeconds only passes years from 1, so y
    // here is at least 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    // Months are counted from March as 0, and (153*month+2)/5 gives the days before that month:
    // March 0, April 31, and so on up to 306 for January.
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m)
{
    static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: every fourth year, except centuries not divisible by 400.
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : DAYS[m - 1];
}

}  // namespace

bool dateSeconds(std::string_view date, int64_t& seconds)
{
    int y = 0, m = 0, d = 0;
    // Only "YYYY-MM-DD" with year 1 or later, month 1 to 12 and a day that exists in that month,
    // so a 29 February passes only in a leap year.
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !digitsAt(date, 0, 4, y) ||
        !digitsAt(date, 5, 2, m) || !digitsAt(date, 8, 2, d) || y < 1 || m < 1 || m > 12 || d < 1 ||
        d > daysInMonth(y, m))
        return false;
    // Seconds at midnight UTC of that day; negative for days before the epoch.
    seconds = daysFromCivil(y, m, d) * 86400;
    return true;
}

namespace {

// "HH:MM" or "HH:MM:SS" as seconds after midnight (a clock of the epoch
// knows no leap second).
bool timeSeconds(std::string_view time, int64_t& seconds)
{
    int h = 0, m = 0, s = 0;
    // Five or eight bytes; seconds default to 0 for "HH:MM". The hour is at most 23, minutes and
    // seconds at most 59.
    if ((time.size() != 5 && time.size() != 8) || time[2] != ':' || !digitsAt(time, 0, 2, h) ||
        !digitsAt(time, 3, 2, m) || h > 23 || m > 59)
        return false;
    if (time.size() == 8 && (time[5] != ':' || !digitsAt(time, 6, 2, s) || s > 59))
        return false;
    seconds = h * 3600 + m * 60 + s;
    return true;
}

// At most `most` bytes of `text` for a message, "..." when cut.
std::string shown(std::string_view text, size_t most = 40)
{
    return text.size() <= most ? std::string(text) : std::string(text.substr(0, most)) + "...";
}

bool endsWith(std::string_view text, std::string_view end)
{
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// What is wrong with a line of more than MAX_RECORD bytes, from its start.
std::string tooLong(std::string_view text)
{
    // The message names the tag when the oversized text opens with a known one.
    size_t length = 0;
    const Schema* opened = openingTag(text, length);
    return opened != nullptr ? "<" + std::string(opened->tag) + "> not closed within 1 MiB"
                             : std::string("a line of more than 1 MiB");
}

std::string baseName(const std::string& path)
{
    // The whole path is returned when it has no slash.
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const std::vector<Schema>& schemas()
{
    // Built once on the first call and never changed, so the pointers handed out by schemaOf stay
    // valid, and one tag always yields the same pointer.
    static const std::vector<Schema> all = {makeSchema("hpage", true), makeSchema("hobj", true),
                                            makeSchema("video", false), makeSchema("audio", false)};
    return all;
}

const Schema* schemaOf(std::string_view tag)
{
    // Filter::matches relies on this pointer identity when comparing tags.
    for (const Schema& schema : schemas())
        if (tag == schema.tag)
            return &schema;
    return nullptr;
}

bool parseLogName(const std::string& name, std::string& day, int& number)
{
    static const std::string DIGITS = "0123456789", SUFFIX = ".wq5";
    // Needs at least eight bytes for the day plus ".wq5".
    if (name.size() < 8 + SUFFIX.size() || name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
        return false;
    // The eight bytes must be digits; whether they form a real date is not checked.
    day = name.substr(0, 8);
    const std::string middle = name.substr(8, name.size() - 8 - SUFFIX.size());  // "" or ".N"
    if (day.find_first_not_of(DIGITS) != std::string::npos)
        return false;
    number = 0;
    if (middle.empty())
        return true;
    const std::string numberDigits = middle.substr(1);
    // Only ".N" with 1 to 9 digits and no leading zero, so "day.0.wq5" and "day.01.wq5" are
    // rejected. Number 0 can only be "day.wq5", each (day, number) has one name, and stoi cannot
    // overflow.
    if (middle[0] != '.' || numberDigits.empty() || numberDigits.size() > 9 || numberDigits[0] == '0' ||
        numberDigits.find_first_not_of(DIGITS) != std::string::npos)
        return false;
    number = std::stoi(numberDigits);
    return true;
}

bool listLogFiles(const std::string& dir, std::vector<LogFile>& files, std::string& error)
{
    files.clear();
    std::error_code failure;
    // An iteration error stops the loop, but the files already found are kept, sorted and returned
    // with the error.
    for (std::filesystem::directory_iterator it(dir, failure), end; !failure && it != end; it.increment(failure)) {
        LogFile file;
        file.name = it->path().filename().string();
        if (parseLogName(file.name, file.day, file.number)) {
            // A '/' is put between the directory and the name only when the directory does not end
            // with one and is not empty.
            file.path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + file.name;
            files.push_back(std::move(file));
        }
    }
    // Days are eight digits, so comparing them as strings orders them as numbers.
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
        return std::tie(a.day, a.number) < std::tie(b.day, b.number);
    });
    if (failure) {
        error = dir + ": " + failure.message();
        return false;
    }
    return true;
}

std::string splitRecord(std::string_view text, char delimiter, const Schema*& schema,
                        std::vector<std::string_view>& columns)
{
    // The first '>' ends the opening tag, so a tag can never contain '>'.
    const size_t open = text.find('>');
    if (text.empty() || text[0] != '<' || open == std::string_view::npos)
        return "no opening tag";
    const std::string_view tag = text.substr(1, open - 1);
    schema = schemaOf(tag);
    if (schema == nullptr)
        return "unknown tag <" + shown(tag) + ">";
    // The last "</" starts the closing tag, so a column value may hold "</" or '>' without ending
    // the record early.
    const size_t close = text.rfind("</");
    if (close == std::string_view::npos || close <= open || text.back() != '>')
        return "no closing tag";
    // The text between "</" and the final '>': for "<hobj>a^b</hobj>", close is 9, the size is 16,
    // and the 4 bytes from 11 give "hobj".
    const std::string_view closeTag = text.substr(close + 2, text.size() - close - 3);
    if (closeTag != tag)
        return "opened by <" + std::string(tag) + ">, closed by </" + shown(closeTag) + ">";
    columns.clear();
    // Columns are short: a plain loop beats a library search per column.
    const char* from = text.data() + open + 1;
    const char* const end = text.data() + close;
    // Each delimiter ends a column, so n delimiters give n+1 columns, and an empty body gives one
    // empty column.
    for (const char* at = from; at != end; ++at) {
        if (*at == delimiter) {
            columns.emplace_back(from, static_cast<size_t>(at - from));
            from = at + 1;
        }
    }
    columns.emplace_back(from, static_cast<size_t>(end - from));
    if (columns.size() != schema->columns.size())
        return std::to_string(columns.size()) + " columns in <" + std::string(tag) + ">, not " +
               std::to_string(schema->columns.size());
    // An empty reason means schema and columns are filled in. On failure, schema may already be
    // set while columns hold an earlier record's values.
    return std::string();
}

bool isNumber(std::string_view text)
{
    // An optional leading '-' and then at least one digit, so "", "-" and "+1" fail; a numeric
    // column can therefore not be empty.
    const size_t first = !text.empty() && text[0] == '-' ? 1 : 0;
    if (first == text.size())
        return false;
    for (size_t i = first; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

std::string checkValues(const Schema& schema, const std::vector<std::string_view>& columns)
{
    for (size_t i = 0; i < columns.size(); ++i)
        if (schema.columns[i].numeric && !isNumber(columns[i]))
            return std::string(schema.columns[i].name) + " holds no number: \"" + shown(columns[i]) + "\"";
    // Date and time are only checked when present. A time must have all eight bytes, although
    // timeSeconds also takes "HH:MM".
    int64_t seconds = 0;
    const std::string_view date = columns[schema.date], time = columns[schema.time];
    if (!date.empty() && !dateSeconds(date, seconds))
        return "no such date: \"" + shown(date) + "\"";
    if (!time.empty() && (time.size() != 8 || !timeSeconds(time, seconds)))
        return "no such time: \"" + shown(time) + "\"";
    return std::string();
}

Scanner::Scanner(char delimiter, RecordFn onRecord, BadFn onBad)
    : m_delimiter(delimiter), m_onRecord(std::move(onRecord)), m_onBad(std::move(onBad))
{
}

// NotWhole reports nothing, so scan can still try joining lines or finding a record further on;
// m_reason keeps why. A malformed record is reported here, and a whole one goes to the record
// callback with views into the scanned bytes.
Scanner::Read Scanner::whole(std::string_view text, uint64_t offset, uint64_t end, long line)
{
    m_reason = splitRecord(text, m_delimiter, m_record.schema, m_record.columns);
    if (!m_reason.empty())
        return Read::NotWhole;
    const std::string wrong = checkValues(*m_record.schema, m_record.columns);
    if (!wrong.empty()) {
        bad(offset, line, wrong, BadLine::Malformed, text);
        return Read::Malformed;
    }
    m_record.offset = offset;
    m_record.end = end;
    m_record.line = line;
    m_record.text = text;
    m_onRecord(m_record);
    return Read::Whole;
}

// The text handed on is capped at MAX_RECORD bytes.
void Scanner::bad(uint64_t offset, long line, std::string reason, BadLine::Kind kind, std::string_view text)
{
    BadLine badLine;
    badLine.file = m_record.file;
    badLine.offset = offset;
    badLine.line = line;
    badLine.reason = std::move(reason);
    badLine.kind = kind;
    badLine.text = text.substr(0, MAX_RECORD);
    m_onBad(badLine);
}

// Returns how many bytes of `data` were dealt with; the remainder is an unfinished line the caller
// passes again with more bytes behind it. `line` moves past every line dealt with, and `final`
// says no more bytes will come, so any remainder is reported.
size_t Scanner::scan(std::string_view data, uint64_t offset, long& line, bool final)
{
    size_t at = 0;
    // Set when an earlier call reported an unfinished line that was too long; its tail is dropped
    // here up to the next newline without a second message.
    if (m_skipLine) {
        // The rest of a line already reported as longer than any record.
        const size_t newline = data.find('\n');
        if (newline == std::string_view::npos) {
            // A final call clears the flag, so the next file starts fresh.
            m_skipLine = !final;
            return data.size();
        }
        m_skipLine = false;
        at = newline + 1;
        ++line;
    }
    while (at < data.size()) {
        const std::string_view rest = data.substr(at);
        const size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            // An unfinished last line is kept for the next call, unless no more bytes come or it
            // is already longer than any record.
            if (!final && rest.size() <= MAX_RECORD)
                break;
            // The file ends inside a record, or the line is longer than any
            // record: report it, whatever it holds, and pass over the rest
            // of the line as it comes.
            std::string wrong = rest.size() > MAX_RECORD
                                    ? tooLong(rest)
                                    : splitRecord(rest, m_delimiter, m_record.schema, m_record.columns);
            // At the end of the file, even a line that splits into a whole record is reported
            // torn, because a record counts as whole only with its newline.
            bad(offset + at, line, wrong.empty() ? "the file ends inside the record" : std::move(wrong),
                BadLine::Torn, rest);
            m_skipLine = !final;
            at = data.size();
            break;
        }
        const std::string_view text = rest.substr(0, newline);
        // A complete line longer than MAX_RECORD is reported and passed over without parsing.
        if (text.size() > MAX_RECORD) {
            bad(offset + at, line, tooLong(text), BadLine::Torn, text);
            at += newline + 1;
            ++line;
            continue;
        }
        // A malformed record was already reported by whole(), so its line is consumed as well.
        if (whole(text, offset + at, offset + at + newline + 1, line) != Read::NotWhole) {
            at += newline + 1;
            ++line;
            continue;
        }
        // A copy, because the whole() calls below overwrite m_reason.
        std::string reason = m_reason;

        // A record whose texts hold newlines: it goes on over the following
        // lines up to the one that ends with its closing tag, unless one of
        // them opens a record of its own first.
        size_t tagLength = 0;
        const Schema* opened = openingTag(text, tagLength);
        const std::string closing = opened != nullptr ? "</" + std::string(opened->tag) + ">" : std::string();
        // A record longer than MAX_RECORD is torn: its first line is
        // reported, and the lines after it are read as lines of their own.
        if (opened != nullptr && !endsWith(text, closing)) {
            // `next` is where the following line starts within `rest`, and `lines` counts the
            // lines joined so far.
            size_t next = newline + 1;
            long lines = 1;
            bool waiting = false, joined = false, cut = false;
            while (true) {
                const std::string_view following = rest.substr(next);
                const size_t stop = following.find('\n');
                size_t ignored = 0;
                if (stop == std::string_view::npos) {
                    // No newline yet: if the bytes so far already pass MAX_RECORD, the record is
                    // cut; otherwise, unless final, wait for more bytes.
                    cut = rest.size() > MAX_RECORD;
                    waiting = !cut && !final;
                    break;
                }
                // Joining this line would pass MAX_RECORD, so the record is given up.
                if (next + stop > MAX_RECORD) {
                    cut = true;
                    break;
                }
                // A line that opens a known tag ends the search; the first line is torn, and that
                // line is scanned on its own.
                if (openingTag(following, ignored) != nullptr)
                    break;
                ++lines;
                // The candidate keeps its inner newlines; its end offset is `next` after the step
                // below, just past the closing line's newline.
                const std::string_view candidate = rest.substr(0, next + stop);
                next += stop + 1;
                if (endsWith(candidate, closing)) {
                    // A malformed join was reported by whole() and is consumed too. If the join is
                    // still no whole record, only the first line is handled below and the others
                    // are scanned as lines of their own.
                    joined = whole(candidate, offset + at, offset + at + next, line) != Read::NotWhole;
                    break;
                }
            }
            // Leaves `at` at the start of this record, so its bytes are not counted as used and
            // come back with the next call.
            if (waiting)
                break;
            if (joined) {
                at += next;
                line += lines;
                continue;
            }
            // Without a join, a cut record is described by its size rather than by the first
            // line's split error.
            if (cut)
                reason = tooLong(text);
        }

        // Not a whole record. A whole record may still follow the torn
        // remains of another on the same line: the collector appended it
        // behind bytes that were never completed.
        size_t start = 1;
        // Searches from byte 1 for a '<' that begins a whole record. For
        // "<hpage>1^2<hobj>...</hobj>", "<hpage>1^2" is reported torn and the "<hobj>" record is
        // taken as its own.
        for (; start < text.size(); ++start) {
            size_t ignored = 0;
            // These trial splits overwrite m_record, which is harmless because whole() splits
            // again.
            if (text[start] == '<' && openingTag(text.substr(start), ignored) != nullptr &&
                splitRecord(text.substr(start), m_delimiter, m_record.schema, m_record.columns).empty())
                break;
        }
        if (start < text.size()) {
            // The reason is worked out for the prefix alone, not for the whole line.
            const std::string prefixReason =
                splitRecord(text.substr(0, start), m_delimiter, m_record.schema, m_record.columns);
            bad(offset + at, line, prefixReason + " (a whole record follows on the same line)", BadLine::Torn,
                text.substr(0, start));
            // The suffix already split cleanly, so whole() either hands it on or reports it as
            // malformed itself.
            whole(text.substr(start), offset + at + start, offset + at + newline + 1, line);
        } else {
            bad(offset + at, line, reason, BadLine::Torn, text);
        }
        at += newline + 1;
        ++line;
    }
    return at;
}

// ---- Filters ------------------------------------------------------------

bool parseUtc(std::string_view text, int64_t& seconds)
{
    // A trailing 'Z' or 'z' is allowed and dropped.
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z'))
        text.remove_suffix(1);
    // A shorter text gives a view of fewer than ten bytes, which dateSeconds rejects.
    if (!dateSeconds(text.substr(0, 10), seconds))
        return false;
    if (text.size() == 10)
        return true;
    int64_t clock = 0;
    // After the date comes 'T', 't' or a space and then "HH:MM" or "HH:MM:SS"; "12:30" adds 45000
    // seconds.
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        return false;
    if (!timeSeconds(text.substr(11), clock))
        return false;
    seconds += clock;
    return true;
}

size_t utf8Length(std::string_view text, size_t at)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    // ASCII, continuation bytes, 0xC0 and 0xC1 give 0 and are escaped by the caller.
    const size_t length = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    // A sequence cut off by the end of the text counts as invalid.
    if (length == 0 || at + length > text.size())
        return 0;
    for (size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    const unsigned char second = byte(at + 1);
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second >= 0xA0) || (lead == 0xF0 && second < 0x90) ||
        (lead == 0xF4 && second >= 0x90))
        return 0;  // overlong, a surrogate, or beyond U+10FFFF
    return length;
}

// Backslashes are doubled, so a "\xHH" in the output always stands for one escaped byte: "a\tb"
// becomes "a\x09b". The C1 test reads text[i+1] only after utf8Length found two valid bytes there.
std::string printable(std::string_view text)
{
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](unsigned char c) {
        const char bytes[] = {'\\', 'x', HEX[c >> 4], HEX[c & 15]};
        out.append(bytes, sizeof(bytes));
    };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            // Control bytes and DEL are escaped so that a log line cannot move the terminal's
            // cursor or change its state.
            escape(c);
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t length = utf8Length(text, i);
                   length == 0 || (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
            // Not UTF-8, or a C1 control (U+0080 to U+009F): every byte.
            for (size_t end = i + std::max<size_t>(length, 1); i < end; ++i)
                escape(static_cast<unsigned char>(text[i]));
        } else {
            // A valid UTF-8 character is copied as it is.
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

// Needs a valid date and a full "HH:MM:SS" time; a record without them fails every time filter.
bool recordStart(const Record& record, int64_t& seconds)
{
    int64_t clock = 0;
    const std::string_view time = record.column(record.schema->time);
    if (time.size() != 8 || !dateSeconds(record.column(record.schema->date), seconds) ||
        !timeSeconds(time, clock))
        return false;
    seconds += clock;
    return true;
}

std::string_view urlHost(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string_view();
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {  // [2001:db8::1]:8080
        const size_t close = rest.find(']');
        return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}

std::string_view recordHost(const Record& record)
{
    // HTTP records carry a host column, where "N/A" means none; media records take the host from
    // their URL.
    if (record.schema->http) {
        const std::string_view host = record.column(record.schema->host);
        return host == "N/A" ? std::string_view() : host;
    }
    return urlHost(record.column(record.schema->url));
}

bool parseNumber(std::string_view text, int64_t& value)
{
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    i += negative;
    // At most 18 digits, so value*10 never leaves the range of int64_t.
    if (i == text.size() || text.size() - i > 18)
        return false;
    value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    return true;
}

bool Filter::matches(const Record& record) const
{
    // Compares Schema pointers, which works because schemaOf returns one pointer per tag.
    if (!tags.empty() && std::find(tags.begin(), tags.end(), record.schema) == tags.end())
        return false;
    if (hasSince || hasUntil) {
        int64_t start = 0;
        // `since` is inclusive and `until` exclusive; a record with no readable start fails when
        // either bound is set.
        if (!recordStart(record, start) || (hasSince && start < since) || (hasUntil && start >= until))
            return false;
    }
    if (!hosts.empty() && std::find(hosts.begin(), hosts.end(), recordHost(record)) == hosts.end())
        return false;
    if (hasStatus) {
        int64_t value = 0;
        if (!parseNumber(record.column(record.schema->status), value))
            return false;
        // For a class such as "4xx", value/100 must be 4, so 400 to 499 match; otherwise the
        // status must be equal.
        if (statusClass > 0 ? value / 100 != statusClass || value < 100 : value != status)
            return false;
    }
    return true;
}

// ---- Command lines --------------------------------------------------------

char defaultDelimiter()
{
    const char* value = std::getenv("WQ5_FIELD_DELIMITER");
    // The first character of the variable is the delimiter; unset or empty falls back to '^'.
    return value != nullptr && value[0] != '\0' ? value[0] : '^';
}

void defaultInputs(Options& options)
{
    if (!options.inputs.empty())
        return;
    const char* dir = std::getenv("WQ5_LOG_DIR");
    // Applies only when no input was given on the command line.
    options.inputs.push_back(dir != nullptr && dir[0] != '\0' ? dir : "log");
}

uint64_t hashText(std::string_view text)
{
    // 64-bit FNV-1a: each byte is XORed in and then multiplied by the FNV prime.
    uint64_t h = 14695981039346656037ull;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// Returns 1 when argv[i] was used (with `i` moved past a value), 0 for an option this function
// does not know, left to the caller, and -1 with `error` set. An argument without a leading '-' is
// taken as an input.
int takeOption(int argc, char** argv, int& i, Options& options, std::string& error)
{
    const std::string name = argv[i];
    if (name.empty() || name[0] != '-') {
        options.inputs.push_back(name);
        return 1;
    }
    static const char* const WITH_VALUE[] = {"--tag", "--since", "--until", "--host", "--status", "--delimiter"};
    if (name == "--follow") {
        options.follow = true;
        return 1;
    }
    if (std::find_if(std::begin(WITH_VALUE), std::end(WITH_VALUE), [&](const char* n) { return name == n; }) ==
        std::end(WITH_VALUE))
        return 0;
    if (i + 1 >= argc) {
        error = name + " needs a value";
        return -1;
    }
    const std::string value = argv[++i];
    Filter& filter = options.filter;
    if (name == "--tag") {
        // Walks the comma-separated names up to and including the end. A trailing comma or an
        // empty value yields an empty name, which schemaOf rejects: "hpage," fails on "".
        for (size_t from = 0; from <= value.size();) {
            const size_t comma = std::min(value.find(',', from), value.size());
            const Schema* schema = schemaOf(value.substr(from, comma - from));
            if (schema == nullptr) {
                error = "--tag: no tag \"" + value.substr(from, comma - from) + "\" (hpage, hobj, video, audio)";
                return -1;
            }
            filter.tags.push_back(schema);
            from = comma + 1;
        }
    } else if (name == "--since" || name == "--until") {
        // The same parser fills `since` or `until`; only the matching has-flag is set afterwards.
        int64_t& at = name == "--since" ? filter.since : filter.until;
        if (!parseUtc(value, at)) {
            error = name + ": \"" + value + "\" is no UTC time (YYYY-MM-DD[THH:MM[:SS]])";
            return -1;
        }
        (name == "--since" ? filter.hasSince : filter.hasUntil) = true;
    } else if (name == "--host") {
        filter.hosts.push_back(value);
    } else if (name == "--status") {
        filter.hasStatus = true;
        // Exactly a digit 1 to 5 followed by two 'x' selects a class; anything else must be a
        // number that parseNumber accepts.
        if (value.size() == 3 && value[0] >= '1' && value[0] <= '5' && (value[1] == 'x' || value[1] == 'X') &&
            (value[2] == 'x' || value[2] == 'X')) {
            filter.statusClass = value[0] - '0';
        } else if (!parseNumber(value, filter.status)) {
            error = "--status: \"" + value + "\" is no status (a number, or 1xx to 5xx)";
            return -1;
        }
    } else {  // --delimiter
        if (value.size() != 1) {
            error = "--delimiter takes one character";
            return -1;
        }
        options.delimiter = value[0];
    }
    return 1;
}

// Skipped files are always printed and counted apart. Bad lines are printed up to the hundredth, a
// notice is printed once at the hundredth, and later ones are only counted.
void BadLineReport::operator()(const BadLine& bad)
{
    const std::string path = printable(bad.file->path), reason = printable(bad.reason);
    if (bad.kind == BadLine::Skipped) {
        ++m_files;
        std::fprintf(stderr, "%s: %s: %s\n", m_program.c_str(), path.c_str(), reason.c_str());
        return;
    }
    const long MESSAGES = 100;
    if (++m_lines <= MESSAGES)
        std::fprintf(stderr, "%s: %s:%ld: %s\n", m_program.c_str(), path.c_str(), bad.line, reason.c_str());
    if (m_lines == MESSAGES)
        std::fprintf(stderr, "%s: further bad lines are only counted\n", m_program.c_str());
}

void BadLineReport::summary() const
{
    if (m_lines > 0)
        std::fprintf(stderr, "%s: %ld line%s skipped: not a whole record, or a malformed one\n", m_program.c_str(),
                     m_lines, m_lines == 1 ? "" : "s");
    if (m_files > 0)
        std::fprintf(stderr, "%s: %ld file%s skipped: not a regular file\n", m_program.c_str(), m_files,
                     m_files == 1 ? "" : "s");
}

// ---- Reading ----------------------------------------------------------------

namespace {

// What kind of file `mode` is, for a message.
const char* kindOf(mode_t mode)
{
    // Checks the kinds in order and names the first that matches.
    return S_ISLNK(mode) ? "a symbolic link" : S_ISDIR(mode) ? "a directory" : S_ISFIFO(mode) ? "a FIFO"
         : S_ISCHR(mode) ? "a character device" : S_ISBLK(mode) ? "a block device" : S_ISSOCK(mode) ? "a socket"
                         : "a file of another kind";
}

// Device and inode identify the file itself, whatever name leads to it.
FileId idOf(const struct stat& status)
{
    return {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

enum class Opened { Yes, Failed, Skipped };

// One open log file and how far it has been read.
struct Tail {
    LogFile file;
    int fd = -1;
    FileId id;
    // Offset in the file up to which the scanner took whole lines; the next read starts at
    // consumed + pending.size().
    uint64_t consumed = 0;  // everything before this was handed on
    long line = 1;
    std::string pending;  // bytes read after `consumed`, not yet whole

    // The descriptor is closed with the Tail, on every return path.
    ~Tail() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Opens the file if it is a regular file: without following a
    // symbolic link (unless `followLink`) and without waiting for a FIFO's
    // writer, then asks what the descriptor is, so that nothing can be put
    // in its place between the question and the open. Skipped: `error`
    // says what the file is instead.
    Opened open(bool followLink, std::string& error)
    {
        close();
        // O_NONBLOCK keeps a FIFO from blocking the open until a writer arrives; O_NOFOLLOW makes
        // the open fail on a symbolic link.
        fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLink ? 0 : O_NOFOLLOW));
        struct stat status;
        if (fd < 0 || fstat(fd, &status) != 0) {
            const int failure = errno;
            close();
            // A symbolic link, a socket or a device that refuses to open:
            // say what it is.
            struct stat link;
            // lstat names what stands under the name. A missing name (ENOENT) and a followed link
            // whose target fails are plain failures, not skips.
            if (failure != ENOENT && lstat(file.path.c_str(), &link) == 0 && !S_ISREG(link.st_mode) &&
                (!followLink || !S_ISLNK(link.st_mode))) {
                error = std::string("skipped: ") + kindOf(link.st_mode) + ", not a regular file";
                return Opened::Skipped;
            }
            error = file.path + ": " + std::strerror(failure);
            // errno is restored because close() and lstat may have changed it, and follow() tests
            // it for ENOENT.
            errno = failure;
            return Opened::Failed;
        }
        if (!S_ISREG(status.st_mode)) {
            close();
            error = std::string("skipped: ") + kindOf(status.st_mode) + ", not a regular file";
            return Opened::Skipped;
        }
        // A fresh file is read from the start, with line counting from 1.
        id = idOf(status);
        consumed = 0;
        line = 1;
        pending.clear();
        return Opened::Yes;
    }
    // Reads what the file holds now and scans it; with `final` whatever
    // is left at the end is reported.
    bool pump(Scanner& scanner, std::vector<char>& buffer, bool final, std::string& error)
    {
        scanner.setFile(&file, id);
        struct stat status;
        if (fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) < consumed + pending.size()) {
            // Cut back: the bytes after the last whole record went.
            if (static_cast<uint64_t>(status.st_size) < consumed) {
                consumed = 0;
                line = 1;
            }
            pending.clear();
            scanner.restart();
        }
        for (;;) {
            // Reads at the first byte not yet held, until pread returns 0 at the current end; an
            // interrupted read is retried.
            const ssize_t got = pread(fd, buffer.data(), buffer.size(),
                                      static_cast<off_t>(consumed + pending.size()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                error = file.path + ": " + std::strerror(errno);
                return false;
            }
            if (got == 0)
                break;
            std::string_view data(buffer.data(), static_cast<size_t>(got));
            // Only when bytes are left over are new bytes copied behind them, so that the
            // unfinished line completes; otherwise the buffer is scanned in place.
            if (!pending.empty()) {
                pending.append(data);
                data = pending;
            }
            // Not final: an unfinished line at the end stays unused and is kept in `pending`.
            const size_t used = scanner.scan(data, consumed, line, false);
            consumed += used;
            // When scanning in place, the unused tail must be copied, since the buffer is reused
            // by the next pread.
            if (pending.empty())
                pending.assign(data.substr(used));
            else
                pending.erase(0, used);
        }
        if (final) {
            // A final scan reports whatever is still unfinished as torn and also clears the
            // scanner's skip state.
            consumed += scanner.scan(pending, consumed, line, true);
            pending.clear();
        }
        return true;
    }
};

}  // namespace

// The read buffer holds 1 << 22 bytes, 4 MiB per pread.
Reader::Reader(const Options& options, Scanner::RecordFn onRecord, Scanner::BadFn onBad)
    : m_options(options), m_onBad(onBad), m_scanner(options.delimiter, std::move(onRecord), std::move(onBad)),
      m_buffer(1 << 22)
{
}

void Reader::skipped(const LogFile& file, const std::string& why)
{
    BadLine bad;
    bad.file = &file;
    bad.reason = why;
    bad.kind = BadLine::Skipped;
    m_onBad(bad);
}

// A skipped file is reported through the bad-line callback and is no error; only a failed open or
// read returns false.
bool Reader::readFile(const LogFile& file, bool followLink, std::string& error)
{
    Tail tail;
    tail.file = file;
    std::string why;
    switch (tail.open(followLink, why)) {
    case Opened::Skipped: skipped(tail.file, why); return true;
    case Opened::Failed: error = why; return false;
    case Opened::Yes: break;
    }
    return tail.pump(m_scanner, m_buffer, true, error);
}

// Inputs are handled in order, and `stop` is checked only between them. An error is added to
// `error` on a new line, and the remaining inputs are still read.
bool Reader::run(const std::atomic<bool>& stop, std::string& error)
{
    bool ok = true;
    const auto fail = [&](const std::string& why) {
        error += (error.empty() ? "" : "\n") + why;
        ok = false;
    };
    for (size_t i = 0; i < m_options.inputs.size() && !stop; ++i) {
        const std::string& input = m_options.inputs[i];
        std::string why;
        std::error_code failure;
        // With an error_code, a path that cannot be checked counts as no directory and is read as
        // a single file, whose open then reports the failure.
        if (std::filesystem::is_directory(input, failure)) {
            if (m_options.follow && i + 1 == m_options.inputs.size()) {
                if (!follow(input, stop, why))
                    fail(why);
                continue;
            }
            std::vector<LogFile> files;
            if (!listLogFiles(input, files, why))
                fail(why);
            for (const LogFile& file : files)
                if (!readFile(file, false, why))
                    fail(why);
            continue;
        }
        // A single named file may follow a symbolic link; a name not in log form keeps an empty
        // day.
        LogFile file;
        file.path = input;
        file.name = baseName(input);
        if (!parseLogName(file.name, file.day, file.number))
            file.day.clear();
        if (!readFile(file, true, why))
            fail(why);
    }
    return ok;
}

bool Reader::follow(const std::string& dir, const std::atomic<bool>& stop, std::string& error)
{
    // If inotify cannot be set up, watch stays negative and the loop below sleeps 200 ms and lists
    // again each round instead.
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const uint32_t NAMES = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    // A watch that exists but cannot be added to the directory ends following with an error.
    if (watch >= 0 && inotify_add_watch(watch, dir.c_str(), NAMES | IN_MODIFY) < 0) {
        ::close(watch);
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    // True when `a` comes after `b` in day and then number order.
    const auto later = [](const LogFile& a, const LogFile& b) {
        return std::tie(a.day, a.number) > std::tie(b.day, b.number);
    };
    // What the name itself is now (a link in its place is not the file).
    const auto nameId = [](const std::string& path, FileId& id) {
        // lstat gives the name's own identity, so a symbolic link put in place of a file reads as
        // a different file.
        struct stat status;
        if (lstat(path.c_str(), &status) != 0)
            return false;
        id = idOf(status);
        return true;
    };
    // Files skipped, by name: passed over without a word while the name
    // leads to the same thing.
    std::map<std::string, FileId> skippedFiles;
    // A skipped name stays skipped without a new message only while it leads to the same device
    // and inode; something new under that name is tried again.
    const auto stillSkipped = [&](const LogFile& file) {
        const auto found = skippedFiles.find(file.name);
        FileId now;
        return found != skippedFiles.end() && nameId(file.path, now) && now == found->second;
    };
    Tail tail;
    bool ok = true, relist = true;
    bool finishedGone = false;  // the file finished last was removed or replaced
    std::vector<LogFile> files;
    std::string why;
    // Time of the last listing; a new listing is forced once a second even without events.
    auto listed = std::chrono::steady_clock::now();
    while (!stop && ok) {
        // Without name events the directory is not listed again, and only the open file is read.
        if (relist) {
            listed = std::chrono::steady_clock::now();
            // A failed listing ends following; `why` then becomes the error.
            if (!listLogFiles(dir, files, why))
                break;
        }
        if (tail.fd >= 0) {
            // Finish the open file once a later one exists or its name now
            // leads elsewhere (removed, made again): nothing more is
            // written into it. Only a regular file counts as a later one:
            // a link or FIFO put under a later name ends nothing.
            bool laterOne = false;
            // Walks from the latest file back while the entries come after the open one, and stops
            // at the first regular file found.
            for (auto it = files.rbegin(); relist && !laterOne && it != files.rend() && later(*it, tail.file); ++it) {
                struct stat status;
                laterOne = lstat(it->path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
            }
            FileId now;
            // A name that lstat no longer finds means the file was removed; a different identity
            // means it was replaced.
            const bool gone = relist && !nameId(tail.file.path, now);
            const bool finish = relist && (laterOne || gone || now != tail.id);
            // A file being finished is read with `final`, so its unfinished last line is reported.
            if (!tail.pump(m_scanner, m_buffer, finish, why))
                break;
            if (finish) {
                // Remembers whether the same name may be opened again, since it now refers to
                // another file.
                finishedGone = gone || now != tail.id;
                tail.close();
            }
        }
        if (tail.fd < 0 && relist) {
            // The next file: the first after the one finished (the same
            // name again only when it is another file now), or the first.
            const LogFile* next = nullptr;
            // At the start, tail.file.path is empty and the first listed file is taken. Later,
            // files before the finished one, and its own name unless replaced, are passed over.
            for (const LogFile& file : files) {
                if (!tail.file.path.empty() &&
                    (later(tail.file, file) || (file.name == tail.file.name && !finishedGone)))
                    continue;
                if (stillSkipped(file))
                    continue;
                next = &file;
                break;
            }
            if (next != nullptr) {
                const LogFile finished = tail.file;
                tail.file = *next;
                std::string what;
                const Opened opened = tail.open(false, what);
                // tail.file is set back to the finished file, so the order continues from there,
                // and the skipped name is excluded by stillSkipped on the next pass.
                if (opened == Opened::Skipped) {
                    // Reported once; the files around it are read on.
                    FileId id;
                    if (nameId(tail.file.path, id))
                        skippedFiles[tail.file.name] = id;
                    skipped(tail.file, what);
                    tail.file = finished;
                    continue;
                }
                if (opened == Opened::Failed) {
                    // Any failure other than a vanished name ends following with the error.
                    if (errno != ENOENT) {
                        why = what;
                        break;
                    }
                    // Removed since the listing (retention): the next one.
                    if (m_gone)
                        m_gone(tail.file);
                    // tail.file is now the vanished file, so the search continues after it and
                    // does not reopen its name.
                    finishedGone = false;
                    continue;
                }
                // m_start may give a starting offset; line numbers still count from 1 at that
                // offset.
                if (m_start)
                    tail.consumed = m_start(tail.file, tail.id);
                // relist stays true, so the new file is read in the next round without waiting.
                continue;  // read it at once
            }
        }
        // Wait for the directory to change; the timeout only bounds how
        // long a missed event or a stop request goes unnoticed.
        if (m_idle)
            m_idle();
        // With a watch, a new listing happens only after name events, a queue overflow or a
        // second; IN_MODIFY only wakes the poll so the open file is read again.
        relist = watch < 0;
        struct pollfd p = {watch, POLLIN, 0};
        poll(watch >= 0 ? &p : nullptr, watch >= 0 ? 1 : 0, 200);
        alignas(struct inotify_event) char events[4096];
        // The descriptor is non-blocking, so reading stops once the queue is empty.
        for (ssize_t got; watch >= 0 && (got = ::read(watch, events, sizeof(events))) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                relist = relist || (event->mask & (NAMES | IN_Q_OVERFLOW)) != 0;
                // Each event is a header plus `len` bytes of name, so the next one starts after
                // both.
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        relist = relist || std::chrono::steady_clock::now() - listed >= std::chrono::seconds(1);
    }
    if (!why.empty()) {
        error = why;
        ok = false;
    }
    // Stopped: hand on what is whole by now, and nothing that is not.
    if (ok && tail.fd >= 0 && !tail.pump(m_scanner, m_buffer, false, why)) {
        error = why;
        ok = false;
    }
    if (watch >= 0)
        ::close(watch);
    return ok;
}

}  // namespace wq5log
