/*
 * Checks record values the way the PostgreSQL store would (UTF-8 text, integer ranges, numeric
 * digits, dates and times), writes and reads COPY text-format values, pulls the SQLSTATE out of
 * libpq messages, indexes a batch of events into per-table COPY text, and stores a batch through
 * the abstract Store. Rows checked by recordProblem are appended with appendCopyValue to
 * Batch::copy, and each Row event keeps its [from, to) range in that text. tableText, daysOf and
 * positions describe a stretch [lo, hi) of events for the store. storeAll drives Store::store over
 * such stretches, halving on DataError and calling reject and recover as the outcomes require.
 */
#include "tools/wq5ship_lib.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

namespace wq5ship {

// ---- Checking values as the store will --------------------------------

namespace {

// Whether decimal digits (no leading zeros) stay within `most`.
bool withinDigits(std::string_view digits, std::string_view most)
{
    // Equal-length digit strings without leading zeros compare as numbers, so length decides
    // first; for example "32768" against "32767" is the same length and larger, so false. Empty
    // digits (a zero) always pass.
    return digits.size() < most.size() || (digits.size() == most.size() && digits <= most);
}

// Eight bytes at a time: whether any of them is below `below`, and
// whether any equals `byte` (bit tricks on a 64-bit word).
constexpr uint64_t ONES = 0x0101010101010101ull, HIGH_BITS = 0x8080808080808080ull;
inline bool anyBelow(uint64_t word, unsigned char below)
{
    // Subtracting `below` from each byte borrows into its high bit only for bytes under `below`,
    // and `& ~word` drops bytes whose high bit was already set. Borrows spread only upward from a
    // byte that is truly below, so "any" stays exact for `below` up to 0x80.
    return ((word - ONES * below) & ~word & HIGH_BITS) != 0;
}
inline bool anyEqual(uint64_t word, unsigned char byte)
{
    // XOR turns every byte equal to `byte` into zero, so finding one equal byte becomes finding a
    // zero byte.
    return anyBelow(word ^ (ONES * byte), 1);
}

const char* typeName(SqlType type)
{
    switch (type.kind) {
    case SqlType::SmallInt: return "smallint";
    case SqlType::Integer: return "integer";
    case SqlType::BigInt: return "bigint";
    // Only valueProblem's range message uses this; Text and Other fall to "its type".
    case SqlType::Numeric: return "its numeric type";
    default: return "its type";
    }
}

}  // namespace

std::string textProblem(std::string_view text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    // Eight bytes at a time while they are ASCII without a zero byte, as
    // most texts are all through.
    size_t start = 0;
    // memcpy loads an unaligned word. The loop stops at the first word holding a high-bit or zero
    // byte, and the byte loop below restarts at that word's start so offsets in messages stay
    // exact.
    for (uint64_t word; start + 8 <= size; start += 8) {
        std::memcpy(&word, bytes + start, 8);
        if ((word & HIGH_BITS) != 0 || anyBelow(word, 1))
            break;
    }
    for (size_t i = start; i < size;) {
        const unsigned char c = bytes[i];
        if (c == 0)
            return "holds a zero byte at " + std::to_string(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The length of the sequence and the range of its second byte,
        // which rules out overlong forms, surrogates and code points past
        // U+10FFFF; every later byte is 0x80 to 0xBF.
        size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF leave length 0 and fail; for example ED A0 80
        // would be a surrogate and fails because A0 is above 0x9F.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            if (c == 0xE0)
                low = 0xA0;
            else if (c == 0xED)
                high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            if (c == 0xF0)
                low = 0x90;
            else if (c == 0xF4)
                high = 0x8F;
        }
        // The bound check comes before any read past `i`, so a sequence cut short at the end fails
        // without reading beyond `size` and is reported at its lead byte.
        bool valid = length > 0 && i + length <= size && bytes[i + 1] >= low && bytes[i + 1] <= high;
        for (size_t k = 2; valid && k < length; ++k)
            valid = bytes[i + k] >= 0x80 && bytes[i + k] <= 0xBF;
        if (!valid) {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "0x%02x", c);
            return std::string("is not UTF-8 (byte ") + hex + " at " + std::to_string(i) + ")";
        }
        i += length;
    }
    return std::string();
}

bool dateExists(std::string_view date)
{
    int64_t seconds = 0;
    // Only the answer is used; the seconds are dropped.
    return wq5log::dateSeconds(date, seconds);
}

bool timeExists(std::string_view time)
{
    int h = 0, m = 0, s = 0;
    // Exactly eight characters with colons at 2 and 5; seconds up to 60 admit a leap second on any
    // day.
    return time.size() == 8 && time[2] == ':' && time[5] == ':' && wq5log::digitsAt(time, 0, 2, h) &&
           wq5log::digitsAt(time, 3, 2, m) && wq5log::digitsAt(time, 6, 2, s) && h <= 23 && m <= 59 && s <= 60;
}

