// Metrics files in the Prometheus text format: the exposition pieces
// against texts written by hand; the file replaced as a whole, never seen
// half written by a reader polling it, with a failure reported once a
// minute; and the collector's counts, with their expected values counted
// by hand from the tables given to it: records written and lost by every
// reason, the histogram of total times per tag and server address, the rule
// that an address keeps its series, and counters that never go down. Every
// text and file made here passes `promtool check metrics`.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "libzub1api/zub1sim.h"
#include "metrics/exposition.h"
#include "metrics/metrics_file.h"
#include "src/mcfg.h"
#include "src/mdhandler.h"
#include "src/mdwriter.h"
#include "src/mfmgr.h"
#include "src/mmetrics.h"
#include "tests/support/handler_fixture.h"
#include "tests/support/process.h"
#include "tests/support/table_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace wq5test;

// promtool's verdict on the file at `path`: empty when it passes.
std::string promtoolProblems(const std::string& path)
{
    if (system("command -v promtool >/dev/null 2>&1") != 0)
        return "promtool is missing (Debian package prometheus; scripts/deps.sh installs it)";
    const std::string out = path + ".promtool";
    const int status = system(("promtool check metrics < '" + path + "' > '" + out + "' 2>&1").c_str());
    const std::string said = readFile(out);
    unlink(out.c_str());
    return status == 0 ? "" : "promtool: " + said;
}

std::string promtoolProblemsOfText(const std::string& text)
{
    TempDir dir;
    writeFile(dir / "check.prom", text);
    return promtoolProblems(dir / "check.prom");
}

// The samples of an exposition: "name{labels}" as written -> value text.
std::map<std::string, std::string> samples(const std::string& text)
{
    std::map<std::string, std::string> out;
    for (const std::string& line : lines(text)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1, line.size() - space - 2);  // without the newline
    }
    return out;
}

// ------------------------------------------------------------ the format

TEST(ExpositionTest, TextsAreEscapedAndNumbersWrittenExactly)
{
    const struct {
        std::string in, label, help;
    } texts[] = {
        {"192.0.2.1", "192.0.2.1", "192.0.2.1"},
        {"a\"b", "a\\\"b", "a\"b"},  // quotes only in label values
        {"a\\b", "a\\\\b", "a\\\\b"},
        {"a\nb", "a\\nb", "a\\nb"},
        {"", "", ""},
    };
    for (const auto& row : texts) {
        EXPECT_EQ(row.label, wq5metrics::escapeLabelValue(row.in)) << row.in;
        EXPECT_EQ(row.help, wq5metrics::escapeHelp(row.in)) << row.in;
    }
    const struct {
        double value;
        const char* text;
    } values[] = {{0, "0"}, {1.5, "1.5"}, {0.1, "0.1"}, {1e21, "1e+21"}, {-2, "-2"},
                  {std::numeric_limits<double>::infinity(), "+Inf"}, {-std::numeric_limits<double>::infinity(), "-Inf"},
                  {std::nan(""), "NaN"}};
    for (const auto& row : values)
        EXPECT_EQ(row.text, wq5metrics::formatValue(row.value)) << row.text;
    const struct {
        uint64_t thousandths;
        const char* text;
    } sums[] = {{0, "0"}, {5, "0.005"}, {10, "0.01"}, {1234, "1.234"}, {1500, "1.5"}, {12000, "12"},
                {18446744073709551615ULL, "18446744073709551.615"}};
    for (const auto& row : sums)
        EXPECT_EQ(row.text, wq5metrics::formatThousandths(row.thousandths)) << row.text;
}

