// One worker's TCP connections: each reassembled in both directions
// (capture/reassembly.h) and read as HTTP/1.x, HTTP/2 (the connection
// preface, or an upgrade from HTTP/1.1) or TLS, decided by the client's
// first bytes. The worker reports what happens on them (an
// exchange begins, is placed, is finished) to the sequencer, and keeps its
// share of the bounds: at most `maxConnections` connections (a new one
// beyond that cuts the least recently active), none idle longer than
// IDLE_EXPIRY, and its connections cut, oldest first, while the capture's
// memory is over its budget and this worker holds the most of it.
#ifndef WQ5_LIBZUB1API_CAPTURE_TRACKER_H
#define WQ5_LIBZUB1API_CAPTURE_TRACKER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "libzub1api/capture/budget.h"
#include "libzub1api/capture/counters.h"
#include "libzub1api/capture/exchange.h"
#include "libzub1api/capture/keylog.h"
#include "libzub1api/capture/packet.h"

namespace zub1sim {
namespace capture {

constexpr size_t MAX_CONNECTIONS = 65536;
constexpr Micros IDLE_EXPIRY = 60 * 1000000LL;

// What a worker reports, in the order it happens.
class Reports {
public:
    // Where what follows belongs in packet order: the packet being read
    // itself, or the end of a connection last active at packet `order`.
    enum class Phase { PACKET, ENDING };

    virtual ~Reports() = default;
    virtual void context(Phase phase, uint64_t order) = 0;
    virtual void begin(const std::shared_ptr<Exchange>& exchange) = 0;
    virtual void placed(const std::shared_ptr<Exchange>& exchange, Micros now) = 0;
    virtual void finished(const std::shared_ptr<Exchange>& exchange, Micros now) = 0;
};

class Tracker {
public:
    // `keys`: the TLS key log, null when none is given; `keysMayArrive`:
    // it may still grow (a live capture), so sessions wait for keys not yet
    // in it.
    Tracker(Reports& reports, Tally& tally, Pool& pool, size_t maxConnections, const KeyLog* keys = nullptr,
            bool keysMayArrive = false);
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // A TCP packet of this worker's connections: packet `index` of the
    // capture, at `time`; `key` is its connection's, `fromLow` whether it
    // comes from the key's lesser endpoint (ConnKey::of).
    void segment(const Packet& packet, const ConnKey& key, bool fromLow, uint64_t index, Micros time);
    // The capture has reached packet `index` at `time` (any packet, this
    // worker's or not): connections idle too long expire. Called for every
    // packet of the capture, so the common case is one comparison.
    void packetTime(uint64_t index, Micros time)
    {
        m_index = index;
        m_now = time;
        if (time >= m_nextExpiry || m_pool.budget().over()) settle();
        if (!m_keyWaiters.empty()) checkKeys();
    }
    // The capture clock has reached `now` without a packet (live capture);
    // a time before the latest packet's changes nothing.
    void clockTime(uint64_t index, Micros now);
    // The capture ends: every connection ends, least recently active first.
    void finish();

    struct Conn;

private:
    friend struct Conn;

    Conn* open(const ConnKey& key, bool clientIsLow, const Packet& packet, Micros time);
    void expireIdle();
    void settle();
    void refreshExpiry();
    void clientData(Conn& conn, const uint8_t* data, size_t size, Micros now);
    void serverData(Conn& conn, const uint8_t* data, size_t size, Micros now);
    void gap(Conn& conn, bool fromClient);
    std::shared_ptr<Exchange> newExchange(Conn& conn, bool tls);
    void end(Conn& conn);
    void close(Conn& conn);
    void cut(Conn& conn);
    void erase(Conn& conn);
    void touch(Conn& conn);
    void charge(Conn& conn);
    void keepWithinBudget();
    void switchToHttp2(Conn& conn);
    void noteKeyWait(Conn& conn);
    void checkKeys();

    Reports& m_reports;
    Tally& m_tally;
    Pool& m_pool;
    const size_t m_maxConnections;
    std::unordered_map<ConnKey, std::unique_ptr<Conn>, ConnKeyHash> m_conns;
    Conn* m_oldest = nullptr;  // least recently active first, linked through the connections
    Conn* m_newest = nullptr;
    uint64_t m_index = 0;      // the capture's latest packet
    Micros m_now = NO_TIME;
    Micros m_nextExpiry = INT64_MAX;  // when the least recently active connection expires
    const KeyLog* m_keyLog;
    const bool m_keysMayArrive;
    // TLS connections waiting for their keys, with when to look again.
    std::vector<Conn*> m_keyWaiters;
    uint64_t m_keyGeneration = 0;
    Micros m_nextKeyCheck = INT64_MAX;
};

}  // namespace capture
}  // namespace zub1sim

#endif
