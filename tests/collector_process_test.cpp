// The real collector process against our collection library: start-up,
// registration, its refusal and its loss, signals and the trace classes,
// each run read back from its trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using namespace wq5test;

const std::string CONNECTED = "connection successful id = <", REFUSED = "unable to connect.  rc = <";
// The first table says the registration is gone: the collector disconnects,
// registers again at its next pass, and the library (one thread) delivers
// the rest afterwards.
const std::string LOST_SCRIPT = R"({"filter":[0,80],"entries":[{"registeredFlag":0,"rdType":"HTTP"},{"rdType":"HTTP"}]}
{"filter":[0,80],"entries":[{"rdType":"HTTP","httpEntryType":3}]}
{"filter":[0,80],"entries":[]}
)";

struct Case {
    const char* what;
    std::map<std::string, std::string> env;        // over: the HTTP switch on, every trace class, no replay
    std::string awaited;                           // in the trace; "" for the library's counts
    int sig;                                       // sent then: SIGTERM stops in order, others kill
    std::vector<std::vector<std::string>> chains;  // trace texts, each chain in this order
    std::map<std::string, int> counts;             // trace texts and how often
    std::vector<std::string> status;               // in the library's counts
};

const Case CASES[] = {
    // The control thread registers while the main thread traces its start-up: two chains.
    {"registered, then stopped", {}, CONNECTED, SIGTERM,
     {{"> pvomain", "Starting WQ5 Collector...", "WQ5 Collector starts up successfully.", "WQ5 Collector stopped.",
       "< pvomain rc=0"},
      {"Starting WQ5 Collector...", "connecting...", "DefineFilter proto <0> serv <80> rc <0>", CONNECTED, "> pvoquit",
       "Shutting down WQ5 Collector...", "< pvoquit", "disconnecting id = <", "unregistered rc <0>",
       "WQ5 Collector stopped."}},
     {{"DefineFilter proto <", 1}}, {}},
    {"stopped before any registration", {{"ZUB1_REGISTER_FAILURES", "1000000"}}, REFUSED, SIGTERM, {},
     {{"WQ5 Collector stopped.", 1}, {"unregistered rc", 0}, {"DefineFilter", 0}}, {}},
    {"a refused registration is retried at the next pass", {{"ZUB1_REGISTER_FAILURES", "1"}}, CONNECTED, SIGTERM,
     {{REFUSED, CONNECTED}}, {{REFUSED, 1}}, {}},
    {"a lost registration is renewed and every table given back", {{"ZUB1_REPLAY", "script"}, {"ZUB1_THREADS", "1"}},
     "", SIGTERM, {}, {{CONNECTED, 2}, {"unregistered rc <0>", 2}},
     {"\"delivered\":3", "\"freed\":3", "\"badFrees\":0"}},
    {"SIGINT keeps its default action", {}, CONNECTED, SIGINT, {}, {{"Shutting down WQ5 Collector...", 0}}, {}},
    {"SIGHUP keeps its default action", {}, CONNECTED, SIGHUP, {}, {{"Shutting down WQ5 Collector...", 0}}, {}},
    {"no lifecycle lines without the flow class", {{"MOQ_TRACE", "detail"}}, CONNECTED, SIGTERM, {},
     {{"pvomain", 0}, {"pvoquit", 0}, {"Starting WQ5 Collector...", 0}, {"WQ5 Collector stopped.", 0},
      {"Shutting down WQ5 Collector...", 0}, {"unregistered rc <0>", 1}}, {}},
    {"an unusable work path is reported and ignored", {{"WQ5_WORK_PATH", "/nonexistent/wq5"}}, CONNECTED, SIGTERM,
     {}, {{"Error: cannot change to WQ5_WORK_PATH </nonexistent/wq5> errno <2>", 1}, {"WQ5 Collector stopped.", 1}},
     {}},
};

TEST(CollectorProcess, StartsRegistersAndStopsAsEachRunRequires)
{
    for (const Case& run : CASES) {
        SCOPED_TRACE(run.what);
        TempDir dir;
        std::map<std::string, std::string> env = run.env;
        if (env.count("ZUB1_REPLAY") != 0)
            writeFile(env["ZUB1_REPLAY"] = dir / "script.jsonl", LOST_SCRIPT);
        env.insert({"WQ5_LOG_HTTP", "Y"});
        Collector collector(collectorBinary(), collectorEnv(dir.path, env));
        ASSERT_TRUE(collector.started());
        const std::string trace = dir / "trace.log";
        ASSERT_TRUE(waitFor(dir.path, [&] {
            return run.awaited.empty() ? !readFile(dir / "status.json").empty() : countIn(trace, run.awaited) > 0;
        }));
        collector.signal(run.sig);
        const int status = collector.wait();
        EXPECT_TRUE(run.sig == SIGTERM ? WIFEXITED(status) && WEXITSTATUS(status) == 0
                                       : WIFSIGNALED(status) && WTERMSIG(status) == run.sig)
            << "wait status " << status;
        const std::string text = readFile(trace);
        for (const auto& chain : run.chains) {
            long previous = -1;  // where the previous text first appears
            for (const std::string& step : chain) {
                const long at = static_cast<long>(std::min(text.find(step), text.size()));
                EXPECT_TRUE(at < static_cast<long>(text.size()) && at > previous)
                    << "\"" << step << "\" missing or out of order\n" << text;
                previous = at;
            }
        }
        for (const auto& count : run.counts)
            EXPECT_EQ(countIn(trace, count.first), count.second) << count.first;
        for (const std::string& counter : run.status)
            EXPECT_NE(readFile(dir / "status.json").find(counter), std::string::npos) << counter;
    }
}

}  // namespace
