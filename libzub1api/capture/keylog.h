// The TLS key log (ZUB1_TLS_KEYLOG): the secrets of TLS sessions in the
// NSS key log format, one "<label> <client random> <secret>" line each, as
// curl, browsers and OpenSSL's tools write them when SSLKEYLOGFILE is set.
// Read are CLIENT_RANDOM (TLS 1.2: the master secret) and the TLS 1.3
// handshake and application traffic secrets; other lines and lines that
// do not add up are passed over, and a line counts once it ends.
//
// The file is read when the capture starts and, during a live capture,
// again whenever it has grown (refresh(), on the reading thread), so that
// the keys of a session that arrive a little after its first records are
// found by the workers that wait for them (find(), any thread). A file that
// is replaced or cut short is read again from its start. At most
// MAX_SESSIONS sessions are kept, the oldest forgotten first; what they
// hold is charged to the capture's memory budget.
#ifndef WQ5_LIBZUB1API_CAPTURE_KEYLOG_H
#define WQ5_LIBZUB1API_CAPTURE_KEYLOG_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "libzub1api/capture/budget.h"

namespace zub1sim {
namespace capture {

class KeyLog {
public:
    static constexpr size_t MAX_SESSIONS = 16384;
    static constexpr size_t RANDOM_SIZE = 32;

    struct Secret {
        uint8_t size = 0;  // 0: not known
        uint8_t bytes[48] = {};
    };
    struct Keys {
        Secret master;                            // TLS 1.2
        Secret clientHandshake, serverHandshake;  // TLS 1.3
        Secret clientTraffic, serverTraffic;      // TLS 1.3, the first generation
    };

    // `report` names a file that cannot be read, once.
    KeyLog(std::string path, std::function<void(const std::string&)> report);
    KeyLog(const KeyLog&) = delete;
    KeyLog& operator=(const KeyLog&) = delete;

    // Draws what the keys hold from `pool` from now on.
    void attach(Pool& pool) { m_memory.attach(pool); }

    // Reads what the file gained since the last call. Reading thread only.
    void refresh();

    // The keys of the session whose ClientHello carried `clientRandom`
    // (RANDOM_SIZE bytes); false when none is known. Any thread.
    bool find(const uint8_t* clientRandom, Keys& keys) const;

    // Moves on whenever keys were added. Any thread.
    uint64_t generation() const { return m_generation.load(std::memory_order_acquire); }

    const std::string& path() const { return m_path; }

    // One line of the file (without its newline); false when it is no key
    // line this reads. Exposed for the tests.
    static bool parseLine(const char* line, size_t size, std::string& random, int& label, Secret& secret);

private:
    void take(const char* line, size_t size);

    const std::string m_path;
    const std::function<void(const std::string&)> m_report;
    mutable std::shared_mutex m_mutex;  // guards m_sessions
    std::unordered_map<std::string, Keys> m_sessions;
    std::deque<std::string> m_order;    // the sessions' randoms, oldest first
    std::atomic<uint64_t> m_generation{0};
    // The reading thread's own.
    dev_t m_device = 0;
    ino_t m_inode = 0;
    uint64_t m_offset = 0;   // read up to here
    std::string m_partial;   // a line not yet ended
    bool m_said = false;     // a failure to read was reported
    Charge m_memory;
};

}  // namespace capture
}  // namespace zub1sim

#endif
