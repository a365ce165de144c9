// wq5bench: measures the collector's record path against the cost of one
// flushed write per record, and the whole collector process, and prints
// one table (also written to a file) of absolute rates, ratios and goals.
//
//   wq5bench [--smoke] [--out FILE] [--collector PATH] [--tables N] [--exchanges N]
//            [--library-tables N] [--real-passes N] [--captures DIR] [--pageload-exchanges N]
//            [--benchmark_...]
//   wq5bench --write-pageload PATH [N [http1|h2|tls|tls-h2]]
//
// --smoke runs every case briefly (CI: it must keep working, its numbers
// mean nothing). Other --benchmark_ options go to Google Benchmark, for
// instance --benchmark_filter=A/ to run only the cases it names (case G then
// only runs with --tables given, case H only with --exchanges given, case I
// only with --library-tables given, case L only with --real-passes given,
// case M only with --pageload-exchanges given). --write-pageload only writes
// case M's capture of N exchanges (default 100,000) to PATH and describes it,
// for profiles and comparisons on the same file: HTTP/1.1 by default, or
// HTTP/2, HTTP/1.1 in TLS 1.3, HTTP/2 in TLS 1.3 (the key log beside it,
// PATH.keys). Case M measures all four.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "bench/cases.h"
#include "bench/workload.h"

namespace wq5bench {
namespace {

struct Options {
    bool smoke = false;
    std::string out = "wq5bench-results.md";
    std::string collector = WQ5_COLLECTOR_PATH;
    long tables = 0;  // case G's smaller size; 0: the mode's default
    long exchanges = 0;  // case H's capture size; 0: the mode's default
    long libraryTables = 0;  // case I's tables per run; 0: the mode's default
    long realPasses = 0;     // case L's passes; 0: the mode's default
    long pageloadExchanges = 0;  // case M's capture size; 0: the mode's default
    std::string captures = WQ5_CAPTURES_DIR;  // case I's largest capture is taken from here
    bool filtered = false;
};

// The median (or only) run of every measurement, by name.
struct Measured {
    double itemsPerSecond = 0;
    double bytesPerSecond = 0;
    std::map<std::string, double> counters;
};

class TableReporter : public benchmark::ConsoleReporter {
public:
    TableReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const bool wanted = run.run_type == Run::RT_Aggregate ? run.aggregate_name == "median" : runs.size() == 1;
            if (run.error_occurred)
                failed.push_back(run.benchmark_name() + ": " + run.error_message);
            if (!wanted || run.error_occurred)
                continue;
            Measured m;
            for (const auto& counter : run.counters) {
                if (counter.first == "items_per_second")
                    m.itemsPerSecond = counter.second.value;
                else if (counter.first == "bytes_per_second")
                    m.bytesPerSecond = counter.second.value;
                else
                    m.counters[counter.first] = counter.second.value;
            }
            // The registered name, and the thread count where there is one.
            const std::string& threads = run.run_name.threads;
            results[run.run_name.function_name + (threads.empty() ? "" : "/" + threads)] = m;
        }
    }

    std::map<std::string, Measured> results;
    std::vector<std::string> failed;  // measurements that could not run
};

std::string fixed(double value, int decimals)
{
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// 1234567 -> "1,234,567"
std::string grouped(double value)
{
    std::string digits = fixed(value, 0);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0 && digits[at - 1] != '-'; at -= 3)
        digits.insert(static_cast<size_t>(at), ",");
    return digits;
}

struct Row {
    std::string caseId, what, rate, mbps, ratio, goal, met;
};

class Table {
public:
    explicit Table(const std::map<std::string, Measured>& results) : m_results(results) {}

    const Measured* find(const std::string& name) const
    {
        auto it = m_results.find(name);
        return it == m_results.end() ? nullptr : &it->second;
    }
    double rate(const std::string& name) const
    {
        const Measured* m = find(name);
        return m != nullptr ? m->itemsPerSecond : 0;
    }
    void add(Row row) { m_rows.push_back(std::move(row)); }
    // A row of records per second and MB/s for a measurement that ran.
    void addRate(const std::string& caseId, const std::string& name, const std::string& what, Row extra = Row())
    {
        const Measured* m = find(name);
        if (m == nullptr)
            return;
        extra.caseId = caseId;
        extra.what = what;
        extra.rate = grouped(m->itemsPerSecond);
        extra.mbps = m->bytesPerSecond > 0 ? fixed(m->bytesPerSecond / 1e6, 1) : "";
        m_rows.push_back(extra);
    }
    std::string markdown() const
    {
        std::ostringstream out;
        out << "| Case | Measurement | records/s | MB/s | Ratio, detail | Goal | Met |\n"
            << "|---|---|--:|--:|---|---|---|\n";
        for (const Row& r : m_rows)
            out << "| " << r.caseId << " | " << r.what << " | " << r.rate << " | " << r.mbps << " | " << r.ratio
                << " | " << r.goal << " | " << r.met << " |\n";
        return out.str();
    }

private:
    const std::map<std::string, Measured>& m_results;
    std::vector<Row> m_rows;
};

