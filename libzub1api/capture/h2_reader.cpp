// Frame layout (RFC 9113): 24-bit payload length, 8-bit type, 8-bit flags,
// a reserved bit and a 31-bit stream identifier, then the payload. HEADERS
// and PUSH_PROMISE may carry a pad length (PADDED) and HEADERS a priority
// block (PRIORITY) before the header block fragment; CONTINUATION frames
// carry the rest of a block, on the same stream, until END_HEADERS.
#include "libzub1api/capture/h2_reader.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <nghttp2/nghttp2.h>

#include "libzub1api/capture/bytes.h"

namespace zub1sim {
namespace capture {
namespace {

constexpr char PREFACE[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr size_t PREFACE_SIZE = sizeof PREFACE - 1;

enum FrameType : uint8_t {
    DATA = 0,
    HEADERS = 1,
    PRIORITY = 2,
    RST_STREAM = 3,
    SETTINGS = 4,
    PUSH_PROMISE = 5,
    PING = 6,
    GOAWAY = 7,
    WINDOW_UPDATE = 8,
    CONTINUATION = 9,
};
constexpr uint8_t END_STREAM = 0x1, ACK_FLAG = 0x1, END_HEADERS = 0x4, PADDED = 0x8, PRIORITY_FLAG = 0x20;
constexpr uint16_t SETTINGS_HEADER_TABLE_SIZE = 1;

// The frames whose payload is read whole; DATA is counted as it passes, the
// rest (PRIORITY, PING, WINDOW_UPDATE, unknown types) measures nothing.
bool heldWhole(uint8_t type)
{
    return type == HEADERS || type == PUSH_PROMISE || type == CONTINUATION || type == SETTINGS || type == RST_STREAM ||
           type == GOAWAY;
}

// The inflaters allocate through these, so that their tables are counted:
// each block carries its size in front of it.
constexpr size_t SIZE_HEADER = alignof(std::max_align_t);

void* countedMalloc(size_t size, void* user)
{
    if (size > SIZE_MAX - SIZE_HEADER) return nullptr;
    auto* block = static_cast<uint8_t*>(std::malloc(size + SIZE_HEADER));
    if (block == nullptr) return nullptr;
    std::memcpy(block, &size, sizeof size);
    *static_cast<size_t*>(user) += size;
    return block + SIZE_HEADER;
}

void countedFree(void* pointer, void* user)
{
    if (pointer == nullptr) return;
    uint8_t* block = static_cast<uint8_t*>(pointer) - SIZE_HEADER;
    size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    *static_cast<size_t*>(user) -= size;
    std::free(block);
}

void* countedCalloc(size_t count, size_t size, void* user)
{
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    void* pointer = countedMalloc(count * size, user);
    if (pointer != nullptr) std::memset(pointer, 0, count * size);
    return pointer;
}

void* countedRealloc(void* pointer, size_t size, void* user)
{
    if (pointer == nullptr) return countedMalloc(size, user);
    if (size > SIZE_MAX - SIZE_HEADER) return nullptr;
    uint8_t* block = static_cast<uint8_t*>(pointer) - SIZE_HEADER;
    size_t old = 0;
    std::memcpy(&old, block, sizeof old);
    auto* grown = static_cast<uint8_t*>(std::realloc(block, size + SIZE_HEADER));
    if (grown == nullptr) return nullptr;
    std::memcpy(grown, &size, sizeof size);
    size_t& total = *static_cast<size_t*>(user);
    total = total - old + size;
    return grown + SIZE_HEADER;
}

void keep(std::string& to, const uint8_t* value, size_t size)
{
    to.assign(reinterpret_cast<const char*>(value), std::min(size, H2Reader::MAX_VALUE));
}

}  // namespace

bool startsHttp2Preface(const uint8_t* data, size_t size, bool& whole)
{
    whole = size >= PREFACE_SIZE;
    return std::memcmp(data, PREFACE, std::min(size, PREFACE_SIZE)) == 0;
}

// The fields of one header block that an exchange keeps.
struct H2Reader::Headers {
    std::string method, scheme, authority, path, host, referer, userAgent, contentType, contentEncoding, location;
    int status = -1;

