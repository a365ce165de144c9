// Case I: the collection library alone, replaying a capture in a loop as
// fast as it can to a callback that gives each table straight back. It runs
// in a process of its own (this program started again with
// --library-alone), so that its peak resident memory is the library's and
// not that of the cases before it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/cases.h"
#include "bench/workload.h"
#include "libzub1api/zub1sim.h"
#include "zub/zub1api.h"
#include "zub/zub1rt.h"

extern char** environ;

namespace wq5bench {

namespace {

double cpuNow()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double wallNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// A "VmXXX:  1234 kB" line of this process's status, in KiB.
long ownKiB(const char* field)
{
    std::ifstream in("/proc/self/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// What the callback sees. The moment the first pass has been delivered is
// taken by the callback that delivers its last table.
std::atomic<long> g_tables{0};
std::atomic<long> g_entries{0};
long g_firstPass = 0;
std::atomic<double> g_passWall{0};
std::atomic<double> g_passCpu{0};

void giveBack(void* area)
{
    g_entries.fetch_add(static_cast<const ZUB_RESPONSE_TIME_DATA_TABLE*>(area)->entryCount, std::memory_order_relaxed);
    ZUB1_FreeResponseTimeResult(area);
    if (g_tables.fetch_add(1, std::memory_order_relaxed) + 1 == g_firstPass) {
        g_passWall = wallNow();
        g_passCpu = cpuNow();
    }
}

struct Replayed {
    ZUB1SIM_STATS stats{};
    double wall = 0;  // from registration until idle
    double wallEnd = 0, cpuEnd = 0;  // when it was idle
    bool idle = false;
};

// Replays `file` `loops` times with `threads` delivery threads to every
// filter the collector defines with every switch on.
Replayed replay(const std::string& file, long loops, int threads)
{
    Replayed r;
    for (const char* name : {"ZUB1_RATE", "ZUB1_CAPTURE", "ZUB1_STATUS_FILE", "ZUB1_REGISTER_FAILURES"})
        unsetenv(name);
    setenv("ZUB1_REPLAY", file.c_str(), 1);
    setenv("ZUB1_LOOPS", std::to_string(loops).c_str(), 1);
    setenv("ZUB1_THREADS", std::to_string(threads).c_str(), 1);
    setenv("ZUB1_START_DELAY_MS", "0", 1);
    if (ZUB1SIM_Reset() != 0)
        return r;
    g_tables = 0;
    g_entries = 0;
    ZUB1SIM_HoldDelivery(1);
    const double wall = wallNow();
    ZUB_APPL_ID appl = 0;
    if (ZUB1_RegisterApplication(&appl, "wq5bench", 0, 0) != 0)
        return r;
    defineCollectorFilters(appl, giveBack);
    ZUB1SIM_HoldDelivery(0);
    r.idle = ZUB1SIM_WaitIdle(600000) == 0;
    r.wallEnd = wallNow();
    r.cpuEnd = cpuNow();
    r.wall = r.wallEnd - wall;
    ZUB1SIM_GetStats(&r.stats);
    ZUB1_UnregisterApplication(&appl);
    ZUB1SIM_Reset();
    return r;
}

}  // namespace

int libraryAloneMain(const std::string& file, long tables, int threads, const std::string& out)
{
    const long baseKiB = ownKiB("VmRSS");
    // One pass alone: the conversion, and how many tables a pass holds.
    g_firstPass = 0;
    const Replayed once = replay(file, 1, threads);
    std::ofstream result(out);
    if (!once.idle || once.stats.delivered == 0) {
        result << "problem=" << (once.idle ? "the capture gives no table" : "the library never became idle") << "\n";
        return 1;
    }
    const long perPass = static_cast<long>(once.stats.delivered);
    const long loops = std::max(2L, tables / perPass);
    g_firstPass = perPass;
    const Replayed run = replay(file, loops, threads);
    const long delivered = static_cast<long>(run.stats.delivered);
    std::string problem;
    if (!run.idle)
        problem = "the library never became idle";
    else if (delivered != perPass * loops || g_tables != delivered)
        problem = std::to_string(delivered) + " tables delivered, not " + std::to_string(perPass * loops);
    else if (run.stats.invalid != 0 || run.stats.unmatched != 0)
        problem = "tables invalid or unmatched";
    // Counted from the second pass on: the conversion is not in it.
    result << "problem=" << problem << "\n"
           << "tablesPerPass=" << perPass << "\n"
           << "entriesPerPass=" << g_entries / loops << "\n"
           << "tables=" << delivered - perPass << "\n"
           << "seconds=" << run.wallEnd - g_passWall << "\n"
           << "cpuSeconds=" << run.cpuEnd - g_passCpu << "\n"
           << "loadSeconds=" << once.wall << "\n"
           << "imageBytes=" << run.stats.imageBytes << "\n"
           << "baseKiB=" << baseKiB << "\n"
           << "peakKiB=" << ownKiB("VmHWM") << "\n";
    return problem.empty() ? 0 : 1;
}

LibraryAloneRun runLibraryAlone(const std::string& file, long tables, int threads, const std::string& out)
{
    LibraryAloneRun run;
    run.file = file;
    run.threads = threads;
    std::string self = "/proc/self/exe";
    std::vector<std::string> args = {self, "--library-alone", file, std::to_string(tables), std::to_string(threads),
                                     out};
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        run.problem = "cannot start the library's process";
        return run;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::map<std::string, std::string> values;
    std::ifstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    std::remove(out.c_str());
    const auto number = [&](const char* key) { return values.count(key) ? std::atof(values[key].c_str()) : 0.0; };
    run.problem = values.count("problem") ? values["problem"] : "the library's process wrote no result";
    if (run.problem.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0))
        run.problem = "the library's process failed";
    run.tablesPerPass = static_cast<long>(number("tablesPerPass"));
    run.entriesPerPass = static_cast<long>(number("entriesPerPass"));
    run.tables = static_cast<long>(number("tables"));
    run.seconds = number("seconds");
    run.cpuSeconds = number("cpuSeconds");
    run.loadSeconds = number("loadSeconds");
    run.imageBytes = number("imageBytes");
    run.baseKiB = static_cast<long>(number("baseKiB"));
    run.peakKiB = static_cast<long>(number("peakKiB"));
    run.complete = run.problem.empty() && run.seconds > 0;
    if (run.problem.empty() && !run.complete)
        run.problem = "no time measured";
    return run;
}

}  // namespace wq5bench