TEST(ExpositionTest, FamiliesSamplesAndAHistogramAsWrittenByHand)
{
    wq5metrics::Exposition out;
    out.family("x_total", "counter", "Things.\nMore.");
    out.sample("x_total", {{"kind", "a\"b"}, {"at", "c"}}, uint64_t{7});
    out.sample("x_total", {}, uint64_t{18446744073709551615ULL});
    out.family("g", "gauge", "A gauge.");
    out.sample("g", {}, 0.25);
    const char* const le[] = {"0.5", "1"};
    const uint64_t counts[] = {2, 0, 3};  // per bucket, +Inf last
    out.family("h_seconds", "histogram", "Times.");
    out.histogram("h_seconds", {{"tag", "t"}}, {le, 2}, counts, "4.25");
    const std::string expected =
        "# HELP x_total Things.\\nMore.\n"
        "# TYPE x_total counter\n"
        "x_total{kind=\"a\\\"b\",at=\"c\"} 7\n"
        "x_total 18446744073709551615\n"
        "# HELP g A gauge.\n"
        "# TYPE g gauge\n"
        "g 0.25\n"
        "# HELP h_seconds Times.\n"
        "# TYPE h_seconds histogram\n"
        "h_seconds_bucket{tag=\"t\",le=\"0.5\"} 2\n"
        "h_seconds_bucket{tag=\"t\",le=\"1\"} 2\n"
        "h_seconds_bucket{tag=\"t\",le=\"+Inf\"} 5\n"
        "h_seconds_sum{tag=\"t\"} 4.25\n"
        "h_seconds_count{tag=\"t\"} 5\n";
    EXPECT_EQ(expected, out.text());
    EXPECT_EQ("", promtoolProblemsOfText(out.text()));
}

TEST(MetricsFileTest, IntervalSetting)
{
    const struct {
        const char* text;
        int seconds;
        bool problem;
    } rows[] = {{nullptr, 15, false}, {"", 15, false}, {"1", 1, false},   {"86400", 86400, false},
                {"0", 15, true},      {"86401", 15, true}, {"-5", 15, true}, {"5s", 15, true}, {"abc", 15, true}};
    for (const auto& row : rows) {
        std::string problem;
        EXPECT_EQ(row.seconds, wq5metrics::parseInterval(row.text, &problem)) << (row.text ? row.text : "(unset)");
        EXPECT_EQ(row.problem, !problem.empty()) << problem;
        if (row.problem) {
            EXPECT_NE(std::string::npos, problem.find("WQ5_METRICS_INTERVAL_S")) << problem;
        }
    }
}

TEST(MetricsFileTest, AFailureIsReportedOnceAMinuteAndItsEndOnce)
{
    // (failed?, time in s, reported?) in order.
    const struct {
        bool failure;
        int64_t at;
        bool reported;
    } steps[] = {{false, 0, false}, {true, 100, true},  {true, 101, false}, {true, 159, false}, {true, 160, true},
                 {true, 200, false}, {false, 201, true}, {false, 202, false}, {true, 203, false}, {true, 220, true}};
    wq5metrics::ReportLimiter limiter;
    for (const auto& step : steps)
        EXPECT_EQ(step.reported, step.failure ? limiter.failure(step.at) : limiter.success()) << "at " << step.at;
}

TEST(MetricsFileTest, ReplacedWholeReadableByAllWithoutLeftovers)
{
    TempDir dir;
    const std::string path = dir / "a.prom";
    const mode_t oldMask = umask(077);
    std::string what;
    EXPECT_EQ(0, wq5metrics::replaceFile(path, "one 1\n", &what));
    EXPECT_EQ(0, wq5metrics::replaceFile(path, "two 2\n", &what));
    umask(oldMask);
    EXPECT_EQ("two 2\n", readFile(path));
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    EXPECT_EQ(0644u, status.st_mode & 0777u);
    EXPECT_EQ(-1, access((dir / ".a.prom.tmp").c_str(), F_OK));

    // Failures leave the old file as it was and no temporary file.
    EXPECT_EQ(ENOENT, wq5metrics::replaceFile(dir / "missing/a.prom", "x\n", &what));
    EXPECT_EQ("create", what);
    ASSERT_EQ(0, mkdir((dir / "full").c_str(), 0755));
    writeFile(dir / "full/f", "");
    EXPECT_NE(0, wq5metrics::replaceFile(dir / "full", "x\n", &what));  // a directory in the way
    EXPECT_EQ("rename", what);
    EXPECT_EQ(-1, access((dir / ".full.tmp").c_str(), F_OK));
}

