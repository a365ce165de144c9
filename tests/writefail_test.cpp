// A record reaches the log whole or not at all: faults injected into the
// writer's write, cut and status calls (errors, short writes of every
// length, writes cut short without an error, failing cuts and status
// queries, another program truncating or appending to the file), also in
// the middle of a table written at once, leave the file ending on whole
// records; exactly the records that failed are dropped and reported, and
// the next record written tells how many were lost since writing last
// succeeded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "src/mdwriter.h"
#include "tests/support/handler_fixture.h"
#include "tests/support/table_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace wq5test;

// What another program does to the log file just before a record's write.
enum Foreign { NONE, TRUNCATE, APPEND };
const char FOREIGN[] = "foreign\n";

// What the injected calls do to one table.
struct Fault {
    size_t through;  // bytes the writes let reach the file before they fail
    int writeError;  // errno of a failing write
    size_t chunk;    // bytes one write takes at most (0: any): writes cut short without an error
    int cutErrors;   // cuts from now on that fail with EIO
    bool noDir;      // the log directory is gone
    Foreign foreign = NONE;
    int statusErrors = 0;  // status queries from now on that fail with EIO
    int failingWrites = 1;  // writes that fail once `through` is used up, then they work again; -1: all
};
const Fault OK = {SIZE_MAX, 0, 0, 0, false};
const Fault NO_SPACE = {0, ENOSPC, 0, 0, false};
const Fault NO_DIR = {SIZE_MAX, 0, 0, 0, true};

Fault g_fault = OK;
int g_cutErrors = 0;
int g_statusErrors = 0;

ssize_t faultyWrite(int fd, const struct iovec* pieces, int count)
{
    if (g_fault.foreign == TRUNCATE) {
        EXPECT_EQ(0, ftruncate(fd, 0));
    } else if (g_fault.foreign == APPEND) {
        EXPECT_EQ(static_cast<ssize_t>(sizeof FOREIGN - 1), write(fd, FOREIGN, sizeof FOREIGN - 1));
    }
    g_fault.foreign = NONE;
    if (g_fault.through == 0 && g_fault.failingWrites != 0) {
        if (--g_fault.failingWrites == 0)
            g_fault.through = SIZE_MAX;
        errno = g_fault.writeError;
        return -1;
    }
    // The first `allowed` bytes of the pieces.
    size_t allowed = std::min(g_fault.through, g_fault.chunk > 0 ? g_fault.chunk : SIZE_MAX);
    std::vector<struct iovec> part;
    for (int i = 0; i < count && allowed > 0; ++i) {
        part.push_back({pieces[i].iov_base, std::min(allowed, pieces[i].iov_len)});
        allowed -= part.back().iov_len;
    }
    const ssize_t written = writev(fd, part.data(), static_cast<int>(part.size()));
    if (written > 0 && g_fault.through != SIZE_MAX)
        g_fault.through -= static_cast<size_t>(written);
    return written;
}

int faultyStatus(int fd, FileStatus* status)
{
    struct stat64 fields;
    if (g_statusErrors > 0 || fstat64(fd, &fields) != 0) {
        --g_statusErrors;
        errno = EIO;
        return -1;
    }
    *status = {static_cast<int64_t>(fields.st_size), static_cast<uint64_t>(fields.st_nlink)};
    return 0;
}

int faultyTruncate(int fd, int64_t length)
{
    if (g_cutErrors == 0)
        return ftruncate64(fd, length);
    --g_cutErrors;
    errno = EIO;
    return -1;
}

// Video record number `n`: entry with mediaInt0 = n, the handler's n-th GUID.
std::string record(int n)
{
    char guid[40];
    snprintf(guid, sizeof guid, "1a2b4d0000001234%08xwq5coll", static_cast<unsigned>(n));
    return std::string("<video>v121^92^0^wq5coll^") + guid + "^0^^^0^^^0^^0^0^0^0^0^0^0^0^0^" +
           "5^N/A^N/A^N/A^N/A^N/A^" + std::to_string(n) + "^0^0</video>\n";
}

// The error lines traced, in short: F<errno> a failed write, O a failed
// open, X the open error, C<bytes> a failed cut, L<n> n records lost.
std::string errorsTraced(const TraceCapture& trace)
{
    const std::pair<const char*, const char*> SHORT[] = {{"Write to log file failed ", "F"}, {"Failed to open log file.", "O"},
        {"> cannot be opened", "X"}, {"> cannot be cut back to <", "C"}, {"Log file writing resumed; ", "L"}};
    std::string out;
    for (const std::string& line : trace.lines()) {
        std::string token = line;
        for (const auto& s : SHORT)
            if (line.find(s.first) != std::string::npos)
                token = s.second + (strchr("FCL", s.second[0]) == nullptr ? "" : std::to_string(atol(
                                        line.c_str() + line.find(s.first) + strlen(s.first))));
        out += (out.empty() ? "" : " ") + token;
    }
    return out;
}

