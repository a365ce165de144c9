// The reading library cuts records out of bytes that arrive in pieces: at
// every split of a log into two reads it hands on the same records at the
// same byte offsets and lines as from one read, never a part of one, and
// reports the same bad lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/wq5log.h"

namespace {

// A whole record of `tag` whose last-but-one column holds `text`.
std::string record(const std::string& tag, const std::string& text)
{
    const int columns = tag == "hpage" || tag == "hobj" ? 46 : 31;
    std::string line = "<" + tag + ">";
    for (int i = 0; i < columns; ++i)
        line += (i > 0 ? "^" : "") + (i == columns - 2 ? text : std::to_string(i));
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

}  // namespace