TEST(MetricsFileTest, WritesAtOnceOnRequestAndOnceMoreAtStop)
{
    std::atomic<int> writes{0};
    wq5metrics::PeriodicWriter writer(86400, [&] { ++writes; }, "test-metrics");
    ASSERT_TRUE(writer.running());
    writer.writeNow();  // after the first write, which comes at once
    EXPECT_EQ(2, writes.load());
    writer.writeNow();
    EXPECT_EQ(3, writes.load());
    writer.stop();
    EXPECT_EQ(4, writes.load());
    writer.stop();
    writer.writeNow();
    EXPECT_EQ(4, writes.load());
}

// A reader that polls the file while it is replaced again and again sees
// one of the whole texts every time, never a part or a mix.
TEST(MetricsFileTest, AReaderNeverSeesAPartialFile)
{
    TempDir dir;
    const std::string path = dir / "r.prom";
    std::vector<std::string> texts;
    for (int version = 0; version < 3; ++version) {
        wq5metrics::Exposition out;
        out.family("r_total", "counter", "Rewrites.");
        for (int i = 0; i < 2000 * (version + 1); ++i)  // 60 to 180 KiB: many pages, several writes
            out.sample("r_total", {{"n", std::to_string(i)}}, static_cast<uint64_t>(version));
        texts.push_back(out.text());
    }
    std::string what;
    ASSERT_EQ(0, wq5metrics::replaceFile(path, texts[0], &what));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 300; ++i)
            EXPECT_EQ(0, wq5metrics::replaceFile(path, texts[static_cast<size_t>(i) % texts.size()], &what));
        done = true;
    });
    int reads = 0, partial = 0;
    while (!done || reads == 0) {
        const std::string seen = readFile(path);
        ++reads;
        partial += seen != texts[0] && seen != texts[1] && seen != texts[2];
    }
    writer.join();
    EXPECT_EQ(0, partial) << "of " << reads << " reads";
    EXPECT_EQ("", promtoolProblems(path));
}

// ------------------------------------------------------------ the collector

// An entry for the handler: its tag's kind, total time and server address.
zub1sim::Entry entry(const char* rdType, int httpType, int32_t totalMs, const std::string& server)
{
    zub1sim::Entry e;
    e.rdType = rdType;
    e.intValue = totalMs;
    e.textA = server;
    e.stampText = "Tue 2024-03-05 13:45:12 UTC";
    if (httpType > 0) {
        e.view = zub1sim::View::HTTP;
        e.httpEntryType = httpType;
        e.url = "http://www.example.com/";
    } else {
        e.view = zub1sim::View::MEDIA;
    }
    return e;
}

// A handler built as the collector builds it with WQ5_METRICS_FILE set:
// every kind on, counting into its own metrics.
class Counted {
public:
    explicit Counted(bool logDir = true) : m_metrics(1700000000)
    {
        for (const char* name : {"WQ5_LOG_MAX_SIZE_MB", "WQ5_LOG_SAMPLE_PERCENTAGE", "WQ5_FIELD_DELIMITER", "WQ5_LOG_KEEPDAYS"})
            unsetenv(name);
        setenv("WQ5_COLLECTOR_ID", "wq5coll", 1);
        setenv("WQ5_LOG_DIR", (m_dir / "log").c_str(), 1);
        setenv("WQ5_LOG_HTTP", "Y", 1);
        setenv("WQ5_LOG_HTTPOBJ", "Y", 1);
        if (logDir)
            mkdir((m_dir / "log").c_str(), 0755);
        m_handler.reset(new DataHandler(Config(), [] {}, &m_metrics));
        unsetenv("WQ5_LOG_DIR");
    }
    DataHandler& handler() { return *m_handler; }
    CollectorMetrics& metrics() { return m_metrics; }
    std::string log() const { return readFile(logFile()); }
    std::string logFile() const
    {
        std::string name;
        time2str(calcPeriodStart(86400), name);
        return m_dir / ("log/" + name + ".wq5");
    }
    // The rendered metrics, checked by promtool on the way.
    std::map<std::string, std::string> render()
    {
        const std::string text = m_metrics.render();
        EXPECT_EQ("", promtoolProblemsOfText(text));
        return samples(text);
    }

private:
    TempDir m_dir;
    CollectorMetrics m_metrics;
    std::unique_ptr<DataHandler> m_handler;
};

