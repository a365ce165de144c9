// HTTP/2 written byte by byte for the capture tests: frames laid out here,
// header blocks encoded by libnghttp2's HPACK deflater (one per direction,
// as a peer keeps one) or given as literal bytes.
#ifndef WQ5_TESTS_H2_CRAFT_H
#define WQ5_TESTS_H2_CRAFT_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace wq5test {

// The client connection preface that HTTP/2 requires before the client's first frame.
const std::string H2_PREFACE("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

// HTTP/2 frame type codes; H2_RST is RST_STREAM, H2_PUSH is PUSH_PROMISE and H2_WINDOW is
// WINDOW_UPDATE.
enum H2Type : uint8_t { H2_DATA = 0, H2_HEADERS = 1, H2_PRIORITY = 2, H2_RST = 3, H2_SETTINGS = 4, H2_PUSH = 5,
                        H2_PING = 6, H2_GOAWAY = 7, H2_WINDOW = 8, H2_CONTINUATION = 9 };
// END_STREAM and ACK share bit 0x1, and the frame type decides which one it means: it is ACK on
// SETTINGS and PING.
constexpr uint8_t H2_END_STREAM = 0x1, H2_ACK = 0x1, H2_END_HEADERS = 0x4, H2_PADDED = 0x8, H2_PRIORITY_FLAG = 0x20;

inline std::string be32(uint32_t v)
{
    // Big-endian: 8 gives 00 00 00 08.
    return {char(v >> 24), char(v >> 16 & 0xff), char(v >> 8 & 0xff), char(v & 0xff)};
}

inline std::string h2Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload)
{
    const size_t n = payload.size();
    // The nine-byte frame header: 24-bit payload length, type, flags, then the 32-bit stream id.
    // h2SettingsAck gives 00 00 00 04 01 00 00 00 00.
    return std::string{char(n >> 16), char(n >> 8 & 0xff), char(n & 0xff), char(type), char(flags)} + be32(stream) +
           payload;
}

inline std::string h2Settings(const std::vector<std::pair<uint16_t, uint32_t>>& values = {})
{
    std::string payload;
    // Each setting is six bytes, a 16-bit identifier and a 32-bit value; an empty list gives an
    // empty SETTINGS frame.
    for (const auto& v : values) payload += std::string{char(v.first >> 8), char(v.first & 0xff)} + be32(v.second);
    return h2Frame(H2_SETTINGS, 0, 0, payload);
}
inline std::string h2SettingsAck() { return h2Frame(H2_SETTINGS, H2_ACK, 0, ""); }
inline std::string h2Data(uint32_t stream, const std::string& data, bool end)
{
    return h2Frame(H2_DATA, end ? H2_END_STREAM : 0, stream, data);
}
inline std::string h2Rst(uint32_t stream) { return h2Frame(H2_RST, 0, stream, be32(8)); }  // CANCEL
// GOAWAY on stream 0 with the last stream id and error code 0, NO_ERROR.
inline std::string h2Goaway(uint32_t lastStream) { return h2Frame(H2_GOAWAY, 0, 0, be32(lastStream) + be32(0)); }

using Fields = std::vector<std::pair<std::string, std::string>>;

inline Fields h2Get(const std::string& authority, const std::string& path, const Fields& extra = {},
                    const std::string& scheme = "http")
{
    // Pseudo-header fields come first, as HTTP/2 requires, so extra fields are appended after
    // user-agent.
    Fields fields = {{":method", "GET"}, {":scheme", scheme}, {":authority", authority}, {":path", path},
                     {"user-agent", "curl/8.5.0"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
}
inline Fields h2Answer(const std::string& status, const std::string& type = "")
{
    Fields fields = {{":status", status}, {"server", "nginx"}};
    if (!type.empty()) fields.push_back({"content-type", type});
    return fields;
}

// One side's HPACK encoder.
class Hpack {
public:
    explicit Hpack(size_t maxTable = 4096) { nghttp2_hd_deflate_new(&m_deflater, maxTable); }
    ~Hpack() { nghttp2_hd_deflate_del(m_deflater); }
    // Copies would share one deflater and free it twice.
    Hpack(const Hpack&) = delete;
    Hpack& operator=(const Hpack&) = delete;

    std::string encode(const Fields& fields)
    {
        std::vector<nghttp2_nv> nva;
        for (const auto& f : fields) {
            // nghttp2_nv points into the strings' data without copying, so `fields` must outlive
            // the deflate call.
            nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.first.data())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(f.second.data())), f.first.size(),
                           f.second.size(), NGHTTP2_NV_FLAG_NONE});
        }
        // Sized by the library's bound, the most this header list can encode to.
        std::string out(nghttp2_hd_deflate_bound(m_deflater, nva.data(), nva.size()), '\0');
        // Deflating updates this side's dynamic table, so blocks must be encoded in the order they
        // are sent.
        const ssize_t n = nghttp2_hd_deflate_hd(m_deflater, reinterpret_cast<uint8_t*>(&out[0]), out.size(), nva.data(),
                                                nva.size());
        // A negative result is an nghttp2 error and yields an empty block.
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }
    // The peer's SETTINGS_HEADER_TABLE_SIZE: the next block announces the size.
    void tableSize(size_t size) { nghttp2_hd_deflate_change_table_size(m_deflater, size); }

private:
    nghttp2_hd_deflater* m_deflater = nullptr;
};

inline std::string h2Headers(uint32_t stream, const std::string& block, bool endStream)
{
    // END_HEADERS is always set, so a block must fit in one frame; nothing here splits it into
    // CONTINUATION frames.
    return h2Frame(H2_HEADERS, static_cast<uint8_t>(H2_END_HEADERS | (endStream ? H2_END_STREAM : 0)), stream, block);
}

}  // namespace wq5test

#endif
