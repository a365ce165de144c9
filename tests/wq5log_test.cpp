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

// A whole record of `tag` whose title (column 44 of an HTTP record, 26 of a
// media record) holds `text`, the date and time columns (6, 7) `date` and
// `time`, and every other column its number.
std::string record(const std::string& tag, const std::string& text, const std::string& date = "2024-03-05",
                   const std::string& time = "13:45:12")
{
    const bool http = tag == "hpage" || tag == "hobj";
    std::string line = "<" + tag + ">";
    for (int i = 0; i < (http ? 46 : 31); ++i)
        line += (i > 0 ? "^" : "") + (i == (http ? 44 : 26) ? text : i == 6 ? date : i == 7 ? time : std::to_string(i));
    return line + "</" + tag + ">\n";
}

struct Event {
    std::string what;  // the tag, or "bad"
    uint64_t offset;
    long line;
    bool operator==(const Event& o) const { return what == o.what && offset == o.offset && line == o.line; }
};

std::ostream& operator<<(std::ostream& out, const Event& e)
{
    return out << e.what << "@" << e.offset << ":" << e.line;
}

// Scans `data` in two reads, the first ending at `split` (not final), and
// returns what was handed on.
std::vector<Event> scanSplit(const std::string& data, size_t split)
{
    std::vector<Event> events;
    wq5log::Scanner scanner(
        '^', [&](const wq5log::Record& r) { events.push_back({r.schema->tag, r.offset, r.line}); },
        [&](const wq5log::BadLine& b) { events.push_back({"bad", b.offset, b.line}); });
    long line = 1;
    const size_t used = scanner.scan(std::string_view(data).substr(0, split), 0, line, false);
    EXPECT_LE(used, split);
    scanner.scan(std::string_view(data).substr(used), used, line, true);
    return events;
}

TEST(Wq5Log, EverySplitGivesTheRecordsOfOneRead)
{
    const std::string a = record("hpage", "Home"), torn = record("hobj", "x").substr(0, 60),
                      b = record("video", "Clip"), c = record("audio", "two\nlines"), d = record("hobj", "last");
    const std::string data = a + torn + b + c + d + d.substr(0, 20);
    // Offsets and lines counted from the pieces: the torn object and the
    // video share line 2, the audio record spans lines 3 and 4.
    const std::vector<Event> expected = {{"hpage", 0, 1},
                                         {"bad", a.size(), 2},
                                         {"video", a.size() + torn.size(), 2},
                                         {"audio", a.size() + torn.size() + b.size(), 3},
                                         {"hobj", a.size() + torn.size() + b.size() + c.size(), 5},
                                         {"bad", data.size() - 20, 6}};
    for (size_t split = 0; split <= data.size(); ++split)
        ASSERT_EQ(scanSplit(data, split), expected) << "split at byte " << split;
}

TEST(Wq5Log, WhatMayStillGrowIsLeftForTheNextRead)
{
    const std::string a = record("hpage", "Home"), open = record("audio", "two\nlines");
    struct Row {
        const char* what;
        std::string data;
        size_t consumed;
    } rows[] = {
        {"a line without its newline", a + a.substr(0, a.size() - 1), a.size()},
        {"a record whose closing line has not come", a + open.substr(0, open.find('\n') + 1), a.size()},
        {"a line that opens no record is bad at once", "garbage\n" + a, 8 + a.size()},
        {"a line opening a record ends one that did not close", "<hobj>1^2\n" + a, 10 + a.size()},
    };
    for (const Row& row : rows) {
        int records = 0;
        wq5log::Scanner scanner(
            '^', [&](const wq5log::Record&) { ++records; }, [](const wq5log::BadLine&) {});
        long line = 1;
        EXPECT_EQ(scanner.scan(row.data, 0, line, false), row.consumed) << row.what;
        EXPECT_EQ(records, 1) << row.what;
    }
}

