// The log checker on directories made by hand: whole records in files named
// in order pass; every kind of fault is counted where it is, and the command
// says so in its exit status.
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <numeric>
#include <string>

#include <sys/stat.h>

#include "tests/support/process.h"
#include "tests/support/wq5check_run.h"
#include "tools/wq5check_lib.h"

namespace {

using namespace wq5test;

// A whole record of `tag` whose URL query holds `query`: the query column of
// an HTTP record, the URL column of a media record. Every other column holds
// its number (a number in a text column too), but the date and the time.
std::string record(const std::string& tag, const std::string& query, char delimiter = '^')
{
    // Only hpage and hobj count as HTTP, so any other tag, known or not, gets the 31 media
    // columns.
    const bool http = tag == "hpage" || tag == "hobj";
    std::string line = "<" + tag + ">";
    // Columns are numbered from 0, so an HTTP record has columns 0 to 45, and its query sits in
    // column 42.
    for (int column = 0; column < (http ? 46 : 31); ++column) {
        // The first matching branch wins. Column 42 takes the query only under an HTTP tag, and
        // column 23 only under a media tag. Columns 6 and 7 hold the date and time under either
        // kind.
        const std::string text = column == 42 && http    ? query
                                 : column == 23 && !http ? "mms://m.example/a.wmv?" + query
                                 : column == 6           ? "2024-03-05"
                                 : column == 7           ? "13:45:12"
                                                         : std::to_string(column);
        // A delimiter goes before every column but the first, so 46 columns give 45 delimiters, as
        // in "<hpage>0^1^2...".
        line += (column > 0 ? std::string(1, delimiter) : "") + text;
    }
    // Rows that cut a record with substr rely on this layout: the closing tag, then exactly one
    // newline.
    return line + "</" + tag + ">\n";
}
// With the sequence field "seq", the checker reads N from the query "a=b&seq=N". For example,
// rec("hobj", 1) carries sequence number 1.
std::string rec(const std::string& tag, int seq) { return record(tag, "a=b&seq=" + std::to_string(seq)); }
// The record `line` under another tag, both ends.
std::string retag(const std::string& line, const std::string& tag)
{
    // `open` lies just past the first '>' and `close` at the last "</", so the body between the
    // tags is kept whole with its delimiters. The newline is dropped here and added back.
    const size_t open = line.find('>') + 1, close = line.rfind("</");
    return "<" + tag + ">" + line.substr(open, close - open) + "</" + tag + ">\n";
}

// `line` with `from` replaced by `to`.
std::string replaced(std::string line, const std::string& from, const std::string& to)
{
    // Only the first occurrence is replaced. If `from` is absent, find yields npos and
    // std::string::replace throws std::out_of_range.
    return line.replace(line.find(from), from.size(), to);
}

// One case of the table test: the files to write, by name, and the counts the checker must report
// for them.
struct Row {
    const char* what;
    std::map<std::string, std::string> files;
    // The order matches the array built from the report in the test below. The last entry counts
    // whole records, not faults.
    std::array<long, 7> counts;  // torn, malformed, unnumbered, duplicates, gaps, misnamed, whole records
    // Only the "another delimiter" row overrides the default.
    char delimiter = '^';
};
// The first 100 bytes of a hobj record, far short of its closing tag, so it never closes.
const std::string TORN_HOBJ = rec("hobj", 1).substr(0, 100);
// In "tags that differ", substr(6) strips the six bytes "<hobj>", so the record opens as hpage and
// closes as hobj. It is counted torn, and the lost sequence number 1 makes one gap.
const Row ROWS[] = {
    {"whole records in two files", {{"20240305.wq5", rec("hpage", 0) + rec("hobj", 1)},
                                    {"20240305.1.wq5", rec("video", 2) + rec("audio", 3)}}, {0, 0, 0, 0, 0, 0, 4}},
    {"other names passed over", {{"20240305.wq5", rec("hpage", 0)}, {"20240305.wq5.bak", "x"}, {"notes", "x"},
                                 {"20240305.0.wq5", "x"}, {"20240305.01.wq5", "x"}, {"2024030.wq5", "x"},
                                 {"2024030x.wq5", "x"}, {"20240305.1x.wq5", "x"}, {"20240305..wq5", "x"}},
     {0, 0, 0, 0, 0, 0, 1}},
    {"a new day starts unnumbered", {{"20240305.wq5", rec("hpage", 0)}, {"20240305.1.wq5", rec("hobj", 1)},
                                     {"20240306.wq5", rec("video", 2)}}, {0, 0, 0, 0, 0, 0, 3}},
    {"tags that differ", {{"20240305.wq5", rec("hpage", 0) + "<hpage>" + rec("hobj", 1).substr(6) + rec("video", 2)}},
     {1, 0, 0, 0, 1, 0, 2}},
    {"unknown tag", {{"20240305.wq5", "<hsum>x</hsum>\n" + rec("hpage", 0)}}, {1, 0, 0, 0, 0, 0, 1}},
    {"one column", {{"20240305.wq5", record("hpage", "seq=0").substr(0, 9) + "</hpage>\n"}}, {1, 0, 0, 0, 0, 0, 0}},
    {"media columns under an HTTP tag", {{"20240305.wq5", retag(rec("video", 0), "hobj")}}, {1, 0, 0, 0, 0, 0, 0}},
    {"HTTP columns under a media tag", {{"20240305.wq5", retag(rec("hpage", 0), "audio")}}, {1, 0, 0, 0, 0, 0, 0}},
    // The video behind the torn object's first part is whole and counts.
    {"two records torn into each other", {{"20240305.wq5", rec("hpage", 0) + TORN_HOBJ + rec("video", 2) +
                                                                rec("hobj", 1).substr(100) + rec("audio", 3)}},
     {2, 0, 0, 0, 1, 0, 3}},
    {"the file ends inside a record", {{"20240305.wq5", rec("hpage", 0) + TORN_HOBJ}}, {1, 0, 0, 0, 0, 0, 1}},
    {"the newline of the last record missing", {{"20240305.wq5", rec("audio", 0).substr(0, rec("audio", 0).size() - 1)}},
     {1, 0, 0, 0, 0, 0, 0}},
    {"a record twice", {{"20240305.wq5", rec("hpage", 0) + rec("hobj", 1)}, {"20240305.1.wq5", rec("hobj", 1)}},
     {0, 0, 0, 1, 0, 0, 3}},
    {"numbers missing", {{"20240305.wq5", rec("video", 3) + rec("audio", 1)}}, {0, 0, 0, 0, 2, 0, 2}},
    {"no number in the query", {{"20240305.wq5", record("hpage", "seq=x") + record("video", "page=1")}},
     {0, 0, 2, 0, 0, 0, 2}},
    {"a file number missing", {{"20240305.wq5", rec("hpage", 0)}, {"20240305.2.wq5", rec("hobj", 1)}},
     {0, 0, 0, 0, 0, 1, 2}},
    {"no unnumbered file", {{"20240305.1.wq5", rec("hpage", 0)}}, {0, 0, 0, 0, 0, 1, 1}},
    {"another delimiter", {{"20240305.wq5", record("hpage", "seq=0", '|') + record("audio", "seq=1", '|')}},
     {0, 0, 0, 0, 0, 0, 2}, '|'},
    {"a number column without a number, a day that does not exist",
     {{"20240305.wq5", rec("hpage", 0) + replaced(rec("hpage", 0), "^8^", "^12x^") +
                           replaced(rec("video", 1), "2024-03-05", "2024-02-30") + rec("hobj", 1)}},
     {0, 2, 0, 0, 0, 0, 2}},
    {"another delimiter not asked for", {{"20240305.wq5", record("hpage", "seq=0", '|')}}, {1, 0, 0, 0, 0, 0, 0}},
};

TEST(Wq5Check, CountsEveryKindOfFaultWhereItIs)
{
    for (const Row& row : ROWS) {
        // Labels any failure with the row's description.
        SCOPED_TRACE(row.what);
        // A fresh directory for each row keeps one row's files out of the next.
        const TempDir dir;
        for (const auto& file : row.files)
            writeFile(dir / file.first, file.second);
        // The second option names the query key read as the sequence number.
        const wq5check::Report report = wq5check::checkDirectory(dir.path, {row.delimiter, "seq"});
        EXPECT_EQ((std::array<long, 7>{report.torn, report.malformed, report.unnumbered, report.duplicates, report.gaps,
                                       report.misnamed, report.total()}),
                  row.counts) << wq5check::summary(report);
        // clean() must hold exactly when the six fault counts, all but the last entry, sum to 0.
        // The 0L makes the sum a long.
        EXPECT_EQ(report.clean(), std::accumulate(row.counts.begin(), row.counts.end() - 1, 0L) == 0);
    }
}

TEST(Wq5Check, FilesInOrderOfDayAndNumberAndRecordsPerTag)
{
    const TempDir dir;
    // Listed out of order on purpose; the checks below index into it.
    const char* const names[] = {"20240305.10.wq5", "20240305.wq5", "20240306.wq5", "20240305.2.wq5"};
    for (int n = 0; n < 11; ++n)
        writeFile(dir / ("20240305" + (n > 0 ? "." + std::to_string(n) : "") + ".wq5"), rec("hobj", n));
    writeFile(dir / "20240306.wq5", rec("hpage", 11) + rec("video", 12));
    const wq5check::Report report = wq5check::checkDirectory(dir.path, {});
    ASSERT_EQ(report.files.size(), 12u);
    EXPECT_EQ(report.files[0], names[1]);
    EXPECT_EQ(report.files[2], names[3]);
    // Numbers compare as numbers: ".10" lands at index 10, after ".2", although it sorts first as
    // text.
    EXPECT_EQ(report.files[10], names[0]);
    EXPECT_EQ(report.files[11], names[2]);
    EXPECT_EQ(report.records, (std::map<std::string, long>{{"hobj", 11}, {"hpage", 1}, {"video", 1}}));
    // Empty options ask for no sequence field, so `highest` stays at -1.
    EXPECT_EQ(report.highest, -1) << "no sequence asked for";
    EXPECT_TRUE(report.clean());
}

TEST(Wq5Check, TheCommandSaysCleanOnlyForAWholeLog)
{
    const TempDir tmp;
    // "out.txt" does not end in ".wq5", so the checker passes it over like any other name.
    const std::string dir = tmp.path, out = tmp / "out.txt";
    writeFile(tmp / "20240305.wq5", rec("hpage", 0) + rec("hobj", 1));
    std::string output;
    EXPECT_EQ(runWq5check({"--seq-field", "seq", dir}, out, &output), 0) << output;
    EXPECT_NE(output.find("records: 2 (hobj 1, hpage 1)\nsequence: 0..1, 2 distinct\n"), std::string::npos) << output;
    // Read with '|', each '^' record is a single column. That is a fault, so the exit status is 1.
    EXPECT_EQ(runWq5check({"--delimiter", "|", dir}, out, &output), 1) << output;
    EXPECT_NE(output.find("20240305.wq5:1: 1 columns in <hpage>, not 46"), std::string::npos) << output;
    // A missing directory, a two-byte delimiter, a flag without its value, two directories and an
    // unknown flag each give exit status 2. rfind(..., 0) == 0 checks that the output starts with
    // the usage line.
    for (const std::vector<std::string>& wrong : {std::vector<std::string>{}, {"--delimiter", "ab", dir},
                                                  {"--seq-field"}, {dir, dir}, {"--verbose", dir}})
        EXPECT_TRUE(runWq5check(wrong, out, &output) == 2 && output.rfind("usage: wq5check", 0) == 0) << output;
}

}  // namespace