    void take(const nghttp2_nv& field)
    {
        const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
        std::string* to = nullptr;
        if (name == ":method") {
            to = &method;
        } else if (name == ":scheme") {
            to = &scheme;
        } else if (name == ":authority") {
            to = &authority;
        } else if (name == ":path") {
            to = &path;
        } else if (name == ":status") {
            status = 0;
            for (size_t i = 0; i < field.valuelen && i < 4; ++i) {
                const uint8_t c = field.value[i];
                status = c >= '0' && c <= '9' ? status * 10 + (c - '0') : -1;
                if (status < 0) break;
            }
            if (field.valuelen != 3) status = -1;
        } else if (name == "host") {
            to = &host;
        } else if (name == "referer") {
            to = &referer;
        } else if (name == "user-agent") {
            to = &userAgent;
        } else if (name == "content-type") {
            to = &contentType;
        } else if (name == "content-encoding") {
            to = &contentEncoding;
        } else if (name == "location") {
            to = &location;
        }
        if (to != nullptr) keep(*to, field.value, field.valuelen);
    }

    size_t heapSize() const
    {
        return heapBytes(method) + heapBytes(scheme) + heapBytes(authority) + heapBytes(path) + heapBytes(host) +
               heapBytes(referer) + heapBytes(userAgent) + heapBytes(contentType) + heapBytes(contentEncoding) +
               heapBytes(location);
    }
};

// The inflaters keep a pointer to it: it lives as long as the reader.
struct H2Reader::Allocator {
    size_t bytes = 0;
    nghttp2_mem mem = {&bytes, countedMalloc, countedFree, countedCalloc, countedRealloc};
};

H2Reader::H2Reader(ExchangeEvents& events, bool secure)
    : m_events(events), m_secure(secure), m_allocator(std::make_unique<Allocator>())
{
    m_client.fromClient = true;
    m_client.prefaceLeft = PREFACE_SIZE;
    for (Side* side : {&m_client, &m_server}) {
        if (nghttp2_hd_inflate_new2(&side->inflater, &m_allocator->mem) != 0) {
            side->inflater = nullptr;
            m_failed = true;
            m_left = true;
        }
    }
}

H2Reader::~H2Reader()
{
    for (Side* side : {&m_client, &m_server}) {
        if (side->inflater != nullptr) nghttp2_hd_inflate_del(side->inflater);
    }
}

void H2Reader::adoptUpgrade(const std::shared_ptr<Exchange>& exchange)
{
    Stream& stream = m_streams[1];
    stream.exchange = exchange;
    stream.requestEnded = true;
}

bool H2Reader::client(const uint8_t* data, size_t size, Micros now) { return feed(m_client, data, size, now); }

bool H2Reader::server(const uint8_t* data, size_t size, Micros now) { return feed(m_server, data, size, now); }

bool H2Reader::feed(Side& side, const uint8_t* data, size_t size, Micros now)
{
    size_t pos = 0;
    if (!m_left && side.prefaceLeft > 0) {
        const size_t n = std::min(side.prefaceLeft, size);
        if (std::memcmp(data, PREFACE + (PREFACE_SIZE - side.prefaceLeft), n) != 0) fail();
        side.prefaceLeft -= n;
        pos = n;
    }
    while (!m_left && pos < size) {
        if (side.headerHave < sizeof side.header) {
            if (!fillHeader(side.header, sizeof side.header, side.headerHave, data, size, pos)) break;
            side.length = bigEndian(side.header, 3);
            side.type = side.header[3];
            side.flags = side.header[4];
            side.stream = bigEndian(side.header + 5, 4) & 0x7fffffff;
            side.left = side.length;
            side.dataPad = (side.flags & PADDED) != 0 ? -1 : 0;
            side.payload.clear();
            // A header block goes on in CONTINUATION frames and nothing
            // else; a frame held whole has a bound.
            if (side.inBlock != (side.type == CONTINUATION) || (heldWhole(side.type) && side.length > MAX_FRAME_HELD)) {
                fail();
                break;
            }
        } else {
            const size_t n = std::min<size_t>(side.left, size - pos);
            if (side.type == DATA) {
                if (side.dataPad < 0 && n > 0) side.dataPad = data[pos];
            } else if (heldWhole(side.type)) {
                side.payload.append(reinterpret_cast<const char*>(data) + pos, n);
            }
            side.left -= static_cast<uint32_t>(n);
            pos += n;
        }
        if (side.headerHave == sizeof side.header && side.left == 0) {
            side.headerHave = 0;
            if (!frame(side, now)) fail();
        }
    }
    return !m_left;
}

// A whole frame (DATA: its header and pad length; the rest was counted).
bool H2Reader::frame(Side& side, Micros now)
{
    const auto* payload = reinterpret_cast<const uint8_t*>(side.payload.data());
    switch (side.type) {
    case DATA:
        if (side.stream == 0 || ((side.flags & PADDED) != 0 && (side.length == 0 || static_cast<uint32_t>(side.dataPad) + 1 > side.length))) return false;
        data(side, now);
        return true;
    case HEADERS:
    case PUSH_PROMISE:
        if (side.stream == 0 || (side.type == PUSH_PROMISE && side.fromClient)) return false;
        return beginBlock(side, now);
    case CONTINUATION:
        if (side.stream != side.blockCarrier) return false;
        side.blockBytes += side.length;
        side.blockWire += 9 + static_cast<int64_t>(side.length);
        return headerFragment(side, payload, side.length, (side.flags & END_HEADERS) != 0, now);
    case RST_STREAM:
        if (side.stream == 0 || side.length != 4) return false;
        reset(side.stream, now);
        return true;
    case SETTINGS:
        return side.stream == 0 && settings(side);
    case GOAWAY:
        if (side.stream != 0 || side.length < 8) return false;
        goaway(side, bigEndian(payload, 4) & 0x7fffffff);
        return true;
    default:
        // PRIORITY, PING, WINDOW_UPDATE and unknown types measure nothing.
        return true;
    }
}

// HEADERS or PUSH_PROMISE: its padding and priority fields are read, its
// fragment starts a header block.
bool H2Reader::beginBlock(Side& side, Micros now)
{
    const auto* payload = reinterpret_cast<const uint8_t*>(side.payload.data());
    size_t at = 0, pad = 0;
    if ((side.flags & PADDED) != 0) {
        if (side.length < 1) return false;
        pad = payload[0];
        at = 1;
    }
    if (side.type == HEADERS && (side.flags & PRIORITY_FLAG) != 0) at += 5;
    side.blockStream = side.stream;
    if (side.type == PUSH_PROMISE) {
        if (at + 4 > side.length) return false;
        side.blockStream = bigEndian(payload + at, 4) & 0x7fffffff;
        at += 4;
    }
    if (at + pad > side.length) return false;
    side.inBlock = true;
    side.blockType = side.type;
    side.blockCarrier = side.stream;
    side.blockEndsStream = side.type == HEADERS && (side.flags & END_STREAM) != 0;
    side.blockBytes = static_cast<int64_t>(side.length - at - pad);
    side.blockWire = 9 + static_cast<int64_t>(side.length);
    side.blockStart = now;
    side.fields = std::make_unique<Headers>();
    return headerFragment(side, payload + at, side.length - at - pad, (side.flags & END_HEADERS) != 0, now);
}

bool H2Reader::headerFragment(Side& side, const uint8_t* data, size_t size, bool last, Micros now)
{
    for (;;) {
        nghttp2_nv field;
        int flags = 0;
        const ssize_t used = nghttp2_hd_inflate_hd2(side.inflater, &field, &flags, data, size, last ? 1 : 0);
        if (used < 0) return false;
        data += used;
        size -= static_cast<size_t>(used);
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) != 0) side.fields->take(field);
        if ((flags & NGHTTP2_HD_INFLATE_FINAL) != 0) {
            nghttp2_hd_inflate_end_headers(side.inflater);
            break;
        }
        if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && size == 0) break;
    }
    if (!last) return true;
    side.inBlock = false;
    if (side.fromClient) {
        requestDone(side, now);
    } else {
        responseDone(side, now);
    }
    side.fields.reset();
    return true;
}

