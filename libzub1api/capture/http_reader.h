// HTTP/1.0 and 1.1 on one TCP connection, read with http-parser: requests
// and responses matched in order (keep-alive and pipelining), interim 1xx
// responses skipped, HEAD, 204 and 304 without body, bodies ended by length,
// by the chunked terminator or by the connection's close. Only the header
// values a record needs are kept, each cut to a bound; bodies are counted,
// never stored.
#ifndef WQ5_LIBZUB1API_CAPTURE_HTTP_READER_H
#define WQ5_LIBZUB1API_CAPTURE_HTTP_READER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <http_parser.h>

#include "libzub1api/capture/exchange.h"

namespace zub1sim {
namespace capture {

class HttpReader {
public:
    // What the reader tells its connection.
    struct Events {
        virtual ~Events() = default;
        // A request begins: a new exchange with the connection's fields set.
        virtual std::shared_ptr<Exchange> begin() = 0;
        // The final response's headers are read (status and type known), or
        // the exchange ends without them.
        virtual void placed(const std::shared_ptr<Exchange>& exchange) = 0;
        // Nothing more will be measured.
        virtual void finished(const std::shared_ptr<Exchange>& exchange) = 0;
    };

    explicit HttpReader(Events& events);
    HttpReader(const HttpReader&) = delete;
    HttpReader& operator=(const HttpReader&) = delete;

    // Bytes from the client or the server, in order, at capture time `now`.
    // False once the bytes are no HTTP/1.x (or the connection left HTTP by
    // an upgrade); the connection then reads nothing more.
    bool client(const uint8_t* data, size_t size, Micros now);
    bool server(const uint8_t* data, size_t size, Micros now);

    // The connection has ended (closed, expired, or the capture is over): a
    // body read to the close ends, every request still waiting ends without
    // response.
    void end();

    // True when something was read and could not be parsed.
    bool failed() const { return m_failed; }

    // http-parser's callbacks.
    static int onMessageBegin(http_parser* parser);
    static int onUrl(http_parser* parser, const char* at, size_t length);
    static int onStatus(http_parser* parser, const char* at, size_t length);
    static int onHeaderField(http_parser* parser, const char* at, size_t length);
    static int onHeaderValue(http_parser* parser, const char* at, size_t length);
    static int onHeadersComplete(http_parser* parser);
    static int onBody(http_parser* parser, const char* at, size_t length);
    static int onMessageComplete(http_parser* parser);

private:
    // The header values of the message being read that a record needs.
    struct Kept {
        std::string referer, userAgent, contentType, contentEncoding, location;
    };
    struct Side {
        http_parser parser;
        Kept kept;
        uint64_t consumed = 0;      // bytes the parser took so far
        uint64_t messageStart = 0;  // offset of the current message's first byte
        uint64_t bodyBytes = 0;     // of the current message, chunk framing removed
        Micros firstData = NO_TIME; // time of the current message's first byte
        Micros lastData = NO_TIME;  // time of the last bytes fed
        std::string field;          // header name being read, lower case
        std::string value;          // its value
        bool fieldDone = false;
        bool upgraded = false;      // an upgrade ended HTTP/1.x in this direction
    };
    enum class Event { NONE, BEGIN, HEADERS, COMPLETE };

    bool feed(Side& side, const uint8_t* data, size_t size, Micros now);
    void handle(Side& side, Event event, Micros now);
    void header(Side& side);
    void fail();

    Events& m_events;
    Side m_request;
    Side m_response;
    Event m_event = Event::NONE;
    bool m_failed = false;
    bool m_left = false;  // upgraded or failed: nothing more is read
    std::string m_target;
    std::string m_host;
    std::string m_statusText;
    std::deque<std::shared_ptr<Exchange>> m_waiting;  // requests begun, not yet answered
    std::shared_ptr<Exchange> m_requesting;           // the request being read
    bool m_interim = false;                           // the response being read is a 1xx
};

}  // namespace capture
}  // namespace zub1sim

#endif
