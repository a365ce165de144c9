// http-parser calls back for each piece of a message. The reader pauses it
// at the start of a message, at the end of the headers and at the end of the
// message, so that the bytes it has taken by then give the sizes on the wire
// (header bytes, chunk framing included) without keeping any of them.
#include "libzub1api/capture/http_reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

namespace zub1sim {
namespace capture {
namespace {

constexpr size_t MAX_HEADERS = 64 * 1024;  // header bytes of one message
constexpr size_t MAX_VALUE = 8 * 1024;     // a kept header value or request target
constexpr size_t MAX_STATUS_TEXT = 64;     // a reason phrase worth keeping
constexpr size_t MAX_HELD = 64 * 1024;     // client bytes held while an upgrade is answered

void append(std::string& to, const char* at, size_t length, size_t limit)
{
    if (to.size() < limit) to.append(at, std::min(length, limit - to.size()));
}

void trim(std::string& text)
{
    const size_t last = text.find_last_not_of(" \t");
    text.erase(last == std::string::npos ? 0 : last + 1);
    text.erase(0, std::min(text.size(), text.find_first_not_of(" \t")));
}

// "HTTP/1.1"; http-parser reads at most three digits for each number.
std::string versionOf(const http_parser& parser)
{
    char text[16] = "HTTP/";
    size_t at = 5;
    const auto digits = [&](unsigned value) {
        char reversed[4];
        size_t count = 0;
        do {
            reversed[count++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0 && count < sizeof reversed);
        while (count > 0) text[at++] = reversed[--count];
    };
    digits(parser.http_major);
    text[at++] = '.';
    digits(parser.http_minor);
    return std::string(text, at);
}

// True when `data` can start a request: a method token (upper-case letters,
// '-' or '_') and a blank.
bool startsRequest(const uint8_t* data, size_t size)
{
    size_t i = 0;
    while (i < size && i < 24 && ((data[i] >= 'A' && data[i] <= 'Z') || data[i] == '-' || data[i] == '_')) ++i;
    return i >= 3 && i < size && data[i] == ' ';
}

bool startsResponse(const uint8_t* data, size_t size)
{
    return size >= 7 && std::memcmp(data, "HTTP/1.", 7) == 0;
}

// True when `text` is `name` (lower case, as long as `text`) in any case.
bool named(const char* text, size_t length, const char* name)
{
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != name[i]) return false;
    }
    return true;
}

const http_parser_settings& settings();

}  // namespace

HttpReader::HttpReader(Events& events, bool secure) : m_events(events), m_secure(secure)
{
    static std::once_flag limit;
    std::call_once(limit, [] { http_parser_set_max_header_size(MAX_HEADERS); });
    restart(m_request, HTTP_REQUEST);
    restart(m_response, HTTP_RESPONSE);
}

void HttpReader::restart(Side& side, http_parser_type type)
{
    http_parser_init(&side.parser, type);
    side.inBody = false;
    side.parser.data = this;
    side.field = FieldName();
    side.value = nullptr;
    side.inValue = false;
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
    if (side.upgraded) {
        // Only the client's side waits upgraded: the server's ends the reading.
        holdClient(data, size, now);
        return true;
    }
    if (side.lost) {
        const bool request = &side == &m_request;
        if (size == 0 || !(request ? startsRequest(data, size) : startsResponse(data, size))) return true;
        side.lost = false;
    }
    side.lastData = now;
    // Inside a body of known length, bytes that do not end it are only
    // counted: the parser, in that state, would do the same with them
    // (take them off content_length, its public count of what is left).
    // At least one byte is left to the parser, so that it ends the message
    // itself. A body's first bytes go through the parser, so that it has
    // left the headers behind.
    if (side.inBody && side.bodyBytes > 0 && (side.parser.flags & F_CHUNKED) == 0 &&
        side.parser.content_length != ULLONG_MAX && side.parser.content_length > size) {
        side.parser.content_length -= size;
        side.bodyBytes += size;
        side.consumed += size;
        return true;
    }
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
                // asks for one ends the client's HTTP until its answer;
                // the server's answer is still read, and a 101 (or an
                // answered CONNECT) ends the connection's.
                side.upgraded = true;
                if (&side == &m_response) {
                    m_left = true;
                    if (m_h2c) m_serverRest = Chunk{now, std::string(reinterpret_cast<const char*>(data) + offset, size - offset)};
                } else {
                    if (!m_waiting.empty()) m_upgrading = m_waiting.back();
                    holdClient(data + offset, size - offset, now);
                }
                break;
            }
            if (m_resumeClient) resumeClient();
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
        ++m_changes;
        side.inBody = false;
        side.messageStart = side.consumed - 1;
        side.bodyBytes = 0;
        side.firstData = now;
        side.field = FieldName();
        side.value = nullptr;
        side.inValue = false;
        side.kept = Kept{};
        if (request) {
            m_target.clear();
            break;
        }
        m_statusText.clear();
        m_orphan = m_waiting.empty();
        if (!m_orphan) break;
        // An answer to no request: to one the capture missed, to one
        // already counted with a lost answer, or this is no connection's
        // start.
        if (m_missedRequests) {
            m_events.missedRequest();
        } else if (!m_missedAnswers) {
            fail();
        }
        break;
    case Event::HEADERS: {
        fieldDone(side);
        side.inBody = true;
        const int64_t headerBytes = static_cast<int64_t>(side.consumed + 1 - side.messageStart);
        if (request) {
            if (m_waiting.size() >= MAX_WAITING) {
                m_overflowed = true;
                m_left = true;
                return;
            }
            std::shared_ptr<Exchange> exchange = m_events.begin();
            exchange->requestFirst = side.firstData;
            exchange->method = http_method_str(static_cast<http_method>(side.parser.method));
            exchange->requestVersion = versionOf(side.parser);
            exchange->requestHeaderBytes = headerBytes;
            exchange->referer = std::move(side.kept.referer);
            exchange->userAgent = std::move(side.kept.userAgent);
            if (m_target.rfind("http://", 0) == 0 || m_target.rfind("https://", 0) == 0) {
                exchange->url = m_target;
            } else {
                std::string& url = exchange->url;
                url.reserve(8 + side.kept.host.size() + exchange->server.size() + m_target.size() + 8);
                url = m_secure ? "https://" : "http://";
                if (!side.kept.host.empty()) {
                    url += side.kept.host;
                } else {
                    const bool v6 = exchange->server.find(':') != std::string::npos;
                    if (v6) url += '[';
                    url += exchange->server;
                    if (v6) url += ']';
                    if (exchange->serverPort != (m_secure ? 443 : 80)) url += ":" + std::to_string(exchange->serverPort);
                }
                if (m_target.rfind('/', 0) != 0) url += '/';
                url += m_target;
            }
            exchange->charge();
            m_requesting = exchange;
            m_waiting.push_back(std::move(exchange));
            return;
        }
        const int status = static_cast<int>(side.parser.status_code);
        m_interim = status >= 100 && status <= 199 && status != 101;
        if (m_interim || m_orphan) return;
        const std::shared_ptr<Exchange>& exchange = m_waiting.front();
        if (exchange == m_upgrading) {
            // The answer to an upgrade: a switch to HTTP/2 is no answer
            // yet (that comes on stream 1); any other final status but
            // 101 leaves the client on HTTP/1.x (a CONNECT's tunnel aside).
            std::string upgrade = side.kept.upgrade;
            for (char& c : upgrade) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (status == 101 && upgrade == "h2c") {
                m_h2c = exchange;
                m_upgrading.reset();
                m_interim = true;
                return;
            }
            if (status != 101 && exchange->method != "CONNECT") m_resumeClient = true;
            m_upgrading.reset();
        }
        exchange->responded = true;
        exchange->status = status;
        exchange->statusText = m_statusText;
        exchange->responseVersion = versionOf(side.parser);
        exchange->responseHeaderBytes = headerBytes;
        exchange->contentType = std::move(side.kept.contentType);
        exchange->contentEncoding = std::move(side.kept.contentEncoding);
        exchange->location = std::move(side.kept.location);
        exchange->responseFirst = side.firstData;
        exchange->charge();
        m_events.placed(exchange);
        break;
    }
    case Event::COMPLETE: {
        side.inBody = false;
        const int64_t wireBytes = static_cast<int64_t>(side.consumed - side.messageStart);
        if (request) {
            if (m_requesting) {
                m_requesting->requestLast = now;
                m_requesting->requestBodyBytes = static_cast<int64_t>(side.bodyBytes);
                m_requesting.reset();
            }
            return;
        }
        if (m_interim || m_orphan) {
            m_interim = false;
            m_orphan = false;
            if (m_h2c && m_h2c == m_waiting.front()) m_waiting.pop_front();
            return;
        }
        std::shared_ptr<Exchange> exchange = std::move(m_waiting.front());
        m_waiting.pop_front();
        if (exchange == m_requesting) m_requesting.reset();  // answered before its body ended
        exchange->responseLast = now;
        exchange->receivedBytes = wireBytes;
        exchange->responseBodyBytes = wireBytes - exchange->responseHeaderBytes;
        exchange->contentBytes =
            exchange->contentEncoding.empty() ? static_cast<int64_t>(side.bodyBytes) : -1;
        m_events.finished(exchange);
        break;
    }
    }
}