// A request's fields from its header block (a request's, or a promise's).
void H2Reader::request(const Headers& fields, Stream& stream, Micros now)
{
    Exchange& x = *stream.exchange;
    x.requestFirst = now;
    x.method = fields.method;
    x.requestVersion = "HTTP/2";
    x.referer = fields.referer;
    x.userAgent = fields.userAgent;
    std::string& url = x.url;
    url = fields.scheme.empty() ? (m_secure ? "https" : "http") : fields.scheme;
    url += "://";
    const std::string& authority = fields.authority.empty() ? fields.host : fields.authority;
    if (!authority.empty()) {
        url += authority;
    } else {
        const bool v6 = x.server.find(':') != std::string::npos;
        url += v6 ? "[" + x.server + "]" : x.server;
        if (x.serverPort != (m_secure ? 443 : 80)) url += ":" + std::to_string(x.serverPort);
    }
    if (fields.path.rfind('/', 0) != 0) url += '/';
    url += fields.path;
    x.requestBodyBytes = 0;
}

void H2Reader::requestDone(Side& side, Micros now)
{
    const auto found = m_streams.find(side.blockStream);
    if (found == m_streams.end()) {
        if (m_streams.size() >= MAX_OPEN_STREAMS) {
            // Its frames find no stream and are passed over.
            m_events.count(EXCHANGES_CUT);
            return;
        }
        Stream& stream = m_streams[side.blockStream];
        stream.exchange = m_events.begin();
        request(*side.fields, stream, side.blockStart);
        stream.exchange->requestHeaderBytes = side.blockBytes;
        if (side.blockEndsStream) {
            stream.exchange->requestLast = now;
            stream.requestEnded = true;
        }
        stream.exchange->charge();
        return;
    }
    // Trailers, or a second block on a stream whose request had ended.
    Stream& stream = found->second;
    if (stream.requestEnded) return;
    stream.exchange->requestHeaderBytes += side.blockBytes;
    if (side.blockEndsStream) {
        stream.exchange->requestLast = now;
        stream.requestEnded = true;
    }
}