// What a scan handed on, one text per event: "<tag>@offset:line" for a
// record, "<kind>@offset:line <reason>" for a bad line.
std::vector<std::string> scanIn(const std::string& data, size_t split)
{
    std::vector<std::string> events;
    const auto at = [](uint64_t offset, long line) { return "@" + std::to_string(offset) + ":" + std::to_string(line); };
    wq5log::Scanner scanner(
        '^', [&](const wq5log::Record& r) { events.push_back(r.schema->tag + at(r.offset, r.line)); },
        [&](const wq5log::BadLine& b) {
            const char* kinds[] = {"torn", "malformed", "skipped"};
            events.push_back(kinds[b.kind] + at(b.offset, b.line) + " " + b.reason);
        });
    long line = 1;
    const size_t used = scanner.scan(std::string_view(data).substr(0, split), 0, line, false);
    scanner.scan(std::string_view(data).substr(used), used, line, true);
    return events;
}

TEST(Wq5Log, ARecordNotClosedWithinOneMebibyteIsCutThere)
{
    const size_t MIB = 1 << 20;
    const std::string a = record("hpage", "Home"), b = record("video", "Clip"), c = record("hobj", "x");
    const std::string opened = "<hobj>1^2\n", stray(65535, 'y');
    // An audio record of two lines exactly 1 MiB long without its newline,
    // and one a byte longer.
    const std::string shell = record("audio", "x\n");
    const std::string fits = record("audio", "x\n" + std::string(MIB + 1 - shell.size(), 'w'));
    const std::string over = record("audio", "x\n" + std::string(MIB + 2 - shell.size(), 'w'));
    ASSERT_EQ(fits.size(), MIB + 1);
    std::string data = a + opened;
    std::vector<std::string> expected = {"hpage@0:1", "torn@" + std::to_string(a.size()) + ":2 <hobj> not closed within 1 MiB"};
    for (int i = 0; i < 17; ++i) {  // 17 lines of 64 KiB: past 1 MiB
        expected.push_back("torn@" + std::to_string(data.size()) + ":" + std::to_string(3 + i) + " no opening tag");
        data += stray + "\n";
    }
    expected.push_back("video@" + std::to_string(data.size()) + ":20");
    data += b;
    expected.push_back("torn@" + std::to_string(data.size()) + ":21 <audio> not closed within 1 MiB");
    data += "<audio>" + std::string(2 * MIB, 'z') + "\n";  // one line, no closing tag
    expected.push_back("audio@" + std::to_string(data.size()) + ":22");
    data += fits;
    expected.push_back("torn@" + std::to_string(data.size()) + ":24 <audio> not closed within 1 MiB");
    expected.push_back("torn@" + std::to_string(data.size() + over.find('\n') + 1) + ":25 no opening tag");
    data += over;
    expected.push_back("hobj@" + std::to_string(data.size()) + ":26");
    data += c;
    expected.push_back("torn@" + std::to_string(data.size()) + ":27 <hobj> not closed within 1 MiB");
    data += "<hobj>" + std::string(MIB + MIB / 2, 'q');  // the file ends inside it
    for (size_t split = 0; split <= data.size(); split += split < 64 ? 1 : 262139)
        ASSERT_EQ(scanIn(data, split), expected) << "split at byte " << split;
    ASSERT_EQ(scanIn(data, data.size()), expected);
}