const char* yesNo(bool met)
{
    return met ? "yes" : "**no**";
}

// Ratio text "A/B 0.93" and whether it reaches `goal`; empty when either
// side did not run.
std::string ratioText(const char* label, double a, double b, double goal, bool* met)
{
    if (a <= 0 || b <= 0)
        return "";
    *met = *met && a / b >= goal;
    return std::string(label) + " " + fixed(a / b, 2);
}

void addRecordPathRows(Table& t)
{
    const double c = t.rate("C/spdlog");
    const struct {
        const char* variant;
        const char* what;
    } aCases[] = {{"no_limit", "record path, no size limit"},
                  {"limit", "record path, size limit (size asked once per table)"}};
    for (const auto& a : aCases) {
        const double rateA = t.rate(std::string("A/") + a.variant);
        const double rateB = t.rate(std::string("B/") + a.variant);
        bool met = true;
        Row row;
        row.ratio = ratioText("A/B", rateA, rateB, 1.0, &met);
        const std::string vsC = ratioText("A/C", rateA, c, 1.2, &met);
        row.ratio += (row.ratio.empty() || vsC.empty() ? "" : ", ") + vsC;
        row.goal = "A/B ≥ 1.0, A/C ≥ 1.2";
        row.met = row.ratio.empty() ? "" : yesNo(met);
        t.addRate("A", std::string("A/") + a.variant, a.what, row);
    }
    // The metrics' cost on the record path: A without a size limit, with
    // metrics counted and without, in alternating blocks of the same run.
    if (const Measured* m = t.find("A/metrics_cost")) {
        const double cost = m->counters.count("cost_percent") ? m->counters.at("cost_percent") : 0;
        const double off = m->counters.count("off_rate") ? m->counters.at("off_rate") : 0;
        const double on = m->counters.count("on_rate") ? m->counters.at("on_rate") : 0;
        Row row{"A", "record path, no size limit, metrics on (WQ5_METRICS_FILE) against off, pairs of blocks",
                grouped(on), "",
                "cost " + fixed(cost, 2) + " % (median of the pairs); off " + grouped(off) + " records/s",
                "cost < 2 %", yesNo(cost < 2)};
        t.add(row);
    }
    t.addRate("B", "B/no_limit", "floor: fwrite + fflush per record, clock read");
    t.addRate("B", "B/limit", "floor with fstat per record");
    t.addRate("C", "C/spdlog", "spdlog basic_file_sink_mt, \"%v\", flush every message");

    Row d;
    const double rateD = t.rate("D/format");
    d.goal = "≥ 1,000,000 records/s";
    d.met = yesNo(rateD >= 1e6);
    t.addRate("D", "D/format", "formatting alone (GUID, header, common, HTTP, footer)", d);

    const double single = t.rate("E/threads/threads:1"), floor = t.rate("B/no_limit");
    for (int threads : {1, 2, 4, 8}) {
        const std::string name = "E/threads/threads:" + std::to_string(threads);
        Row e;
        bool met = true, ignored = true;
        e.ratio = ratioText("E/B", t.rate(name), floor, 0.9, &met);
        const std::string vs1 = ratioText("vs 1 thread", t.rate(name), single, 0, &ignored);
        e.ratio += (e.ratio.empty() || vs1.empty() ? "" : ", ") + vs1;
        e.goal = "E/B ≥ 0.9";
        e.met = e.ratio.empty() ? "" : yesNo(met);
        t.addRate("E", name, "record path, " + std::to_string(threads) + " thread(s) at once, total", e);
    }

    const double two = t.rate("E/threads/threads:2"), twoCounted = t.rate("E/metrics/threads:2");
    if (two > 0 && twoCounted > 0) {
        Row row;
        row.ratio = "vs 2 threads without " + fixed(twoCounted / two, 3);
        row.goal = "reported";
        t.addRate("E", "E/metrics/threads:2", "record path, 2 threads at once, metrics on, total", row);
    }

    const Measured* f = t.find("F/rollover");
    if (f != nullptr) {
        Row row;
        const double opens = f->counters.count("opens") ? f->counters.at("opens") : 0;
        bool ignored = true;
        row.ratio = ratioText("F/A(limit)", f->itemsPerSecond, t.rate("A/limit"), 0, &ignored);
        row.goal = "reported: " + fixed(opens, 0) + " opens/s";
        t.addRate("F", "F/rollover", "rollover at 1 MiB, " + std::to_string(OLDER_FILES) + " older files of the day",
                  row);
    }
    const struct {
        const char* name;
        const char* what;
    } steps[] = {{"F/naming", "one open: naming (glob + parse), default trace"},
                 {"F/naming_trace_off", "one open: naming, trace errors only"},
                 {"F/retention", "one open: retention scan (readdir + stat)"}};
    for (const auto& step : steps) {
        const double perSecond = t.rate(step.name);
        if (perSecond > 0)
            t.add({"F", step.what, "", "", fixed(1e6 / perSecond, 0) + " µs per open", "reported", ""});
    }
}

