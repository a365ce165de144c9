// One visit from start to end: a browser with a fresh profile, a page
// target, the Network and Page domains, the navigation, the events until
// the page is loaded and the network has been quiet, the title, and the
// browser closed again (killed if it does not go).
#ifndef WQ5_LIBZUB1API_BROWSE_SESSION_H
#define WQ5_LIBZUB1API_BROWSE_SESSION_H

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "libzub1api/browse/visit.h"

namespace zub1sim {
namespace browse {

struct VisitOptions {
    std::string url;
    std::string browser;               // the program (ZUB1_BROWSER)
    std::vector<std::string> flags;    // ZUB1_BROWSER_FLAGS
    bool root = false;                 // adds --no-sandbox
    std::string profileParent;         // where the visit's profile directory is made
    std::chrono::milliseconds timeout{60000};  // ZUB1_BROWSE_TIMEOUT_S
    std::chrono::milliseconds quiet{2000};     // no request in flight for this long ends a loaded page
    std::chrono::milliseconds answer{10000};   // a browser that answers no command for this long hangs
    std::function<bool()> stopping;            // polled: true ends the visit at once
    std::function<void(const std::string&)> outputLine;  // the browser's stderr, line by line
};

// How the browser did during a visit.
enum class BrowserFate {
    WELL,          // started, answered and closed
    NOT_STARTED,   // could not be started
    CRASHED,       // ended on its own before the visit was done
    HUNG,          // answered nothing for too long, or did not close: killed
    REFUSED,       // answered a command of the set-up with an error: killed
};

struct VisitRun {
    BrowserFate fate = BrowserFate::WELL;
    std::string problem;  // what went wrong with the browser, in words
    bool measured = false;  // the navigation ran and the visit can be mapped
    bool stopped = false;   // the library stopped during the visit
    std::unique_ptr<VisitRecord> record;
    VisitContext context;   // what the session learnt; page and entry numbers are the caller's
    uint64_t malformed = 0;  // messages of the browser that were no JSON
    std::string profileProblem;  // the profile directory could not be removed: why
};

VisitRun runVisit(const VisitOptions& options);

}  // namespace browse
}  // namespace zub1sim

#endif