std::string bucket(const char* tag, const char* server, const char* le)
{
    return std::string("wq5_exchange_duration_seconds_bucket{tag=\"") + tag + "\",server_address=\"" + server +
           "\",le=\"" + le + "\"}";
}
std::string series(const char* part, const char* tag, const char* server)
{
    return std::string("wq5_exchange_duration_seconds_") + part + "{tag=\"" + tag + "\",server_address=\"" + server +
           "\"}";
}

TEST(CollectorMetricsTest, RecordsTablesAndTotalTimesCountedByHand)
{
    Counted c;
    // A page and three objects (one with its total unknown) and an entry
    // of another type; a video of 12 s (over every bound) and an audio of
    // exactly 10 s; bounds are inclusive (le).
    c.handler().processHttp(laidOut(tableOf({entry("HTTP", 1, 3, "192.0.2.1"), entry("HTTP", 2, 5, "192.0.2.1"),
                                             entry("HTTP", 2, 6, "192.0.2.2"), entry("HTTP", 2, -1, "192.0.2.1"),
                                             entry("HTTP", 3, 1, "192.0.2.1")}))
                                .get());
    c.handler().processVideo(laidOut(tableOf({entry("MSVD", 0, 12000, "198.51.100.7")})).get());
    c.handler().processAudio(laidOut(tableOf({entry("MSAU", 0, 10000, "")})).get());
    c.handler().processAudio(nullptr);

    std::map<std::string, std::string> s = c.render();
    const std::map<std::string, std::string> expected = {
        {"wq5_records_written_total{tag=\"hpage\"}", "1"},
        {"wq5_records_written_total{tag=\"hobj\"}", "3"},
        {"wq5_records_written_total{tag=\"video\"}", "1"},
        {"wq5_records_written_total{tag=\"audio\"}", "1"},
        {"wq5_exchange_duration_unknown_total{tag=\"hobj\"}", "1"},
        {"wq5_exchange_duration_unknown_total{tag=\"hpage\"}", "0"},
        {"wq5_tables_received_total{kind=\"http\"}", "1"},
        {"wq5_tables_received_total{kind=\"video\"}", "1"},
        {"wq5_tables_received_total{kind=\"audio\"}", "2"},
        {"wq5_log_files_opened_total", "1"},
        {"wq5_log_files_removed_total", "0"},
        {"wq5_registered", "0"},
        {"wq5_start_time_seconds", "1700000000"},
        {bucket("hpage", "192.0.2.1", "0.005"), "1"},
        {series("sum", "hpage", "192.0.2.1"), "0.003"},
        {series("count", "hpage", "192.0.2.1"), "1"},
        {bucket("hobj", "192.0.2.1", "0.005"), "1"},
        {series("count", "hobj", "192.0.2.1"), "1"},
        {series("sum", "hobj", "192.0.2.1"), "0.005"},
        {bucket("hobj", "192.0.2.2", "0.005"), "0"},
        {bucket("hobj", "192.0.2.2", "0.01"), "1"},
        {bucket("hobj", "192.0.2.2", "+Inf"), "1"},
        {series("sum", "hobj", "192.0.2.2"), "0.006"},
        {bucket("video", "198.51.100.7", "10"), "0"},
        {bucket("video", "198.51.100.7", "+Inf"), "1"},
        {series("sum", "video", "198.51.100.7"), "12"},
        {bucket("audio", "unknown", "7.5"), "0"},
        {bucket("audio", "unknown", "10"), "1"},
        {series("sum", "audio", "unknown"), "10"},
    };
    for (const auto& sample : expected)
        EXPECT_EQ(sample.second, s[sample.first]) << sample.first;
    EXPECT_EQ(std::to_string(c.log().size()), s["wq5_log_bytes_written_total"]);
    EXPECT_EQ(0u, s.count(series("count", "hpage", "192.0.2.2"))) << "no series without records";
    EXPECT_NE("0", s["wq5_last_record_timestamp_seconds"]);
}