void addProcessRows(Table& t, const ProcessRun& small, const ProcessRun& large)
{
    const double limitKiB = 8 * 1024;
    for (const ProcessRun* run : {&small, &large}) {
        Row row;
        row.caseId = "G";
        row.what = "collector process, " + grouped(static_cast<double>(run->tables)) + " tables";
        if (!run->complete) {
            row.met = "**failed**: " + run->problem;
            t.add(row);
            continue;
        }
        row.rate = grouped(run->recordsPerSecond);
        row.mbps = fixed(run->megabytesPerSecond, 1);
        row.ratio = "peak " + fixed(run->peakKiB / 1024.0, 2) + " MiB, resident " +
                    fixed(run->residentKiB / 1024.0, 2) + " MiB";
        row.goal = "peak ≤ 8 MiB";
        row.met = yesNo(run->peakKiB <= limitKiB);
        t.add(row);
    }
    if (small.complete && large.complete) {
        // Resident memory once every table was given back. "No growth":
        // within what the allocator keeps or returns by chance, far below
        // one byte per table of the larger run.
        const long growth = large.residentKiB - small.residentKiB;
        const long slackKiB = 256;
        t.add({"G", "resident growth from " + grouped(static_cast<double>(small.tables)) + " to " +
                        grouped(static_cast<double>(large.tables)) + " tables",
               "", "", (growth >= 0 ? "+" : "") + std::to_string(growth) + " KiB",
               "no growth (≤ " + std::to_string(slackKiB) + " KiB)", yesNo(growth <= slackKiB)});
    }
}

// Case H as it ran: the capture file, the library's runs in this process
// (the median by time is reported) and the collector process on it.
struct CaptureCase {
    bool ran = false;
    CaptureFile file;
    double writeSeconds = 0;
    LibraryRun library;
    int libraryRuns = 0;
    ProcessRun process;
    std::vector<std::string> records;  // a sample of what the process wrote
    std::vector<std::string> failed;
};

void runCaptureCase(CaptureCase& h, const TempDir& dir, long exchanges, int libraryRuns)
{
    h.ran = true;
    const long connections = std::max(1L, exchanges / CAPTURE_EXCHANGES_PER_CONNECTION);
    std::cerr << "H: a capture of " << connections * CAPTURE_EXCHANGES_PER_CONNECTION
              << " exchanges, read by the library and by the collector process\n";
    const auto start = std::chrono::steady_clock::now();
    h.file = writeCaptureFile(dir.path() + "/http.pcap", connections);
    h.writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::vector<LibraryRun> runs;
    for (int i = 0; i < libraryRuns; ++i) {
        runs.push_back(runCaptureLibrary(h.file));
        if (!runs.back().complete) {
            h.failed.push_back("H, library: " + runs.back().problem);
            break;
        }
    }
    std::sort(runs.begin(), runs.end(), [](const LibraryRun& a, const LibraryRun& b) { return a.seconds < b.seconds; });
    h.library = runs[runs.size() / 2];
    h.libraryRuns = static_cast<int>(runs.size());

    const std::vector<std::string> everySwitch = {
        "WQ5_LOG_HTTP=Y",     "WQ5_LOG_HTTPOBJ=Y",    "WQ5_LOG_HTTPS=Y",      "WQ5_LOG_MS_VIDEO=Y",
        "WQ5_LOG_MS_AUDIO=Y", "WQ5_LOG_REAL_VIDEO=Y", "WQ5_LOG_REAL_AUDIO=Y", "WQ5_LOG_QUICKTIME=Y"};
    h.process = runCollector(WQ5_COLLECTOR_PATH, h.file.path, 1, everySwitch, h.file.exchanges, 1000, &h.records);
    if (!h.process.complete)
        h.failed.push_back("H, collector process: " + h.process.problem);
}

