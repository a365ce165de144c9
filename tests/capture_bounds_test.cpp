// The capture's bounds under crafted floods (pending requests, half-open
// connections, the connection limit split between workers, the memory
// budget, pages that grow too old or too large), and a live capture that
// cannot start: no such interface, no right to capture, an interface that
// appears later.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/packet_craft.h"

namespace {

using namespace wq5test;

// Clients that pipeline `requests` GETs each with a 40 KB User-Agent (8 KiB
// of it kept) on `connections` connections, interleaved, to a server that
// never answers.
void writePipelineFlood(const std::string& path, int connections, int requests)
{
    PacketFile out;
    std::vector<Tcp> conns;
    for (int c = 0; c < connections; ++c) conns.push_back(Tcp{out, static_cast<uint16_t>(43000 + c), 80});
    for (Tcp& conn : conns) conn.open(0);
    const std::string agent = "User-Agent: flood/1 " + std::string(40000, 'u') + "\r\n";
    for (int r = 0; r < requests; ++r) {
        for (Tcp& conn : conns) conn.client(10 + r, httpGet("/r" + std::to_string(r), agent));
    }
    out.writePcap(path, 1);
}

TEST(CaptureBoundsTest, APipelineFloodIsCutAtSixtyFourWaitingRequests)
{
    // 64 waiting requests are allowed: they end unanswered with the capture
    // and are recorded (status 0). The 65th cuts its connection with the 64
    // before it; the 66th to 70th come on it as on a connection seen from
    // its middle, and wait until the end.
    const struct {
        int requests;
        int64_t connectionsCut, exchangesCut, exchanges;
    } rows[] = {{64, 0, 0, 3 * 64}, {70, 3, 3 * 65, 3 * 5}};
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.requests) + " requests on each of 3 connections");
        writePipelineFlood(dir / "pipeline.pcap", 3, row.requests);
        const Replayed got = replayPackets(dir.path, dir / "pipeline.pcap",
                                           {{"ZUB1_CAPTURE_THREADS", "2"}, {"ZUB1_CAPTURE_MEMORY_MB", "8"}});
        EXPECT_EQ(got.count("connectionsCut"), row.connectionsCut);
        EXPECT_EQ(got.count("exchangesCut"), row.exchangesCut);
        EXPECT_EQ(got.count("exchanges"), row.exchanges);
        EXPECT_EQ(static_cast<int64_t>(got.entries.size()), row.exchanges);
        EXPECT_EQ(got.count("memoryBudget"), 8 << 20);
        EXPECT_LE(got.count("memoryPeak"), got.count("memoryBudget"));
    }
}

// `connections` connections that each send the start of a request whose
// User-Agent (8 KiB, all of it kept) never ends.
void writeHalfOpenFlood(const std::string& path, int connections)
{
    PacketFile out;
    const std::string start = "GET /h HTTP/1.1\r\nHost: www.example.com\r\nUser-Agent: " + std::string(8192, 'u');
    for (int c = 0; c < connections; ++c) {
        Tcp conn{out, static_cast<uint16_t>(10000 + c), 80};
        conn.open(c);
        conn.client(c + 2, start);
    }
    out.writePcap(path, 1);
}

constexpr int HALF_OPEN = 1000;
// Each half-open connection holds its kept 8 KiB value: within a budget of
// 2 MiB at most 2 MiB / 8193 = 255 of them fit at once.
constexpr int64_t HALF_OPEN_HELD = (2 << 20) / 8193;

// A half-open flood replayed with `threads` workers and a budget of 2 MiB.
Replayed replayHalfOpenFlood(const TempDir& dir, const char* threads)
{
    writeHalfOpenFlood(dir / "halfopen.pcap", HALF_OPEN);
    return replayPackets(dir.path, dir / "halfopen.pcap", {{"ZUB1_CAPTURE_THREADS", threads}, {"ZUB1_CAPTURE_MEMORY_MB", "2"}});
}

TEST(CaptureBoundsTest, AHalfOpenFloodIsCutToTheMemoryBudget)
{
    TempDir dir;
    const Replayed got = replayHalfOpenFlood(dir, "1");
    EXPECT_GE(got.count("connectionsCut"), HALF_OPEN - HALF_OPEN_HELD);
    EXPECT_LE(got.count("connectionsCut"), HALF_OPEN);
    EXPECT_EQ(got.count("exchanges"), 0);
    EXPECT_EQ(got.count("memoryBudget"), 2 << 20);
    EXPECT_EQ(got.errors, "zub1api: " + (dir / "halfopen.pcap") + ": lost: " + std::to_string(got.count("connectionsCut")) +
                              " connections cut by the bounds\n");
}

