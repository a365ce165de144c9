// One measured HTTP exchange or TLS connection, as the readers fill it and
// the page book delivers it.
//
// An exchange is shared by two parties that never touch the same field at
// the same time: the connection's worker fills what the packets show, and
// the sequencer (capture/sequencer.h) numbers it, places it among the pages
// and sets `start` and `dnsMs`. The worker writes the request fields before
// announcing the exchange, the response status and headers before asking
// for its place, and everything else before handing it over as finished;
// the sequencer reads each group only after the matching announcement.
#ifndef WQ5_LIBZUB1API_CAPTURE_EXCHANGE_H
#define WQ5_LIBZUB1API_CAPTURE_EXCHANGE_H

#include <cstdint>
#include <memory>
#include <string>

#include "libzub1api/capture/budget.h"
#include "libzub1api/capture/counters.h"

namespace zub1sim {
namespace capture {

struct HeldPage;

// Capture time: microseconds since the epoch, as the packets carry it.
using Micros = int64_t;
constexpr Micros NO_TIME = INT64_MIN;

// Milliseconds from `from` to `to`, rounded; -1 when either is unknown or
// `to` comes first.
inline int32_t spanMs(Micros from, Micros to)
{
    if (from == NO_TIME || to == NO_TIME || to < from) return -1;
    const int64_t ms = (to - from + 500) / 1000;
    return ms > INT32_MAX ? -1 : static_cast<int32_t>(ms);
}

struct Exchange {
    // Set by the sequencer.
    uint64_t number = 0;  // in the capture, from 1, in the order requests began
    Micros start = NO_TIME;
    int32_t dnsMs = -1;
    HeldPage* page = nullptr;  // the page that holds it

    // Set by the worker before the exchange is announced.
    bool tls = false;                // a turn of a TLS connection read without keys: no status, no type
    bool firstOnConnection = false;  // dns and connect belong to it alone
    std::string client;              // addresses as text
    std::string server;
    uint16_t serverPort = 0;
    Micros syn = NO_TIME;            // the connection's SYN, when it was seen
    Micros hello = NO_TIME;          // TLS: the ClientHello
    int32_t connectMs = -1;

    int32_t sslMs = -1;
    Micros requestFirst = NO_TIME;   // TLS: first application data from the client
    Micros requestLast = NO_TIME;
    Micros responseFirst = NO_TIME;  // TLS: first application data from the server after it
    Micros responseLast = NO_TIME;

    std::string method;
    std::string url;
    std::string requestVersion;
    std::string referer;
    std::string userAgent;
    int64_t requestHeaderBytes = -1;
    int64_t requestBodyBytes = -1;

    bool responded = false;  // the final response's headers were read
    int status = 0;
    std::string statusText;
    std::string responseVersion;
    std::string contentType;
    std::string contentEncoding;
    std::string location;
    int64_t responseHeaderBytes = -1;
    int64_t responseBodyBytes = -1;  // on the wire, chunk framing included
    int64_t contentBytes = -1;       // after removing the chunk framing
    int64_t receivedBytes = -1;      // everything the server sent for it

    // Whether it becomes a record. The capture missed bytes of an
    // incomplete one (a sequence gap never filled), and gave up a cut one
    // with its connection at a bound: both are counted, not recorded.
    enum class Fate : uint8_t { RECORD, INCOMPLETE, CUT };
    Fate fate = Fate::RECORD;

    // What the exchange holds, drawn from the capture's memory budget until
    // it is gone; `charge()` brings it up to date once its texts are set.
    Charge memory;
    void charge() { memory.set(footprint()); }
    size_t footprint() const
    {
        return sizeof(Exchange) + heapBytes(client) + heapBytes(server) + heapBytes(method) + heapBytes(url) +
               heapBytes(requestVersion) + heapBytes(referer) + heapBytes(userAgent) + heapBytes(statusText) +
               heapBytes(responseVersion) + heapBytes(contentType) + heapBytes(contentEncoding) +
               heapBytes(location);
    }
};

// What a reader of a connection's bytes (HTTP/1.x, HTTP/2, TLS) tells its
// connection.
struct ExchangeEvents {
    virtual ~ExchangeEvents() = default;
    // A request begins: a new exchange with the connection's fields set.
    virtual std::shared_ptr<Exchange> begin() = 0;
    // A turn of a TLS connection read without keys begins.
    virtual std::shared_ptr<Exchange> beginTurn() = 0;
    // The final response's headers are read (status and type known), or
    // the exchange ends without them.
    virtual void placed(const std::shared_ptr<Exchange>& exchange) = 0;
    // Nothing more will be measured.
    virtual void finished(const std::shared_ptr<Exchange>& exchange) = 0;
    // An answer came to a request the capture missed.
    virtual void missedRequest() = 0;
    // Something the status file counts (a stream cut at a bound, why a
    // TLS connection is not decrypted ...).
    virtual void count(Count kind) = 0;
};

}  // namespace capture
}  // namespace zub1sim

#endif
