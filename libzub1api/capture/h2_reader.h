// HTTP/2 on one connection, cleartext (the connection preface, or an
// upgrade from HTTP/1.1) or decrypted from TLS: one exchange per stream.
//
// Frames are read here (a 9-byte header, then the payload); header blocks
// are decoded by libnghttp2's HPACK inflater, one per direction, whose
// dynamic table may grow as far as the receiving side's SETTINGS allow and
// never beyond 64 KiB. DATA payloads are counted as they pass, never held;
// those of HEADERS, PUSH_PROMISE, CONTINUATION, SETTINGS, RST_STREAM and
// GOAWAY are held until whole (at most MAX_FRAME_HELD bytes), the others
// passed over. Everything held, the inflaters' tables too, is
// counted in heldBytes().
//
// A stream's exchange: method, URL (:scheme, :authority or Host, :path),
// status from :status, the kept headers; header bytes are the header block
// bytes of its HEADERS and CONTINUATION frames (padding and priority fields
// left out), body bytes its DATA payload without padding. Its request
// begins with its first HEADERS frame and is sent with the frame that ends
// the stream from the client; its response begins with the final
// HEADERS (interim 1xx ones are skipped) and ends with the frame that ends
// the stream from the server. A frame's time is that of the bytes that
// completed it. A stream reset before its response is status 0; GOAWAY
// ends, in the same way, the streams its sender will not answer. A pushed
// stream is the exchange of the request its PUSH_PROMISE promised; it
// takes the URL of the stream the promise came on as Referer when it has
// none.
//
// Bytes the capture missed, a frame that breaks the protocol or a header
// block the inflater refuses end the reading: the streams still open are
// counted incomplete, since their ends can no longer be read.
#ifndef WQ5_LIBZUB1API_CAPTURE_H2_READER_H
#define WQ5_LIBZUB1API_CAPTURE_H2_READER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "libzub1api/capture/exchange.h"

struct nghttp2_hd_inflater;

namespace zub1sim {
namespace capture {

// True when `data` could still become, or begins with, the client's
// connection preface ("PRI * HTTP/2.0..."); `whole` is set when it holds
// all of it.
bool startsHttp2Preface(const uint8_t* data, size_t size, bool& whole);

class H2Reader {
public:
    static constexpr size_t MAX_OPEN_STREAMS = 1000;
    static constexpr size_t MAX_TABLE = 64 * 1024;        // an inflater's dynamic table
    static constexpr size_t MAX_FRAME_HELD = 64 * 1024;   // a frame other than DATA
    static constexpr size_t MAX_VALUE = 8 * 1024;         // a kept header value

    // `secure`: decrypted from TLS (the default scheme is https). A request
    // that names no authority takes the server's address and port.
    H2Reader(ExchangeEvents& events, bool secure);
    ~H2Reader();
    H2Reader(const H2Reader&) = delete;
    H2Reader& operator=(const H2Reader&) = delete;

    // An HTTP/1.1 request upgraded the connection (h2c): it is stream 1,
    // whose request has been sent. The client's preface is still to come.
    void adoptUpgrade(const std::shared_ptr<Exchange>& exchange);

    // Bytes from the client or the server, in order, at capture time `now`.
    // False once nothing more is read.
    bool client(const uint8_t* data, size_t size, Micros now);
    bool server(const uint8_t* data, size_t size, Micros now);

    // The capture missed bytes: every open stream ends incomplete.
    void gap();
    // The connection has ended: open streams end with what was read (those
    // without response: status 0).
    void end();
    // The connection is cut: open streams end as cut.
    void cut();

    // True when the bytes broke HTTP/2 (counted by the connection).
    bool failed() const { return m_failed; }

    // The bytes held beyond the exchanges (those are charged on their own).
    size_t heldBytes() const;

private:
    struct Headers;
    struct Allocator;
    struct Stream {
        std::shared_ptr<Exchange> exchange;
        bool requestEnded = false;
        bool responded = false;  // final response headers read
        int64_t responseWire = 0;  // frame bytes the server sent on it
        Micros lastResponse = NO_TIME;
    };
    struct Side {
        bool fromClient = false;
        nghttp2_hd_inflater* inflater = nullptr;  // decodes this side's header blocks
        size_t prefaceLeft = 0;
        uint8_t header[9] = {};
        size_t headerHave = 0;
        // The frame being read.
        uint8_t type = 0, flags = 0;
        uint32_t stream = 0;
        uint32_t length = 0, left = 0;
        std::string payload;        // a frame other than DATA, until whole
        int dataPad = -1;           // DATA: padding bytes, once the pad length is read
        // A header block under way (HEADERS or PUSH_PROMISE, then
        // CONTINUATION frames until END_HEADERS).
        bool inBlock = false;
        uint8_t blockType = 0;
        bool blockEndsStream = false;
        uint32_t blockStream = 0;   // its stream (the promised one for PUSH_PROMISE)
        uint32_t blockCarrier = 0;  // the stream whose frames carry it
        int64_t blockBytes = 0;     // header block bytes
        int64_t blockWire = 0;      // bytes of the frames that carried it
        Micros blockStart = NO_TIME;
        std::unique_ptr<Headers> fields;
        // Table sizes this side's peer announced, waiting for this side's
        // acknowledgement before a smaller one binds the other inflater.
        std::vector<uint32_t> announced;
        size_t tableLimit = 4096;
    };

    bool feed(Side& side, const uint8_t* data, size_t size, Micros now);
    bool frame(Side& side, Micros now);
    bool beginBlock(Side& side, Micros now);
    bool headerFragment(Side& side, const uint8_t* data, size_t size, bool last, Micros now);
    void request(const Headers& fields, Stream& stream, Micros now);
    void requestDone(Side& side, Micros now);
    void responseDone(Side& side, Micros now);
    void data(Side& side, Micros now);
    bool settings(Side& side);
    void reset(uint32_t stream, Micros now);
    void goaway(Side& side, uint32_t lastStream);
    void endStream(uint32_t stream, Micros now);
    void unanswered(Stream& stream);
    std::vector<uint32_t> openStreams() const;
    void fail();
    void endAll(Exchange::Fate fate);
    void limitTable(Side& side, size_t size);

    ExchangeEvents& m_events;
    const bool m_secure;
    Side m_client;  // what the client sends (its inflater decodes requests)
    Side m_server;
    std::unordered_map<uint32_t, Stream> m_streams;  // open streams
    bool m_left = false;
    bool m_failed = false;
    std::unique_ptr<Allocator> m_allocator;  // the inflaters', which counts what they hold
};

}  // namespace capture
}  // namespace zub1sim

#endif
