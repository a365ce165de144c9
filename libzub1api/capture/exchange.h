// One measured HTTP exchange or TLS connection, as the readers fill it and
// the page book delivers it.
#ifndef WQ5_LIBZUB1API_CAPTURE_EXCHANGE_H
#define WQ5_LIBZUB1API_CAPTURE_EXCHANGE_H

#include <cstdint>
#include <string>

namespace zub1sim {
namespace capture {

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
    uint64_t number = 0;  // in the capture, from 1, in the order requests began
    bool tls = false;
    std::string client;   // addresses as text
    std::string server;
    uint16_t serverPort = 0;

    Micros start = NO_TIME;
    int32_t dnsMs = -1;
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

    bool done = false;  // nothing more will be measured
};

}  // namespace capture
}  // namespace zub1sim

#endif
