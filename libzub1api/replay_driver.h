// The replay source of the library: ZUB1_REPLAY names a table script, a HAR
// capture or a packet capture file, told apart by their first bytes. The
// first pass converts the file, table by table, into finished images and
// queues each as it comes; when further passes follow (ZUB1_LOOPS), the
// images are kept and every later pass only copies each, so that nothing
// is parsed or converted again.
#ifndef WQ5_LIBZUB1API_REPLAY_DRIVER_H
#define WQ5_LIBZUB1API_REPLAY_DRIVER_H

#include <functional>
#include <string>
#include <vector>

#include "libzub1api/simulator.h"

namespace zub1sim {

class ReplayDriver {
public:
    explicit ReplayDriver(Simulator& core) : m_core(core) {}

    // Replays the file ZUB1_LOOPS times (0: until stopped), then tells the
    // core the source is done (unless stopped first).
    void run();

private:
    // Takes each table converted from the file; false to stop the conversion.
    using TableSink = std::function<bool(TableImage& image)>;

    bool replay(const std::string& path);
    bool convertScript(const std::string& path, const TableSink& sink, PassCounts& counts);
    bool convertTables(const std::string& path, const std::vector<Table>& tables, const TableSink& sink,
                       PassCounts& counts);
    bool convertPackets(const std::string& path, const TableSink& sink, PassCounts& counts);

    Simulator& m_core;
};

}  // namespace zub1sim

#endif