void addCaptureRows(Table& t, const CaptureCase& h)
{
    if (!h.ran)
        return;
    const std::string size = grouped(static_cast<double>(h.file.exchanges)) + " exchanges (" +
                             grouped(static_cast<double>(h.file.connections)) + " connections, " +
                             fixed(h.file.bytes / 1e6, 1) + " MB)";
    const LibraryRun& a = h.library;
    Row library{"H", "library: capture of " + size + " into tables, 1 delivery thread, exchanges/s", "", "", "",
                "≥ 100,000 exchanges/s on one core", ""};
    if (!a.complete) {
        library.met = "**failed**: " + a.problem;
    } else {
        const double perCpu = static_cast<double>(a.exchanges) / a.cpuSeconds;
        library.rate = grouped(perCpu);
        library.ratio = "per CPU second; wall " + grouped(static_cast<double>(a.exchanges) / a.seconds) +
                        "/s; " + fixed(a.cpuSeconds, 2) + " s CPU in " + fixed(a.seconds, 2) + " s wall; median of " +
                        std::to_string(h.libraryRuns);
        library.met = yesNo(perCpu >= 100000);
    }
    t.add(library);

    const ProcessRun& b = h.process;
    const double floor = t.rate("H/floor");
    Row process{"H", "collector process: the same capture, every switch on", "", "", "", "≥ 0.5 × floor", ""};
    if (!b.complete) {
        process.met = "**failed**: " + b.problem;
    } else {
        process.rate = grouped(b.recordsPerSecond);
        process.mbps = fixed(b.megabytesPerSecond, 1);
        bool met = true;
        process.ratio = ratioText("H/floor", b.recordsPerSecond, floor, 0.5, &met);
        process.ratio += (process.ratio.empty() ? "" : ", ") + std::string("peak ") +
                         fixed(b.peakKiB / 1024.0, 2) + " MiB";
        process.met = floor > 0 ? yesNo(met) : "";
    }
    t.add(process);
    t.addRate("H", "H/floor", "floor: fwrite + fflush per record, on records of the line above");
}

// Case M as it ran, for one protocol: the page-load capture and the
// collector process on it, with the library's default capture threads and
// with one.
struct PageloadCase {
    PageloadFile file;
    std::vector<std::pair<int, ProcessRun>> runs;  // capture threads (0: default), the run
    std::vector<std::string> failed;
};

void runPageloadCase(PageloadCase& m, const std::string& collector, long exchanges, Protocol protocol)
{
    // The file (up to a GB) lives only as long as the case.
    TempDir dir("M");
    m.file = writePageloadFile(dir.path() + "/pageload.pcap", exchanges, protocol);
    if (!m.file.written) {
        m.failed.push_back(std::string("M, ") + protocolName(protocol) + ": " + m.file.problem);
        return;
    }
    std::cerr << "M, " << protocolName(protocol) << ": " << describePageloadFile(m.file) << "\n";
    for (const int threads : {0, 1}) {
        m.runs.emplace_back(threads, runPageload(collector, m.file, threads));
        if (!m.runs.back().second.complete)
            m.failed.push_back(std::string("M, ") + protocolName(protocol) +
                               ", collector process: " + m.runs.back().second.problem);
    }
}

void addPageloadRows(Table& t, const PageloadCase& m)
{
    if (!m.file.written)
        return;
    const PageloadFile& f = m.file;
    const std::string size = std::string(protocolName(f.protocol)) + ", " + grouped(static_cast<double>(f.exchanges)) + " exchanges (" +
                             grouped(static_cast<double>(f.connections)) + " connections, " +
                             grouped(static_cast<double>(f.packets)) + " packets, " + fixed(f.bytes / 1e6, 0) +
                             " MB)";
    const long cpus = std::max(1L, std::min(8L, static_cast<long>(std::thread::hardware_concurrency())));
    for (const auto& [threads, p] : m.runs) {
        const std::string workers =
            threads == 0 ? std::to_string(cpus) + " capture threads (the default here)" : "1 capture thread";
        Row packets{"M", "collector process: page loads, " + size + ", every switch on, " + workers + ", packets/s",
                    "", "", "", "≥ 1,000,000 packets/s", ""};
        Row exchanges{"M", "the same run: exchanges (= records)/s", "", "", "", "≥ 70,000 exchanges/s", ""};
        if (!p.complete || p.cpuSeconds <= 0) {
            packets.met = exchanges.met = "**failed**: " + p.problem;
        } else {
            const double packetRate = static_cast<double>(f.packets) / p.cpuSeconds;
            const double exchangeRate = static_cast<double>(f.exchanges) / p.cpuSeconds;
            const double recordBytes = p.megabytesPerSecond * p.seconds;  // MB written
            packets.rate = grouped(packetRate);
            packets.ratio = "per CPU second; wall " + grouped(static_cast<double>(f.packets) / p.seconds) + "/s; " +
                            fixed(p.cpuSeconds, 2) + " s CPU (user " + fixed(p.userSeconds, 2) + ", system " +
                            fixed(p.systemSeconds, 2) + ") in " + fixed(p.seconds, 2) + " s wall; " +
                            fixed(static_cast<double>(f.packets) / static_cast<double>(f.exchanges), 1) +
                            " packets an exchange";
            packets.met = yesNo(packetRate >= 1e6);
            exchanges.met = yesNo(exchangeRate >= 70000);
            exchanges.rate = grouped(exchangeRate);
            exchanges.mbps = fixed(recordBytes / p.cpuSeconds, 1);
            exchanges.ratio = "per CPU second; wall " + grouped(static_cast<double>(f.exchanges) / p.seconds) +
                              "/s; peak " + fixed(p.peakKiB / 1024.0, 2) + " MiB";
        }
        // The goals are HTTP/1.1's; the other protocols are measured beside it.
        if (f.protocol != Protocol::HTTP1) {
            packets.goal = exchanges.goal = "beside HTTP/1.1";
            if (p.complete && p.cpuSeconds > 0) packets.met = exchanges.met = "";
        }
        t.add(packets);
        t.add(exchanges);
    }
}