// A header name and its value are read: the value is trimmed when kept.
void HttpReader::fieldDone(Side& side)
{
    if (side.value != nullptr) trim(*side.value);
    side.value = nullptr;
    side.inValue = false;
    side.field = FieldName();
}

// The client's bytes behind a request that asked for an upgrade, until the
// answer tells what they are.
void HttpReader::holdClient(const uint8_t* data, size_t size, Micros now)
{
    if (size == 0) return;
    ++m_changes;
    if (m_heldClientBytes + size > MAX_HELD) {
        // Too much for a client waiting for its answer: whatever it is, it
        // is read no further (as before any answer, when HTTP/1.x ended).
        std::vector<Chunk>().swap(m_heldClient);
        m_heldClientBytes = 0;
        m_upgrading.reset();
        return;
    }
    m_heldClientBytes += size;
    m_heldClient.push_back(Chunk{now, std::string(reinterpret_cast<const char*>(data), size)});
}

// The server did not switch: the client's held bytes are HTTP/1.x again.
void HttpReader::resumeClient()
{
    m_resumeClient = false;
    m_request.upgraded = false;
    restart(m_request, HTTP_REQUEST);
    std::vector<Chunk> held;
    held.swap(m_heldClient);
    m_heldClientBytes = 0;
    ++m_changes;
    for (const Chunk& chunk : held) {
        if (!feed(m_request, reinterpret_cast<const uint8_t*>(chunk.bytes.data()), chunk.bytes.size(), chunk.time)) break;
    }
}

