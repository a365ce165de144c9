// Log file naming, sequence numbers, retention, and the writer's open, rollover
// and recovery rules, in temporary directories, with a clock the tests step.
// Sizes past 2 and 4 GiB and days past 2038 and 2106 are there for the
// 32-bit build.
#include "src/mdwriter.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "platform/moq.h"
#include "tests/support/process.h"
#include "tests/support/trace_capture.h"

static_assert(sizeof(time_t) == 8, "64-bit time (on i386: _TIME_BITS=64)");
static_assert(sizeof(off_t) == 8, "64-bit file offsets (on i386: _FILE_OFFSET_BITS=64)");

namespace fs = std::filesystem;
using wq5test::readFile;
using wq5test::TempDir;

namespace {

// 2024-03-05 00:00:00 UTC: 2024-01-01 is 1704067200, plus 31 + 29 + 4 days.
const wq5_time_t MAR05 = 1704067200 + 64 * 86400, DAY = 86400, NOON = MAR05 + DAY / 2;
// 2040-01-01 is day 25567 (70 years, 17 of them leap years), 2040-02-29 day
// 25567 + 59. 2^31 s is 2038-01-19 03:14:08 UTC (day 24855); 2^32 s is
// 2106-02-07 06:28:16 UTC (day 49710).
const wq5_time_t FEB29_2040 = 25626 * DAY, JAN19_2038 = 24855 * DAY, FEB07_2106 = 49710 * DAY;
// 2^20 bytes, the unit of the writer's limit in MB: a 1 MB limit is passed at MB + 1 bytes, not at
// MB.
const int64_t MB = 1048576;
const int ALL_CLASSES = TRC_DETAIL | TRC_INFO | TRC_FLOW | TRC_ERROR;

// The clock of every writer in these tests; each reading moves it on by g_tick.
std::atomic<wq5_time_t> g_now{0}, g_tick{0};
// This runs during static initialization, before any test. fetch_add returns the current reading
// and then adds g_tick, so with g_tick 0 every reading is exactly g_now; the comma expression
// turns the void call into a bool initializer.
const bool s_clockSet = (setWriterClock([] { return g_now.fetch_add(g_tick.load()); }), true);

typedef std::map<std::string, int64_t> Files;  // name -> size (-1: not a regular file)

// Each file is created empty, then truncated to its size; an ASSERT here returns only from this
// helper, and the calling test goes on.
void makeFiles(const TempDir& dir, const Files& files)
{
    for (const auto& f : files) {
        wq5test::writeFile(dir / f.first, "");
        ASSERT_EQ(0, truncate((dir / f.first).c_str(), f.second)) << f.first;  // sparse: gigabytes cost nothing
    }
}

Files listDir(const std::string& dir)
{
    Files files;
    // is_regular_file and file_size follow symbolic links: a link to a regular file is listed with
    // its target's size, and a dangling link or a directory with -1.
    for (const fs::directory_entry& e : fs::directory_iterator(dir))
        files[e.path().filename()] = e.is_regular_file() ? static_cast<int64_t>(e.file_size()) : -1;
    return files;
}

// A record writer's road: lock, the lines of `records` (one record each) written together, unlock.
// False when a record was dropped.
bool writeRecord(DataWriter& writer, const std::string& records)
{
    struct Count : RecordFailures {
        int dropped = 0;
        void failed(size_t, bool, int) override { ++dropped; }
    } failures;
    std::vector<struct iovec> pieces;
    // Each piece runs from `at` through the next newline. When none is left, find gives npos and
    // the min clamps end to the last character, so a tail without a newline is one record too:
    // "a\nb" gives "a\n" and "b", and an empty string gives no piece. iov_base is not const, hence
    // the cast.
    for (size_t at = 0, end; at < records.size(); at = end + 1) {
        end = std::min(records.find('\n', at), records.size() - 1);
        pieces.push_back({const_cast<char*>(&records[at]), end + 1 - at});
    }
    // One lock around the whole call, so the pieces reach the writer together.
    DataWriterLock lock(writer);
    lock.writeRecords(pieces.data(), pieces.size(), failures);
    return failures.dropped == 0;
}

// The texts that `function` traced, in order.
std::vector<std::string> traced(const TraceCapture& capture, const std::string& function)
{
    // Each captured line that holds " function: " yields the text after that mark, without the
    // line's last character.
    const std::string mark = " " + function + ": ";
    std::vector<std::string> texts;
    for (const std::string& line : capture.lines()) {
        const size_t at = line.find(mark);
        if (at != std::string::npos)
            texts.push_back(line.substr(at + mark.size(), line.size() - at - mark.size() - 1));
    }
    return texts;
}

TEST(DataWriter, PeriodStartIsTheLatestUtcMidnightAndNamesTheDate)
{
    // Each row gives the clock's reading, the UTC midnight calcPeriodStart should return for it,
    // and the date time2str writes. Both sides of 2^31 s fall on 2038-01-19, and the last second
    // of 2040-02-29 stays on that leap day.
    const struct { wq5_time_t now, start; const char* date; } rows[] = {
        {MAR05, MAR05, "20240305"}, {MAR05 - 1, MAR05 - DAY, "20240304"}, {MAR05 + DAY - 1, MAR05, "20240305"},
        {MAR05 + DAY, MAR05 + DAY, "20240306"}, {0, 0, "19700101"}, {59, 0, "19700101"},
        {946684800 + 59 * DAY + 7, 946684800 + 59 * DAY, "20000229"}, {2147483647, JAN19_2038, "20380119"},
        {2147483648, JAN19_2038, "20380119"}, {FEB29_2040 + DAY - 1, FEB29_2040, "20400229"},
        {FEB29_2040 + DAY, FEB29_2040 + DAY, "20400301"}, {4294967296, FEB07_2106, "21060207"}};
    for (const auto& r : rows) {
        // calcPeriodStart is given only the period length, so the clock is set to the row's
        // reading.
        g_now = r.now;
        // A sentinel: a date still reading "keep" shows that time2str wrote nothing.
        std::string date = "keep";
        time2str(r.now, date);
        EXPECT_EQ(r.start, calcPeriodStart(DAY)) << "now " << r.now;
        EXPECT_EQ(r.date, date) << "now " << r.now;
    }
    for (const wq5_time_t t : {INT64_MAX, wq5_time_t(40000000000000000)}) {  // no date, or a year too long
        std::string date = "keep";
        time2str(t, date);
        EXPECT_EQ("keep", date) << t;
    }
}

TEST(ParseSeq, NumberOfTheNameOrZero)
{
    // The number between the last two dots before an exact ".wq5", leading zeros allowed.
    // Otherwise 0: none, an empty one, a second number, a sign, a space, a letter, another or
    // trailing extension, or a value past INT_MAX; dots in a directory do not count.
    const struct { const char* path; int seq; } rows[] = {
        {"log/20240305.12.wq5", 12}, {"log/20240305.007.wq5", 7}, {"20240305.5.wq5", 5}, {"/a/dir.d/20240305.3.wq5", 3},
        {"log/anything.9.wq5", 9}, {"log/20240305.2147483647.wq5", INT_MAX},
        {"log/20240305.000000000000000000042.wq5", 42}, {"log/20240305.wq5", 0}, {"log/20240305.1.2.wq5", 0},
        {"log/20240305..wq5", 0}, {"log/20240305.1a.wq5", 0}, {"log/20240305.3.log", 0}, {"log/20240305.3.WQ5", 0},
        {"log/20240305.3.wq5.bak", 0}, {"log/20240305.3.wq", 0}, {"log/20240305.3.", 0}, {"log/20240305.3", 0},
        {"log/20240305", 0}, {"log.d/20240305", 0}, {"log/20240305.-1.wq5", 0}, {"log/20240305.+1.wq5", 0},
        {"log/20240305. 1.wq5", 0}, {"log/20240305.2147483648.wq5", 0}, {"log/20240305.99999999999.wq5", 0},
        {"", 0}, {"wq5", 0}, {".wq5", 0}};
    for (const auto& r : rows) {
        std::string path = r.path;
        // &path[0] is a writable buffer, also for the empty string, so the next check makes sure
        // parseSeq leaves the text as it found it.
        EXPECT_EQ(r.seq, parseSeq(&path[0], "wq5")) << "<" << r.path << ">";
        EXPECT_EQ(r.path, path) << "not restored";
    }
}

TEST(LogfileName, PicksTheDaysLatestFileOrTheNextNumber)
{
    // Each row gives the day's files, the limit in MB and in bytes (0: unset), and the name
    // expected for MAR05. The day's highest number, with an unnumbered file as 0, is used again
    // while its size is at most the limit; otherwise the number after it is used, and gaps stay.
    // The 2048 MB row lies past 2^31 bytes, and LONG_MAX megabytes must not overflow.
    const struct { const char* what; Files files; long mb; int64_t bytes; const char* expected; } rows[] = {
        {"no file of the day", {}, 0, 100, "20240305.wq5"},
        {"unnumbered within the limit", {{"20240305.wq5", 50}}, 0, 100, "20240305.wq5"},
        {"unnumbered exactly at the limit", {{"20240305.wq5", 100}}, 0, 100, "20240305.wq5"},
        {"unnumbered over the limit", {{"20240305.wq5", 101}}, 0, 100, "20240305.1.wq5"},
        {"no limit", {{"20240305.wq5", MB}, {"20240305.2.wq5", MB}}, 0, 0, "20240305.2.wq5"},
        {"1 and 3, 3 within", {{"20240305.1.wq5", 101}, {"20240305.3.wq5", 10}}, 0, 100, "20240305.3.wq5"},
        {"1 and 3, 3 over: gaps stay", {{"20240305.1.wq5", 101}, {"20240305.3.wq5", 101}}, 0, 100, "20240305.4.wq5"},
        {"next number's size unread", {{"20240305.wq5", 101}, {"20240305.1.wq5", 101}}, 0, 100, "20240305.2.wq5"},
        {"leading zeros", {{"20240305.007.wq5", 10}}, 0, 100, "20240305.7.wq5"},
        {"other days never count", {{"20240304.5.wq5", 10}, {"20240306.7.wq5", 10}}, 0, 100, "20240305.wq5"},
        {"malformed names count as 0", {{"20240305.1.2.wq5", 10}, {"20240305.9.wq5.bak", 10}}, 0, 100, "20240305.wq5"},
        {"a number past INT_MAX counts as 0", {{"20240305.2147483648.wq5", 10}}, 0, 100, "20240305.wq5"},
        {"INT_MAX has no successor", {{"20240305.2147483647.wq5", 101}}, 0, 100, "20240305.2147483647.wq5"},
        {"1 MB, one byte over", {{"20240305.wq5", MB + 1}}, 1, 0, "20240305.1.wq5"},
        {"1 MB exactly", {{"20240305.wq5", MB}}, 1, 0, "20240305.wq5"},
        {"2048 MB, one byte over 2 GiB", {{"20240305.wq5", 2048 * MB + 1}}, 2048, 0, "20240305.1.wq5"},
        {"4096 MB, a 3 GiB file", {{"20240305.wq5", 3072 * MB}}, 4096, 0, "20240305.wq5"},
        {"a huge limit saturates", {{"20240305.wq5", 3072 * MB}}, LONG_MAX, 0, "20240305.wq5"},
        {"a negative limit is none", {{"20240305.wq5", 3072 * MB}}, -1, 0, "20240305.wq5"}};
    for (const auto& r : rows) {
        TempDir dir;
        makeFiles(dir, r.files);
        // The directory with and without a trailing slash must give the same full name, so the
        // slash is not doubled.
        for (const std::string& spelling : {dir.path, dir.path + "/"}) {
            DataWriter writer(spelling, "wq5", 7, r.mb);
            if (r.bytes != 0)
                writer.setMaxSizeBytes(r.bytes);
            std::string name;
            writer.getLogfileName(MAR05, name);
            EXPECT_EQ(dir / r.expected, name) << r.what << ", directory <" << spelling << ">";
        }
    }
}

TEST(DeleteOldFiles, RemovesLogFilesWhoseNameSortsBeforeTheThresholdDay)
{
    // Besides: a directory 20240101.wq5, a link 20240102.wq5 to target.txt, a dangling link 20240103.wq5.
    const Files files = {{"20231231.wq5", 1}, {"20240226.wq5", 1},    {"20240226.4.wq5", 1},  {"20240227.wq5", 1},
                         {"20240227.3.wq5", 1}, {"20240303.wq5", 1},  {"20240304.wq5", 1},    {"20240304.1.wq5", 1},
                         {"20240305.wq5", 1},   {"20240226.wq5.gz", 1}, {"20240226.log", 1}, {"20240226", 1},
                         {"notes.wq5", 1},      {"0.wq5", 1},         {"20240226-old.wq5", 1}, {".wq5", 1},
                         {"target.txt", 1}};
    // With 7 days the threshold day is 20240227, and names are compared as text: "0.wq5", ".wq5"
    // and "20240226-old.wq5" sort before it and "notes.wq5" after. Names with another extension
    // stay; the link to a regular file goes but its target stays; the directory and the dangling
    // link stay.
    const std::set<std::string> week = {"20231231.wq5", "20240226.wq5", "20240226.4.wq5", "0.wq5",
                                        "20240226-old.wq5", ".wq5", "20240102.wq5"};
    std::set<std::string> day = week;
    day.insert({"20240227.wq5", "20240227.3.wq5", "20240303.wq5"});
    // Zero and negative days keep everything; 44643 days reach back so far that only the names
    // starting with "0" and "." sort before the threshold.
    const struct { long keepDays; std::set<std::string> removed; } rows[] = {
        {7, week}, {1, day}, {0, {}}, {-1, {}}, {LONG_MAX, {}},  // LONG_MAX days: a threshold out of range
        {44643, {"0.wq5", ".wq5"}}};                            // threshold in December 1901
    for (const auto& r : rows) {
        TempDir dir;
        makeFiles(dir, files);
        ASSERT_EQ(0, mkdir((dir / "20240101.wq5").c_str(), 0755));
        ASSERT_EQ(0, symlink("target.txt", (dir / "20240102.wq5").c_str()));
        ASSERT_EQ(0, symlink("nowhere.txt", (dir / "20240103.wq5").c_str()));
        std::set<std::string> expected = {"20240101.wq5", "20240102.wq5", "20240103.wq5"}, left;
        for (const auto& f : files)
            expected.insert(f.first);
        for (const std::string& name : r.removed)
            expected.erase(name);
        // A writer made only to prune, with no size limit; deleteOldFiles is given the day it
        // counts back from.
        DataWriter(dir.path, "wq5", r.keepDays, 0).deleteOldFiles(MAR05);
        for (const auto& f : listDir(dir.path))
            left.insert(f.first);
        EXPECT_EQ(expected, left) << "keep " << r.keepDays << " days";
    }
}

TEST(DataWriter, OpensRollsOverAndReopensAsTheDayAndTheFileRequire)
{
    // The lines of a step's `record` go to the writer together, the clock moving on by `tick` between them.
    struct Step { wq5_time_t at; std::string record; bool removeFileFirst = false; wq5_time_t tick = 0; };
    // Each row gives the files before, the limit in MB and in bytes, the steps, the listing after,
    // and the opens the trace shows. Worked example with 10 bytes: "abcdefgh\n12345\n" takes
    // 20240305.wq5 to 15 and the passing record stays. "xy\nz\n" opens number 1 at 5 bytes,
    // "0123456\n" takes it to 13, and "q\n" opens number 2, for three opens.
    const struct { const char* what; Files before; long mb; int64_t bytes; std::vector<Step> steps; Files after;
                   int opens; } rows[] = {
        {"the first record opens the day's file and prunes", {{"20240101.wq5", 1}}, 0, 0,
         {{NOON, "first\n"}, {NOON, "second\n"}}, {{"20240305.wq5", 13}}, 1},
        {"a restart appends to the day's latest file", {{"20240305.wq5", 0}, {"20240305.2.wq5", 7}}, 1, 0,
         {{NOON, "after\n"}}, {{"20240305.wq5", 0}, {"20240305.2.wq5", 13}}, 1},
        {"midnight starts the next day's file and prunes again", {{"20240227.wq5", 1}}, 0, 0,
         {{MAR05 + DAY - 1, "late\n"}, {MAR05 + DAY, "early!\n"}}, {{"20240305.wq5", 5}, {"20240306.wq5", 7}}, 2},
        {"a clock set back keeps the file; a forced reopen takes the earlier date", {}, 0, 10,
         {{MAR05 + DAY + 10, "a\n"}, {MAR05 + DAY - 10, "b\n"}, {MAR05 + DAY - 10, "0123456789\n"},
          {MAR05 + DAY - 10, "c\n"}}, {{"20240306.wq5", 15}, {"20240305.wq5", 2}}, 2},
        {"records written together: the day changes at the record of midnight", {}, 0, 0,
         {{MAR05 + DAY - 2, "a\nb\nearly!\nc\n", false, 1}}, {{"20240305.wq5", 4}, {"20240306.wq5", 9}}, 2},
        {"records written together: the one passing the limit stays, the next starts number 1", {}, 0, 10,
         {{NOON, "abcdefgh\n12345\nxy\nz\n"}, {NOON, "0123456\nq\n"}},
         {{"20240305.wq5", 15}, {"20240305.1.wq5", 13}, {"20240305.2.wq5", 2}}, 3},
        {"1 MB: the record passing the limit stays, the next starts number 1", {{"20240305.wq5", MB - 10}}, 1, 0,
         {{NOON, std::string(20, 'x')}, {NOON, "next\n"}}, {{"20240305.wq5", MB + 10}, {"20240305.1.wq5", 5}}, 2},
        {"a file of exactly the limit stays in use", {{"20240305.wq5", MB - 5}}, 1, 0,
         {{NOON, "abcd\n"}, {NOON, "more\n"}}, {{"20240305.wq5", MB + 5}}, 1},
        {"no limit: never rolls, grows past 2 GiB", {{"20240305.wq5", 3072 * MB}}, 0, 0,
         {{NOON, "one\n"}, {NOON, "two\n"}}, {{"20240305.wq5", 3072 * MB + 8}}, 1},
        {"numbers 1 and 3: 3 goes on, then 4", {{"20240305.1.wq5", 100}, {"20240305.3.wq5", 95}}, 0, 100,
         {{NOON, "12345678\n"}, {NOON, "four\n"}},
         {{"20240305.1.wq5", 100}, {"20240305.3.wq5", 104}, {"20240305.4.wq5", 5}}, 2},
        {"the first record at the epoch", {}, 0, 0, {{5, "a\n"}}, {{"19700101.wq5", 2}}, 1},
        {"a removed file is reopened", {}, 0, 0, {{NOON, "one\n"}, {NOON + 1, "two!\n", true}},
         {{"20240305.wq5", 5}}, 2},
        {"a removed file is reopened, under a limit", {}, 1, 0, {{NOON, "one\n"}, {NOON, "two!\n", true}},
         {{"20240305.wq5", 5}}, 2},
        {"3000 MB: the record passing the limit stays, the next starts number 1", {{"20240305.wq5", 3000 * MB - 4}},
         3000, 0, {{NOON, "abcdefgh\n"}, {NOON, "next\n"}}, {{"20240305.wq5", 3000 * MB + 5}, {"20240305.1.wq5", 5}}, 2},
        {"5000 MB: a 4.5 GiB file takes the record", {{"20240305.wq5", 4608 * MB}}, 5000, 0, {{NOON, "x\n"}},
         {{"20240305.wq5", 4608 * MB + 2}}, 1},
        {"2040: the file of the day, a week kept", {{"20400221.wq5", 1}, {"20400222.wq5", 1}}, 0, 0,
         {{FEB29_2040 + DAY / 2, "x\n"}}, {{"20400222.wq5", 1}, {"20400229.wq5", 2}}, 1}};
    for (const auto& r : rows) {
        TempDir dir;
        makeFiles(dir, r.before);
        DataWriter writer(dir.path, "wq5", 7, r.mb);
        if (r.bytes != 0)
            writer.setMaxSizeBytes(r.bytes);
        TraceCapture capture(ALL_CLASSES);
        // In the set-back row, "a\n" opens 20240306.wq5, and "b\n" 20 s earlier still goes there.
        // "0123456789\n" passes the 10-byte limit, so "c\n" needs a new file and takes the earlier
        // date, 20240305.wq5.
        for (const Step& s : r.steps) {
            // The file is removed only in steps that ask for it; the next record opens the name
            // again, which counts as a second open.
            ASSERT_TRUE(!s.removeFileFirst || unlink((dir / "20240305.wq5").c_str()) == 0);
            g_now = s.at;
            // With a tick of 1, each record of the step reads a clock one second later. In the
            // midnight row a and b fall on March 5, and "early!" at midnight opens 20240306.wq5,
            // as the listing shows; the tick is reset so the next step starts at its own time.
            g_tick = s.tick;
            EXPECT_TRUE(writeRecord(writer, s.record)) << r.what << ": " << s.record;
            g_tick = 0;
        }
        EXPECT_EQ(r.after, listDir(dir.path)) << r.what;
        // The capture starts after the writer is made, so only the opens made by the steps are
        // counted.
        EXPECT_EQ(r.opens, capture.count("opened successfully.")) << r.what;
    }
}

// Records are dropped while the log file cannot be opened, with one error
// message for the run of failures that names the file and the errno (and
// `why`); the first record after `repair` gets through.
void expectDropsUntilRepaired(DataWriter& writer, const std::string& file, int error,
                              const std::function<void()>& repair, const char* why = "")
{
    TraceCapture capture(ALL_CLASSES);
    for (int i = 0; i < 3; ++i) {
        g_now = g_now + 1;
        EXPECT_FALSE(writeRecord(writer, "lost\n")) << "record " << i;
    }
    EXPECT_EQ(1, capture.count("Error: Data file <" + file + "> cannot be opened, errno <" + std::to_string(error) +
                               ">" + why));
    // Only the link cases leave the directory in place; in the others it is missing or lies below
    // a regular file, where exists reports false as well.
    const bool dirMissing = error != ELOOP;
    if (dirMissing) {
        EXPECT_TRUE(traced(capture, "DataWriter::deleteOldFiles").empty()) << "retention in a missing directory is quiet";
        EXPECT_FALSE(fs::exists(fs::path(file).parent_path())) << "the writer creates no directory";
    }
    repair();
    EXPECT_TRUE(writeRecord(writer, "kept\n"));
    // After the repair there is exactly one success message, and the file holds only the kept
    // record: none of the lost ones reached it.
    EXPECT_EQ(1, capture.count("Data file <" + file + "> opened successfully."));
    EXPECT_EQ("kept\n", readFile(file));
}

TEST(DataWriter, AMissingOrUnusableDirectoryOrALinkAtTheNameDropsRecordsUntilRepaired)
{
    TempDir dir;
    const std::string log = dir / "log", file = log + "/20240305.wq5";
    g_now = NOON;
    DataWriter writer(log, "wq5", 7, 0);
    expectDropsUntilRepaired(writer, file, ENOENT, [&] { ASSERT_EQ(0, mkdir(log.c_str(), 0755)); });
    // checkAndOpen returns 0 while a file is open, and -1 when none can be opened.
    EXPECT_EQ(0, writer.checkAndOpen()) << "the file is open";
    // File and directory vanish under the open writer; its next records fail to open the name
    // again until mkdir repairs it.
    ASSERT_EQ(0, unlink(file.c_str()));
    ASSERT_EQ(0, rmdir(log.c_str()));
    expectDropsUntilRepaired(writer, file, ENOENT, [&] { ASSERT_EQ(0, mkdir(log.c_str(), 0755)); });

    wq5test::writeFile(dir / "blocker", "");  // a directory below a regular file: no open, for root neither
    DataWriter blocked(dir / "blocker/log", "wq5", 7, 0);
    expectDropsUntilRepaired(blocked, dir / "blocker/log/20240305.wq5", ENOTDIR, [&] {
        ASSERT_EQ(0, unlink((dir / "blocker").c_str()));
        ASSERT_EQ(0, mkdir((dir / "blocker").c_str(), 0755));
        ASSERT_EQ(0, mkdir((dir / "blocker/log").c_str(), 0755));
    });
    // A symbolic link put at the file's name, to a file elsewhere or to
    // none: never followed, so nothing is written through it.
    wq5test::writeFile(dir / "target", "theirs\n");
    // Before each case the name holds the last kept file, which is replaced by a link; the repair
    // removes the link, and the next record creates a regular file there.
    for (const std::string& target : {dir / "target", dir / "none"}) {
        ASSERT_EQ(0, unlink(file.c_str()));
        ASSERT_EQ(0, symlink(target.c_str(), file.c_str()));
        expectDropsUntilRepaired(writer, file, ELOOP, [&] { ASSERT_EQ(0, unlink(file.c_str())); },
                                 " (a symbolic link, not followed)");
    }
    // The existing target keeps its text, and the dangling link's target is never created.
    EXPECT_EQ("theirs\n", readFile(dir / "target"));
    EXPECT_FALSE(fs::exists(dir / "none"));
    // A writer in an absent directory fails on each call; an earlier failure is not remembered.
    DataWriter absent(dir / "absent", "wq5", 7, 0);
    EXPECT_EQ(-1, absent.checkAndOpen());
    EXPECT_EQ(-1, absent.checkAndOpen()) << "every record tries again";
}

TEST(DataWriter, FailedOpenRetriesAlsoWhenTheClockIsSetBack)
{
    TempDir dir;
    const std::string log = dir / "log";
    ASSERT_EQ(0, mkdir(log.c_str(), 0755));
    DataWriter writer(log, "wq5", 7, 0);
    // A record on March 6 opens 20240306.wq5.
    g_now = MAR05 + DAY + 10;
    ASSERT_TRUE(writeRecord(writer, "a\n"));
    fs::remove_all(log);
    g_now = MAR05 + 2 * DAY + 10;  // the new day's open fails
    EXPECT_FALSE(writeRecord(writer, "lost\n"));
    ASSERT_EQ(0, mkdir(log.c_str(), 0755));
    g_now = MAR05 + 10;  // before the day of the last open file
    // A clock set back normally keeps the open file, but after the failed open there is none, so
    // the writer opens anew and names the file by the earlier date.
    ASSERT_TRUE(writeRecord(writer, "b\n"));
    EXPECT_EQ("b\n", readFile(log + "/20240305.wq5"));
}

}  // namespace
