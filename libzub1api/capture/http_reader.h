// HTTP/1.0 and 1.1 on one TCP connection, read with http-parser: requests
// and responses matched in order (keep-alive and pipelining), interim 1xx
// responses skipped, HEAD, 204 and 304 without body, bodies ended by length,
// by the chunked terminator or by the connection's close. Only the header
// values a record needs are kept, each cut to a bound; bodies are counted,
// never stored.
//
// Bytes the capture missed (a gap) end what was being read in that
// direction: the exchanges they belonged to are marked incomplete, and the
// direction is read again from the next segment that starts a message (a
// request line, or "HTTP/1."). A response gap takes every exchange still
// waiting for its answer with it, since the lost bytes may hold any number
// of answers; after a request gap, an answer that comes to no request
// stands for a request the capture missed and is counted as incomplete.
#ifndef WQ5_LIBZUB1API_CAPTURE_HTTP_READER_H
#define WQ5_LIBZUB1API_CAPTURE_HTTP_READER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <http_parser.h>

#include "libzub1api/capture/exchange.h"

namespace zub1sim {
namespace capture {

class HttpReader {
public:
    // Requests waiting for their answers on one connection at most; one
    // more cuts the connection (a client that far ahead of its server is
    // no browser, and each waiting request holds memory).
    static constexpr size_t MAX_WAITING = 64;

    // What the reader tells its connection.
    using Events = ExchangeEvents;

    // `secure`: the bytes were decrypted from TLS, the URLs are https.
    explicit HttpReader(Events& events, bool secure = false);
    HttpReader(const HttpReader&) = delete;
    HttpReader& operator=(const HttpReader&) = delete;

    // Bytes from the client or the server, in order, at capture time `now`.
    // False once nothing more is read: the bytes are no HTTP/1.x, the
    // connection left HTTP by an upgrade, or too many requests wait.
    bool client(const uint8_t* data, size_t size, Micros now);
    bool server(const uint8_t* data, size_t size, Micros now);

    // The capture missed bytes from the client or the server.
    void clientGap();
    void serverGap();

    // The connection has ended (closed, expired, or the capture is over): a
    // body read to the close ends, every request still waiting ends without
    // response.
    void end();

    // The connection is cut: every exchange still held ends as cut.
    void cut();

    // True when something was read and could not be parsed.
    bool failed() const { return m_failed; }

    // After the server switched to HTTP/2 (a 101 to "Upgrade: h2c"): the
    // exchange that asked for it, its request read and its response still
    // to come on stream 1; null for any other end. What either side sent
    // after the switch follows: the client's bytes held since its request
    // (in order, each with its time), then the server's behind its 101.
    struct Chunk {
        Micros time;
        std::string bytes;
    };
    std::shared_ptr<Exchange> switchedToHttp2() const { return m_h2c; }
    std::vector<Chunk> takeClientRest() { return std::move(m_heldClient); }
    const Chunk& serverRest() const { return m_serverRest; }
    // True when more than MAX_WAITING requests waited: the connection is to
    // be cut.
    bool overflowed() const { return m_overflowed; }

    // The bytes the reader holds beyond itself (header values being read,
    // waiting exchanges are charged on their own).
    size_t heldBytes() const;
    // Moves on whenever what heldBytes() counts may have changed.
    uint64_t changes() const { return m_changes; }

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
        std::string host, referer, userAgent, contentType, contentEncoding, location, upgrade;
    };
    // A header name as sent, as long as it can name a kept header.
    struct FieldName {
        char text[16];
        size_t length = 0;
        bool tooLong = false;
    };
    struct Side {
        http_parser parser;
        Kept kept;
        uint64_t consumed = 0;       // bytes the parser took so far
        uint64_t messageStart = 0;   // offset of the current message's first byte
        uint64_t bodyBytes = 0;      // of the current message, chunk framing removed
        Micros firstData = NO_TIME;  // time of the current message's first byte
        Micros lastData = NO_TIME;   // time of the last bytes fed
        FieldName field;             // header name being read
        std::string* value = nullptr;  // where its value goes; null: not kept
        bool inValue = false;        // a value follows the name being read
        bool upgraded = false;       // an upgrade ended HTTP/1.x in this direction
        bool lost = false;           // after a gap: waiting for a segment that starts a message
        bool inBody = false;         // between the end of the headers and the end of the message
    };
    enum class Event { NONE, BEGIN, HEADERS, COMPLETE };

    bool feed(Side& side, const uint8_t* data, size_t size, Micros now);
    void handle(Side& side, Event event, Micros now);
    void fieldDone(Side& side);
    void restart(Side& side, http_parser_type type);
    void fail();
    void finishWaiting(Exchange::Fate fate);
    void holdClient(const uint8_t* data, size_t size, Micros now);
    void resumeClient();

    Events& m_events;
    const bool m_secure;
    Side m_request;
    Side m_response;
    Event m_event = Event::NONE;
    bool m_failed = false;
    bool m_overflowed = false;
    bool m_left = false;  // upgraded, failed or cut: nothing more is read
    bool m_missedRequests = false;  // a request gap: answers to no request stand for missed requests
    bool m_missedAnswers = false;   // a response gap: answers to no request belong to counted exchanges
    std::string m_target;
    std::string m_statusText;
    std::deque<std::shared_ptr<Exchange>> m_waiting;  // requests begun, not yet answered
    std::shared_ptr<Exchange> m_requesting;           // the request being read
    bool m_interim = false;                           // the response being read is a 1xx
    bool m_orphan = false;                            // the response being read answers no request
    uint64_t m_changes = 0;
    // A request that asks for an upgrade ends the client's HTTP/1.x until
    // its answer says whether the server switched: the client's bytes
    // meanwhile are held (at most MAX_HELD), and read as HTTP/1.x again
    // when it did not.
    std::shared_ptr<Exchange> m_upgrading;
    std::vector<Chunk> m_heldClient;
    size_t m_heldClientBytes = 0;
    bool m_resumeClient = false;
    std::shared_ptr<Exchange> m_h2c;
    Chunk m_serverRest{NO_TIME, std::string()};
};

}  // namespace capture
}  // namespace zub1sim

#endif