// Case I as it ran: each capture with each number of delivery threads.
struct LibraryCase {
    bool ran = false;
    std::vector<LibraryAloneRun> runs;
    std::string missing;  // why the largest capture could not be measured
};

// The recorded capture (".har") of `dir` that `score` rates highest; empty
// when none.
template <class Score>
std::string bestCapture(const std::string& dir, Score score)
{
    std::string best;
    uintmax_t bestScore = 0;
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(dir, error)) {
        const std::string name = file.path().string();
        if (name.size() < 4 || name.compare(name.size() - 4, 4, ".har") != 0 || !file.is_regular_file(error))
            continue;
        const uintmax_t value = score(file);
        if (value > bestScore) {
            bestScore = value;
            best = name;
        }
    }
    return best;
}

// The largest capture of `dir`, by bytes.
std::string largestCapture(const std::string& dir)
{
    return bestCapture(dir, [](const std::filesystem::directory_entry& file) {
        std::error_code error;
        return file.file_size(error);
    });
}

// The capture of `dir` with the most entries and pages together (its
// "startedDateTime" fields: one per entry and one per page).
std::string richestCapture(const std::string& dir)
{
    return bestCapture(dir, [](const std::filesystem::directory_entry& file) {
        std::ifstream in(file.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        uintmax_t entries = 0;
        for (size_t at = text.find("\"startedDateTime\""); at != std::string::npos;
             at = text.find("\"startedDateTime\"", at + 1))
            ++entries;
        return entries;
    });
}

// Case L: the whole collector process replaying the recorded capture with
// the most entries in a loop, unpaced, with 1 and 4 delivery threads.
// Records per second from the second pass on: a run of one pass and a run
// of `passes` passes, the difference of their records over the difference
// of their times, so that start-up and the one conversion cancel out.
// Against the floor on the records the process wrote (L/floor).
struct RealCase {
    std::string file;
    long passes = 0;
    struct Threads {
        int threads = 0;
        ProcessRun one, many, tenfold;
    };
    std::vector<Threads> runs;
    std::vector<std::string> records;  // a sample of what the process wrote
    std::vector<std::string> failed;
};

void runRealCase(RealCase& l, const std::string& captures, long passes)
{
    l.file = richestCapture(captures);
    l.passes = passes;
    if (l.file.empty()) {
        l.failed.push_back("L: no capture in " + captures);
        return;
    }
    std::cerr << "L: the collector process replaying " << l.file << ", 1 and " << passes << " passes\n";
    const std::vector<std::string> kinds = {"WQ5_LOG_HTTP=Y", "WQ5_LOG_HTTPOBJ=Y", "WQ5_LOG_HTTPS=Y",
                                            "WQ5_LOG_MS_VIDEO=Y", "WQ5_LOG_MS_AUDIO=Y", "WQ5_LOG_REAL_VIDEO=Y",
                                            "WQ5_LOG_REAL_AUDIO=Y", "WQ5_LOG_QUICKTIME=Y"};
    for (int threads : {1, 4}) {
        std::vector<std::string> settings = kinds;
        settings.push_back("ZUB1_THREADS=" + std::to_string(threads));
        RealCase::Threads t;
        t.threads = threads;
        t.one = runCollector(WQ5_COLLECTOR_PATH, l.file, 1, settings, -1, 0, nullptr);
        const long perPass = t.one.records;
        t.many = runCollector(WQ5_COLLECTOR_PATH, l.file, passes, settings, perPass * passes,
                              l.records.empty() ? 2000 : 0, l.records.empty() ? &l.records : nullptr);
        if (threads == 1)
            t.tenfold = runCollector(WQ5_COLLECTOR_PATH, l.file, passes * 10, settings, perPass * passes * 10, 0, nullptr);
        for (const ProcessRun* run : {&t.one, &t.many, &t.tenfold})
            if (run->seconds > 0 && !run->complete)
                l.failed.push_back("L, " + std::to_string(threads) + " thread(s): " + run->problem);
        l.runs.push_back(t);
    }
}

void addRealRows(Table& t, const RealCase& l)
{
    if (l.runs.empty())
        return;
    const double floor = t.rate("L/floor");
    const std::string name = std::filesystem::path(l.file).filename().string();
    for (const RealCase::Threads& run : l.runs) {
        Row row{"L", "collector process: " + name + ", " + std::to_string(run.threads) + " delivery thread(s), " +
                         grouped(static_cast<double>(l.passes)) + " passes, from the second on",
                "", "", "", "≥ 0.7 × floor", ""};
        const double records = static_cast<double>(run.many.records - run.one.records);
        const double seconds = run.many.seconds - run.one.seconds;
        if (!run.one.complete || !run.many.complete || seconds <= 0) {
            row.met = "**failed**";
        } else {
            bool met = true;
            row.rate = grouped(records / seconds);
            row.ratio = ratioText("L/floor", records / seconds, floor, 0.7, &met) + ", " +
                        grouped(static_cast<double>(run.one.records)) + " records a pass; peak " +
                        fixed(run.many.peakKiB / 1024.0, 2) + " MiB";
            row.met = floor > 0 ? yesNo(met) : "";
        }
        t.add(row);
        if (run.tenfold.complete && run.many.complete) {
            const long growth = run.tenfold.residentKiB - run.many.residentKiB;
            t.add({"L", "resident growth from " + grouped(static_cast<double>(l.passes)) + " to " +
                            grouped(static_cast<double>(l.passes * 10)) + " passes, " +
                            std::to_string(run.threads) + " thread(s)",
                   "", "", (growth >= 0 ? "+" : "") + std::to_string(growth) + " KiB; peak " +
                               fixed(run.tenfold.peakKiB / 1024.0, 2) + " MiB",
                   "no growth (≤ 256 KiB); peak ≤ 8 MiB + images", yesNo(growth <= 256 && run.tenfold.peakKiB <= 8 * 1024 + 64)});
        }
    }
    t.addRate("L", "L/floor", "floor: fwrite + fflush per record, on records of the lines above");
}

void runLibraryCase(LibraryCase& i, const TempDir& dir, const std::string& captures, long tables)
{
    i.ran = true;
    const std::string page = dir.path() + "/page.har";
    {
        std::ofstream out(page, std::ios::binary);
        out << captureHar();
    }
    std::vector<std::string> files = {page};
    const std::string largest = largestCapture(captures);
    if (largest.empty())
        i.missing = "no capture in " + captures;
    else
        files.push_back(largest);
    std::cerr << "I: the library alone, " << tables << " tables a run\n";
    for (const std::string& file : files)
        for (int threads : {1, 2})
            i.runs.push_back(runLibraryAlone(file, tables, threads, dir.path() + "/result.txt"));
}

void addLibraryRows(Table& t, const LibraryCase& i)
{
    if (!i.ran)
        return;
    // The tables the collector writes per second: A's records per second
    // over the records of one of these tables (every entry gives a record).
    const double records = t.rate("A/no_limit");
    for (const LibraryAloneRun& run : i.runs) {
        const std::string name = std::filesystem::path(run.file).filename().string();
        Row row{"I", "library alone: " + name + ", " + std::to_string(run.threads) + " delivery thread(s), " +
                         grouped(static_cast<double>(run.tables)) + " tables, tables/s",
                "", "", "", "≥ 10 × the collector's tables/s", ""};
        if (!run.complete) {
            row.met = "**failed**: " + run.problem;
            t.add(row);
            continue;
        }
        const double perTable = static_cast<double>(run.entriesPerPass) / static_cast<double>(run.tablesPerPass);
        // Per CPU second of the whole process, as A counts per CPU second
        // of its thread: on a shared machine the wall-clock rate shows the
        // other work as much as the library.
        const double rate = static_cast<double>(run.tables) / run.cpuSeconds;
        row.rate = grouped(rate);
        row.ratio = "per CPU second; wall " + grouped(static_cast<double>(run.tables) / run.seconds) + "/s; " +
                    std::to_string(run.tablesPerPass) + " table(s) of " + fixed(perTable, 1) + " entries a pass";
        if (records > 0 && perTable > 0) {
            const double collector = records / perTable;
            row.ratio += "; " + fixed(rate / collector, 1) + " × the collector's " + grouped(collector) + " tables/s";
            row.met = yesNo(rate >= 10 * collector);
        }
        t.add(row);
    }
    for (const LibraryAloneRun& run : i.runs) {
        if (!run.complete || run.threads != 2)
            continue;
        const std::string name = std::filesystem::path(run.file).filename().string();
        t.add({"I", "library alone: memory replaying " + name, "", "",
               "converted images " + fixed(run.imageBytes / 1024.0, 1) + " KiB; peak " +
                   fixed(run.peakKiB / 1024.0, 2) + " MiB, " + fixed(run.baseKiB / 1024.0, 2) +
                   " MiB before registering; one pass with its conversion " + fixed(run.loadSeconds * 1000, 1) + " ms",
               "reported", ""});
    }
    if (!i.missing.empty())
        t.add({"I", "library alone: the largest capture", "", "", "", "", "**failed**: " + i.missing});
}

std::string firstLine(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, key.size(), key) == 0) {
            const auto colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    return "unknown";
}

