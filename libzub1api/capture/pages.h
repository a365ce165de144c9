// Groups measured exchanges into pages and hands each page on as tables.
//
// A GET answered 200 with text/html opens a page for its client address;
// later exchanges of that client whose Referer is the page's URL join it
// (the newest page with that URL). A page is delivered when nothing has
// joined it for the idle time and all its exchanges are done, or when the
// capture ends. A page that holds 500 objects takes no more and is
// delivered once they are done; one 60 s old is delivered as it stands,
// its exchanges not yet done going on alone.
// Exchanges naming such a page are delivered alone once done, as those
// that join no page.
//
// Each exchange is mapped straight into a typed entry, and a page into its
// tables by the same rules as a HAR capture's (libzub1api/webpage.h), so
// that the fields, the page entry first, the media tables and the filters
// come out alike. Exchanges the capture missed bytes of, or cut, are
// counted and left out.
#ifndef WQ5_LIBZUB1API_CAPTURE_PAGES_H
#define WQ5_LIBZUB1API_CAPTURE_PAGES_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "libzub1api/capture/capture.h"
#include "libzub1api/capture/counters.h"
#include "libzub1api/capture/exchange.h"
#include "libzub1api/webpage.h"

namespace zub1sim {
namespace capture {

// A page the book holds. Each exchange placed on a page points to it
// (Exchange::page), so that finding an exchange's page costs no lookup.
struct HeldPage {
    struct Item {
        std::shared_ptr<Exchange> exchange;
        bool done = false;
    };
    uint64_t sequence = 0;    // in the order pages were opened
    std::vector<Item> items;  // the opening exchange first
    bool joins = false;       // opened by a document: takes the exchanges that name it
    bool open = false;        // still takes them (not yet full)
    size_t joinHash = 0;      // of the opener's client and URL
    Micros opened = NO_TIME;
    Micros lastJoin = NO_TIME;
    std::list<HeldPage>::iterator self;
    std::list<HeldPage*>::iterator idleAt;  // joined pages only
    Charge memory;
};

class PageBook {
public:
    // Objects a page takes at most beside its document (it is then
    // delivered once they are done), and how old it may grow before it is
    // delivered as it stands.
    static constexpr size_t MAX_OBJECTS = 500;
    static constexpr Micros MAX_AGE = 60 * 1000000LL;

    PageBook(int idleMs, const PageSink& sink, Tally& tally, Pool& pool);

    // The exchange's response status and type are known (or it ended
    // without response): it opens a page, joins one or stands alone.
    void place(const std::shared_ptr<Exchange>& exchange, Micros now);
    // The exchange is done (or lost); delivers what that completes.
    void finished(const std::shared_ptr<Exchange>& exchange, Micros now);
    // Delivers the pages idle since `now` - idle time, and those that have
    // grown too old.
    void tick(Micros now);
    // Delivers everything placed (the capture ends).
    void flush();
    // While the capture's memory is over its budget and the pages hold the
    // most of it, delivers the oldest pages as they stand.
    void keepWithinBudget(Micros now);

    // False once the sink asked to stop.
    bool going() const { return m_going; }

private:
    using Item = HeldPage::Item;
    using Pages = std::list<HeldPage>;
    using ByLastJoin = std::list<HeldPage*>;

    // A new page; `opener` (its first exchange, not yet placed) makes it a
    // page that takes joins.
    Pages::iterator open(const Exchange* opener, Micros now);
    void join(Pages::iterator page, const std::shared_ptr<Exchange>& exchange, Micros now);
    bool ready(const HeldPage& page, Micros now) const;
    void deliverAsItStands(Pages::iterator page, Micros now);
    void deliver(Pages::iterator page);
    void close(Pages::iterator page);
    void forgetJoins(Pages::iterator page);
    void forget(Pages::iterator page);
    void count(const Exchange& exchange);

    Micros m_idle;
    const PageSink& m_sink;
    Tally& m_tally;
    Pool& m_pool;
    Pages m_pages;            // in the order they were opened
    ByLastJoin m_byLastJoin;  // joined pages, by their last join, earliest first
    // Pages that take joins, by the hash of their opener's client and URL;
    // a lookup compares the strings of the few with the same hash.
    std::unordered_multimap<size_t, Pages::iterator> m_open;
    uint64_t m_sequence = 0;
    uint64_t m_pageNumber = 0;
    Micros m_lastTick = NO_TIME;
    bool m_going = true;
};

// The entry of one exchange, numbered `number` in the capture, with what
// its page needs to place it. The exchange is done with: its texts are
// moved into the entry.
PageItem pageItem(Exchange& exchange, uint64_t number);

}  // namespace capture
}  // namespace zub1sim

#endif
