// Case G: build/wq5collector with the simulated collection library
// replaying a capture of the benchmark's page in a loop, unpaced, measured from
// outside: records per second from start until the library reports every
// table given back, and the process's resident memory at that moment.
// Case H runs the same process on a packet capture (runCollector).
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "bench/cases.h"
#include "bench/workload.h"

extern char** environ;

namespace wq5bench {

namespace {

// Waits until `dir/name` exists; re-checks whenever an entry of `dir` is
// created or renamed into it. False when `timeout` passed first or the
// process `pid` ended.
bool waitForFile(const std::string& dir, const std::string& name, pid_t pid, std::chrono::seconds timeout)
{
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd >= 0)
        inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const std::string path = dir + "/" + name;
    struct stat status;
    bool found = stat(path.c_str(), &status) == 0;
    while (!found && std::chrono::steady_clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0) {
        struct pollfd ready = {fd, POLLIN, 0};
        poll(&ready, 1, 100);  // the timeout only notices an ended process
        char events[4096];
        while (fd >= 0 && read(fd, events, sizeof events) > 0) {
        }
        found = stat(path.c_str(), &status) == 0;
    }
    if (fd >= 0)
        close(fd);
    return found;
}

// A "VmXXX:  1234 kB" line of /proc/<pid>/status, in KiB; -1 when absent.
long statusKiB(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// CPU time (user + system) that the process `pid` and all its threads,
// ended ones included, have used so far: its CPU clock in nanoseconds, the
// user and system split from /proc/<pid>/stat in clock ticks.
double cpuSeconds(pid_t pid, double* user, double* system)
{
    *user = *system = 0;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    const size_t name = text.rfind(')');
    if (name != std::string::npos) {
        // Fields from the state (the 3rd) on; utime and stime are the 14th and 15th.
        std::istringstream fields(text.substr(name + 1));
        std::string field;
        const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
        for (int number = 3; fields >> field && number <= 15; ++number) {
            if (number == 14)
                *user = std::strtod(field.c_str(), nullptr) / tick;
            else if (number == 15)
                *system = std::strtod(field.c_str(), nullptr) / tick;
        }
    }
    clockid_t clock;
    timespec used;
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &used) == 0)
        return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
    return *user + *system;
}

// The whole of a small text file.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Lines and bytes of every file in `dir`.
void countLog(const std::string& dir, long* lines, double* bytes)
{
    *lines = 0;
    *bytes = 0;
    std::vector<char> block(1 << 16);
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(file.path(), std::ios::binary);
        while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
            const char* data = block.data();
            for (std::streamsize i = 0; i < in.gcount(); ++i)
                *lines += data[i] == '\n';
            *bytes += static_cast<double>(in.gcount());
        }
    }
}

// Up to `limit` lines of the files in `dir`, each with its newline.
void keepLines(const std::string& dir, size_t limit, std::vector<std::string>* lines)
{
    lines->clear();
    for (const auto& file : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(file.path(), std::ios::binary);
        for (std::string line; lines->size() < limit && std::getline(in, line);)
            lines->push_back(line + "\n");
    }
}

// The environment of the collector: ours without any setting of the
// collector, its two libraries or a sanitizer runtime, plus `settings`.
std::vector<std::string> collectorEnvironment(const std::vector<std::string>& settings)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("WQ5_", 0) != 0 && entry.rfind("ZUB1_", 0) != 0 && entry.rfind("MOQ_", 0) != 0)
            env.push_back(entry);
    }
    env.insert(env.end(), settings.begin(), settings.end());
    return env;
}

}  // namespace

ProcessRun runWholeProcess(const std::string& collector, long tables)
{
    // The benchmark's page as a capture, which the library converts once
    // into one table and then replays `tables` times.
    TempDir dir("G-har");
    const std::string script = dir.path() + "/page.har";
    {
        std::ofstream out(script, std::ios::binary);
        out << captureHar();
    }
    ProcessRun run = runCollector(collector, script, tables, {"WQ5_LOG_HTTP=Y", "WQ5_LOG_HTTPOBJ=Y"},
                                  tables * RECORDS_PER_TABLE, 0, nullptr);
    run.tables = tables;
    return run;
}

ProcessRun runCollector(const std::string& collector, const std::string& replayFile, long loops,
                        const std::vector<std::string>& settings, long expectedRecords, size_t keepRecords,
                        std::vector<std::string>* records)
{
    ProcessRun run;
    TempDir dir("G");
    const std::string& base = dir.path();
    mkdir((base + "/log").c_str(), 0755);

    // The library starts delivering once the start delay has passed after
    // the latest filter definition. With no delay at all, the first table
    // can come between the collector's first and its last filter and find
    // no filter for its kind (the library then drops it as unmatched, and
    // the count below fails); 50 ms lets the collector define all seven.
    std::vector<std::string> env = collectorEnvironment({
        "WQ5_WORK_PATH=" + base, "WQ5_COLLECTOR_ID=bench01", "WQ5_LOG_DIR=log", "ZUB1_REPLAY=" + replayFile,
        "ZUB1_LOOPS=" + std::to_string(loops), "ZUB1_STATUS_FILE=" + base + "/status.json",
        "ZUB1_START_DELAY_MS=50", "MOQ_TRACE_FILE=" + base + "/trace.log"});
    env.insert(env.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(collector.c_str()), nullptr};

    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, collector.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        run.problem = "cannot start " + collector;
        return run;
    }
    const bool idle = waitForFile(base, "status.json", pid, std::chrono::seconds(600));
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Taken before the stop: the collector notices SIGTERM only at its next
    // control pass, and that wait is no work.
    run.cpuSeconds = cpuSeconds(pid, &run.userSeconds, &run.systemSeconds);
    run.status = fileText(base + "/status.json");
    run.peakKiB = statusKiB(pid, "VmHWM");
    run.residentKiB = statusKiB(pid, "VmRSS");
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    long lines = 0;
    double bytes = 0;
    countLog(base + "/log", &lines, &bytes);
    if (records != nullptr)
        keepLines(base + "/log", keepRecords, records);
    if (!idle)
        run.problem = "the library never reported every table given back";
    else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        run.problem = "the collector did not stop with status 0";
    else if (expectedRecords >= 0 && lines != expectedRecords)
        run.problem = "the log holds " + std::to_string(lines) + " records, not " + std::to_string(expectedRecords);
    run.complete = run.problem.empty();
    run.records = lines;
    run.recordsPerSecond = static_cast<double>(lines) / run.seconds;
    run.megabytesPerSecond = bytes / run.seconds / 1e6;
    return run;
}

}  // namespace wq5bench