// The half-open flood's connections, each of whose requests ends, is
// answered and closed at once: the same packets through the same buffers
// between reader and workers, nothing held for long.
void writeAnsweredLoad(const std::string& path, int connections)
{
    PacketFile out;
    const std::string agent = "User-Agent: " + std::string(8192, 'u') + "\r\n";
    for (int c = 0; c < connections; ++c) {
        Tcp conn{out, static_cast<uint16_t>(10000 + c), 80};
        conn.open(c);
        conn.client(c + 2, httpGet("/h", agent));
        conn.server(c + 3, httpOk("text/plain", "ok"));
        conn.close(c + 4);
    }
    out.writePcap(path, 1);
}

// The same connections answered at once are all recorded within the
// budget of the half-open flood: the exchanges on their way from the
// workers to the sequencer (more than the budget here) make no worker cut
// its connections.
TEST(CaptureBoundsTest, AnsweredConnectionsAreNeverCut)
{
    TempDir dir;
    writeAnsweredLoad(dir / "answered.pcap", HALF_OPEN);
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(std::string(threads) + " workers");
        const Replayed got =
            replayPackets(dir.path, dir / "answered.pcap", {{"ZUB1_CAPTURE_THREADS", threads}, {"ZUB1_CAPTURE_MEMORY_MB", "2"}});
        EXPECT_EQ(got.count("connectionsCut"), 0);
        EXPECT_EQ(got.count("exchanges"), HALF_OPEN);
        EXPECT_EQ(got.entries.size(), static_cast<size_t>(HALF_OPEN));
    }
}

// The budget is a hard bound for what is counted in it, with one worker as
// with several that each hold their own connections. Each worker alone may
// come to hold what fits in the budget once the others are through.
TEST(CaptureBoundsTest, AHalfOpenFloodNeverPassesTheMemoryBudget)
{
    TempDir dir;
    for (const int workers : {1, 3}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        const Replayed got = replayHalfOpenFlood(dir, std::to_string(workers).c_str());
        EXPECT_GE(got.count("connectionsCut"), HALF_OPEN - workers * HALF_OPEN_HELD);
        EXPECT_LE(got.count("memoryPeak"), got.count("memoryBudget"));
    }
}

