// The cases of the benchmark and what main needs to know of them.
#ifndef WQ5_BENCH_CASES_H
#define WQ5_BENCH_CASES_H

#include <cstddef>
#include <string>
#include <vector>

namespace wq5bench {

// A size limit (MiB) that no run reaches: the record path then pays the
// status query of every record and never rolls over.
constexpr long UNREACHED_LIMIT_MB = 1L << 20;

// Older files of the current day in the directory of case F.
constexpr int OLDER_FILES = 1000;

// Cases A to F, registered with Google Benchmark. Each measurement runs
// for at least `minTime` seconds, `repetitions` times (interleaved with the
// others when the benchmark's random interleaving is on).
void registerRecordPath(double minTime, int repetitions);

// Case G: the collector process replaying tables as fast as it can.
struct ProcessRun {
    long tables = 0;
    long records = 0;          // records in the log
    double seconds = 0;        // from start until every table was given back
    double recordsPerSecond = 0;
    double megabytesPerSecond = 0;
    long peakKiB = 0;          // VmHWM
    long residentKiB = 0;      // VmRSS once every table was given back
    // CPU time of the process and all its threads from its start until
    // every table was given back (not the wait for its stop after that).
    double cpuSeconds = 0;
    double userSeconds = 0, systemSeconds = 0;  // the same split, in clock ticks
    std::string status;        // the library's status file at that moment
    bool complete = false;     // every record reached the log
    std::string problem;       // why it is not complete
};
ProcessRun runWholeProcess(const std::string& collector, long tables);

// The collector process replaying `replayFile` `loops` times with
// `settings` (WQ5_ and ZUB1_ variables) added, until the library reports
// every table given back; complete when the log holds `expectedRecords`
// (any number when it is negative).
// Keeps up to `keepRecords` of the written records (with their newlines)
// in `records`.
ProcessRun runCollector(const std::string& collector, const std::string& replayFile, long loops,
                        const std::vector<std::string>& settings, long expectedRecords, size_t keepRecords,
                        std::vector<std::string>* records);

// Case H: a packet capture of keep-alive HTTP/1.1 connections, each of
// pages of one document and nine objects that name it in their Referer.
constexpr int CAPTURE_EXCHANGES_PER_CONNECTION = 100;
constexpr int CAPTURE_PAGE_SIZE = 10;

struct CaptureFile {
    std::string path;
    long connections = 0;
    long exchanges = 0;
    double bytes = 0;
};

// False in a build without libtins (and so without packet capture).
bool captureSupported();

// Writes `connections` connections of CAPTURE_EXCHANGES_PER_CONNECTION
// exchanges to the pcap file `path`.
CaptureFile writeCaptureFile(const std::string& path, long connections);

// The capture read by the library in this process: one delivery thread,
// every table given back at once by the callback.
struct LibraryRun {
    long exchanges = 0;          // entries of the delivered tables
    double seconds = 0;          // from registration until idle
    double cpuSeconds = 0;       // CPU time of the process meanwhile
    bool complete = false;
    std::string problem;
};
LibraryRun runCaptureLibrary(const CaptureFile& file);

// The floor on other record bytes: one flushed write per record of
// `records`, registered under `name` ("H/floor", "L/floor").
void registerFloorOn(const char* name, const std::vector<std::string>& records, double minTime, int repetitions);

// Case I: the collection library alone, in a process of its own, replaying
// `file` to a callback that gives each table straight back, with `threads`
// delivery threads, for at least `tables` tables; rates counted from the
// second pass on. The process hands its measurements over in the file `out`.
struct LibraryAloneRun {
    std::string file;
    int threads = 0;
    long tablesPerPass = 0;
    long entriesPerPass = 0;
    long tables = 0;           // delivered after the first pass
    double seconds = 0;        // wall-clock time of those
    double cpuSeconds = 0;     // CPU time of the process meanwhile
    double loadSeconds = 0;    // one pass alone, the conversion included
    double imageBytes = 0;     // the converted tables kept for the later passes
    long baseKiB = 0;          // VmRSS before the first registration
    long peakKiB = 0;          // VmHWM at the end
    bool complete = false;
    std::string problem;
};
LibraryAloneRun runLibraryAlone(const std::string& file, long tables, int threads, const std::string& out);

// The body of that process (wq5bench --library-alone FILE TABLES THREADS OUT):
// writes its measurements to OUT, one name=value a line.
int libraryAloneMain(const std::string& file, long tables, int threads, const std::string& out);

// Case M: page loads in a pcap file laid out byte by byte, 64 keep-alive
// connections open at once, read by the collector process. Its default
// size: 1,086 MB, 1.26 million packets.
constexpr long PAGELOAD_EXCHANGES = 100000;
// What the connections speak: HTTP/1.1; HTTP/2 in clear text (the
// connection preface, one stream per exchange, header blocks by
// libnghttp2's encoder); HTTP/1.1 or HTTP/2 inside TLS 1.3 (AES-128-GCM,
// records sealed with OpenSSL), the sessions' secrets in a key log beside
// the file.
enum class Protocol { HTTP1, HTTP2, TLS_HTTP1, TLS_HTTP2 };
const char* protocolName(Protocol protocol);
struct PageloadFile {
    std::string path;
    Protocol protocol = Protocol::HTTP1;
    std::string keyLog;  // TLS: the key log (ZUB1_TLS_KEYLOG)
    long exchanges = 0;
    long pages = 0;
    long connections = 0;
    long packets = 0;
    double bytes = 0;         // the file's size
    double bodyBytes = 0;     // all response bodies
    long largestBody = 0;
    double captureSeconds = 0;  // from the first packet's time to the last's
    double writeSeconds = 0;
    bool written = false;
    std::string problem;
};

// Writes at least `exchanges` exchanges (whole pages of CAPTURE_PAGE_SIZE)
// to `path`; the same file for the same number on every run. TLS also
// writes its key log to `path` + ".keys".
PageloadFile writePageloadFile(const std::string& path, long exchanges, Protocol protocol = Protocol::HTTP1);

// One line: exchanges, pages, connections, packets, bytes, mean body.
std::string describePageloadFile(const PageloadFile& file);

// The collector process reading `file` once with every switch on; complete
// when the log holds one record per exchange and the library counted every
// packet and exchange of the file.
// `captureThreads` 0 leaves the library's default (the CPUs, at most 8).
ProcessRun runPageload(const std::string& collector, const PageloadFile& file, int captureThreads);

}  // namespace wq5bench

#endif