TEST(Wq5Log, ARecordWithAValueThatCannotBeIsMalformed)
{
    struct Row {
        const char* what;
        std::string tag;
        std::map<int, std::string> values;  // by column
        const char* wrong;                  // "" when the record is whole
    } rows[] = {
        {"unknown (-1)", "hpage", {{8, "-1"}}, ""},
        {"leading zeros", "hpage", {{8, "007"}}, ""},
        {"more than 64 bits", "hpage", {{5, "99999999999999999999"}}, ""},
        {"empty", "hpage", {{8, ""}}, "total_ms holds no number: \"\""},
        {"a word", "hpage", {{8, "abc"}}, "total_ms holds no number: \"abc\""},
        {"digits then a letter", "hobj", {{45, "12x"}}, "status holds no number: \"12x\""},
        {"N/A", "hobj", {{45, "N/A"}}, "status holds no number: \"N/A\""},
        {"a minus alone", "hpage", {{8, "-"}}, "total_ms holds no number: \"-\""},
        {"a fraction", "video", {{22, "1.5"}}, "media_type holds no number: \"1.5\""},
        {"a plus sign", "audio", {{28, "+7"}}, "status holds no number: \"+7\""},
        {"a long word, cut in the message", "hpage", {{8, std::string(50, 'n')}},
         "total_ms holds no number: \"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn...\""},
        {"no date, no time", "hpage", {{6, ""}, {7, ""}}, ""},
        {"29 February of a leap year", "hpage", {{6, "2024-02-29"}}, ""},
        {"29 February of 2000", "hpage", {{6, "2000-02-29"}}, ""},
        {"30 February", "hpage", {{6, "2024-02-30"}}, "no such date: \"2024-02-30\""},
        {"29 February of 2023", "video", {{6, "2023-02-29"}}, "no such date: \"2023-02-29\""},
        {"29 February of 1900", "hpage", {{6, "1900-02-29"}}, "no such date: \"1900-02-29\""},
        {"31 April", "hpage", {{6, "2024-04-31"}}, "no such date: \"2024-04-31\""},
        {"month 13", "hpage", {{6, "2024-13-01"}}, "no such date: \"2024-13-01\""},
        {"year 0", "hpage", {{6, "0000-01-01"}}, "no such date: \"0000-01-01\""},
        {"one digit for the month", "hpage", {{6, "2024-3-05"}}, "no such date: \"2024-3-05\""},
        {"the last second of a day", "hpage", {{7, "23:59:59"}}, ""},
        {"25:61:61", "audio", {{7, "25:61:61"}}, "no such time: \"25:61:61\""},
        {"24:00:00", "hpage", {{7, "24:00:00"}}, "no such time: \"24:00:00\""},
        {"minute 60", "hpage", {{7, "23:60:00"}}, "no such time: \"23:60:00\""},
        {"second 60", "hpage", {{7, "23:59:60"}}, "no such time: \"23:59:60\""},
        {"no seconds", "hpage", {{7, "13:45"}}, "no such time: \"13:45\""},
        {"a letter", "hpage", {{7, "1a:00:00"}}, "no such time: \"1a:00:00\""},
        {"over two lines", "hpage", {{44, "two\nlines"}, {6, "2024-02-30"}}, "no such date: \"2024-02-30\""},
    };
    for (const Row& row : rows) {
        const bool http = row.tag == "hpage" || row.tag == "hobj";
        std::string bad = "<" + row.tag + ">";
        for (int i = 0; i < (http ? 46 : 31); ++i) {
            const auto value = row.values.find(i);
            bad += (i > 0 ? "^" : "") + (value != row.values.end() ? value->second
                                         : i == 6                  ? std::string("2024-03-05")
                                         : i == 7                  ? std::string("13:45:12")
                                                                   : std::to_string(i));
        }
        bad += "</" + row.tag + ">\n";
        const std::string a = record("hpage", "before"), b = record("hobj", "after");
        const long lines = 1 + (row.values.count(44) > 0);  // the lines of the record under test
        const std::string after = "hobj@" + std::to_string(a.size() + bad.size()) + ":" + std::to_string(2 + lines);
        const std::vector<std::string> expected =
            *row.wrong == '\0' ? std::vector<std::string>{"hpage@0:1", row.tag + "@" + std::to_string(a.size()) + ":2", after}
                              : std::vector<std::string>{"hpage@0:1",
                                                         "malformed@" + std::to_string(a.size()) + ":2 " + row.wrong, after};
        EXPECT_EQ(scanIn(a + bad + b, a.size() + bad.size() / 2), expected) << row.what;
    }
}

TEST(Wq5Log, TextForATerminalShowsControlCharactersEscaped)
{
    const struct {
        std::string text, shown;
    } rows[] = {
        {"www.example.com/a?b=c", "www.example.com/a?b=c"},
        {"\x1b]0;owned\x07host", "\\x1b]0;owned\\x07host"},  // retitles a terminal
        {std::string("a\0b\tc\x7f", 6), "a\\x00b\\x09c\\x7f"},
        {"C:\\x1b", "C:\\\\x1b"},  // a backslash is doubled: no text passes for an escape
        {"Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},  // CSI as a C1 control in UTF-8
        {"caf\xe9!", "caf\\xe9!"},              // Latin-1, not UTF-8
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},     // a surrogate
        {"\xc0\xaf", "\\xc0\\xaf"},              // an overlong slash
        {"end\xe2\x82", "end\\xe2\\x82"},         // a character cut off
    };
    for (const auto& row : rows)
        EXPECT_EQ(wq5log::printable(row.text), row.shown);
}

}  // namespace
