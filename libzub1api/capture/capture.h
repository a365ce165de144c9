// The packet source of the collection library: packets from a capture file
// (pcap or pcapng) or a live interface become HTTP/1.x and HTTP/2
// exchanges (from TLS too, decrypted with a key log) and turns of TLS
// connections read without keys, grouped into pages and handed on as typed tables, filled by
// the same rules as a HAR capture's (libzub1api/webpage.h).
// libzub1api/README.md ("Packet capture") gives the rules.
//
// Inside: one thread reads the packets; connections are split between
// worker threads by a hash of their two endpoints that is the same for
// both directions, so that each connection is read by one worker; one
// sequencer puts what the workers report back into packet order, numbers
// the exchanges and groups them into pages (capture/engine.h).
#ifndef WQ5_LIBZUB1API_CAPTURE_CAPTURE_H
#define WQ5_LIBZUB1API_CAPTURE_CAPTURE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "libzub1api/capture/counters.h"
#include "libzub1api/table.h"

namespace zub1sim {
namespace capture {

// True when `start`, the first bytes of a file, opens a pcap file (either
// byte order, micro- or nanosecond times) or a pcapng file.
bool looksLikePacketCapture(const std::string& start);

// False in a build without libpcap: every call below then reports that and
// reads nothing.
bool supported();

struct Options {
    int pageIdleMs = 3000;  // a page is delivered after this long without a new object
    int threads = 1;        // workers reading connections (ZUB1_CAPTURE_THREADS)
    size_t memoryBytes = size_t{64} << 20;  // the budget of what the capture holds (ZUB1_CAPTURE_MEMORY_MB)
    std::string keyLog;     // the TLS key log (ZUB1_TLS_KEYLOG); empty: none
    // The key log may grow while packets are read (a live capture): a TLS
    // session whose keys are not in it yet waits a few seconds for them.
    // captureLive sets it.
    bool keyLogGrows = false;
    // Receives each problem, and the losses, as one line without prefix or
    // newline.
    std::function<void(const std::string&)> report;
};

// The tables of one delivered page (or of one exchange that joins no page).
struct CapturedPage {
    std::vector<Table> tables;
    uint64_t exchanges = 0;  // HTTP exchanges and TLS connections in them
    // Set by the sink: the tables it could not take (a live capture never
    // waits for delivery), and the exchanges in them.
    uint64_t tablesDropped = 0;
    uint64_t exchangesDropped = 0;
};

// Receives each delivered page, always on one thread at a time. Returns
// false to stop the capture.
using PageSink = std::function<bool(CapturedPage& page)>;

// Reads a whole capture file and delivers everything in it; what is still
// open at its end (pages, unanswered requests, TLS connections) is
// delivered then. A file that cannot be opened or is no capture is reported
// and `counters.error` set; a truncated or corrupt one is reported with the
// number of the packet that could not be read, and what came before it is
// delivered. Losses, if any, are reported in one line at the end. Returns
// false only when the sink asked to stop.
bool readFile(const std::string& path, const Options& options, const PageSink& sink, Counters& counters);

// The same for a file already open (the fuzz target reads from memory);
// `name` names it in reports. Takes `file` over and closes it.
bool readStream(FILE* file, const std::string& name, const Options& options, const PageSink& sink,
                Counters& counters);

// Called about every 5 s during a live capture with the counters of then
// (also while it cannot start); returns false to end the capture.
using Progress = std::function<bool(const Counters&)>;

// Asked at least every 100 ms during a live capture; true ends it.
using StopRequested = std::function<bool()>;

// Captures on `interface` with `filter` until `stop` says so or `progress`
// or `sink` returns false; `progress` is called once more at the end. A
// capture that cannot start (no such interface, a filter that does not
// compile, no right to capture) is reported once in one line, set in
// `counters.error`, and tried again every 10 s; a further failure is
// reported at most once a minute. Losses are reported in one line a minute
// while any moved.
void captureLive(const std::string& interface, const std::string& filter, const Options& options,
                 const PageSink& sink, const Progress& progress, const StopRequested& stop, Counters& counters);

}  // namespace capture
}  // namespace zub1sim

#endif
