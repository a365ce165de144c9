// wq5ship's part without a store: a record is checked as PostgreSQL will
// check it, values survive COPY's text format, and a batch is stored in
// order, every line once, however the store rejects rows or drops the
// connection in between.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tools/wq5ship_lib.h"

namespace {

using wq5ship::SqlType;

TEST(Wq5Ship, TextsAreCheckedAsAUtf8DatabaseDoes)
{
    const struct {
        std::string text;
        const char* problem;  // part of the message, empty: none
    } cases[] = {
        {"plain ascii", ""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", ""},  // 2, 3 and 4 bytes
        {"\xf4\x8f\xbf\xbf", ""},                            // U+10FFFF
        {"\xed\x9f\xbf", ""},                                // U+D7FF, below the surrogates
        {std::string("a\0b", 3), "holds a zero byte at 1"},
        {"abc\xff", "is not UTF-8 (byte 0xff at 3)"},
        {"\x80", "is not UTF-8 (byte 0x80 at 0)"},           // a lone continuation byte
        {"\xc0\xaf", "is not UTF-8 (byte 0xc0 at 0)"},       // overlong '/'
        {"\xc1\xbf", "is not UTF-8"},
        {"\xe0\x80\xaf", "is not UTF-8"},                    // overlong, three bytes
        {"\xf0\x8f\xbf\xbf", "is not UTF-8"},                // overlong, four bytes
        {"\xed\xa0\x80", "is not UTF-8"},                    // a surrogate
        {"\xf4\x90\x80\x80", "is not UTF-8"},                // past U+10FFFF
        {"\xf5\x80\x80\x80", "is not UTF-8"},
        {"x\xe2\x82", "is not UTF-8 (byte 0xe2 at 1)"},      // cut short
        {"\xe2\x28\xa1", "is not UTF-8"},                    // a second byte that continues nothing
        // Past the first eight bytes, which are read eight at a time.
        {"0123456789abcdefghij\xff", "is not UTF-8 (byte 0xff at 20)"},
        {std::string("0123456789abcdef\0", 17), "holds a zero byte at 16"},
        {"01234567\xc3\xa9 and on and on", ""},
    };
    for (const auto& c : cases) {
        const std::string problem = wq5ship::textProblem(c.text);
        if (*c.problem == '\0')
            EXPECT_EQ(problem, "") << wq5ship::printable(c.text);
        else
            EXPECT_NE(problem.find(c.problem), std::string::npos) << wq5ship::printable(c.text) << ": " << problem;
    }
}

TEST(Wq5Ship, NumbersStayWithinTheTypesTheStoreDeclares)
{
    const SqlType bigint = wq5ship::parseSqlType("bigint"), integer = wq5ship::parseSqlType("integer"),
                  smallint = wq5ship::parseSqlType("smallint"), entry = wq5ship::parseSqlType("numeric(20,0)"),
                  money = wq5ship::parseSqlType("numeric(5,2)"), any = wq5ship::parseSqlType("numeric");
    const struct {
        const char* text;
        SqlType type;
        bool ok;
    } cases[] = {
        {"9223372036854775807", bigint, true},   {"9223372036854775808", bigint, false},
        {"-9223372036854775808", bigint, true},  {"-9223372036854775809", bigint, false},
        {"00009223372036854775807", bigint, true}, {"99999999999999999999", bigint, false},
        {"0", bigint, true},                     {"-1", bigint, true},
        {"2147483647", integer, true},           {"2147483648", integer, false},
        {"-2147483648", integer, true},          {"-2147483649", integer, false},
        {"32767", smallint, true},               {"32768", smallint, false},
        {"-32768", smallint, true},              {"-32769", smallint, false},
        {"99999999999999999999", entry, true},   {"100000000000000000000", entry, false},
        {"18446744073709551615", entry, true},   {"999", money, true},
        {"1000", money, false},                  {"123456789012345678901234567890", any, true},
        {"", bigint, false},                     {"-", bigint, false},
        {"1.5", bigint, false},                  {"+1", bigint, false},
        {" 1", bigint, false},                   {"N/A", bigint, false},
        {"12ms", entry, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wq5ship::valueProblem(c.text, c.type).empty(), c.ok) << c.text << " as kind " << c.type.kind;
    EXPECT_NE(wq5ship::valueProblem("99999999999999999999", bigint).find("beyond the range of bigint"),
              std::string::npos);
    EXPECT_NE(wq5ship::valueProblem("12ms", bigint).find("\"12ms\", not a number"), std::string::npos);
    // The types format_type() names, and a text column's check.
    EXPECT_EQ(entry.kind, SqlType::Numeric);
    EXPECT_EQ(entry.digits, 20);
    EXPECT_EQ(money.digits, 3);
    EXPECT_EQ(any.digits, 0);
    EXPECT_EQ(wq5ship::parseSqlType("character varying(10)").kind, SqlType::Text);
    EXPECT_EQ(wq5ship::parseSqlType("date").kind, SqlType::Other);
    EXPECT_NE(wq5ship::valueProblem("\xff", wq5ship::parseSqlType("text")), "");
}

TEST(Wq5Ship, DaysAndTimesMustExist)
{
    const std::pair<const char*, bool> days[] = {
        {"2024-02-29", true}, {"2023-02-29", false}, {"1900-02-29", false}, {"2000-02-29", true},
        {"2024-04-31", false}, {"2024-12-31", true}, {"2024-02-30", false}, {"0000-01-01", false},
        {"0001-01-01", true}, {"9999-12-31", true}, {"2024-13-01", false}, {"2024-00-10", false},
        {"2024-01-00", false}, {"2024-1-01", false}, {"2024/01/01", false}, {"N/A", false},
    };
    for (const auto& [day, exists] : days)
        EXPECT_EQ(wq5ship::dateExists(day), exists) << day;
    const std::pair<const char*, bool> times[] = {
        {"00:00:00", true}, {"23:59:59", true}, {"23:59:60", true}, {"24:00:00", false},
        {"25:61:61", false}, {"12:60:00", false}, {"12:00:61", false}, {"12:00", false}, {"12-00-00", false},
    };
    for (const auto& [time, exists] : times)
        EXPECT_EQ(wq5ship::timeExists(time), exists) << time;
}

TEST(Wq5Ship, ARecordNamesItsFirstProblem)
{
    const wq5log::Schema& schema = *wq5log::schemaOf("hpage");
    std::vector<SqlType> types;
    for (const wq5log::Column& column : schema.columns)
        types.push_back(wq5ship::parseSqlType(std::string(column.name) == "entry" ? "numeric(20,0)"
                                              : column.numeric                   ? "bigint"
                                                                                 : "text"));
    std::vector<std::string> values;
    for (const wq5log::Column& column : schema.columns)
        values.push_back(column.numeric ? "7" : "x");
    values[schema.date] = "2024-03-05";
    values[schema.time] = "13:45:12";
    const struct {
        size_t column;
        std::string value;
        const char* problem;
    } cases[] = {
        {schema.url, "http://a.example/", ""},
        {schema.url, "http://a.example/\xff", "column url is not UTF-8 (byte 0xff at 17)"},
        {schema.totalMs, "99999999999999999999", "column total_ms holds 99999999999999999999, beyond the range of bigint"},
        {5, "99999999999999999999", ""},  // entry, numeric(20,0)
        {schema.date, "2024-02-30", "date \"2024-02-30\" does not exist"},
        {schema.time, "25:61:61", "time \"25:61:61\" does not exist"},
        {44, std::string("a\0b", 3), "column title holds a zero byte at 1"},  // title
    };
    for (const auto& c : cases) {
        std::vector<std::string> changed = values;
        changed[c.column] = c.value;
        wq5log::Record record;
        record.schema = &schema;
        for (const std::string& value : changed)
            record.columns.emplace_back(value);
        EXPECT_EQ(wq5ship::recordProblem(record, types), c.problem) << schema.columns[c.column].name;
    }
}

TEST(Wq5Ship, ValuesSurviveCopysTextFormat)
{
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},       {"back\\slash", "back\\\\slash"}, {"a\tb", "a\\tb"},
        {"a\nb\r", "a\\nb\\r"},   {"\\N", "\\\\N"},                 {"", ""},
        {"\\\t\\", "\\\\\\t\\\\"},
        {"a long text that holds nothing to escape", "a long text that holds nothing to escape"},
        {"0123456789\tabcdefghij\n", "0123456789\\tabcdefghij\\n"},
        {"caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9\\", "caf\xc3\xa9 caf\xc3\xa9 caf\xc3\xa9\\\\"},
    };
    for (const auto& [value, escaped] : cases) {
        std::string out = "x";
        wq5ship::appendCopyValue(out, value);
        EXPECT_EQ(out, "x" + escaped);
        EXPECT_EQ(wq5ship::copyValue(escaped), value);
    }
    std::string bytes;
    wq5ship::appendCopyBytea(bytes, std::string("A\xff\0", 3));
    EXPECT_EQ(bytes, "\\\\x41ff00");
    // A row back to its line: the fields before the record's own are left out.
    EXPECT_EQ(wq5ship::lineOfRow("h\\tost\tf\t1\t0\t2024-03-05\tv\\\\1\\tx\t\t2\n", 5, "hpage", '^'),
              "<hpage>v\\1\tx^^2</hpage>");
}

TEST(Wq5Ship, RefusalsAreToldByTheirSqlState)
{
    std::string message =
        "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28P01: password authentication failed "
        "for user \"x\"\nLOCATION:  auth_failed, auth.c:326\n";
    EXPECT_EQ(wq5ship::takeSqlState(message), "28P01");
    EXPECT_EQ(message, "connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  password authentication "
                       "failed for user \"x\"\n");
    std::string refused = "connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n";
    EXPECT_EQ(wq5ship::takeSqlState(refused), "");
    EXPECT_EQ(wq5ship::oneLine(" a\n\tb  c\n"), "a b c");
    for (const char* code : {"22P02", "22021", "22008", "23505", "23514", "54000"})
        EXPECT_TRUE(wq5ship::isDataError(code)) << code;
    for (const char* code : {"", "42P01", "08006", "53100", "57P01", "40001", "2"})
        EXPECT_FALSE(wq5ship::isDataError(code)) << code;
}

// A batch of `count` rows: files "a" (generation 1, then 2 from event
// `generationAt`) and "b" alternating in stretches of three, rows into
// tables 0 and 1 by turns.
wq5ship::Batch makeBatch(size_t count, size_t generationAt)
{
    wq5ship::Batch batch;
    batch.files = {{"a", 1, {}, ""}, {"b", 1, {}, ""}, {"a", 2, {}, ""}};
    std::map<uint32_t, uint64_t> offsets, records;
    for (size_t i = 0; i < count; ++i) {
        wq5ship::Event event;
        event.file = (i / 3) % 2 == 1 ? 1 : i >= generationAt ? 2 : 0;
        event.table = static_cast<uint8_t>(i % 2);
        event.day = batch.dayIndex(i % 4 == 0 ? "2024-03-05" : "2024-03-06");
        event.offset = offsets[event.file];
        event.end = offsets[event.file] += 100;
        event.records = ++records[event.file];
        std::string& text = batch.copy[event.table];
        event.from = text.size();
        text += "row " + std::to_string(i) + "\n";
        event.to = text.size();
        batch.events.push_back(event);
    }
    return batch;
}

// A store that rejects any stretch with a row of `poison`, and drops the
// connection at its `dropAt`-th call (before or after the commit).
class FakeStore : public wq5ship::Store {
public:
    FakeStore(wq5ship::Batch& batch, std::set<size_t> poison, int dropAt, bool afterCommit)
        : m_batch(batch), m_poison(std::move(poison)), m_dropAt(dropAt), m_afterCommit(afterCommit)
    {
    }
    Outcome store(size_t lo, size_t hi) override
    {
        ++calls;
        const bool drop = calls == m_dropAt;
        if (drop && !m_afterCommit)
            return Retry;
        for (size_t i = lo; i < hi; ++i)
            if (m_poison.count(i) != 0 && m_batch.events[i].kind == wq5ship::Event::Row)
                return DataError;
        for (size_t i = lo; i < hi; ++i)
            ++stored[i];
        for (const wq5ship::Position& p : m_batch.positions(lo, hi))
            m_positions[p.file->name] = {p.file->generation, p.offset};
        return drop ? Retry : Stored;
    }
    bool recover(size_t& lo) override
    {
        lo = m_batch.firstUnstored(lo, m_positions);
        return calls < 100000;  // a loop that never ends: give up
    }
    bool reject(size_t at) override
    {
        // As the shipper does: a row is set aside, a line set aside that
        // is still rejected is passed over, and then nothing can change.
        wq5ship::Event& event = m_batch.events[at];
        if (event.kind == wq5ship::Event::Skipped)
            return false;
        rejected.push_back(at);
        event.kind = event.kind == wq5ship::Event::Row ? wq5ship::Event::Aside : wq5ship::Event::Skipped;
        return true;
    }
    int calls = 0;
    std::map<size_t, int> stored;
    std::vector<size_t> rejected;

private:
    wq5ship::Batch& m_batch;
    std::set<size_t> m_poison;
    int m_dropAt;
    bool m_afterCommit;
    std::map<std::string, wq5ship::StoredPosition> m_positions;
};

TEST(Wq5Ship, ABatchIsStoredOnceAroundRejectedRowsAndLostConnections)
{
    const struct {
        size_t count;
        std::set<size_t> poison;
        int dropAt;  // 0: never
        bool afterCommit;
    } cases[] = {
        {1, {}, 0, false},          {100, {}, 0, false},       {100, {0}, 0, false},
        {100, {99}, 0, false},      {100, {41, 42}, 0, false}, {100, {3, 50, 97}, 0, false},
        {1, {0}, 0, false},         {7, {0, 1, 2, 3, 4, 5, 6}, 0, false},
        {100, {}, 1, false},        {100, {}, 1, true},        {100, {60}, 3, true},
        {100, {60}, 4, false},      {5000, {1234}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.count << " rows, " << c.poison.size() << " rejected, drop at "
                                          << c.dropAt << (c.afterCommit ? " after" : " before") << " a commit");
        wq5ship::Batch batch = makeBatch(c.count, c.count / 2);
        FakeStore store(batch, c.poison, c.dropAt, c.afterCommit);
        ASSERT_TRUE(wq5ship::storeAll(store, 0, c.count));
        // Every event stored once, the rejected ones set aside on their own.
        for (size_t i = 0; i < c.count; ++i)
            EXPECT_EQ(store.stored[i], 1) << "event " << i;
        EXPECT_EQ(std::set<size_t>(store.rejected.begin(), store.rejected.end()), c.poison);
        EXPECT_EQ(store.rejected.size(), c.poison.size());
        // Each rejected row takes two tries per halving at most.
        size_t depth = 0;
        while ((size_t{1} << depth) < c.count)
            ++depth;
        EXPECT_LE(store.calls, static_cast<int>(1 + c.poison.size() * (2 * depth + 1) + (c.dropAt != 0)));
    }
}

TEST(Wq5Ship, AStretchOfTheBatchSendsItsRowsAndPositions)
{
    wq5ship::Batch batch = makeBatch(12, 8);
    // Rows 0..11: file a (generation 1) 0-2, b 3-5, a 6-7, a (generation 2)
    // 8, b 9-11; even rows in table 0.
    const std::vector<std::string_view> table0 = batch.tableText(0, 2, 9);
    ASSERT_EQ(table0.size(), 1u);
    EXPECT_EQ(table0[0], "row 2\nrow 4\nrow 6\nrow 8\n");
    batch.events[3].kind = wq5ship::Event::Aside;
    const std::vector<std::string_view> table1 = batch.tableText(1, 1, 8);
    ASSERT_EQ(table1.size(), 2u);  // row 3 is set aside between the others
    EXPECT_EQ(table1[0], "row 1\n");
    EXPECT_EQ(table1[1], "row 5\nrow 7\n");
    EXPECT_TRUE(batch.hasAsides(3, 4));
    EXPECT_FALSE(batch.hasAsides(4, 12));
    EXPECT_EQ(batch.daysOf(0, 4), (std::vector<std::pair<size_t, std::string>>{
                                       {0, "2024-03-05"}, {0, "2024-03-06"}, {1, "2024-03-06"}}));

    // The last event of each name decides its position: file a's second
    // generation replaces the first.
    const std::vector<wq5ship::Position> positions = batch.positions(0, 9);
    ASSERT_EQ(positions.size(), 2u);
    EXPECT_EQ(positions[0].file->name, "a");
    EXPECT_EQ(positions[0].file->generation, 2);
    EXPECT_EQ(positions[0].offset, 100u);
    EXPECT_EQ(positions[0].records, 1u);
    EXPECT_EQ(positions[1].file->name, "b");
    EXPECT_EQ(positions[1].offset, 300u);
    EXPECT_EQ(batch.positions(0, 8)[0].offset, 500u);  // a, generation 1: rows 0-2 and 6-7

    // What the store holds: a in generation 1 up to 300, b up to 200.
    EXPECT_EQ(batch.firstUnstored(0, {{"a", {1, 300}}, {"b", {1, 200}}}), 5u);
    EXPECT_EQ(batch.firstUnstored(0, {{"b", {1, 300}}}), 0u);
    EXPECT_EQ(batch.firstUnstored(6, {{"a", {2, 0}}, {"b", {1, 300}}}), 8u);
    EXPECT_EQ(batch.firstUnstored(0, {{"a", {2, 100}}, {"b", {1, 600}}}), 12u);
}

}  // namespace
