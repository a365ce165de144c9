// Groups measured exchanges into pages and hands each page on as tables.
//
// A GET answered 200 with text/html opens a page for its client address;
// later exchanges of that client whose Referer is the page's URL join it.
// A page is delivered when nothing has joined it for the idle time and all
// its exchanges are done, or when the capture ends. An exchange that opens
// no page and joins none is delivered alone once done. Each exchange is
// mapped straight into a typed entry, and a page into its tables by the
// same rules as a HAR capture's (libzub1api/webpage.h), so that the fields,
// the page entry first, the media tables and the filters come out alike.
#ifndef WQ5_LIBZUB1API_CAPTURE_PAGES_H
#define WQ5_LIBZUB1API_CAPTURE_PAGES_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libzub1api/capture/capture.h"
#include "libzub1api/capture/exchange.h"
#include "libzub1api/webpage.h"

namespace zub1sim {
namespace capture {

class PageBook {
public:
    PageBook(int idleMs, const PageSink& sink, Counters& counters);

    // The exchange's response status and type are known (or it ended
    // without response): it opens a page, joins one or stands alone.
    void place(const std::shared_ptr<Exchange>& exchange, Micros now);
    // The exchange is done; delivers what that completes.
    void finished(const std::shared_ptr<Exchange>& exchange, Micros now);
    // Delivers the pages idle since `now` - idle time.
    void tick(Micros now);
    // Delivers everything placed (the capture ends).
    void flush();

    // False once the sink asked to stop.
    bool going() const { return m_going; }

private:
    struct Page {
        std::vector<std::shared_ptr<Exchange>> items;  // the opening exchange first
        std::string joinKey;                            // client and URL; empty: takes no joins
        Micros lastJoin = NO_TIME;
    };
    using Pages = std::list<Page>;

    bool ready(const Page& page, Micros now) const;
    void deliver(Pages::iterator page);

    Micros m_idle;
    const PageSink& m_sink;
    Counters& m_counters;
    Pages m_pages;
    std::unordered_multimap<std::string, Pages::iterator> m_open;  // by join key
    std::unordered_map<const Exchange*, Pages::iterator> m_pageOf;
    uint64_t m_pageNumber = 0;
    Micros m_lastTick = NO_TIME;
    bool m_going = true;
};


// The entry of one exchange, numbered `number` in the capture, with what
// its page needs to place it.
PageItem pageItem(const Exchange& exchange, uint64_t number);

}  // namespace capture
}  // namespace zub1sim

#endif