// What the injected calls do: each write call in turn takes at most the
// bytes of its step (SIZE_MAX: all) or fails with ENOSPC (0); cuts fail
// while `g_cutFailures` lasts.
std::vector<size_t> g_writeSteps;
int g_cutFailures = 0;

ssize_t steppedWrite(int fd, const struct iovec* pieces, int count)
{
    size_t allowed = SIZE_MAX;
    if (!g_writeSteps.empty()) {
        allowed = g_writeSteps.front();
        g_writeSteps.erase(g_writeSteps.begin());
    }
    if (allowed == 0) {
        errno = ENOSPC;
        return -1;
    }
    std::vector<struct iovec> part;
    for (int i = 0; i < count && allowed > 0; ++i) {
        part.push_back({pieces[i].iov_base, std::min(allowed, pieces[i].iov_len)});
        allowed -= part.back().iov_len;
    }
    return writev(fd, part.data(), static_cast<int>(part.size()));
}

int failingCut(int fd, int64_t length)
{
    if (g_cutFailures > 0) {
        --g_cutFailures;
        errno = EIO;
        return -1;
    }
    return ftruncate64(fd, length);
}

TEST(CollectorMetricsTest, EveryReasonARecordIsLostCountedByHand)
{
    TraceCapture quiet(0);
    const auto videos = [](int n) {
        std::vector<zub1sim::Entry> entries;
        for (int i = 0; i < n; ++i)
            entries.push_back(entry("MSVD", 0, 20, "192.0.2.1"));
        return entries;
    };
    const struct {
        const char* name;
        bool logDir;
        std::vector<size_t> writes;  // see steppedWrite
        int cutFailures;
        uint32_t registered;  // registeredFlag of the first entry
        std::map<std::string, int> lost;  // by reason; the table has three videos
        int written;
    } rows[] = {
        {"no log directory", false, {}, 0, 1, {{"no_file", 3}}, 0},
        {"a failed write", true, {0}, 0, 1, {{"write_failed", 1}}, 2},
        // Ten bytes of the first record reach the file, the rest fails; the
        // cut fails twice, so the second record may not go behind them; the
        // third finds the cut done.
        {"a cut that fails", true, {10, 0}, 2, 1, {{"write_failed", 1}, {"cut_failed", 1}}, 1},
        {"registration lost", true, {}, 0, 0, {{"unregistered", 3}}, 0},
    };
    for (const auto& row : rows) {
        Counted c(row.logDir);
        g_writeSteps = row.writes;
        g_cutFailures = row.cutFailures;
        setWriterIo(WriterIo{steppedWrite, failingCut, nullptr});
        std::vector<zub1sim::Entry> entries = videos(3);
        entries[0].registeredFlag = row.registered;
        c.handler().processVideo(laidOut(tableOf(entries)).get());
        setWriterIo(WriterIo{nullptr, nullptr, nullptr});

        std::map<std::string, std::string> s = c.render();
        for (const char* reason :
             {"no_file", "write_failed", "cut_failed", "not_formatted", "no_memory", "aborted", "unregistered"}) {
            const int expected = row.lost.count(reason) ? row.lost.at(reason) : 0;
            EXPECT_EQ(std::to_string(expected), s[std::string("wq5_records_lost_total{reason=\"") + reason + "\"}"])
                << row.name << ", " << reason;
        }
        EXPECT_EQ(std::to_string(row.written), s["wq5_records_written_total{tag=\"video\"}"]) << row.name;
        const std::string count = series("count", "video", "192.0.2.1");
        EXPECT_EQ(std::to_string(row.written), s.count(count) ? s[count] : "0") << row.name << ": observed";
        EXPECT_EQ(static_cast<size_t>(row.written), lines(c.log()).size())
            << row.name << ": the log holds what is counted as written";
        EXPECT_EQ("1", s["wq5_tables_received_total{kind=\"video\"}"]) << row.name;
    }
}

