// What a capture counts. Each thread of the capture keeps its own tally
// and is its only writer, so that counting costs a plain add; anyone may
// read the tallies at any time and add them up into `Counters`.
#ifndef WQ5_LIBZUB1API_CAPTURE_COUNTERS_H
#define WQ5_LIBZUB1API_CAPTURE_COUNTERS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zub1sim {
namespace capture {

enum Count : size_t {
    PACKETS,          // packets read
    BYTES,            // bytes of them, as captured
    KERNEL_DROPS,     // live only: libpcap's ps_drop
    INTERFACE_DROPS,  // live only: libpcap's ps_ifdrop
    EXCHANGES,        // HTTP exchanges delivered
    TLS_CONNECTIONS,  // TLS connections seen (a ClientHello read), decrypted or not
    UNPARSED,         // connections whose bytes were no HTTP/1.x, HTTP/2 or TLS
    EXPIRED,          // connections ended by 60 s without a packet
    // Losses: what was seen but does not become a record.
    INCOMPLETE,         // exchanges the capture missed bytes of (a sequence gap never filled)
    CONNECTIONS_CUT,    // connections ended by the bounds (connection limit, memory, pending requests)
    EXCHANGES_CUT,      // exchanges dropped with them
    BYTES_CUT,          // out-of-order bytes dropped by the bound on what waits for a gap
    SNAP_CUT,           // packets cut short by the snapshot length
    TABLES_DROPPED,     // live only: tables dropped because delivery was full
    EXCHANGES_DROPPED,  // the exchanges in those tables
    PAGES_CUT,          // pages delivered early, at 500 objects or 60 s old (not a loss)
    // TLS and HTTP/2: what was read how, and what could not be read, by reason.
    TLS_TURNS,         // turns of TLS connections read without keys, delivered
    TLS_DECRYPTED,     // TLS connections decrypted with the key log
    TLS_NO_KEYS,       // not decrypted: no key log, or the session's keys are not in it
    TLS_UNSUPPORTED,   // not decrypted: a protocol version or cipher suite that is not decrypted (CBC ...)
    TLS_AUTH_FAILED,   // decryption given up: a record failed its authentication tag
    TLS_NO_HANDSHAKE,  // not decrypted: the handshake was not read whole (a gap before the keys were known)
    HTTP2_FAILED,      // HTTP/2 connections given up: a frame or header block that cannot be read
    QUIC_PACKETS,      // UDP packets to or from port 443: QUIC, which is not measured
    COUNT_KINDS
};

// The counters of a whole capture, added up.
struct Counters {
    uint64_t value[COUNT_KINDS] = {};
    uint64_t memoryUsed = 0;    // bytes drawn from the budget now
    uint64_t memoryPeak = 0;    // the most ever drawn
    uint64_t memoryBudget = 0;  // ZUB1_CAPTURE_MEMORY_MB in bytes
    std::string error;          // why capturing is impossible or stopped; empty when all is well

    uint64_t operator[](Count kind) const { return value[kind]; }
    uint64_t& operator[](Count kind) { return value[kind]; }
};

// The counters' names in the status file.
const char* countName(Count kind);

// The losses of `now` since `before` as one line of words ("12 packets
// dropped by the kernel, 3 exchanges incomplete (packets missed)"); empty
// when none moved.
std::string lossesSince(const Counters& before, const Counters& now);

// One thread's counts.
class Tally {
public:
    // Only the owning thread adds; loads and stores without a lock prefix.
    void add(Count kind, uint64_t amount = 1)
    {
        m_value[kind].store(m_value[kind].load(std::memory_order_relaxed) + amount, std::memory_order_relaxed);
    }
    void set(Count kind, uint64_t amount) { m_value[kind].store(amount, std::memory_order_relaxed); }
    void addTo(Counters& counters) const
    {
        for (size_t i = 0; i < COUNT_KINDS; ++i) counters.value[i] += m_value[i].load(std::memory_order_relaxed);
    }

private:
    std::atomic<uint64_t> m_value[COUNT_KINDS] = {};
};

}  // namespace capture
}  // namespace zub1sim

#endif
