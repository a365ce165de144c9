// The library's metrics file (ZUB1_METRICS_FILE) in the Prometheus text
// format: tables queued, delivered, given back and dropped, the packet
// capture's packets, bytes, exchanges and TLS connections with every loss
// by cause, its memory against its budget, the browser's visits, failed
// visits by cause and restarts, and whether the source works.
// Written by a thread of its own every WQ5_METRICS_INTERVAL_S seconds
// (default 15) and once more when the library stops; nothing of it runs
// without the setting.
#ifndef WQ5_LIBZUB1API_METRICS_H
#define WQ5_LIBZUB1API_METRICS_H

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "libzub1api/browse/counters.h"
#include "libzub1api/capture/counters.h"
#include "libzub1api/zub1sim.h"
#include "metrics/metrics_file.h"

namespace zub1sim {

// What the file shows, taken at one moment under the library's lock.
struct MetricsSnapshot {
    ZUB1SIM_STATS stats{};
    std::optional<capture::Counters> capture;  // once a packet source has reported
    std::optional<browse::Counters> browse;    // once the browser source has reported
    size_t queued = 0;              // tables waiting for delivery
    bool sourceSet = false;         // ZUB1_REPLAY, ZUB1_CAPTURE or ZUB1_BROWSE names a source
    std::string sourceError;        // why the replay file gave nothing; empty: it did
};

// The exposition of `snapshot`.
std::string renderMetrics(const MetricsSnapshot& snapshot);

// Writes the file at once, every interval and at stop(); a failure is
// reported on stderr at most once a minute and changes nothing else.
class MetricsFile {
public:
    MetricsFile(std::function<MetricsSnapshot()> snapshot, const std::string& path, int intervalS);
    MetricsFile(const MetricsFile&) = delete;
    MetricsFile& operator=(const MetricsFile&) = delete;

    // The final write; ends the thread. Never call it holding the lock
    // that `snapshot` takes.
    void stop() { m_writer.stop(); }

private:
    void write();

    const std::function<MetricsSnapshot()> m_snapshot;
    const std::string m_path;
    wq5metrics::ReportLimiter m_limiter;
    wq5metrics::PeriodicWriter m_writer;  // last: its thread uses the members above
};

}  // namespace zub1sim

#endif