// Hands records `n` to `n` + `count` - 1 to the handler as one video table.
void emit(HandlerFixture& fixture, int n, const Fault& fault, int count = 1)
{
    (void)(fault.noDir ? rmdir(fixture.logDir().c_str()) : mkdir(fixture.logDir().c_str(), 0755));
    g_fault = fault;
    g_cutErrors += fault.cutErrors;
    g_statusErrors += fault.statusErrors;
    zub1sim::Table table;
    for (int i = 0; i < count; ++i) {
        zub1sim::Entry e;
        e.rdType = "MSVD";
        e.view = zub1sim::View::MEDIA;
        e.mediaInt[0] = n + i;
        table.entries.push_back(e);
    }
    fixture.handler().processVideo(laidOut(table).get());
    g_fault = OK;
}

class WriteFaults : public ::testing::Test {
protected:
    void SetUp() override { setWriterIo(WriterIo{&faultyWrite, &faultyTruncate, &faultyStatus}); }
    void TearDown() override
    {
        setWriterIo(WriterIo{nullptr, nullptr, nullptr});
        setWriterClock(nullptr);
        g_cutErrors = 0;
        g_statusErrors = 0;
    }
};

const size_t L = record(0).size();  // of each of the records 0 to 9
const Fault FULL_DISK = {L + 40, ENOSPC, 0, 0, false, NONE, 0, -1};

const struct {
    const char* what;
    std::vector<Fault> faults;  // table n gets faults[n]
    std::vector<int> kept;      // records in the file at the end
    const char* errors;         // as errorsTraced gives them
    int perTable = 1;           // records of a table: table n holds records n * perTable on
} CASES[] = {
    {"no space, nothing written", {OK, NO_SPACE, OK, OK}, {0, 2, 3}, "F28 L1"},
    {"EIO after 40 bytes", {OK, {40, EIO, 0, 0, false}, OK, OK}, {0, 2, 3}, "F5 L1"},
    {"writes cut short without an error are continued", {OK, {SIZE_MAX, 0, 7, 0, false}, OK, OK}, {0, 1, 2, 3}, ""},
    {"an interrupted write is tried again", {OK, {0, EINTR, 0, 0, false}, OK, OK}, {0, 1, 2, 3}, ""},
    {"first record of the file fails", {{9, ENOSPC, 0, 0, false}, OK, OK, OK}, {1, 2, 3}, "F28 L1"},
    {"two failures in a row", {OK, NO_SPACE, {1, EIO, 0, 0, false}, OK}, {0, 3}, "F28 F5 L2"},
    {"cut fails once, retried first", {OK, {40, ENOSPC, 0, 1, false}, OK, OK}, {0, 2, 3}, "C@ F28 L1"},
    {"cut fails twice, next record dropped", {OK, {40, ENOSPC, 0, 2, false}, OK, OK}, {0, 3}, "C@ F28 F5 L2"},
    {"failed opens and writes count together until a record is written; then from 0",
     {NO_DIR, NO_DIR, NO_SPACE, OK, NO_SPACE, OK, OK}, {3, 5, 6}, "X O O F28 L3 F28 L1"},
    // Tables of three records, written at once: the fault hits the second.
    {"in a table, 40 bytes of a record", {{L + 40, ENOSPC, 0, 0, false}, OK}, {0, 2, 3, 4, 5}, "F28 L1", 3},
    {"in a table, nothing of a record", {{L, ENOSPC, 0, 0, false}, OK}, {0, 2, 3, 4, 5}, "F28 L1", 3},
    {"in a table, the disk stays full", {FULL_DISK, OK}, {0, 3, 4, 5}, "F28 F28 L2", 3},
    {"in a table, the cut fails once", {{L + 40, ENOSPC, 0, 1, false}, OK}, {0, 2, 3, 4, 5}, "C@ F28 L1", 3},
    {"in a table, the cut fails twice", {{L + 40, ENOSPC, 0, 2, false}, OK}, {0, 3, 4, 5}, "C@ F28 F5 L2", 3},
    {"in a table, writes cut short", {{SIZE_MAX, 0, 7, 0, false}, OK}, {0, 1, 2, 3, 4, 5}, "", 3},
};

