// The browser source of the library: ZUB1_BROWSE names a list of URLs, and
// each is loaded by headless Chromium once per ZUB1_BROWSE_INTERVAL_S, the
// visits spread evenly over the interval, one browser at a time
// (libzub1api/browse/). Each visit becomes one HTTP table and a table per
// media response. Like a live capture it has no end: the status file is
// written after every visit.
#ifndef WQ5_LIBZUB1API_BROWSE_DRIVER_H
#define WQ5_LIBZUB1API_BROWSE_DRIVER_H

#include <string>
#include <vector>

#include "libzub1api/browse/counters.h"
#include "libzub1api/simulator.h"

namespace zub1sim {

// The URLs of a list: one per line; blank lines and lines whose first
// non-blank character is '#' are skipped, and so, each with a problem in
// words ("<file>:<line>: ..."), is every line that is no http or https URL.
// False, with `error`, when the file cannot be read.
bool readUrlList(const std::string& path, std::vector<std::string>& urls, std::vector<std::string>& problems,
                 std::string& error);

class BrowseDriver {
public:
    explicit BrowseDriver(Simulator& core) : m_core(core) {}

    // Visits until the library stops.
    void run();

private:
    void visit(const std::string& url, const std::vector<std::string>& flags);
    void reportBrowser(const std::string& problem);

    Simulator& m_core;
    browse::Counters m_counters;
    uint16_t m_page = 0;        // the last visit's number, 1 to 65535
    uint32_t m_nextEntry = 1;   // the number of the next entry, never 0
    std::chrono::steady_clock::time_point m_reportedAt;  // the last browser trouble told
    uint64_t m_untold = 0;      // troubles since, not told
    bool m_profileTold = false;
};

}  // namespace zub1sim

#endif