void H2Reader::responseDone(Side& side, Micros now)
{
    if (side.blockType == PUSH_PROMISE) {
        if (m_streams.count(side.blockStream) != 0) return;
        if (m_streams.size() >= MAX_OPEN_STREAMS) {
            m_events.count(EXCHANGES_CUT);
            return;
        }
        // Taken before the promised stream is added: that may move the others.
        const auto carrier = m_streams.find(side.blockCarrier);
        const std::string carrierUrl = carrier != m_streams.end() ? carrier->second.exchange->url : "";
        Stream& stream = m_streams[side.blockStream];
        stream.exchange = m_events.begin();
        request(*side.fields, stream, side.blockStart);
        Exchange& x = *stream.exchange;
        if (x.referer.empty()) x.referer = carrierUrl;
        x.requestHeaderBytes = side.blockBytes;
        x.requestLast = now;
        stream.requestEnded = true;
        x.charge();
        return;
    }
    const auto found = m_streams.find(side.blockStream);
    if (found == m_streams.end()) return;
    Stream& stream = found->second;
    Exchange& x = *stream.exchange;
    stream.responseWire += side.blockWire;
    stream.lastResponse = now;
    if (!stream.responded) {
        const int status = side.fields->status;
        // Interim answers (100, 103) are passed over; a block without a
        // valid status answers nothing either.
        if (status < 200 && !side.blockEndsStream) return;
        stream.responded = true;
        x.responded = true;
        x.status = std::max(status, 0);
        x.responseVersion = "HTTP/2";
        x.responseHeaderBytes = side.blockBytes;
        x.responseBodyBytes = 0;
        x.contentType = side.fields->contentType;
        x.contentEncoding = side.fields->contentEncoding;
        x.location = side.fields->location;
        x.responseFirst = side.blockStart;
        x.charge();
        m_events.placed(stream.exchange);
    } else {
        x.responseHeaderBytes += side.blockBytes;
    }
    if (side.blockEndsStream) endStream(side.blockStream, now);
}

void H2Reader::data(Side& side, Micros now)
{
    const auto found = m_streams.find(side.stream);
    if (found == m_streams.end()) return;
    Stream& stream = found->second;
    Exchange& x = *stream.exchange;
    const int64_t bytes = static_cast<int64_t>(side.length) - ((side.flags & PADDED) != 0 ? 1 + side.dataPad : 0);
    const bool ends = (side.flags & END_STREAM) != 0;
    if (side.fromClient) {
        if (stream.requestEnded) return;
        x.requestBodyBytes += bytes;
        if (ends) {
            x.requestLast = now;
            stream.requestEnded = true;
        }
        return;
    }
    if (!stream.responded) return;  // data before a response: nothing to count it to
    x.responseBodyBytes += bytes;
    stream.responseWire += 9 + static_cast<int64_t>(side.length);
    stream.lastResponse = now;
    if (ends) endStream(side.stream, now);
}