// Names matched by none of the branches stay Other, which valueProblem checks as text; character
// lengths are not checked.
SqlType parseSqlType(std::string_view name)
{
    SqlType type;
    if (name == "smallint") {
        type.kind = SqlType::SmallInt;
    } else if (name == "integer") {
        type.kind = SqlType::Integer;
    } else if (name == "bigint") {
        type.kind = SqlType::BigInt;
    } else if (name == "text" || name.rfind("character varying", 0) == 0 || name.rfind("character(", 0) == 0) {
        type.kind = SqlType::Text;
    } else if (name == "numeric") {
        type.kind = SqlType::Numeric;
    } else if (name.rfind("numeric(", 0) == 0) {
        // numeric(precision,scale): precision - scale digits before the point.
        int precision = 0, scale = 0;
        // sscanf needs a NUL-terminated copy of the view. "numeric(5)" reads one field and
        // "numeric(2,2)" fails precision > scale, so both stay Other. For example "numeric(10,2)"
        // gives digits 8.
        if (std::sscanf(std::string(name).c_str(), "numeric(%d,%d)", &precision, &scale) == 2 &&
            precision > scale) {
            type.kind = SqlType::Numeric;
            type.digits = precision - scale;
        }
    }
    return type;
}

std::string valueProblem(std::string_view text, SqlType type)
{
    if (type.kind == SqlType::Text || type.kind == SqlType::Other)
        return textProblem(text);
    // A lone "-" leaves no digits and fails below, as do "+5", " 5" and "1.5".
    const bool negative = !text.empty() && text[0] == '-';
    std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.empty() || std::any_of(digits.begin(), digits.end(), [](char c) { return c < '0' || c > '9'; }))
        return "holds \"" + printable(text) + "\", not a number";
    // Leading zeros go so withinDigits sees a canonical form; when all digits are zeros
    // find_first_not_of gives npos, min caps it at size, and "-000" becomes empty and passes every
    // range.
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    using namespace std::string_view_literals;
    bool within = true;
    switch (type.kind) {
    // Each negative bound is one larger in magnitude, matching two's complement ranges: "-32768"
    // fits a smallint, "32768" does not.
    case SqlType::SmallInt: within = withinDigits(digits, negative ? "32768"sv : "32767"sv); break;
    case SqlType::Integer: within = withinDigits(digits, negative ? "2147483648"sv : "2147483647"sv); break;
    case SqlType::BigInt:
        within = withinDigits(digits, negative ? "9223372036854775808"sv : "9223372036854775807"sv);
        break;
    // Only Numeric reaches here; digits 0 (plain numeric) means no limit on the integer part.
    default: within = type.digits == 0 || digits.size() <= static_cast<size_t>(type.digits); break;
    }
    if (!within)
        return "holds " + printable(text) + ", beyond the range of " + typeName(type);
    return std::string();
}

std::string recordProblem(const wq5log::Record& record, const std::vector<SqlType>& types)
{
    // record.schema must be non-null, and schema.columns must have an entry for every column of
    // the record.
    const wq5log::Schema& schema = *record.schema;
    for (size_t c = 0; c < record.columns.size(); ++c) {
        // Columns past `types` get the default Other and so the text check. Only the first failing
        // column is reported, before date and time are looked at.
        const std::string problem = valueProblem(record.columns[c], c < types.size() ? types[c] : SqlType());
        if (!problem.empty())
            return std::string("column ") + schema.columns[c].name + " " + problem;
    }
    if (!dateExists(record.column(schema.date)))
        return "date \"" + printable(record.column(schema.date)) + "\" does not exist";
    if (!timeExists(record.column(schema.time)))
        return "time \"" + printable(record.column(schema.time)) + "\" does not exist";
    return std::string();
}

std::string printable(std::string_view text, size_t max)
{
    std::string out;
    for (size_t i = 0; i < text.size() && i < max; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The backslash is escaped too, so a "\xNN" in a message always stands for one byte. The
        // output may reach four times `max` bytes plus "...".
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > max)
        out += "...";
    return out;
}

// ---- COPY's text format ------------------------------------------------

namespace {

// The letter that follows the backslash of a byte's escape; 0: none.
struct CopyEscapes {
    char letter[256] = {};
    // Built once at static initialization; every byte but these four maps to 0, meaning no escape.
    CopyEscapes()
    {
        letter[static_cast<unsigned char>('\\')] = '\\';
        letter[static_cast<unsigned char>('\t')] = 't';
        letter[static_cast<unsigned char>('\n')] = 'n';
        letter[static_cast<unsigned char>('\r')] = 'r';
    }
};
const CopyEscapes COPY_ESCAPES;

}  // namespace

