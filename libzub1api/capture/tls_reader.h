// A TLS connection seen from outside: the ClientHello's server name, and
// when application data flows each way. Only record headers are read (and
// the ClientHello, kept until it is whole, at most one record); nothing is
// decrypted.
#ifndef WQ5_LIBZUB1API_CAPTURE_TLS_READER_H
#define WQ5_LIBZUB1API_CAPTURE_TLS_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "libzub1api/capture/exchange.h"

namespace zub1sim {
namespace capture {

// True when `data` (the first bytes a client sent) begins a TLS handshake
// record holding a ClientHello; needs at least 6 bytes.
bool startsClientHello(const uint8_t* data, size_t size);

// The server name (SNI) of a whole ClientHello record, or "" when it has
// none or is malformed.
std::string serverNameOf(const uint8_t* record, size_t size);

class TlsReader {
public:
    // Fills `exchange` (requestFirst/Last, responseFirst/Last, sslMs,
    // receivedBytes, url when the ClientHello names a server).
    explicit TlsReader(Exchange& exchange, Micros helloTime);

    void client(const uint8_t* data, size_t size, Micros now);
    void server(const uint8_t* data, size_t size, Micros now);

    // The capture missed bytes of the connection: its record walk is lost,
    // and the connection is counted as incomplete.
    void gap();

    // The name from the ClientHello, once read.
    const std::string& serverName() const { return m_serverName; }

    // The bytes the reader holds: the ClientHello until it is whole.
    size_t heldBytes() const { return heapBytes(m_helloRecord); }

private:
    // Walks the record headers of one direction.
    struct Records {
        uint8_t header[5] = {};
        size_t headerHave = 0;
        uint64_t bodyLeft = 0;
    };
    // Calls `onRecord(type)` for each record header completed in the bytes.
    template <typename OnRecord>
    static void walk(Records& records, const uint8_t* data, size_t size, OnRecord onRecord);

    Exchange& m_exchange;
    Micros m_hello;
    Records m_client;
    Records m_server;
    std::string m_helloRecord;  // the ClientHello record, until whole
    bool m_helloDone = false;
    bool m_lost = false;
    std::string m_serverName;
};

}  // namespace capture
}  // namespace zub1sim

#endif