bool H2Reader::settings(Side& side)
{
    Side& other = side.fromClient ? m_server : m_client;
    if ((side.flags & ACK_FLAG) != 0) {
        // This side has taken the sizes its peer announced: its encoder
        // may have shrunk its table.
        if (!side.announced.empty()) {
            limitTable(side, side.announced.front());
            side.announced.erase(side.announced.begin());
        }
        return true;
    }
    if (side.length % 6 != 0) return false;
    const auto* payload = reinterpret_cast<const uint8_t*>(side.payload.data());
    for (size_t at = 0; at < side.length; at += 6) {
        if (bigEndian(payload + at, 2) != SETTINGS_HEADER_TABLE_SIZE) continue;
        const uint32_t size = bigEndian(payload + at + 2, 4);
        // A larger table may be used as soon as the peer reads this; a
        // smaller one binds once it acknowledges.
        if (size > other.tableLimit) limitTable(other, size);
        if (other.announced.size() < 16) other.announced.push_back(size);
    }
    return true;
}

// The inflater of `side` holds at most what its peer allowed, and never
// more than MAX_TABLE. Not while a block is under way: the change waits
// for the next acknowledgement then.
void H2Reader::limitTable(Side& side, size_t size)
{
    const size_t limit = std::min(size, MAX_TABLE);
    if (side.inBlock || limit == side.tableLimit) return;
    if (nghttp2_hd_inflate_change_table_size(side.inflater, limit) == 0) side.tableLimit = limit;
}

void H2Reader::reset(uint32_t id, Micros now)
{
    const auto found = m_streams.find(id);
    if (found == m_streams.end()) return;
    if (!found->second.responded) {
        unanswered(found->second);
        m_streams.erase(found);
        return;
    }
    endStream(id, now);  // the response ends with the reset
}

// The sender of a GOAWAY will not answer its peer's streams above
// `lastStream` (clients open odd streams, servers push even ones).
void H2Reader::goaway(Side& side, uint32_t lastStream)
{
    for (uint32_t id : openStreams()) {
        const bool peers = (id % 2 == 1) == !side.fromClient;
        const auto found = m_streams.find(id);
        if (!peers || id <= lastStream || found->second.responded) continue;
        unanswered(found->second);
        m_streams.erase(found);
    }
}

void H2Reader::endStream(uint32_t id, Micros now)
{
    const auto found = m_streams.find(id);
    Exchange& x = *found->second.exchange;
    x.responseLast = now;
    x.receivedBytes = found->second.responseWire;
    x.contentBytes = x.contentEncoding.empty() ? x.responseBodyBytes : -1;
    m_events.finished(found->second.exchange);
    m_streams.erase(found);
}

void H2Reader::unanswered(Stream& stream)
{
    stream.exchange->status = 0;
    m_events.placed(stream.exchange);
    m_events.finished(stream.exchange);
}

// In the order the streams were opened: reports come out the same on every
// run.
std::vector<uint32_t> H2Reader::openStreams() const
{
    std::vector<uint32_t> ids;
    ids.reserve(m_streams.size());
    for (const auto& stream : m_streams) ids.push_back(stream.first);
    std::sort(ids.begin(), ids.end());
    return ids;
}

void H2Reader::end()
{
    if (m_left) return;
    m_left = true;
    for (uint32_t id : openStreams()) {
        Stream& stream = m_streams[id];
        if (stream.responded) {
            endStream(id, stream.lastResponse);
        } else {
            unanswered(stream);
            m_streams.erase(id);
        }
    }
}

void H2Reader::endAll(Exchange::Fate fate)
{
    for (uint32_t id : openStreams()) {
        const std::shared_ptr<Exchange>& exchange = m_streams[id].exchange;
        exchange->fate = fate;
        m_events.finished(exchange);
    }
    m_streams.clear();
}

void H2Reader::gap()
{
    if (m_left) return;
    m_left = true;
    endAll(Exchange::Fate::INCOMPLETE);
}

void H2Reader::cut()
{
    m_left = true;
    endAll(Exchange::Fate::CUT);
}

void H2Reader::fail()
{
    if (m_left) return;
    m_failed = true;
    m_left = true;
    endAll(Exchange::Fate::INCOMPLETE);
}

size_t H2Reader::heldBytes() const
{
    size_t bytes = sizeof(H2Reader) + sizeof(Allocator) + m_allocator->bytes + m_streams.size() * (sizeof(Stream) + 32);
    for (const Side* side : {&m_client, &m_server}) {
        bytes += heapBytes(side->payload) + side->announced.capacity() * sizeof(uint32_t);
        if (side->fields) bytes += sizeof(Headers) + side->fields->heapSize();
    }
    return bytes;
}

}  // namespace capture
}  // namespace zub1sim