void appendCopyValue(std::string& out, std::string_view value)
{
    // Runs without anything to escape go in at once: most values are such.
    size_t from = 0;
    for (size_t i = 0; i < value.size(); ++i) {
        // Eight bytes at a time past those that cannot need an escape: all
        // of them are 0x0e or above and none is a backslash.
        for (uint64_t word; i + 8 <= value.size(); i += 8) {
            std::memcpy(&word, value.data() + i, 8);
            if (anyBelow(word, 0x0e) || anyEqual(word, '\\'))
                break;
        }
        if (i == value.size())
            break;
        const char letter = COPY_ESCAPES.letter[static_cast<unsigned char>(value[i])];
        if (letter == 0)
            continue;
        out.append(value.data() + from, i - from);
        out += '\\';
        out += letter;
        // For example "a\tb" becomes a, backslash, t, b.
        from = i + 1;
    }
    out.append(value.data() + from, value.size() - from);
}

void appendCopyBytea(std::string& out, std::string_view bytes)
{
    static const char HEX[] = "0123456789abcdef";
    // These are two backslashes and an x; COPY's text format turns the doubled backslash into one,
    // so bytea receives its hex input form. For example bytes 01 AB are written as two backslashes
    // then "x01ab".
    out += "\\\\x";
    for (const char c : bytes) {
        out += HEX[static_cast<unsigned char>(c) >> 4];
        out += HEX[static_cast<unsigned char>(c) & 15];
    }
}

std::string copyValue(std::string_view escaped)
{
    std::string value;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\' || i + 1 == escaped.size()) {
            value += escaped[i];
            continue;
        }
        const char c = escaped[++i];
        // Only t, n and r map to control characters; any other escaped byte is kept, so a doubled
        // backslash yields one. A lone trailing backslash stays.
        value += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return value;
}

std::string lineOfRow(std::string_view row, size_t skip, const char* tag, char delimiter)
{
    if (!row.empty() && row.back() == '\n')
        row.remove_suffix(1);
    std::string line = std::string("<") + tag + ">";
    size_t field = 0;
    // Only a literal tab separates fields, since appendCopyValue wrote tabs inside values as
    // escapes. For example "a\tb\tc\n" with skip 1, tag "r" and '|' gives "<r>b|c</r>"; a row with
    // fewer fields than skip gives "<r></r>".
    for (size_t from = 0;; ++field) {
        const size_t tab = row.find('\t', from);
        const std::string_view value = row.substr(from, tab == std::string_view::npos ? row.size() - from : tab - from);
        if (field > skip)
            line += delimiter;
        if (field >= skip)
            line += copyValue(value);
        if (tab == std::string_view::npos)
            break;
        from = tab + 1;
    }
    return line + "</" + tag + ">";
}

// ---- Messages of the store -----------------------------------------------

