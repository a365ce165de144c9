// http-parser calls back for each piece of a message. The reader pauses it
// at the start of a message, at the end of the headers and at the end of the
// message, so that the bytes it has taken by then give the sizes on the wire
// (header bytes, chunk framing included) without keeping any of them.
#include "libzub1api/capture/http_reader.h"

#include <cctype>
#include <mutex>

namespace zub1sim {
namespace capture {
namespace {

constexpr size_t MAX_HEADERS = 64 * 1024;  // header bytes of one message
constexpr size_t MAX_VALUE = 8 * 1024;     // a kept header value or request target
constexpr size_t MAX_FIELD = 64;           // a header name worth comparing
constexpr size_t MAX_WAITING = 1024;       // pipelined requests not yet answered

std::string lowered(const std::string& text)
{
    std::string low = text;
    for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return low;
}

void append(std::string& to, const char* at, size_t length, size_t limit)
{
    if (to.size() < limit) to.append(at, std::min(length, limit - to.size()));
}

std::string versionOf(const http_parser& parser)
{
    return "HTTP/" + std::to_string(parser.http_major) + "." + std::to_string(parser.http_minor);
}

const http_parser_settings& settings();

}  // namespace

HttpReader::HttpReader(Events& events) : m_events(events)
{
    static std::once_flag limit;
    std::call_once(limit, [] { http_parser_set_max_header_size(MAX_HEADERS); });
    http_parser_init(&m_request.parser, HTTP_REQUEST);
    http_parser_init(&m_response.parser, HTTP_RESPONSE);
    m_request.parser.data = this;
    m_response.parser.data = this;
}

bool HttpReader::client(const uint8_t* data, size_t size, Micros now)
{
    return feed(m_request, data, size, now);
}

bool HttpReader::server(const uint8_t* data, size_t size, Micros now)
{
    return feed(m_response, data, size, now);
}

bool HttpReader::feed(Side& side, const uint8_t* data, size_t size, Micros now)
{
    if (m_left) return false;
    if (side.upgraded) return true;
    side.lastData = now;
    size_t offset = 0;
    while (offset < size || size == 0) {
        m_event = Event::NONE;
        const size_t taken = http_parser_execute(&side.parser, &settings(),
                                                 reinterpret_cast<const char*>(data) + offset, size - offset);
        offset += taken;
        side.consumed += taken;
        const http_errno error = HTTP_PARSER_ERRNO(&side.parser);
        if (error == HPE_PAUSED) {
            http_parser_pause(&side.parser, 0);
            handle(side, m_event, now);
            if (m_left) break;
            if (m_event == Event::COMPLETE && side.parser.upgrade) {
                // What follows an upgrade is no HTTP/1.x. A request that
                // asks for one ends the client's HTTP; the server's answer
                // is still read, and a 101 (or an answered CONNECT) ends
                // the connection's.
                side.upgraded = true;
                if (&side == &m_response) m_left = true;
                break;
            }
            if (size == 0) break;
            continue;
        }
        if (error != HPE_OK) {
            fail();
            break;
        }
        if (size == 0 || taken == 0) break;
    }
    return !m_left;
}

void HttpReader::handle(Side& side, Event event, Micros now)
{
    const bool request = &side == &m_request;
    switch (event) {
    case Event::NONE:
        break;
    case Event::BEGIN:
        side.messageStart = side.consumed - 1;
        side.bodyBytes = 0;
        side.firstData = now;
        side.field.clear();
        side.value.clear();
        side.fieldDone = false;
        if (request) {
            m_target.clear();
            m_host.clear();
            side.kept = Kept{};
        } else {
            m_statusText.clear();
            side.kept = Kept{};
            if (m_waiting.empty()) fail();  // a response to nothing: not this connection's start
        }
        break;
    case Event::HEADERS: {
        header(side);
        const int64_t headerBytes = static_cast<int64_t>(side.consumed + 1 - side.messageStart);
        if (request) {
            if (m_waiting.size() >= MAX_WAITING) {
                fail();
                return;
            }
            std::shared_ptr<Exchange> exchange = m_events.begin();
            exchange->requestFirst = side.firstData;
            exchange->method = http_method_str(static_cast<http_method>(side.parser.method));
            exchange->requestVersion = versionOf(side.parser);
            exchange->requestHeaderBytes = headerBytes;
            exchange->referer = side.kept.referer;
            exchange->userAgent = side.kept.userAgent;
            if (m_target.rfind("http://", 0) == 0 || m_target.rfind("https://", 0) == 0) {
                exchange->url = m_target;
            } else {
                std::string host = m_host;
                if (host.empty()) {
                    const bool v6 = exchange->server.find(':') != std::string::npos;
                    host = v6 ? "[" + exchange->server + "]" : exchange->server;
                    if (exchange->serverPort != 80) host += ":" + std::to_string(exchange->serverPort);
                }
                exchange->url = "http://" + host + (m_target.rfind('/', 0) == 0 ? "" : "/") + m_target;
            }
            m_requesting = exchange;
            m_waiting.push_back(std::move(exchange));
            return;
        }
        const int status = static_cast<int>(side.parser.status_code);
        m_interim = status >= 100 && status <= 199 && status != 101;
        if (m_interim || m_waiting.empty()) return;
        const std::shared_ptr<Exchange>& exchange = m_waiting.front();
        exchange->responded = true;
        exchange->status = status;
        exchange->statusText = m_statusText;
        exchange->responseVersion = versionOf(side.parser);
        exchange->responseHeaderBytes = headerBytes;
        exchange->contentType = side.kept.contentType;
        exchange->contentEncoding = side.kept.contentEncoding;
        exchange->location = side.kept.location;
        exchange->responseFirst = side.firstData;
        m_events.placed(exchange);
        break;
    }
    case Event::COMPLETE: {
        const int64_t wireBytes = static_cast<int64_t>(side.consumed - side.messageStart);
        if (request) {
            if (m_requesting) {
                m_requesting->requestLast = now;
                m_requesting->requestBodyBytes = static_cast<int64_t>(side.bodyBytes);
                m_requesting.reset();
            }
            return;
        }
        if (m_interim || m_waiting.empty()) {
            m_interim = false;
            return;
        }
        std::shared_ptr<Exchange> exchange = std::move(m_waiting.front());
        m_waiting.pop_front();
        exchange->responseLast = now;
        exchange->receivedBytes = wireBytes;
        exchange->responseBodyBytes = wireBytes - exchange->responseHeaderBytes;
        exchange->contentBytes =
            exchange->contentEncoding.empty() ? static_cast<int64_t>(side.bodyBytes) : -1;
        exchange->done = true;
        m_events.finished(exchange);
        break;
    }
    }
}

// Keeps the header just read when the record needs it.
void HttpReader::header(Side& side)
{
    if (!side.fieldDone) return;
    side.fieldDone = false;
    const std::string& name = side.field;
    std::string* target = nullptr;
    if (&side == &m_request) {
        if (name == "host") target = &m_host;
        else if (name == "referer") target = &side.kept.referer;
        else if (name == "user-agent") target = &side.kept.userAgent;
    } else {
        if (name == "content-type") target = &side.kept.contentType;
        else if (name == "content-encoding") target = &side.kept.contentEncoding;
        else if (name == "location") target = &side.kept.location;
    }
    if (target != nullptr) {
        const size_t first = side.value.find_first_not_of(" \t");
        const size_t last = side.value.find_last_not_of(" \t");
        *target = first == std::string::npos ? "" : side.value.substr(first, last - first + 1);
    }
    side.field.clear();
    side.value.clear();
}

void HttpReader::end()
{
    if (!m_left) {
        // A body that ends with the connection ends now, at its last bytes.
        // A message cut short by the end is no parse failure.
        const bool failed = m_failed;
        feed(m_response, nullptr, 0, m_response.lastData);
        m_failed = failed;
    }
    m_left = true;
    while (!m_waiting.empty()) {
        std::shared_ptr<Exchange> exchange = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (exchange->responded) {
            // The response began and never ended: what was read is all there is.
            exchange->responseLast = m_response.lastData;
        } else {
            exchange->status = 0;
            m_events.placed(exchange);
        }
        exchange->done = true;
        m_events.finished(exchange);
    }
    m_requesting.reset();
}

void HttpReader::fail()
{
    m_failed = true;
    m_left = true;
    // A request still being read never was one.
    if (m_requesting && m_requesting->requestLast == NO_TIME && !m_waiting.empty() &&
        m_waiting.back() == m_requesting) {
        m_requesting->requestLast = m_request.lastData;
    }
}

// ---- http-parser callbacks: each notes what it saw and pauses at the
// three points that the reader measures.

int HttpReader::onMessageBegin(http_parser* parser)
{
    static_cast<HttpReader*>(parser->data)->m_event = Event::BEGIN;
    http_parser_pause(parser, 1);
    return 0;
}

// The callbacks that copy bytes may run out of memory; an exception must
// not unwind through the C parser, so it ends the parse as an error.
namespace {
template <typename Work>
int guarded(Work work)
{
    try {
        work();
        return 0;
    } catch (...) {
        return 1;
    }
}
}  // namespace

int HttpReader::onUrl(http_parser* parser, const char* at, size_t length)
{
    return guarded([&] { append(static_cast<HttpReader*>(parser->data)->m_target, at, length, MAX_VALUE); });
}

int HttpReader::onStatus(http_parser* parser, const char* at, size_t length)
{
    return guarded([&] { append(static_cast<HttpReader*>(parser->data)->m_statusText, at, length, MAX_FIELD); });
}

int HttpReader::onHeaderField(http_parser* parser, const char* at, size_t length)
{
    return guarded([&] {
        auto* self = static_cast<HttpReader*>(parser->data);
        Side& side = parser == &self->m_request.parser ? self->m_request : self->m_response;
        if (side.fieldDone) self->header(side);
        std::string piece(at, std::min(length, MAX_FIELD + 1));
        append(side.field, lowered(piece).data(), piece.size(), MAX_FIELD + 1);
    });
}

int HttpReader::onHeaderValue(http_parser* parser, const char* at, size_t length)
{
    return guarded([&] {
        auto* self = static_cast<HttpReader*>(parser->data);
        Side& side = parser == &self->m_request.parser ? self->m_request : self->m_response;
        side.fieldDone = true;
        append(side.value, at, length, MAX_VALUE);
    });
}

int HttpReader::onHeadersComplete(http_parser* parser)
{
    auto* self = static_cast<HttpReader*>(parser->data);
    self->m_event = Event::HEADERS;
    http_parser_pause(parser, 1);
    // A response to HEAD has no body whatever its headers announce.
    if (parser == &self->m_response.parser && !self->m_waiting.empty() &&
        self->m_waiting.front()->method == "HEAD" && parser->status_code >= 200) {
        return 1;
    }
    return 0;
}

int HttpReader::onBody(http_parser* parser, const char*, size_t length)
{
    auto* self = static_cast<HttpReader*>(parser->data);
    Side& side = parser == &self->m_request.parser ? self->m_request : self->m_response;
    side.bodyBytes += length;
    return 0;
}

int HttpReader::onMessageComplete(http_parser* parser)
{
    static_cast<HttpReader*>(parser->data)->m_event = Event::COMPLETE;
    http_parser_pause(parser, 1);
    return 0;
}

namespace {

const http_parser_settings& settings()
{
    static const http_parser_settings SETTINGS = [] {
        http_parser_settings s{};
        s.on_message_begin = HttpReader::onMessageBegin;
        s.on_url = HttpReader::onUrl;
        s.on_status = HttpReader::onStatus;
        s.on_header_field = HttpReader::onHeaderField;
        s.on_header_value = HttpReader::onHeaderValue;
        s.on_headers_complete = HttpReader::onHeadersComplete;
        s.on_body = HttpReader::onBody;
        s.on_message_complete = HttpReader::onMessageComplete;
        return s;
    }();
    return SETTINGS;
}

}  // namespace
}  // namespace capture
}  // namespace zub1sim
