// The filter manager against our collection library, in process: which
// filters each switch defines, with which callback, every table given back
// once while four library threads deliver at once, and no handler torn
// down under a running callback. Registration, its refusal and its loss
// are tested on the real process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "libzub1api/zub1sim.h"
#include "src/mdwriter.h"
#include "src/mfmgr.h"
#include "tests/support/handler_fixture.h"
#include "tests/support/table_builder.h"

namespace {

const char* const SWITCHES[] = {"WQ5_LOG_HTTP",     "WQ5_LOG_HTTPOBJ",    "WQ5_LOG_HTTPS",      "WQ5_LOG_MS_VIDEO",
                                "WQ5_LOG_MS_AUDIO", "WQ5_LOG_REAL_VIDEO", "WQ5_LOG_REAL_AUDIO", "WQ5_LOG_QUICKTIME"};

struct Defined {
    int proto, serv;
    void (*callback)(void*);
};

ZUB1SIM_STATS stats()
{
    ZUB1SIM_STATS s;
    ZUB1SIM_GetStats(&s);
    return s;
}

TEST(FilterManager, OneFilterPerEnabledKindAndEveryTableGivenBackOnce)
{
    wq5test::TempDir dir;
    for (const char* name : {"ZUB1_REPLAY", "ZUB1_STATUS_FILE", "ZUB1_REGISTER_FAILURES"})
        unsetenv(name);
    setenv("WQ5_LOG_DIR", (dir / "log").c_str(), 1);
    setenv("ZUB1_START_DELAY_MS", "0", 1);
    setenv("ZUB1_THREADS", "4", 1);
    ASSERT_EQ(ZUB1SIM_Reset(), 0);
    const struct { const char* what; std::vector<const char*> on; std::vector<Defined> filters; } rows[] = {
        {"nothing on", {}, {}},
        {"objects alone need the HTTP filter", {"WQ5_LOG_HTTPOBJ"}, {{0, 80, gotHttpPage}}},
        {"pages and objects share one filter", {"WQ5_LOG_HTTP", "WQ5_LOG_HTTPOBJ"}, {{0, 80, gotHttpPage}}},
        {"HTTP and secure HTTP", {"WQ5_LOG_HTTP", "WQ5_LOG_HTTPS"}, {{0, 80, gotHttpPage}, {0, 443, gotHttpPage}}},
        {"MS audio and QuickTime", {"WQ5_LOG_QUICKTIME", "WQ5_LOG_MS_AUDIO"}, {{5, 0, gotAudio}, {3, 0, gotVideo}}},
        {"everything", std::vector<const char*>(std::begin(SWITCHES), std::end(SWITCHES)),
         {{0, 80, gotHttpPage}, {0, 443, gotHttpPage}, {1, 0, gotVideo}, {5, 0, gotAudio}, {2, 0, gotVideo},
          {6, 0, gotAudio}, {3, 0, gotVideo}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        for (const char* name : SWITCHES)
            unsetenv(name);
        for (const char* name : r.on)
            setenv(name, "Y", 1);
        FilterManager* manager = FilterManager::instance();
        EXPECT_FALSE(manager->isConnected());
        EXPECT_EQ(manager->connect(), 0);
        EXPECT_TRUE(manager->isConnected());
        ZUB1SIM_FILTER defined[16];
        const int n = ZUB1SIM_GetFilters(defined, 16);
        ASSERT_EQ(n, static_cast<int>(r.filters.size()));
        for (int i = 0; i < n; ++i)
            EXPECT_TRUE(defined[i].protocol == r.filters[i].proto && defined[i].service == r.filters[i].serv &&
                        defined[i].callback == r.filters[i].callback) << "filter " << i;
        const uint64_t before = stats().unregistrations;
        FilterManager::destroyInstance();
        EXPECT_EQ(stats().unregistrations, before + 1);
        EXPECT_EQ(stats().filtersDefined, 0u);
    }

    // Everything on: tables that write nothing (types not written, no
    // entries, negative counts) on every filter, on four threads at once.
    ASSERT_EQ(FilterManager::instance()->connect(), 0);
    const char* const lines[] = {
        R"({"filter":[0,80],"entries":[{"rdType":"HTTP","httpEntryType":3},{"rdType":"NONE"}]})",
        R"({"filter":[0,443],"entries":[]})",
        R"({"filter":[1,0],"entries":[{"rdType":"TCP "}],"entryCount":-1})",
        R"({"filter":[5,0],"entries":[{"rdType":"UDP "}],"entryCount":0})",
        R"({"filter":[2,0],"entries":[{"rdType":"NONE"},{"rdType":"PKTS"}]})",
        R"({"filter":[6,0],"entries":[{"rdType":"STAT"}]})",
        R"({"filter":[3,0],"entries":[{"rdType":"CTXT"}]})"};
    for (int round = 0; round < 60; ++round)
        for (const char* line : lines)
            ASSERT_EQ(ZUB1SIM_DeliverLine(line), 0);
    ASSERT_EQ(ZUB1SIM_WaitIdle(120000), 0);
    const ZUB1SIM_STATS s = stats();
    EXPECT_EQ(s.delivered, 60 * std::size(lines));
    EXPECT_EQ(s.freed, 60 * std::size(lines));
    EXPECT_EQ(s.unmatched + s.badFrees, 0u);
    EXPECT_TRUE(FilterManager::instance()->isConnected());
    FilterManager::destroyInstance();
}

// A callback that runs on after the registration is gone (so that the
// library's unregistration no longer waits for it) still holds the
// handler: destruction waits for it. A table that comes afterwards goes
// back without a manager being made.
std::mutex g_lock;
std::condition_variable g_changed;
bool g_writing = false, g_released = false, g_destroyed = false;

ssize_t heldWrite(int fd, const struct iovec* pieces, int count)
{
    std::unique_lock<std::mutex> lock(g_lock);
    g_writing = true;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return g_released; });
    return writev(fd, pieces, count);
}

TEST(FilterManager, DestructionWaitsForARunningCallbackAndLaterTablesGoBack)
{
    wq5test::TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "log").c_str(), 0700));
    setenv("WQ5_LOG_DIR", (dir / "log").c_str(), 1);
    setenv("WQ5_LOG_MS_VIDEO", "Y", 1);
    ASSERT_EQ(ZUB1SIM_Reset(), 0);
    ASSERT_NE(FilterManager::instance(), nullptr);  // never registered: nothing in the library waits
    zub1sim::Entry video;
    video.rdType = "MSVD";
    const wq5test::TablePtr table = wq5test::laidOut(wq5test::tableOf({video}));
    setWriterIo(WriterIo{&heldWrite, nullptr, nullptr});
    std::thread callback([&] { gotVideo(table.get()); });
    std::unique_lock<std::mutex> lock(g_lock);
    g_changed.wait(lock, [] { return g_writing; });
    std::thread destroyer([] {
        FilterManager::destroyInstance();
        std::lock_guard<std::mutex> guard(g_lock);
        g_destroyed = true;
        g_changed.notify_all();
    });
    // Only a wrong destruction ends within this time; a right one waits for the release.
    EXPECT_FALSE(g_changed.wait_for(lock, std::chrono::milliseconds(300), [] { return g_destroyed; }))
        << "the manager went while a callback was writing";
    g_released = true;
    g_changed.notify_all();
    lock.unlock();
    callback.join();
    destroyer.join();
    setWriterIo(WriterIo{nullptr, nullptr, nullptr});
    EXPECT_EQ(FilterManager::existing(), nullptr);
    gotVideo(table.get());
    EXPECT_EQ(FilterManager::existing(), nullptr);
    EXPECT_EQ(stats().badFrees, 2u) << "both tables went back to the library (as foreign ones)";
    EXPECT_EQ(1u, wq5test::lines(wq5test::readLogDir(dir / "log")).size()) << "the held record was written whole";
}

}  // namespace
