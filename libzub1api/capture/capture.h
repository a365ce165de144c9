// The packet source of the collection library: packets from a capture file
// (pcap or pcapng) or a live interface become HTTP exchanges and TLS
// connections, grouped into pages and handed on as typed tables, filled by
// the same rules as a HAR capture's (libzub1api/webpage.h). libzub1api/README.md ("Packet capture") gives
// the rules.
#ifndef WQ5_LIBZUB1API_CAPTURE_CAPTURE_H
#define WQ5_LIBZUB1API_CAPTURE_CAPTURE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "libzub1api/table.h"

namespace zub1sim {
namespace capture {

// True when `start`, the first bytes of a file, opens a pcap file (either
// byte order, micro- or nanosecond times) or a pcapng file.
bool looksLikePacketCapture(const std::string& start);

// False in a build without libpcap and libtins: every call below then
// reports that and reads nothing.
bool supported();

struct Options {
    int pageIdleMs = 3000;  // a page is delivered after this long without a new object
    // Receives each problem as one line, without prefix or newline.
    std::function<void(const std::string&)> report;
};

// What a capture has seen so far; the status file shows it.
struct Counters {
    uint64_t packets = 0;
    uint64_t bytes = 0;           // as captured
    uint64_t kernelDrops = 0;     // live only: libpcap's ps_drop
    uint64_t interfaceDrops = 0;  // live only: libpcap's ps_ifdrop
    uint64_t exchanges = 0;       // HTTP exchanges delivered
    uint64_t tlsConnections = 0;  // TLS connections delivered
    uint64_t unparsed = 0;        // connections whose bytes were no HTTP/1.x or TLS
    uint64_t expired = 0;         // connections ended by idleness or the connection limit
    std::string error;            // why capturing is impossible or stopped; empty when all is well

    nlohmann::json toJson() const;
};

// The tables of one delivered page (or of one exchange that joins no page).
struct CapturedPage {
    std::vector<Table> tables;
    uint64_t exchanges = 0;  // HTTP exchanges and TLS connections in them
};

// Receives each delivered page. Returns false to stop the capture.
using PageSink = std::function<bool(CapturedPage& page)>;

// Reads a whole capture file and delivers everything in it; what is still
// open at its end (pages, unanswered requests, TLS connections) is
// delivered then. A file that cannot be opened or is no capture is reported
// and `counters.error` set; a truncated or corrupt one is reported with the
// number of the packet that could not be read, and what came before it is
// delivered. Returns false only when the sink asked to stop.
bool readFile(const std::string& path, const Options& options, const PageSink& sink, Counters& counters);

// The same for a file already open (the fuzz target reads from memory);
// `name` names it in reports. Takes `file` over and closes it.
bool readStream(FILE* file, const std::string& name, const Options& options, const PageSink& sink,
                Counters& counters);

// Called about every 5 s during a live capture with the counters of then;
// returns false to end the capture.
using Progress = std::function<bool(const Counters&)>;

// Asked at least every 100 ms during a live capture; true ends it.
using StopRequested = std::function<bool()>;

// Captures on `interface` with `filter` until `stop` says so or `progress`
// or `sink` returns false; `progress` is called once more at the end.
// Without the right to capture (or another failure to start) the problem is
// reported once, set in `counters.error`, passed to `progress`, and the call
// returns at once.
void captureLive(const std::string& interface, const std::string& filter, const Options& options,
                 const PageSink& sink, const Progress& progress, const StopRequested& stop, Counters& counters);

}  // namespace capture
}  // namespace zub1sim

#endif
