#include "libzub1api/capture/sequencer.h"

namespace zub1sim {
namespace capture {
namespace {

// The host of an http(s) URL, without port, in lower case.
std::string hostOf(const std::string& url)
{
    const size_t start = url.find("://");
    if (start == std::string::npos) return "";
    std::string host = url.substr(start + 3, url.find_first_of("/?#", start + 3) - (start + 3));
    if (!host.empty() && host[0] == '[') return host.substr(1, host.find(']') - 1);
    return host.substr(0, host.find(':'));
}

}  // namespace

Sequencer::Sequencer(int pageIdleMs, const PageSink& sink, Tally& tally, Pool& pool)
    : m_pool(pool), m_pages(pageIdleMs, sink, tally, pool)
{
    m_dnsMemory.attach(pool);
}

void Sequencer::begin(const std::shared_ptr<Exchange>& exchange) { exchange->number = ++m_exchanges; }

void Sequencer::placed(const std::shared_ptr<Exchange>& exchange, Micros now)
{
    Exchange& x = *exchange;
    const Micros connectionStart = x.syn != NO_TIME ? x.syn : x.hello != NO_TIME ? x.hello : x.requestFirst;
    Micros asked = NO_TIME;
    if (x.firstOnConnection) x.dnsMs = m_dns.phase(x.client, hostOf(x.url), connectionStart, asked);
    // A connection's first exchange begins with the connection (its SYN,
    // else its ClientHello), every other with its request.
    if (x.firstOnConnection && x.connectMs >= 0) {
        x.start = x.syn;
    } else if ((x.firstOnConnection || x.requestFirst == NO_TIME) && x.hello != NO_TIME) {
        x.start = x.hello;
    } else {
        x.start = x.requestFirst;
    }
    if (x.dnsMs >= 0) x.start = asked;
    // An exchange the capture already missed bytes of joins no page.
    if (x.fate == Exchange::Fate::RECORD) m_pages.place(exchange, now);
}

void Sequencer::finished(const std::shared_ptr<Exchange>& exchange, Micros now) { m_pages.finished(exchange, now); }

void Sequencer::datagram(const Packet& packet, Micros time)
{
    m_dns.packet(packet, time);
    m_dnsMemory.set(m_dns.heldBytes());
}

}  // namespace capture
}  // namespace zub1sim
