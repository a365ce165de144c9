// The reading library cuts records out of bytes that arrive in pieces: at
// every split of a log into two reads it hands on the same records at the
// same byte offsets and lines as from one read, never a part of one, and
// reports the same bad lines; a record not closed within 1 MiB is cut
// there; a record whose values cannot be is malformed; text for a terminal
// shows control characters escaped.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tools/wq5log.h"

namespace {

const size_t MIB = 1 << 20;

// A whole record of `tag`: `values` by column, else the date 2024-03-05 and
// the time 13:45:12 (columns 6, 7) and every other column its number.
std::string record(const std::string& tag, std::map<int, std::string> values = {})
{
    values.emplace(6, "2024-03-05");
    values.emplace(7, "13:45:12");
    std::string line = "<" + tag + ">";
    for (int i = 0; i < (tag == "hpage" || tag == "hobj" ? 46 : 31); ++i)
        line += (i > 0 ? "^" : "") + (values.count(i) > 0 ? values[i] : std::to_string(i));
    return line + "</" + tag + ">\n";
}
// A record whose title (column 44 of an HTTP record, 26 of a media record) holds `text`.
std::string titled(const std::string& tag, const std::string& text)
{
    return record(tag, {{tag == "hpage" || tag == "hobj" ? 44 : 26, text}});
}

std::string at(size_t offset, long line)
{
    return "@" + std::to_string(offset) + ":" + std::to_string(line);
}

// What two reads of `data` hand on, the first ending at `split` (not
// final): "<tag>@offset:line" for a record, "<kind>@offset:line <reason>"
// for a bad line.
std::vector<std::string> scan(const std::string& data, size_t split)
{
    std::vector<std::string> events;
    wq5log::Scanner scanner(
        '^', [&](const wq5log::Record& r) { events.push_back(r.schema->tag + at(r.offset, r.line)); },
        [&](const wq5log::BadLine& b) {
            events.push_back((b.kind == wq5log::BadLine::Torn ? "torn" : "malformed") + at(b.offset, b.line) + " " +
                             b.reason);
        });
    long line = 1;
    const size_t used = scanner.scan(std::string_view(data).substr(0, split), 0, line, false);
    EXPECT_LE(used, split);
    scanner.scan(std::string_view(data).substr(used), used, line, true);
    return events;
}

TEST(Wq5Log, EverySplitGivesTheRecordsOfOneRead)
{
    const std::string a = titled("hpage", "Home"), torn = titled("hobj", "x").substr(0, 60),
                      b = titled("video", "Clip"), c = titled("audio", "two\nlines"), d = titled("hobj", "last");
    const std::string data = a + torn + b + c + d + d.substr(0, 20);
    // Offsets and lines counted from the pieces: the torn object and the
    // video share line 2, the audio record spans lines 3 and 4.
    const std::vector<std::string> expected = {
        "hpage@0:1", "torn" + at(a.size(), 2) + " no closing tag (a whole record follows on the same line)",
        "video" + at(a.size() + torn.size(), 2), "audio" + at(a.size() + torn.size() + b.size(), 3),
        "hobj" + at(a.size() + torn.size() + b.size() + c.size(), 5),
        "torn" + at(data.size() - 20, 6) + " no closing tag"};
    for (size_t split = 0; split <= data.size(); ++split)
        ASSERT_EQ(scan(data, split), expected) << "split at byte " << split;
}

TEST(Wq5Log, WhatMayStillGrowIsLeftForTheNextRead)
{
    const std::string a = record("hpage"), open = titled("audio", "two\nlines");
    const std::pair<std::string, size_t> rows[] = {  // the bytes, how many are read through
        {a + a.substr(0, a.size() - 1), a.size()},                        // a line without its newline
        {a + open.substr(0, open.find('\n') + 1), a.size()},              // a record whose closing line has not come
        {"garbage\n" + a, 8 + a.size()},                                  // a line that opens no record is bad at once
        {"<hobj>1^2\n" + a, 10 + a.size()},                               // a line opening a record ends one that did not
    };
    for (const auto& row : rows) {
        int records = 0;
        wq5log::Scanner scanner('^', [&](const wq5log::Record&) { ++records; }, [](const wq5log::BadLine&) {});
        long line = 1;
        EXPECT_EQ(scanner.scan(row.first, 0, line, false), row.second) << row.first.substr(0, 60);
        EXPECT_EQ(records, 1) << row.first.substr(0, 60);
    }
}

TEST(Wq5Log, ARecordNotClosedWithinOneMebibyteIsCutThere)
{
    // Records of two lines: exactly 1 MiB without the newline, and a byte
    // more; then one that the end of the file leaves open.
    const size_t shell = titled("audio", "x\n").size();
    const std::string fits = titled("audio", "x\n" + std::string(MIB + 1 - shell, 'w')),
                      over = titled("audio", "x\n" + std::string(MIB + 2 - shell, 'w')),
                      data = fits + over + "<hobj>" + std::string(MIB + MIB / 2, 'q');
    const size_t second = fits.size() + over.find('\n') + 1;
    const std::vector<std::string> expected = {"audio@0:1", "torn" + at(fits.size(), 3) + " <audio> not closed within 1 MiB",
                                               "torn" + at(second, 4) + " no opening tag",
                                               "torn" + at(fits.size() + over.size(), 5) + " <hobj> not closed within 1 MiB"};
    for (size_t split = 0; split <= data.size(); split += split < 64 ? 1 : 262139)
        ASSERT_EQ(scan(data, split), expected) << "split at byte " << split;
}

TEST(Wq5Log, ARecordWithAValueThatCannotBeIsMalformed)
{
    const struct {
        std::string tag;
        std::map<int, std::string> values;  // by column
        std::string wrong;                  // "" for a whole record
    } rows[] = {
        {"hpage", {{8, "-1"}, {9, "007"}, {5, "99999999999999999999"}}, ""},
        {"hpage", {{8, ""}}, "total_ms holds no number: \"\""},
        {"hobj", {{45, "N/A"}}, "status holds no number: \"N/A\""},
        {"hpage", {{8, "12x"}}, "total_ms holds no number: \"12x\""},
        {"hpage", {{8, "-"}}, "total_ms holds no number: \"-\""},
        {"hpage", {{6, ""}, {7, ""}}, ""},  // the collector's unknown start
        {"hpage", {{6, "2024-02-29"}, {7, "23:59:59"}}, ""},
        {"hpage", {{6, "2024-02-30"}}, "no such date: \"2024-02-30\""},
        {"hpage", {{6, "1900-02-29"}}, "no such date: \"1900-02-29\""},
        {"hpage", {{6, "0000-01-01"}}, "no such date: \"0000-01-01\""},
        {"audio", {{7, "25:61:61"}}, "no such time: \"25:61:61\""},
        {"hpage", {{7, "24:00:00"}}, "no such time: \"24:00:00\""},
        {"hpage", {{7, "23:59:60"}}, "no such time: \"23:59:60\""},
        {"hpage", {{44, "two\nlines"}, {6, "2024-02-31"}}, "no such date: \"2024-02-31\""},  // reported once
    };
    for (const auto& row : rows) {
        const std::string a = record("hpage"), bad = record(row.tag, row.values);
        const long lines = 1 + (row.values.count(44) > 0);  // of the record under test
        const std::string second = row.wrong.empty() ? row.tag + at(a.size(), 2) : "malformed" + at(a.size(), 2) + " " + row.wrong;
        EXPECT_EQ(scan(a + bad + record("hobj"), a.size() + bad.size() / 2),
                  (std::vector<std::string>{"hpage@0:1", second, "hobj" + at(a.size() + bad.size(), 2 + lines)}))
            << bad;
    }
}

TEST(Wq5Log, TextForATerminalShowsControlCharactersEscaped)
{
    const std::pair<std::string, std::string> rows[] = {
        {"www.example.com/a?b=c", "www.example.com/a?b=c"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // retitles a terminal
        {std::string("\0\t\x7f", 3), "\\x00\\x09\\x7f"},
        {"C:\\x1b", "C:\\\\x1b"},  // a backslash doubled: no text passes for an escape
        {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},  // CSI as a C1 control in UTF-8
        {"caf\xe9 \xed\xa0\x80 \xc0\xaf \xe2\x82", "caf\\xe9 \\xed\\xa0\\x80 \\xc0\\xaf \\xe2\\x82"},  // no UTF-8
    };
    for (const auto& row : rows)
        EXPECT_EQ(wq5log::printable(row.first), row.second);
}

}  // namespace