TEST(CollectorMetricsTest, AnAddressKeepsItsSeriesAndTheFirstHundredHaveOne)
{
    Counted c;
    // 120 addresses, one record each: the first 100 get series, 20 go to
    // "other"; then the first address again, and an address that is no
    // printable text, which goes to "other" too.
    for (int n = 0; n < 120; ++n)
        c.handler().processAudio(laidOut(tableOf({entry("MSAU", 0, 1, "10.0.0." + std::to_string(n))})).get());
    std::map<std::string, std::string> before = c.render();
    c.handler().processAudio(laidOut(tableOf({entry("MSAU", 0, 1, "10.0.0.0"), entry("MSAU", 0, 1, "10.0.0.119"),
                                              entry("MSAU", 0, 1, "bad\x01name")}))
                                 .get());
    std::map<std::string, std::string> after = c.render();

    int withSeries = 0;
    for (const auto& sample : before)
        withSeries += sample.first.rfind("wq5_exchange_duration_seconds_count{", 0) == 0;
    EXPECT_EQ(101, withSeries) << "100 addresses and other";
    EXPECT_EQ("1", before[series("count", "audio", "10.0.0.99")]);
    EXPECT_EQ(0u, before.count(series("count", "audio", "10.0.0.100")));
    EXPECT_EQ("20", before[series("count", "audio", "other")]);
    EXPECT_EQ("2", after[series("count", "audio", "10.0.0.0")]);
    EXPECT_EQ("22", after[series("count", "audio", "other")]);
    // Nothing went down: every sample of before is in after, not smaller.
    for (const auto& sample : before) {
        if (sample.first.rfind("wq5_", 0) == 0 && sample.first != "wq5_last_record_timestamp_seconds") {
            EXPECT_LE(std::stod(sample.second), std::stod(after[sample.first])) << sample.first;
        }
    }
}

// Rendering while several threads write: the counts add up, and the file
// thread of the collector writes a file promtool accepts. With
// ThreadSanitizer this is also the race check of the counting.
TEST(CollectorMetricsTest, ThreadsCountTogetherWhileTheFileIsWritten)
{
    TraceCapture quiet(TRC_ERROR);
    Counted c;
    TempDir out;
    MetricsFile file(c.metrics(), out / "wq5.prom", 86400);
    const int THREADS = 4, TABLES = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < TABLES; ++i)
                c.handler().processHttp(laidOut(tableOf({entry("HTTP", 1, 40 + t, "192.0.2." + std::to_string(t)),
                                                         entry("HTTP", 2, 60, "192.0.2.9")}))
                                            .get());
        });
    for (int i = 0; i < 20; ++i)
        file.writeNow();
    for (std::thread& thread : threads)
        thread.join();
    file.stop();
    std::map<std::string, std::string> s = samples(readFile(out / "wq5.prom"));
    EXPECT_EQ(std::to_string(THREADS * TABLES), s["wq5_records_written_total{tag=\"hpage\"}"]);
    EXPECT_EQ(std::to_string(THREADS * TABLES), s["wq5_records_written_total{tag=\"hobj\"}"]);
    EXPECT_EQ(std::to_string(THREADS * TABLES), s["wq5_tables_received_total{kind=\"http\"}"]);
    EXPECT_EQ(std::to_string(TABLES), s[series("count", "hpage", "192.0.2.3")]);
    EXPECT_EQ(std::to_string(THREADS * TABLES), s[bucket("hobj", "192.0.2.9", "0.075")]);
    EXPECT_EQ(static_cast<size_t>(2 * THREADS * TABLES), lines(c.log()).size());
    EXPECT_EQ("", promtoolProblems(out / "wq5.prom"));
}