void HttpReader::clientGap()
{
    if (m_left) return;
    // The request being read lost bytes of its body: its answer still
    // comes, in its turn. Whole requests may have been lost besides.
    if (m_requesting) {
        m_requesting->fate = Exchange::Fate::INCOMPLETE;
        m_requesting.reset();
    }
    m_missedRequests = true;
    restart(m_request, HTTP_REQUEST);
    m_request.lost = true;
}

void HttpReader::serverGap()
{
    if (m_left) return;
    finishWaiting(Exchange::Fate::INCOMPLETE);
    m_missedAnswers = true;
    m_interim = false;
    m_orphan = false;
    restart(m_response, HTTP_RESPONSE);
    m_response.lost = true;
}

void HttpReader::finishWaiting(Exchange::Fate fate)
{
    m_requesting.reset();
    while (!m_waiting.empty()) {
        std::shared_ptr<Exchange> exchange = std::move(m_waiting.front());
        m_waiting.pop_front();
        exchange->fate = fate;
        m_events.finished(exchange);
    }
}

void HttpReader::end()
{
    if (!m_left && !m_response.lost) {
        // A body that ends with the connection ends now, at its last bytes.
        // A message cut short by the end is no parse failure.
        const bool failed = m_failed;
        feed(m_response, nullptr, 0, m_response.lastData);
        m_failed = failed;
    }
    m_left = true;
    m_requesting.reset();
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
        m_events.finished(exchange);
    }
}

