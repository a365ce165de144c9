// DNS answers seen on the capture, remembered for the dns phase of the
// connections that follow them: for each client, the time it asked for a
// name and the time the answer came. Bounded: the oldest queries and
// answers are forgotten first.
#ifndef WQ5_LIBZUB1API_CAPTURE_DNS_H
#define WQ5_LIBZUB1API_CAPTURE_DNS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "libzub1api/capture/exchange.h"
#include "libzub1api/capture/packet.h"

namespace zub1sim {
namespace capture {

class DnsBook {
public:
    // Queries and answers remembered at most, each.
    static constexpr size_t MAX_REMEMBERED = 65536;
    // An answer older than this when a connection begins is not its own.
    static constexpr Micros WINDOW = 60 * 1000000LL;

    // A UDP packet to or from port 53 (any other is left alone).
    void packet(const Packet& datagram, Micros time);

    // The dns phase of a connection of `client` to `host` that began at
    // `before`: query to answer, when the answer came at most WINDOW before
    // it; -1 otherwise. `asked` is set to the query's time then.
    int32_t phase(const std::string& client, const std::string& host, Micros before, Micros& asked) const;

    // The bytes the remembered queries and answers hold, roughly.
    size_t heldBytes() const { return m_heldBytes; }

private:
    struct Answer {
        Micros query = NO_TIME;
        Micros answer = NO_TIME;
    };
    static std::string nameKey(const std::string& client, std::string name);

    std::unordered_map<std::string, Micros> m_queries;  // client, query id and port -> time asked
    std::deque<std::string> m_queryOrder;
    std::unordered_map<std::string, Answer> m_answers;  // client and name -> times
    std::deque<std::string> m_answerOrder;
    size_t m_heldBytes = 0;
};

}  // namespace capture
}  // namespace zub1sim

#endif
