// The one place where the capture's exchanges come together, in the order
// the packets that made them were captured: it numbers the exchanges,
// remembers DNS answers, gives each exchange its dns phase and start, and
// groups them into pages. Workers tell it what happens on their
// connections (capture/tracker.h); with several workers their reports are
// put back into packet order first (capture/engine.h), so that the same
// capture gives the same records with any number of workers.
#ifndef WQ5_LIBZUB1API_CAPTURE_SEQUENCER_H
#define WQ5_LIBZUB1API_CAPTURE_SEQUENCER_H

#include <memory>

#include "libzub1api/capture/counters.h"
#include "libzub1api/capture/dns.h"
#include "libzub1api/capture/exchange.h"
#include "libzub1api/capture/pages.h"

namespace zub1sim {
namespace capture {

class Sequencer {
public:
    Sequencer(int pageIdleMs, const PageSink& sink, Tally& tally, Pool& pool);

    // A request began (or a TLS connection): it gets the next number.
    void begin(const std::shared_ptr<Exchange>& exchange);
    // Its response headers came (or it ended without): dns phase, start,
    // and its page.
    void placed(const std::shared_ptr<Exchange>& exchange, Micros now);
    // Nothing more is measured of it.
    void finished(const std::shared_ptr<Exchange>& exchange, Micros now);
    // A UDP packet (DNS).
    void datagram(const Packet& packet, Micros time);
    // The capture clock has reached `now`.
    void tick(Micros now)
    {
        m_now = now;
        m_pages.tick(now);
    }
    // Pages give memory back while the capture is over its budget and they
    // hold the most of it.
    void keepWithinBudget() { m_pages.keepWithinBudget(m_now); }
    // The capture ends: every page is delivered.
    void flush() { m_pages.flush(); }

    bool going() const { return m_pages.going(); }
    Pool& pool() { return m_pool; }

private:
    Pool& m_pool;
    PageBook m_pages;
    DnsBook m_dns;
    Charge m_dnsMemory;
    uint64_t m_exchanges = 0;
    Micros m_now = NO_TIME;
};

}  // namespace capture
}  // namespace zub1sim

#endif