void HttpReader::cut()
{
    m_left = true;
    finishWaiting(Exchange::Fate::CUT);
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
    m_requesting.reset();
}

size_t HttpReader::heldBytes() const
{
    size_t bytes = heapBytes(m_target) + heapBytes(m_statusText) + m_heldClientBytes +
                   m_heldClient.capacity() * sizeof(Chunk) + heapBytes(m_serverRest.bytes);
    for (const Side* side : {&m_request, &m_response}) {
        const Kept& k = side->kept;
        bytes += heapBytes(k.host) + heapBytes(k.referer) + heapBytes(k.userAgent) + heapBytes(k.contentType) +
                 heapBytes(k.contentEncoding) + heapBytes(k.location) + heapBytes(k.upgrade);
    }
    return bytes;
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
    auto* self = static_cast<HttpReader*>(parser->data);
    ++self->m_changes;
    return guarded([&] { append(self->m_target, at, length, MAX_VALUE); });
}

int HttpReader::onStatus(http_parser* parser, const char* at, size_t length)
{
    return guarded(
        [&] { append(static_cast<HttpReader*>(parser->data)->m_statusText, at, length, MAX_STATUS_TEXT); });
}

// Header names are compared without a copy: a name is kept only while it
// is no longer than the longest kept header's, and compared in any case
// once its value begins.
int HttpReader::onHeaderField(http_parser* parser, const char* at, size_t length)
{
    auto* self = static_cast<HttpReader*>(parser->data);
    Side& side = parser == &self->m_request.parser ? self->m_request : self->m_response;
    if (side.inValue) self->fieldDone(side);
    FieldName& name = side.field;
    if (name.tooLong || length > sizeof name.text - name.length) {
        name.tooLong = true;
    } else {
        std::memcpy(name.text + name.length, at, length);
        name.length += length;
    }
    return 0;
}

int HttpReader::onHeaderValue(http_parser* parser, const char* at, size_t length)
{
    return guarded([&] {
        auto* self = static_cast<HttpReader*>(parser->data);
        const bool request = parser == &self->m_request.parser;
        Side& side = request ? self->m_request : self->m_response;
        if (!side.inValue) {
            side.inValue = true;
            const FieldName& name = side.field;
            Kept& k = side.kept;
            std::string* target = nullptr;
            if (!name.tooLong) {
                // Told apart by length first: one comparison at most.
                const auto is = [&](const char* header) { return named(name.text, name.length, header); };
                switch (name.length) {
                case 4:
                    if (request && is("host")) target = &k.host;
                    break;
                case 7:
                    if (request && is("referer")) target = &k.referer;
                    if (!request && is("upgrade")) target = &k.upgrade;
                    break;
                case 10:
                    if (request && is("user-agent")) target = &k.userAgent;
                    break;
                case 12:
                    if (!request && is("content-type")) target = &k.contentType;
                    break;
                case 16:
                    if (!request && is("content-encoding")) target = &k.contentEncoding;
                    break;
                case 8:
                    if (!request && is("location")) target = &k.location;
                    break;
                default:
                    break;
                }
            }
            // A header named twice keeps its last value.
            if (target != nullptr) target->clear();
            side.value = target;
        }
        if (side.value != nullptr) {
            ++self->m_changes;
            append(*side.value, at, length, MAX_VALUE);
        }
    });
}

int HttpReader::onHeadersComplete(http_parser* parser)
{
    auto* self = static_cast<HttpReader*>(parser->data);
    self->m_event = Event::HEADERS;
    http_parser_pause(parser, 1);
    // A response to HEAD has no body whatever its headers announce.
    if (parser == &self->m_response.parser && !self->m_orphan && !self->m_waiting.empty() &&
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