TEST(CollectorMetricsTest, AFileThatCannotBeWrittenIsTracedOnceThenWrittenAgain)
{
    TraceCapture trace(TRC_ERROR | TRC_INFO);
    Counted c;
    TempDir out;
    const std::string path = out / "later/wq5.prom";
    {
        MetricsFile file(c.metrics(), path, 86400);
        file.writeNow();
        file.writeNow();
        c.handler().processHttp(laidOut(tableOf({entry("HTTP", 1, 40, "192.0.2.1")})).get());
        ASSERT_EQ(0, mkdir((out / "later").c_str(), 0755));
        file.writeNow();
    }
    EXPECT_EQ(1, trace.count("> cannot be written (create: No such file or directory), errno <2>"));
    EXPECT_EQ(1, trace.count("Metrics file <" + path + "> written again."));
    EXPECT_EQ("1", samples(readFile(path))["wq5_records_written_total{tag=\"hpage\"}"]) << "the record path went on";
    EXPECT_EQ("", promtoolProblems(path));
}

// The collector as it runs: the manager writes the file at start, while
// registered (every second here) and once more when it is destroyed, with
// everything counted by then.
TEST(CollectorMetricsTest, TheManagerWritesTheFileWhileRegisteredAndAtTheEnd)
{
    TraceCapture quiet(TRC_ERROR);
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "log").c_str(), 0755));
    const std::string path = dir / "wq5.prom";
    for (const char* name : {"ZUB1_REPLAY", "ZUB1_CAPTURE", "ZUB1_STATUS_FILE", "ZUB1_METRICS_FILE"})
        unsetenv(name);
    const std::map<std::string, std::string> settings = {
        {"WQ5_LOG_DIR", dir / "log"}, {"WQ5_LOG_HTTP", "Y"}, {"WQ5_METRICS_FILE", path},
        {"WQ5_METRICS_INTERVAL_S", "1"}, {"ZUB1_START_DELAY_MS", "0"}, {"ZUB1_THREADS", "1"}};
    for (const auto& setting : settings)
        setenv(setting.first.c_str(), setting.second.c_str(), 1);
    ASSERT_EQ(0, ZUB1SIM_Reset());

    FilterManager* manager = FilterManager::instance();
    ASSERT_EQ(0, manager->connect());
    ASSERT_EQ(0, ZUB1SIM_DeliverLine("{\"filter\":[0,80],\"entries\":[{\"rdType\":\"HTTP\",\"httpEntryType\":1,"
                                     "\"intValue\":42,\"textA\":\"192.0.2.1\",\"url\":\"http://www.example.com/\"}]}"));
    ASSERT_EQ(0, ZUB1SIM_WaitIdle(60000));
    EXPECT_TRUE(waitFor(dir.path, [&] {
        std::map<std::string, std::string> s = samples(readFile(path));
        return s["wq5_registered"] == "1" && s["wq5_records_written_total{tag=\"hpage\"}"] == "1";
    })) << readFile(path);
    FilterManager::destroyInstance();

    std::map<std::string, std::string> s = samples(readFile(path));
    EXPECT_EQ("0", s["wq5_registered"]);
    EXPECT_EQ("1", s["wq5_records_written_total{tag=\"hpage\"}"]);
    EXPECT_EQ("1", s[bucket("hpage", "192.0.2.1", "0.05")]);
    EXPECT_EQ("1", s["wq5_tables_received_total{kind=\"http\"}"]);
    EXPECT_EQ("", promtoolProblems(path));
    for (const auto& setting : settings)
        unsetenv(setting.first.c_str());
    EXPECT_EQ(0, ZUB1SIM_Reset());
}

}  // namespace