// Where the benchmark ran: processor, cores, kernel, and the file system
// and device of the temporary directory that the log files went to.
std::string machine()
{
    struct utsname name;
    uname(&name);
    const char* tmp = std::getenv("TMPDIR");
    const std::string dir = tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp";
    struct statfs fs;
    std::string fsType = "unknown";
    if (statfs(dir.c_str(), &fs) == 0) {
        const std::map<long, const char*> types = {{0xEF53, "ext4"}, {0x58465342, "xfs"}, {0x01021994, "tmpfs"},
                                                   {0x9123683E, "btrfs"}, {0x794c7630, "overlayfs"}};
        auto it = types.find(static_cast<long>(fs.f_type));
        char hex[32];
        snprintf(hex, sizeof hex, "type 0x%lx", static_cast<unsigned long>(fs.f_type));
        fsType = it != types.end() ? it->second : hex;
    }
    std::string device = "unknown";
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        const std::string sys = "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
        device = firstLine(sys + "/uevent", "DEVNAME=");
        if (device != "unknown")
            device = device.substr(device.find('=') + 1);
        std::ifstream rotational(sys + "/queue/rotational");
        int spinning = -1;
        if (rotational >> spinning)
            device += ", queue/rotational=" + std::to_string(spinning);
    }
    std::ostringstream out;
    out << "- Processor: " << firstLine("/proc/cpuinfo", "model name") << ", " << sysconf(_SC_NPROCESSORS_ONLN)
        << " cores online\n"
        << "- Kernel: " << name.sysname << " " << name.release << " " << name.machine << "\n"
        << "- Log files in: " << dir << " (" << fsType << " on " << device << ")\n";
    return out.str();
}