std::string takeSqlState(std::string& message)
{
    std::string code;
    // Matches ":  " then five digits or capitals then ": ". For example "FATAL:  28P01: password
    // ..." yields "28P01" and leaves "FATAL:  password ..."; only the first match is taken.
    for (size_t at = message.find(":  "); at != std::string::npos; at = message.find(":  ", at + 1)) {
        const size_t start = at + 3;
        if (start + 7 > message.size() || message.compare(start + 5, 2, ": ") != 0)
            continue;
        const std::string candidate = message.substr(start, 5);
        if (candidate.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ") != std::string::npos)
            continue;
        code = candidate;
        message.erase(start, 7);
        break;
    }
    for (size_t at = message.find("LOCATION:"); at != std::string::npos; at = message.find("LOCATION:", at)) {
        // LOCATION counts only at the start of a line; the line goes with its newline, and after
        // an erase the search starts at the same spot.
        if (at != 0 && message[at - 1] != '\n') {
            ++at;
            continue;
        }
        const size_t end = message.find('\n', at);
        message.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    return code;
}

std::string oneLine(std::string_view message)
{
    std::string text;
    for (const char c : message) {
        // Leading blanks are dropped because `text` is still empty, and each run collapses to one
        // blank; the trailing one goes below.
        const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (!blank)
            text += c;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    if (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

bool isDataError(std::string_view sqlState)
{
    const std::string_view category = sqlState.substr(0, 2);
    // Needs exactly five characters, so empty gives false; for example "23505" is a data error and
    // "40001" is not.
    return sqlState.size() == 5 && (category == "22" || category == "23" || category == "54");
}

// ---- The batch -----------------------------------------------------------

void Batch::clear()
{
    files.clear();
    days.clear();
    // The per-table strings are emptied in place, keeping one per table, since tableText indexes
    // copy[table].
    for (std::string& text : copy)
        text.clear();
    asides.clear();
    events.clear();
    rows = 0;
}

uint32_t Batch::dayIndex(std::string_view day)
{
    // A linear search from the end, so a recently added day is found first.
    for (size_t i = days.size(); i-- > 0;)
        if (days[i] == day)
            return static_cast<uint32_t>(i);
    days.emplace_back(day);
    return static_cast<uint32_t>(days.size() - 1);
}

std::vector<std::string_view> Batch::tableText(size_t table, size_t lo, size_t hi) const
{
    std::vector<std::string_view> pieces;
    size_t from = 0, to = 0;
    for (size_t i = lo; i < hi; ++i) {
        const Event& event = events[i];
        if (event.kind != Event::Row || event.table != table)
            continue;
        // Adjacent ranges merge: rows [0,10), [10,25), [40,50) give the pieces [0,25) and [40,50).
        // `to != from` marks a pending piece, so an empty range never starts one.
        if (to != from && event.from == to) {
            to = event.to;
            continue;
        }
        if (to != from)
            pieces.emplace_back(copy[table].data() + from, to - from);
        from = event.from;
        to = event.to;
    }
    if (to != from)
        pieces.emplace_back(copy[table].data() + from, to - from);
    return pieces;
}

bool Batch::hasAsides(size_t lo, size_t hi) const
{
    // Skipped events do not count.
    for (size_t i = lo; i < hi; ++i)
        if (events[i].kind == Event::Aside)
            return true;
    return false;
}

std::vector<std::pair<size_t, std::string>> Batch::daysOf(size_t lo, size_t hi) const
{
    // The set removes duplicates and orders by table, then by day index, which is the order days
    // were added, not date order.
    std::set<std::pair<size_t, uint32_t>> seen;
    for (size_t i = lo; i < hi; ++i)
        if (events[i].kind == Event::Row)
            seen.emplace(events[i].table, events[i].day);
    std::vector<std::pair<size_t, std::string>> found;
    for (const auto& [table, day] : seen)
        found.emplace_back(table, days[day]);
    return found;
}

std::vector<Position> Batch::positions(size_t lo, size_t hi) const
{
    std::vector<Position> found;
    for (size_t i = lo; i < hi; ++i) {
        const Event& event = events[i];
        const FileRef& file = files[event.file];
        // The size is raised to at least the end, so it never falls below the offset; a later
        // event of the same name overwrites an earlier one, whatever its generation.
        const Position position{&file, event.end, std::max(event.size, event.end), event.records};
        auto same = std::find_if(found.begin(), found.end(), [&](const Position& p) { return p.file->name == file.name; });
        if (same == found.end())
            found.push_back(position);
        else
            *same = position;
    }
    return found;
}

size_t Batch::firstUnstored(size_t lo, const std::map<std::string, StoredPosition>& stored) const
{
    for (; lo < events.size(); ++lo) {
        const FileRef& file = files[events[lo].file];
        const auto it = stored.find(file.name);
        // Held when the stored generation is newer, or equal with an offset reaching the event's
        // end: stored generation 2 at 500 holds an event of generation 2 ending at 480, not one
        // ending at 520. A file with no stored position stops the scan; all held returns
        // events.size().
        const bool in = it != stored.end() && (it->second.generation > file.generation ||
                                               (it->second.generation == file.generation &&
                                                it->second.offset >= events[lo].end));
        if (!in)
            break;
    }
    return lo;
}

// ---- Storing a batch ---------------------------------------------------

bool storeAll(Store& store, size_t lo, size_t count)
{
    // The ends of the stretches still to store, the next one last: a
    // rejected stretch pushes the end of its first half.
    std::vector<size_t> ends{count};
    const auto dropStored = [&] {
        // `count` stays on the stack while lo < count, so ends.back() exists and lies past lo.
        while (!ends.empty() && ends.back() <= lo)
            ends.pop_back();
    };
    while (lo < count) {
        const size_t hi = ends.back();
        switch (store.store(lo, hi)) {
        case Store::Stored:
            lo = hi;
            break;
        case Store::DataError:
            // For example DataError on [0, 8) pushes 4 and tries [0, 4) next.
            if (hi - lo > 1)
                ends.push_back(lo + (hi - lo) / 2);
            else if (!store.reject(lo) && !store.recover(lo))
                return false;
            break;
        case Store::Retry:
            if (!store.recover(lo))
                return false;
            break;
        }
        // After [0, 4) is stored with ends {8, 4}, lo is 4, 4 is popped and the next stretch is
        // [4, 8).
        dropStored();
    }
    return true;
}

}  // namespace wq5ship