// The peak resident memory (VmHWM) of a collector that replays `file`
// with `threads` workers and a capture budget of 2 MiB, read once the
// replay is done.
long collectorPeakKb(const std::string& dir, const std::string& file, const std::string& threads)
{
    EXPECT_EQ(mkdir(dir.c_str(), 0700), 0);
    EXPECT_EQ(mkdir((dir + "/log").c_str(), 0700), 0);
    Collector collector(collectorBinary(), collectorEnv(dir, {{"ZUB1_REPLAY", file}, {"ZUB1_CAPTURE_MEMORY_MB", "2"},
                                                              {"ZUB1_CAPTURE_THREADS", threads}, {"MOQ_TRACE", "error"},
                                                              {"ZUB1_THREADS", "1"}}));
    EXPECT_TRUE(collector.started());
    EXPECT_TRUE(waitFor(dir, [&] { return access((dir + "/status.json").c_str(), F_OK) == 0; }));
    long peak = -1;
    std::istringstream status(readFile("/proc/" + std::to_string(collector.pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
    }
    collector.signal(SIGTERM);
    const int exit = collector.wait();
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "wait status " << exit;
    EXPECT_NE(readFile(dir + "/status.json").find("\"exchanges\":"), std::string::npos);
    return peak;
}

// How much more the collector's peak resident memory is with the flood
// than with the answered load of as many connections, in kB.
long floodPeakOverBaselineKb(const std::string& threads)
{
    TempDir dir;
    writeAnsweredLoad(dir / "answered.pcap", HALF_OPEN);
    writeHalfOpenFlood(dir / "halfopen.pcap", HALF_OPEN);
    const long baseline = collectorPeakKb(dir / "answered", dir / "answered.pcap", threads);
    const long flood = collectorPeakKb(dir / "flood", dir / "halfopen.pcap", threads);
    EXPECT_GT(baseline, 0);
    return flood - baseline;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;  // shadow memory and quarantine swell the resident memory
#else
constexpr bool SANITIZED = false;
#endif

// The flood offers four times the budget; one worker holds what it fits
// (the pipeline between several workers keeps batches of packets and
// answered exchanges in flight, which the answered load shows as well, so
// the difference means nothing there). The allocator's overhead per block
// and the run-to-run spread (about 0.15 MiB) are not counted in the
// budget: a quarter of it leaves room for them, not for a capture that
// holds what it should have cut.
TEST(CaptureBoundsTest, TheCollectorReplayingAHalfOpenFloodStaysWithinItsBudget)
{
    if (SANITIZED) GTEST_SKIP() << "resident memory means nothing under a sanitizer";
    EXPECT_LE(floodPeakOverBaselineKb("1"), 2048 + 2048 / 4);
}

// SYNs of 65536 + 10 connections with two workers: each worker holds at
// most 65536 / 2 of them, so at least 10 are cut however the connections
// fall to the workers.
TEST(CaptureBoundsTest, WorkersShareTheConnectionLimit)
{
    TempDir dir;
    PacketFile out;
    for (int i = 0; i < 65536 + 10; ++i) {
        Tcp syn{out, static_cast<uint16_t>(1024 + i % 60000), 80, "10.0.1." + std::to_string(i / 60000)};
        syn.put(true, i / 1000, Tins::TCP::SYN, 1);
    }
    out.writePcap(dir / "syn.pcap", 1);
    const Replayed got = replayPackets(dir.path, dir / "syn.pcap", {{"ZUB1_CAPTURE_THREADS", "2"}});
    EXPECT_GE(got.count("connectionsCut"), 10);
    EXPECT_EQ(got.count("exchanges"), 0);
}

// A page on one keep-alive connection and `objects` objects that name it
// as Referer, object k requested at `first` + k * `every` ms and answered
// 2 ms later.
void writeLongPage(const std::string& path, int objects, int64_t first, int64_t every)
{
    PacketFile out;
    Tcp conn{out, 41000, 80};
    conn.open(0);
    conn.client(10, httpGet("/"));
    conn.server(20, httpOk("text/html", "page"));
    for (int k = 1; k <= objects; ++k) {
        conn.client(first + k * every, httpGet("/o" + std::to_string(k), "Referer: http://www.example.com/\r\n"));
        conn.server(first + k * every + 2, httpOk("image/png", "o"));
    }
    conn.close(first + (objects + 1) * every);
    out.writePcap(path, 1);
}

// Pages that grow too old or too large: the page with the objects done by
// then (or its 500), every later object on its own, each exactly once.
TEST(CaptureBoundsTest, PagesAreDeliveredAtSixtySecondsOrFiveHundredObjects)
{
    const struct {
        const char* name;
        int objects;
        int64_t first, every;
        int onPage;  // objects delivered with the page
    } rows[] = {
        // Opened at 20 ms: object 59 joins at 59.502 s; object 60's request
        // at 60.5 s finds the page 60 s old.
        {"an object a second for ten minutes", 600, 500, 1000, 59},
        // The 500th object fills the page: it goes once that one is done,
        // without waiting for the idle time; the 501st on goes alone.
        {"600 objects within 6 s", 600, 100, 10, 500},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        writeLongPage(dir / "page.pcap", row.objects, row.first, row.every);
        const Replayed got = replayPackets(dir.path, dir / "page.pcap");
        const std::vector<const Got*> page = got.byUrl("http://www.example.com/");
        ASSERT_EQ(page.size(), 1u);
        std::map<int, int> tableSize;
        for (const Got& entry : got.entries) ++tableSize[entry.table];
        EXPECT_EQ(tableSize[page[0]->table], 1 + row.onPage);
        for (int k = 1; k <= row.objects; ++k) {
            const std::vector<const Got*> object = got.byUrl("http://www.example.com/o" + std::to_string(k));
            ASSERT_EQ(object.size(), 1u) << "object " << k;
            if (k <= row.onPage) {
                EXPECT_EQ(object[0]->table, page[0]->table) << "object " << k;
            } else {
                // Alone, and after the page, which went as soon as it could.
                EXPECT_EQ(tableSize[object[0]->table], 1) << "object " << k;
                EXPECT_GT(object[0]->table, page[0]->table) << "object " << k;
            }
        }
        EXPECT_EQ(got.entries.size(), static_cast<size_t>(1 + row.objects));
        EXPECT_EQ(got.count("pagesCut"), 1);
    }
}

// ---- A live capture that cannot start.

bool isRoot() { return geteuid() == 0; }

// True when any user may reach and run `path` (every directory on the way
// searchable by others).
bool runnableByAnyone(const std::string& path)
{
    struct stat info {};
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        if (stat(path.substr(0, slash).c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
    }
    return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IXOTH) != 0;
}

// The collector as user nobody without any capability, capturing on lo:
// refused, said once, the status tells why, the collector goes on.
TEST(CaptureLiveTest, WithoutTheRightToCaptureTheCollectorSaysSoAndGoesOn)
{
    if (!isRoot()) WQ5_SKIP_FOR("needs root to start the collector as nobody without capabilities");
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || access("/usr/bin/setpriv", X_OK) != 0) WQ5_SKIP_FOR("needs user nobody and setpriv");
    if (!runnableByAnyone(collectorBinary())) GTEST_SKIP() << "user nobody cannot reach " << collectorBinary();
    TempDir dir;
    const std::string run = dir / "run";
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((run + "/log").c_str(), 0700), 0);
    ASSERT_EQ(chown(run.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown((run + "/log").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    std::vector<std::string> env;
    for (const auto& setting : collectorEnv(run, {{"ZUB1_CAPTURE", "lo"}, {"MOQ_TRACE", "error"}}))
        if (setting.second != UNSET) env.push_back(setting.first + "=" + setting.second);
    const pid_t pid = spawn({"/usr/bin/setpriv", "--reuid=nobody", "--regid=" + std::to_string(nobody->pw_gid),
                             "--clear-groups", "--inh-caps=-all", "--bounding-set=-all", collectorBinary()},
                            env, dir / "stderr.txt");
    ASSERT_GT(pid, 0);
    const std::string refusal = "lo: no right to capture: needs root or the CAP_NET_RAW capability";
    EXPECT_TRUE(waitFor(run, [&] { return readFile(run + "/status.json").find(refusal) != std::string::npos; }))
        << readFile(dir / "stderr.txt");
    kill(pid, SIGTERM);
    int exit = 0;
    EXPECT_EQ(waitpid(pid, &exit, 0), pid);
    EXPECT_TRUE(WIFEXITED(exit) && WEXITSTATUS(exit) == 0) << "wait status " << exit;
    EXPECT_EQ(readFile(dir / "stderr.txt"), "zub1api: " + refusal + "\n");
    EXPECT_NE(readFile(run + "/status.json").find("\"error\":\"" + refusal + "\""), std::string::npos);
}

// An interface of the test's own appears after the first failure: the
// retry 10 s later captures on it. A dummy interface, or a veth pair where
// the kernel has no dummy driver.
TEST(CaptureLiveTest, AnInterfaceThatAppearsLaterIsCapturedWithinTheRetry)
{
    if (!isRoot()) WQ5_SKIP_FOR("needs root to add an interface");
    if (std::system("ip link show lo >/dev/null 2>&1") != 0) WQ5_SKIP_FOR("needs ip (iproute2)");
    const std::string name = "wq5dmy" + std::to_string(getpid() % 100000);
    const std::string remove = "ip link del " + name + " >/dev/null 2>&1";
    (void)!std::system(remove.c_str());
    TempDir dir;
    ASSERT_EQ(ZUB1SIM_Reset(), 0);
    unsetenv("ZUB1_REPLAY");
    setenv("ZUB1_CAPTURE", name.c_str(), 1);
    setenv("ZUB1_STATUS_FILE", (dir / "status.json").c_str(), 1);
    StderrCapture errors(dir / "stderr.txt");
    ZUB_APPL_ID appl = 0;
    ASSERT_EQ(ZUB1_RegisterApplication(&appl, "livetest", 0, 0), 0);
    const std::string failure = name + ": cannot capture: no such interface";
    EXPECT_TRUE(waitFor(dir.path, [&] { return readFile(dir / "status.json").find(failure) != std::string::npos; }));
    const bool added = std::system(("(ip link add " + name + " type dummy 2>/dev/null || ip link add " + name +
                                    " type veth peer name " + name + "p) && ip link set " + name + " up").c_str()) == 0;
    const std::string capturing = "zub1api: " + name + ": capturing now\n";
    EXPECT_TRUE(added && waitFor(
                             dir.path,
                             [&] {
                                 const std::string status = readFile(dir / "status.json");
                                 return readFile(dir / "stderr.txt").find(capturing) != std::string::npos &&
                                        status.find("\"capture\"") != std::string::npos &&
                                        status.find("\"error\"") == std::string::npos;
                             },
                             std::chrono::seconds(40)))
        << readFile(dir / "status.json");
    EXPECT_EQ(ZUB1_UnregisterApplication(&appl), 0);
    EXPECT_EQ(ZUB1SIM_Reset(), 0);  // stops the capture before its interface goes
    (void)!std::system(remove.c_str());
    unsetenv("ZUB1_CAPTURE");
    EXPECT_EQ(errors.text(), "zub1api: " + failure + "\n" + capturing);
}

}  // namespace