// The load of the machine (1, 5 and 15 minutes): other work on the same
// cores shows in every number.
std::string loadAverage()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    if (!(in >> one >> five >> fifteen))
        return "unknown";
    return fixed(one, 2) + " " + fixed(five, 2) + " " + fixed(fifteen, 2);
}

std::string timestamp()
{
    char text[32];
    const time_t now = time(nullptr);
    struct tm fields;
    strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", gmtime_r(&now, &fields));
    return text;
}

Options parseOptions(int argc, char** argv, std::vector<char*>& rest)
{
    Options o;
    rest.push_back(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--smoke")
            o.smoke = true;
        else if (arg == "--out" && i + 1 < argc)
            o.out = argv[++i];
        else if (arg == "--collector" && i + 1 < argc)
            o.collector = argv[++i];
        else if (arg == "--tables" && i + 1 < argc)
            o.tables = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--exchanges" && i + 1 < argc)
            o.exchanges = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--library-tables" && i + 1 < argc)
            o.libraryTables = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--real-passes" && i + 1 < argc)
            o.realPasses = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--captures" && i + 1 < argc)
            o.captures = argv[++i];
        else if (arg == "--pageload-exchanges" && i + 1 < argc)
            o.pageloadExchanges = std::strtol(argv[++i], nullptr, 10);
        else {
            o.filtered = o.filtered || arg.rfind("--benchmark_filter", 0) == 0;
            rest.push_back(argv[i]);
        }
    }
    return o;
}

}  // namespace
}  // namespace wq5bench

