// What the connection-level fuzz targets share: an input cut into the two
// directions' bytes of one connection, and the reports a reader makes,
// checked as they come.
//
// Input: chunks of one flag byte (bit 0: from the server), two bytes of
// length (big-endian) and that many bytes (fewer at the input's end), each
// a millisecond after the one before.
#ifndef WQ5_FUZZ_CONNECTION_STREAMS_H
#define WQ5_FUZZ_CONNECTION_STREAMS_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <vector>

#include "libzub1api/capture/exchange.h"

namespace wq5fuzz {

inline void check(bool ok)
{
    if (!ok) abort();
}

// Every exchange begins once, is placed at most once and finishes once;
// nothing happens to an exchange after it finished.
class CheckedEvents : public zub1sim::capture::ExchangeEvents {
public:
    using Exchange = zub1sim::capture::Exchange;
    std::shared_ptr<Exchange> begin() override { return made(false); }
    std::shared_ptr<Exchange> beginTurn() override { return made(true); }
    void placed(const std::shared_ptr<Exchange>& exchange) override
    {
        check(m_open.count(exchange.get()) == 1 && m_placed.insert(exchange.get()).second);
    }
    void finished(const std::shared_ptr<Exchange>& exchange) override
    {
        check(m_open.erase(exchange.get()) == 1);
        m_placed.erase(exchange.get());
        ++m_finished;
    }
    void missedRequest() override {}
    void count(zub1sim::capture::Count kind) override { check(kind < zub1sim::capture::COUNT_KINDS); }

    // At the connection's end every exchange has finished.
    void done() const { check(m_open.empty() && m_finished == m_begun); }

private:
    std::shared_ptr<Exchange> made(bool turn)
    {
        auto exchange = std::make_shared<Exchange>();
        exchange->tls = turn;
        exchange->server = "10.0.0.2";
        exchange->serverPort = 443;
        m_open.insert(exchange.get());
        m_all.push_back(exchange);  // kept, so that no address is reused
        ++m_begun;
        return exchange;
    }
    std::set<const Exchange*> m_open, m_placed;
    std::vector<std::shared_ptr<Exchange>> m_all;
    size_t m_begun = 0, m_finished = 0;
};

// Calls `feed(fromServer, bytes, size, now)` for each chunk.
template <typename Feed>
void eachChunk(const uint8_t* data, size_t size, Feed feed)
{
    int64_t now = 1709646312000000;
    size_t at = 0;
    while (at + 3 <= size) {
        const bool fromServer = (data[at] & 1) != 0;
        const size_t length = std::min<size_t>(static_cast<size_t>(data[at + 1]) << 8 | data[at + 2], size - at - 3);
        feed(fromServer, data + at + 3, length, now);
        at += 3 + length;
        now += 1000;
    }
}

// Feeds each chunk to `reader`'s client or server side; the bytes it holds
// stay bounded after every one.
template <typename Reader>
void feedChunks(Reader& reader, const uint8_t* data, size_t size)
{
    eachChunk(data, size, [&](bool fromServer, const uint8_t* bytes, size_t length, int64_t now) {
        if (fromServer) {
            reader.server(bytes, length, now);
        } else {
            reader.client(bytes, length, now);
        }
        check(reader.heldBytes() < 64u << 20);
    });
}

}  // namespace wq5fuzz

#endif