TEST_F(WriteFaults, FailedRecordsLeaveNothingBehindAndAreCounted)
{
    for (const auto& c : CASES) {
        HandlerFixture fixture;
        TraceCapture trace(TRC_ERROR);
        for (size_t n = 0; n < c.faults.size(); ++n)
            emit(fixture, static_cast<int>(n) * c.perTable, c.faults[n], c.perTable);
        std::string expected;
        for (int n : c.kept)
            expected += record(n);
        EXPECT_EQ(expected, fixture.log()) << c.what;
        // The cut goes back to the end of record 0.
        std::string errors = c.errors;
        if (errors.find('@') != std::string::npos)
            errors.replace(errors.find('@'), 1, std::to_string(L));
        EXPECT_EQ(errors, errorsTraced(trace)) << c.what;
    }
}

TEST_F(WriteFaults, ShortWritesOfEveryLengthAreCutOffAtOnce)
{
    HandlerFixture fixture;
    TraceCapture trace(TRC_ERROR);
    emit(fixture, 0, OK);
    std::string expected = record(0), errors;
    for (size_t through = 1, n = 1; through < record(n).size(); ++through, n += 2) {
        emit(fixture, n, {through, ENOSPC, 0, 0, false});
        ASSERT_EQ(expected, fixture.log()) << "after a write stopped at byte " << through;
        emit(fixture, n + 1, OK);
        expected += record(n + 1);
        errors += (errors.empty() ? "" : " ") + std::string("F28 L1");
    }
    EXPECT_EQ(expected, fixture.log());
    EXPECT_EQ(errors, errorsTraced(trace));
}

// The cut after a failed write is measured from the file's real end: it
// neither pads a file that another program truncated with zero bytes nor
// cuts what another program appended. A status query that fails leaves
// the record in the file in use.
TEST_F(WriteFaults, CutsNeverPadNorTakeForeignBytesAndAFailedStatusQueryDropsNothing)
{
    const std::string r0 = record(0), r2 = record(2);
    // shrunk: another program empties the file after record 1 failed
    const struct { const char* what; Settings settings; Fault fault; std::string expected; bool shrunk = false; } rows[] = {
        {"truncated, then 40 bytes written", {}, {40, EIO, 0, 0, false, TRUNCATE}, r2},
        {"truncated, nothing written", {}, {0, ENOSPC, 0, 0, false, TRUNCATE}, r2},
        {"appended to, then 40 bytes written", {}, {40, EIO, 0, 0, false, APPEND}, r0 + FOREIGN + r2},
        {"appended to, nothing written", {}, {0, ENOSPC, 0, 0, false, APPEND}, r0 + FOREIGN + r2},
        {"status query fails, size limit", {{"WQ5_LOG_MAX_SIZE_MB", "1"}}, {SIZE_MAX, 0, 0, 0, false, NONE, 1},
         r0 + record(1) + r2},
        {"status queries fail around a failed write", {{"WQ5_LOG_MAX_SIZE_MB", "1"}},
         {40, EIO, 0, 0, false, NONE, 2}, r0 + r2},
        {"cut fails, then the file is emptied", {}, {40, EIO, 0, 1, false}, r2, true},
    };
    for (const auto& r : rows) {
        HandlerFixture fixture(r.settings);
        emit(fixture, 0, OK);
        emit(fixture, 1, r.fault);
        for (const auto& file : std::filesystem::directory_iterator(fixture.logDir()))
            if (r.shrunk)
                std::filesystem::resize_file(file.path(), 0);
        emit(fixture, 2, OK);
        EXPECT_EQ(r.expected, fixture.log()) << r.what;
        EXPECT_EQ(0, g_statusErrors) << r.what;
    }
}

wq5_time_t s_now = 1709596800 + 12 * 3600;  // 2024-03-05 12:00:00 UTC
wq5_time_t fixedNow()
{
    return s_now;
}

TEST_F(WriteFaults, RemovedFileIsNoticedWithinASecond)
{
    setWriterClock(&fixedNow);
    HandlerFixture fixture;
    emit(fixture, 0, OK);
    ASSERT_EQ(0, unlink((fixture.logDir() + "/20240305.wq5").c_str()));
    ++s_now;  // the open file's status is asked at most once a second
    emit(fixture, 1, OK);
    EXPECT_EQ(record(1), fixture.log()) << "a record went to the removed file";
}

}  // namespace