int main(int argc, char** argv)
{
    using namespace wq5bench;
    if (argc == 6 && std::string(argv[1]) == "--library-alone")
        return libraryAloneMain(argv[2], std::strtol(argv[3], nullptr, 10), std::atoi(argv[4]), argv[5]);
    if (argc >= 3 && argc <= 5 && std::string(argv[1]) == "--write-pageload") {
        const long exchanges = argc >= 4 ? std::strtol(argv[3], nullptr, 10) : PAGELOAD_EXCHANGES;
        const std::string name = argc == 5 ? argv[4] : "http1";
        const Protocol protocol = name == "h2"       ? Protocol::HTTP2
                                  : name == "tls"    ? Protocol::TLS_HTTP1
                                  : name == "tls-h2" ? Protocol::TLS_HTTP2
                                                     : Protocol::HTTP1;
        const PageloadFile file = writePageloadFile(argv[2], exchanges, protocol);
        if (!file.written) {
            std::cerr << "wq5bench: " << file.problem << "\n";
            return 1;
        }
        std::cout << file.path << ": " << protocolName(file.protocol) << ", " << describePageloadFile(file)
                  << (file.keyLog.empty() ? "" : "; keys in " + file.keyLog) << "\n";
        return 0;
    }
    std::vector<char*> args;
    const Options options = parseOptions(argc, argv, args);

    // The record path traces as the collector does by default (errors,
    // flow, info), into a file of the run: what case F's opens trace is
    // part of their cost.
    TempDir traceDir("trace");
    const std::string traceFile = traceDir.path() + "/trace.log";
    setenv("MOQ_TRACE_FILE", traceFile.c_str(), 1);
    unsetenv("MOQ_TRACE");

    // Repetitions of all measurements are interleaved, so that a slow
    // moment of the shared machine does not fall on one case only.
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    if (!options.smoke)
        args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 2;

    const std::string loadBefore = loadAverage();
    const double minTime = options.smoke ? 0.05 : 0.5;
    const int repetitions = options.smoke ? 1 : 5;
    registerRecordPath(minTime, repetitions);

    // Case H runs first: its floor is measured on the records its collector
    // process wrote, interleaved with the other cases.
    TempDir captureDir("H");
    CaptureCase capture;
    if (captureSupported() && (!options.filtered || options.exchanges > 0)) {
        const long exchanges = options.exchanges > 0 ? options.exchanges : options.smoke ? 2000 : 100000;
        runCaptureCase(capture, captureDir, exchanges, options.smoke ? 1 : 3);
        if (!capture.records.empty())
            registerFloorOn("H/floor", capture.records, minTime, repetitions);
    }
    // Case L too: its floor is measured on the records of its process.
    RealCase real;
    if (!options.filtered || options.realPasses > 0) {
        const long passes = options.realPasses > 0 ? options.realPasses : options.smoke ? 2000 : 20000;
        runRealCase(real, options.captures, passes);
        if (!real.records.empty())
            registerFloorOn("L/floor", real.records, minTime, repetitions);
    }
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    Table table(reporter.results);
    addRecordPathRows(table);
    std::vector<std::string> failed = reporter.failed;
    failed.insert(failed.end(), capture.failed.begin(), capture.failed.end());
    if (!options.filtered || options.tables > 0) {
        const long tables = options.tables > 0 ? options.tables : options.smoke ? 100 : 5000;
        std::cerr << "G: the collector process over " << tables << " and " << tables * 10 << " tables\n";
        const ProcessRun small = runWholeProcess(options.collector, tables);
        const ProcessRun large = runWholeProcess(options.collector, tables * 10);
        addProcessRows(table, small, large);
        for (const ProcessRun* run : {&small, &large})
            if (!run->complete)
                failed.push_back("G, " + std::to_string(run->tables) + " tables: " + run->problem);
    }
    addCaptureRows(table, capture);
    if (!options.filtered || options.pageloadExchanges > 0) {
        const long exchanges =
            options.pageloadExchanges > 0 ? options.pageloadExchanges : options.smoke ? 2000 : PAGELOAD_EXCHANGES;
        // The same page loads in HTTP/1.1, HTTP/2 and TLS 1.3 with the keys.
        for (const Protocol protocol :
             {Protocol::HTTP1, Protocol::HTTP2, Protocol::TLS_HTTP1, Protocol::TLS_HTTP2}) {
            PageloadCase pageload;
            runPageloadCase(pageload, options.collector, exchanges, protocol);
            addPageloadRows(table, pageload);
            failed.insert(failed.end(), pageload.failed.begin(), pageload.failed.end());
        }
    }
    addRealRows(table, real);
    failed.insert(failed.end(), real.failed.begin(), real.failed.end());
    LibraryCase library;
    TempDir libraryDir("I");
    if (!options.filtered || options.libraryTables > 0) {
        const long tables = options.libraryTables > 0 ? options.libraryTables : options.smoke ? 2000 : 300000;
        runLibraryCase(library, libraryDir, options.captures, tables);
        for (const LibraryAloneRun& run : library.runs)
            if (!run.complete)
                failed.push_back("I, " + run.file + ": " + run.problem);
    }
    addLibraryRows(table, library);

    std::ostringstream report;
    report << "Run " << timestamp() << (options.smoke ? " (smoke: numbers mean nothing)" : "") << ", "
           << RECORDS_PER_TABLE << " records per table (one page, nine objects)\n\n"
           << machine() << "- Load average (1, 5, 15 min) before the run: " << loadBefore
           << "; after: " << loadAverage() << "\n\n"
           << table.markdown() << "\n"
           << "records/s: A to D and F per CPU second of the measuring thread (the median of interleaved\n"
           << "repetitions), E and G per second of wall-clock time. H: the library's exchanges per CPU second\n"
           << "of the process (all its threads), the collector process's records per second of wall-clock time,\n"
           << "its floor as B. I: tables per CPU second of the library's process from its second pass on; the\n"
           << "collector's tables/s are A's records/s over the entries of one table. L: the collector process's\n"
           << "records per second of wall-clock time from its second pass on, its floor as B. M: the collector\n"
           << "process's packets and exchanges (= records) per CPU second of the process (all its threads, until\n"
           << "the status file appeared), wall-clock rates beside them. MB/s: millions of record bytes.\n";
    std::cout << "\n" << report.str();
    std::ofstream out(options.out);
    out << report.str();
    if (!out) {
        std::cerr << "wq5bench: cannot write " << options.out << "\n";
        return 1;
    }
    // A case that could not run is a broken benchmark; slow numbers never
    // are.
    for (const std::string& failure : failed)
        std::cerr << "wq5bench: failed: " << failure << "\n";
    return failed.empty() ? 0 : 1;
}
