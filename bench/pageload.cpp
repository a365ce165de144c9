// Case M: page loads as browsers make them, in a pcap file laid out byte by
// byte (no packet library: a file of a million packets has to be written in
// seconds), read by the whole collector process.
//
// The file holds keep-alive HTTP/1.1 connections, 64 of them open at any
// time, their packets merged by time. Each connection carries a few page
// loads: a text/html document, then nine objects whose Referer names it,
// one after the other; between two pages the user reads for a while. The
// server cuts its responses into segments of at most 1448 payload bytes
// (an Ethernet MTU less IPv4, TCP and the timestamps option); the client
// acknowledges every second segment with a pure ACK, and an odd last one
// with a delayed ACK 40 ms later unless its next request carries the
// acknowledgement first. Response body sizes are long-tailed (log-normal)
// and drawn from a fixed seed, so the file is the same on every run.
//
// The same page loads in HTTP/2 (one stream per exchange, header blocks
// encoded by libnghttp2's deflater) and inside TLS 1.3 (a handshake of
// ClientHello, ServerHello and protected EncryptedExtensions and Finished,
// then AES-128-GCM records sealed by OpenSSL, with secrets drawn from the
// same seed and written to a key log): what the capture does beyond
// HTTP/1.x for each, on the same traffic.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#if WQ5_BENCH_CAPTURE
#include <nghttp2/nghttp2.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#endif

#include "bench/cases.h"

namespace wq5bench {

namespace {

constexpr int64_t START_US = 1764583200000000;  // Mon 2025-12-01 10:00:00 UTC
constexpr int OPEN_CONNECTIONS = 64;
constexpr uint32_t MSS = 1448;
constexpr int64_t DELAYED_ACK_US = 40000;
constexpr int64_t KEEP_ALIVE_US = 5000000;  // the server closes an idle connection after it
// The access link's rate, as time per byte on the wire: 50 Mbit/s.
constexpr double US_PER_BYTE = 8.0 / 50.0;
constexpr size_t ETHERNET = 14, IPV4 = 20, TCP = 20, TIMESTAMPS = 12, SYN_OPTIONS = 20;

// Deterministic on every platform: std::mt19937_64 is defined bit for bit,
// the standard distributions are not, so the few needed are made here.
class Random {
public:
    explicit Random(uint64_t seed) : m_engine(seed) {}

    double uniform() { return static_cast<double>(m_engine() >> 11) * (1.0 / 9007199254740992.0); }
    uint32_t bits32() { return static_cast<uint32_t>(m_engine() >> 32); }
    // An integer from `low` to `high`, both included.
    long between(long low, long high)
    {
        return low + static_cast<long>(uniform() * static_cast<double>(high - low + 1));
    }
    double normal()
    {
        // Box-Muller; the second value of each pair is thrown away.
        const double u = 1.0 - uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * uniform());
    }
    double logNormal(double median, double sigma) { return median * std::exp(sigma * normal()); }

private:
    std::mt19937_64 m_engine;
};

int64_t clamped(double value, double low, double high)
{
    return static_cast<int64_t>(std::min(high, std::max(low, value)));
}

struct Site {
    const char* host;
    uint32_t address;  // IPv4, host order
    const char* sections[3];
};

const Site SITES[] = {
    {"www.example.com", 0x0A000002, {"/products/", "/support/articles/", "/blog/2025/11/"}},
    {"shop.example.org", 0x0A000003, {"/catalogue/garden/", "/catalogue/kitchen/", "/offers/"}},
    {"news.example.net", 0x0A000004, {"/world/", "/business/markets/", "/sport/football/"}},
    {"docs.example.com", 0x0A000005, {"/guide/install/", "/reference/api/", "/faq/"}},
};

const char* const USER_AGENTS[] = {
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.1 "
    "Safari/605.1.15",
};

// The nine objects of every page, in the order the browser asks for them.
struct ObjectKind {
    const char* path;  // below /static/
    const char* extension;
    const char* contentType;
    const char* accept;
};
const ObjectKind OBJECTS[CAPTURE_PAGE_SIZE - 1] = {
    {"css/site", ".css", "text/css", "text/css,*/*;q=0.1"},
    {"css/print", ".css", "text/css", "text/css,*/*;q=0.1"},
    {"js/vendor", ".js", "application/javascript", "*/*"},
    {"js/app", ".js", "application/javascript", "*/*"},
    {"js/analytics", ".js", "application/javascript", "*/*"},
    {"img/hero", ".jpg", "image/jpeg", "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5"},
    {"img/logo", ".png", "image/png", "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5"},
    {"img/thumb", ".webp", "image/webp", "image/avif,image/webp,image/png,image/svg+xml,image/*;q=0.8,*/*;q=0.5"},
    {"fonts/text", ".woff2", "font/woff2", "application/font-woff2;q=1.0,application/font-woff;q=0.9,*/*;q=0.8"},
};

constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10;

enum class Payload : uint8_t { NONE, REQUEST, RESPONSE };

// One packet of a connection, before it is laid out.
struct Packet {
    int64_t us;
    uint32_t seq, ack;
    uint32_t offset, length;  // of the payload within its message
    uint8_t flags;
    bool fromClient;
    Payload payload;
    const std::string* wire;  // HTTP/2 and TLS: the message's bytes as sent; null for HTTP/1.1
};

// Response bodies are text that repeats; nothing reads them.
const std::string& filler()
{
    static const std::string text = [] {
        const std::string line = "<p>Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
                                 "incididunt ut labore et dolore magna aliqua.</p>\n";
        std::string all;
        while (all.size() < 2 * MSS) all += line;
        return all;
    }();
    return text;
}

// The pcap file, written through a large buffer.
class PcapOut {
public:
    explicit PcapOut(const std::string& path)
        : m_fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)), m_buffer(8 << 20)
    {
        const uint32_t magic = 0xa1b2c3d4;  // microsecond times, in the writer's byte order
        const uint16_t major = 2, minor = 4;
        const uint32_t zone = 0, sigfigs = 0, snaplen = 262144, linkType = 1;  // Ethernet
        put(&magic, 4);
        put(&major, 2);
        put(&minor, 2);
        put(&zone, 4);
        put(&sigfigs, 4);
        put(&snaplen, 4);
        put(&linkType, 4);
    }
    ~PcapOut()
    {
        if (m_fd >= 0) close(m_fd);
    }
    PcapOut(const PcapOut&) = delete;
    PcapOut& operator=(const PcapOut&) = delete;

    bool opened() const { return m_fd >= 0; }

    // Room for a record of `frameBytes` with its header written; the frame
    // goes where the pointer points.
    uint8_t* record(int64_t us, size_t frameBytes)
    {
        if (m_used + 16 + frameBytes > m_buffer.size()) flush();
        const uint32_t header[4] = {static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
                                    static_cast<uint32_t>(frameBytes), static_cast<uint32_t>(frameBytes)};
        std::memcpy(&m_buffer[m_used], header, sizeof header);
        uint8_t* frame = &m_buffer[m_used + sizeof header];
        m_used += sizeof header + frameBytes;
        m_bytes += static_cast<double>(sizeof header + frameBytes);
        return frame;
    }
    // False when a write failed.
    bool flush()
    {
        size_t done = 0;
        while (done < m_used && m_ok) {
            const ssize_t n = write(m_fd, &m_buffer[done], m_used - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) m_ok = false;
            else done += static_cast<size_t>(n);
        }
        m_used = 0;
        return m_ok;
    }
    // False when the file cannot be brought to the disk.
    bool sync() { return fsync(m_fd) == 0; }
    double bytes() const { return m_bytes + 24; }

private:
    void put(const void* data, size_t size)
    {
        std::memcpy(&m_buffer[m_used], data, size);
        m_used += size;
    }

    int m_fd;
    std::vector<uint8_t> m_buffer;
    size_t m_used = 0;
    double m_bytes = 0;
    bool m_ok = true;
};

void be16(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 8);
    at[1] = static_cast<uint8_t>(value);
}

void be32(uint8_t* at, uint32_t value)
{
    at[0] = static_cast<uint8_t>(value >> 24);
    at[1] = static_cast<uint8_t>(value >> 16);
    at[2] = static_cast<uint8_t>(value >> 8);
    at[3] = static_cast<uint8_t>(value);
}

// The IPv4 header checksum (the TCP checksum is left 0: nothing checks it).
void ipChecksum(uint8_t* ip)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < IPV4; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    be16(ip + 10, ~sum & 0xffff);
}

// The generator's counts, which the file's description reports.
struct Totals {
    long connections = 0;
    long pages = 0;
    long packets = 0;
    double bodyBytes = 0;
    long largestBody = 0;
    int64_t lastUs = START_US;
};

#if WQ5_BENCH_CAPTURE
// What a connection's HTTP/1.1 messages become in HTTP/2 and in TLS 1.3.
class Speech {
public:
    Speech(Protocol protocol, Random& random, const std::string& host, std::string& keyLog)
        : m_h2(protocol == Protocol::HTTP2 || protocol == Protocol::TLS_HTTP2),
          m_tls(protocol == Protocol::TLS_HTTP1 || protocol == Protocol::TLS_HTTP2)
    {
        nghttp2_hd_deflate_new(&m_up, 4096);
        nghttp2_hd_deflate_new(&m_down, 4096);
        m_ctx = EVP_CIPHER_CTX_new();
        if (!m_tls) return;
        uint8_t clientRandom[32], serverRandom[32], secrets[4][32];
        fill(random, clientRandom, sizeof clientRandom);
        fill(random, serverRandom, sizeof serverRandom);
        for (auto& secret : secrets) fill(random, secret, sizeof secret);
        static const char* const LABELS[4] = {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                                              "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"};
        for (int i = 0; i < 4; ++i) {
            keyLog += std::string(LABELS[i]) + " " + hex(clientRandom, 32) + " " + hex(secrets[i], 32) + "\n";
            keysOf(secrets[i], m_keys[i]);
        }
        const std::string alpn = m_h2 ? "h2" : "http/1.1";
        // ClientHello: TLS 1.3 only, AES-128-GCM, the server's name, ALPN.
        std::string extensions = extension(0, be16s(host.size() + 3) + '\0' + be16s(host.size()) + host) +
                                 extension(43, std::string("\x02\x03\x04", 3)) +
                                 extension(16, be16s(alpn.size() + 1) + char(alpn.size()) + alpn);
        std::string body = std::string("\x03\x03", 2) + bytes(clientRandom, 32) + '\0' + be16s(2) + "\x13\x01" +
                           '\x01' + '\0' + be16s(extensions.size()) + extensions;
        clientHello = record(22, 0x0301, message(1, body));
        // ServerHello, the compatibility ChangeCipherSpec, and the protected
        // EncryptedExtensions (ALPN) and Finished.
        body = std::string("\x03\x03", 2) + bytes(serverRandom, 32) + '\0' + "\x13\x01" + '\0' +
               be16s(6) + extension(43, std::string("\x03\x04", 2));
        const std::string encrypted =
            message(8, be16s(alpn.size() + 7) + extension(16, be16s(alpn.size() + 1) + char(alpn.size()) + alpn)) +
            message(20, std::string(32, 'f'));
        serverFlight = record(22, 0x0303, message(2, body)) + CHANGE_CIPHER_SPEC + seal(m_keys[1], encrypted, 22);
        clientFlight = CHANGE_CIPHER_SPEC + seal(m_keys[0], message(20, std::string(32, 'f')), 22);
    }
    ~Speech()
    {
        nghttp2_hd_deflate_del(m_up);
        nghttp2_hd_deflate_del(m_down);
        EVP_CIPHER_CTX_free(m_ctx);
    }
    Speech(const Speech&) = delete;
    Speech& operator=(const Speech&) = delete;

    bool tls() const { return m_tls; }
    std::string clientHello, serverFlight, clientFlight;

    // One exchange, from its HTTP/1.1 messages: the bytes each side sends,
    // and how many of the response's carry its head (when `headApart`, the
    // head goes in a record of its own).
    void exchange(const std::string& request, const std::string& head, const std::string& body, bool headApart,
                  std::string& requestWire, std::string& responseWire, size_t& headWire)
    {
        std::string up = request, down = head, rest = body;
        if (m_h2) {
            m_stream += 2;
            const bool first = m_stream == 1;
            up = (first ? std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(4, 0, 0, "") : "") +
                 frame(1, 0x05, m_stream, encode(m_up, fieldsOf(request, true)));
            down = (first ? frame(4, 0, 0, "") + frame(4, 1, 0, "") : "") +
                   frame(1, 0x04, m_stream, encode(m_down, fieldsOf(head, false)));
            rest.clear();
            for (size_t at = 0; at < body.size(); at += 16384) {
                const size_t n = std::min<size_t>(16384, body.size() - at);
                rest += frame(0, at + n == body.size() ? 0x01 : 0, m_stream, body.substr(at, n));
            }
        }
        if (m_tls) {
            requestWire = seal(m_keys[2], up, 23);
            if (headApart) {
                responseWire = seal(m_keys[3], down, 23);
                headWire = responseWire.size();
                responseWire += seal(m_keys[3], rest, 23);
            } else {
                responseWire = seal(m_keys[3], down + rest, 23);
                headWire = 0;
            }
        } else {
            requestWire = up;
            headWire = down.size();
            responseWire = down + rest;
        }
    }

private:
    struct Keys {
        uint8_t key[16];
        uint8_t iv[12];
        uint64_t sequence = 0;
    };

    static std::string bytes(const uint8_t* data, size_t size) { return std::string(reinterpret_cast<const char*>(data), size); }
    static std::string be16s(size_t value) { return {char(value >> 8 & 0xff), char(value & 0xff)}; }
    static std::string hex(const uint8_t* data, size_t size)
    {
        static const char DIGITS[] = "0123456789abcdef";
        std::string text;
        for (size_t i = 0; i < size; ++i) text += {DIGITS[data[i] >> 4], DIGITS[data[i] & 15]};
        return text;
    }
    static void fill(Random& random, uint8_t* out, size_t size)
    {
        for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(random.bits32());
    }
    static std::string extension(uint16_t type, const std::string& data) { return be16s(type) + be16s(data.size()) + data; }
    static std::string message(uint8_t type, const std::string& body)
    {
        return std::string{char(type), char(body.size() >> 16), char(body.size() >> 8 & 0xff), char(body.size() & 0xff)} + body;
    }
    static std::string record(uint8_t type, uint16_t version, const std::string& body)
    {
        return std::string{char(type)} + be16s(version) + be16s(body.size()) + body;
    }
    static std::string frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload)
    {
        const size_t n = payload.size();
        return std::string{char(n >> 16), char(n >> 8 & 0xff), char(n & 0xff), char(type), char(flags),
                           char(stream >> 24), char(stream >> 16 & 0xff), char(stream >> 8 & 0xff), char(stream & 0xff)} +
               payload;
    }

    // TLS 1.3's key and IV of a traffic secret: HKDF-Expand-Label with SHA-256.
    static void keysOf(const uint8_t* secret, Keys& keys)
    {
        const auto expand = [&](const char* label, uint8_t* out, size_t size) {
            const std::string full = std::string("tls13 ") + label;
            const std::string info = be16s(size) + char(full.size()) + full + '\0';
            EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
            EVP_PKEY_derive_init(ctx);
            EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256());
            EVP_PKEY_CTX_set_hkdf_mode(ctx, EVP_PKEY_HKDEF_MODE_EXPAND_ONLY);
            EVP_PKEY_CTX_set1_hkdf_key(ctx, secret, 32);
            EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>(info.data()), static_cast<int>(info.size()));
            EVP_PKEY_derive(ctx, out, &size);
            EVP_PKEY_CTX_free(ctx);
        };
        expand("key", keys.key, sizeof keys.key);
        expand("iv", keys.iv, sizeof keys.iv);
    }

    // `data` in TLS 1.3 records of at most 16384 bytes, inner type `type`.
    std::string seal(Keys& keys, const std::string& data, uint8_t type)
    {
        std::string out;
        for (size_t at = 0; at < data.size() || (at == 0 && data.empty()); at += 16384) {
            std::string inner = data.substr(at, 16384) + char(type);
            const uint8_t header[5] = {23, 3, 3, static_cast<uint8_t>((inner.size() + 16) >> 8),
                                       static_cast<uint8_t>((inner.size() + 16) & 0xff)};
            uint8_t nonce[12];
            std::memcpy(nonce, keys.iv, 12);
            for (int i = 0; i < 8; ++i) nonce[4 + i] ^= static_cast<uint8_t>(keys.sequence >> (56 - 8 * i));
            ++keys.sequence;
            std::string sealed(inner.size() + 16, '\0');
            auto* cipher = reinterpret_cast<unsigned char*>(&sealed[0]);
            int n = 0;
            EVP_EncryptInit_ex(m_ctx, EVP_aes_128_gcm(), nullptr, keys.key, nonce);
            EVP_EncryptUpdate(m_ctx, nullptr, &n, header, 5);
            EVP_EncryptUpdate(m_ctx, cipher, &n, reinterpret_cast<const unsigned char*>(inner.data()),
                              static_cast<int>(inner.size()));
            EVP_EncryptFinal_ex(m_ctx, cipher + n, &n);
            EVP_CIPHER_CTX_ctrl(m_ctx, EVP_CTRL_AEAD_GET_TAG, 16, cipher + inner.size());
            out += bytes(header, 5) + sealed;
            if (data.empty()) break;
        }
        return out;
    }

    // An HTTP/1.1 message's fields as HTTP/2 sends them: its start line as
    // pseudo-header fields, names in lower case, Host as :authority, no
    // Connection.
    std::vector<std::pair<std::string, std::string>> fieldsOf(const std::string& message, bool request) const
    {
        const char* scheme = m_tls ? "https" : "http";
        std::vector<std::pair<std::string, std::string>> fields;
        size_t at = message.find("\r\n");
        const std::string start = message.substr(0, at);
        if (request) {
            const size_t space = start.find(' ');
            fields.push_back({":method", start.substr(0, space)});
            fields.push_back({":scheme", scheme});
            fields.push_back({":authority", ""});
            fields.push_back({":path", start.substr(space + 1, start.rfind(' ') - space - 1)});
        } else {
            fields.push_back({":status", start.substr(9, 3)});
        }
        for (at += 2; at < message.size();) {
            const size_t end = message.find("\r\n", at);
            if (end == at || end == std::string::npos) break;
            const std::string line = message.substr(at, end - at);
            const size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::string value = line.substr(colon + 2);
            if (name == "host") {
                fields[2].second = value;
            } else if (name != "connection") {
                fields.push_back({name, value});
            }
            at = end + 2;
        }
        return fields;
    }
    static std::string encode(nghttp2_hd_deflater* deflater, const std::vector<std::pair<std::string, std::string>>& fields)
    {
        std::vector<nghttp2_nv> nva;
        for (const auto& f : fields) {
            nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(f.first.data())),
                           reinterpret_cast<uint8_t*>(const_cast<char*>(f.second.data())), f.first.size(),
                           f.second.size(), NGHTTP2_NV_FLAG_NONE});
        }
        std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
        const ssize_t n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<uint8_t*>(&out[0]), out.size(), nva.data(),
                                                nva.size());
        out.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return out;
    }

    const std::string CHANGE_CIPHER_SPEC = std::string("\x14\x03\x03\x00\x01\x01", 6);
    const bool m_h2, m_tls;
    nghttp2_hd_deflater* m_up = nullptr;
    nghttp2_hd_deflater* m_down = nullptr;
    EVP_CIPHER_CTX* m_ctx = nullptr;
    Keys m_keys[4];  // client and server handshake, client and server application
    uint32_t m_stream = static_cast<uint32_t>(-1);
};
#endif

// One keep-alive connection: its packets are made a step at a time (the
// handshake, one exchange, the close) and taken one by one in time order.
class Connection {
public:
    Connection(long number, int pages, int64_t startUs, Random& random, Totals& totals, Protocol protocol,
               std::string& keyLog)
        : m_random(random), m_totals(totals), m_pagesLeft(pages), m_clockUs(startUs)
    {
        m_site = &SITES[number % (sizeof SITES / sizeof SITES[0])];
        m_userAgent = USER_AGENTS[random.between(0, sizeof USER_AGENTS / sizeof USER_AGENTS[0] - 1)];
        // A visitor per connection, each from an address of its own.
        m_client = 0x0A010000u + static_cast<uint32_t>(number) + 1;
        m_clientPort = static_cast<uint16_t>(32768 + (number * 7919) % 28000);
        m_rttUs = clamped(random.logNormal(25000, 0.7), 1000, 400000);
        m_clientSeq = random.bits32();
        m_serverSeq = random.bits32();
        m_clientTs = random.bits32();
        m_serverTs = random.bits32();
        m_ipId[0] = static_cast<uint16_t>(random.bits32());
        m_ipId[1] = static_cast<uint16_t>(random.bits32());
        m_cookie = std::to_string(random.bits32()) + std::to_string(random.bits32());
#if WQ5_BENCH_CAPTURE
        if (protocol != Protocol::HTTP1) m_speech = std::make_unique<Speech>(protocol, random, m_site->host, keyLog);
#else
        (void)protocol;
        (void)keyLog;
#endif
        handshake();
    }

    // The time of the next packet; false when the connection is over.
    bool next(int64_t* us)
    {
        if (m_taken == m_packets.size()) {
            m_packets.clear();
            m_taken = 0;
            step();
        }
        if (m_taken == m_packets.size()) return false;
        *us = m_packets[m_taken].us;
        return true;
    }

    // Lays out the packet that next() announced.
    void write(PcapOut& out)
    {
        const Packet& p = m_packets[m_taken++];
        const size_t tcpBytes = TCP + ((p.flags & SYN) ? SYN_OPTIONS : TIMESTAMPS);
        const size_t frameBytes = ETHERNET + IPV4 + tcpBytes + p.length;
        uint8_t* f = out.record(p.us, frameBytes);
        // Ethernet: the client's host and its gateway.
        static const uint8_t client[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
        static const uint8_t gateway[6] = {0x00, 0x1b, 0x21, 0x3a, 0x4f, 0x70};
        std::memcpy(f, p.fromClient ? gateway : client, 6);
        std::memcpy(f + 6, p.fromClient ? client : gateway, 6);
        be16(f + 12, 0x0800);
        uint8_t* ip = f + ETHERNET;
        ip[0] = 0x45;
        ip[1] = 0;
        be16(ip + 2, static_cast<uint32_t>(IPV4 + tcpBytes + p.length));
        be16(ip + 4, m_ipId[p.fromClient ? 0 : 1]++);
        be16(ip + 6, 0x4000);  // don't fragment
        ip[8] = p.fromClient ? 64 : 53;
        ip[9] = 6;
        be16(ip + 10, 0);
        be32(ip + 12, p.fromClient ? m_client : m_site->address);
        be32(ip + 16, p.fromClient ? m_site->address : m_client);
        ipChecksum(ip);
        uint8_t* tcp = ip + IPV4;
        be16(tcp, p.fromClient ? m_clientPort : 80);
        be16(tcp + 2, p.fromClient ? 80 : m_clientPort);
        be32(tcp + 4, p.seq);
        be32(tcp + 8, p.ack);
        tcp[12] = static_cast<uint8_t>((tcpBytes / 4) << 4);
        tcp[13] = p.flags;
        const bool handshake = (p.flags & SYN) != 0;
        be16(tcp + 14, handshake ? (p.fromClient ? 64240 : 65160) : (p.fromClient ? 501 : 509));
        be32(tcp + 16, 0);  // checksum, urgent pointer
        // Timestamps: each side's clock ticks in milliseconds and echoes
        // the other side's latest value.
        const uint32_t own = (p.fromClient ? m_clientTs : m_serverTs) + static_cast<uint32_t>(p.us / 1000);
        const uint32_t echo = p.flags == SYN ? 0 : m_lastTs[p.fromClient ? 1 : 0];
        m_lastTs[p.fromClient ? 0 : 1] = own;
        uint8_t* option = tcp + TCP;
        if (handshake) {
            // MSS 1460, SACK permitted, timestamps, NOP, window scale 7.
            const uint8_t head[] = {2, 4, 0x05, 0xb4, 4, 2, 8, 10};
            std::memcpy(option, head, sizeof head);
            be32(option + 8, own);
            be32(option + 12, echo);
            const uint8_t tail[] = {1, 3, 3, 7};
            std::memcpy(option + 16, tail, sizeof tail);
        } else {
            option[0] = 1;
            option[1] = 1;
            option[2] = 8;
            option[3] = 10;
            be32(option + 4, own);
            be32(option + 8, echo);
        }
        uint8_t* data = tcp + tcpBytes;
        if (p.wire != nullptr) {
            std::memcpy(data, p.wire->data() + p.offset, p.length);
        } else if (p.payload == Payload::REQUEST) {
            std::memcpy(data, m_request.data() + p.offset, p.length);
        } else if (p.payload == Payload::RESPONSE) {
            // The head's bytes, then the body's.
            uint32_t offset = p.offset, left = p.length;
            if (offset < m_head.size()) {
                const uint32_t n = std::min(left, static_cast<uint32_t>(m_head.size()) - offset);
                std::memcpy(data, m_head.data() + offset, n);
                data += n;
                offset += n;
                left -= n;
            }
            if (left > 0) {
                const std::string& text = filler();
                std::memcpy(data, text.data() + (offset - m_head.size()) % MSS, left);
            }
        }
        ++m_totals.packets;
        m_totals.lastUs = p.us;
    }

private:
    enum class Next { EXCHANGE, CLOSE, OVER };

    void add(int64_t us, bool fromClient, uint8_t flags, Payload payload = Payload::NONE, uint32_t offset = 0,
             uint32_t length = 0, const std::string* wire = nullptr)
    {
        // Packets of one connection never go back in time.
        if (!m_packets.empty()) us = std::max(us, m_packets.back().us);
        Packet p{};
        p.us = us;
        p.fromClient = fromClient;
        p.flags = flags;
        p.payload = payload;
        p.offset = offset;
        p.length = length;
        p.wire = wire;
        if (fromClient) {
            p.seq = m_clientSeq;
            p.ack = m_serverSeq;
            m_clientSeq += length + ((flags & (SYN | FIN)) ? 1 : 0);
        } else {
            p.seq = m_serverSeq;
            p.ack = m_clientSeq;
            m_serverSeq += length + ((flags & (SYN | FIN)) ? 1 : 0);
        }
        if (flags == SYN) p.ack = 0;
        m_packets.push_back(p);
    }

    void handshake()
    {
        add(m_clockUs, true, SYN);
        add(m_clockUs + m_rttUs, false, SYN | ACK);
        add(m_clockUs + m_rttUs + 40, true, ACK);
        m_clockUs += m_rttUs + 100;  // the first request right behind the ACK
#if WQ5_BENCH_CAPTURE
        // TLS: the ClientHello behind the ACK, the server's flight a round
        // trip later (its own time aside), the client's Finished right
        // before its first request.
        if (m_speech && m_speech->tls()) {
            flight(m_clockUs, true, m_speech->clientHello);
            flight(m_clockUs + m_rttUs + 300, false, m_speech->serverFlight);
            m_clockUs += 2 * m_rttUs + 400;
            flight(m_clockUs, true, m_speech->clientFlight);
            m_clockUs += 100;
        }
#endif
        ++m_totals.connections;
    }

    // Bytes of a message sent whole, in segments of at most MSS.
    void flight(int64_t us, bool fromClient, const std::string& bytes)
    {
        for (size_t at = 0; at < bytes.size(); at += MSS) {
            const uint32_t length = static_cast<uint32_t>(std::min<size_t>(MSS, bytes.size() - at));
            add(us, fromClient, PSH | ACK, Payload::NONE, static_cast<uint32_t>(at), length, &bytes);
        }
    }

    void step()
    {
        switch (m_next) {
        case Next::EXCHANGE:
            exchange();
            break;
        case Next::CLOSE:
            close();
            break;
        case Next::OVER:
            break;
        }
    }

    // The client's ACK still owed for an odd last segment: sent after the
    // delayed-ACK time, unless the client sends something before.
    void owedAck(int64_t clientSendsUs)
    {
        if (m_owedSinceUs >= 0 && clientSendsUs > m_owedSinceUs + DELAYED_ACK_US)
            add(m_owedSinceUs + DELAYED_ACK_US, true, ACK);
        m_owedSinceUs = -1;
        m_unacked = 0;
    }

    void exchange()
    {
        const bool document = m_object == 0;
        const std::string base = std::string("http://") + m_site->host;
        std::string target, referer;
        const ObjectKind* kind = document ? nullptr : &OBJECTS[m_object - 1];
        if (document) {
            ++m_pageNumber;
            const char* section = m_site->sections[m_random.between(0, 2)];
            target = section + std::string("item-") + std::to_string(m_random.between(1000, 99999)) + "-" +
                     std::to_string(m_pageNumber) + ".html";
            if (m_random.uniform() < 0.3) target += "?ref=nav&utm_source=newsletter";
            referer = m_pageUrl;  // the page the user came from, if any
            m_pageUrl = base + target;
        } else {
            target = std::string("/static/") + kind->path + "." + std::to_string(m_random.between(10000, 99999)) +
                     kind->extension;
            if (m_object >= 6) target += "?v=" + std::to_string(m_random.between(1, 40));
            referer = m_pageUrl;
        }
        m_request = "GET " + target + " HTTP/1.1\r\nHost: " + m_site->host + "\r\nUser-Agent: " + m_userAgent +
                    "\r\nAccept: " +
                    (document ? "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"
                              : kind->accept) +
                    "\r\nAccept-Language: en-GB,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\nConnection: "
                    "keep-alive\r\n" +
                    (referer.empty() ? "" : "Referer: " + referer + "\r\n") + "Cookie: session=" + m_cookie +
                    "; consent=1\r\n" + (document ? "Upgrade-Insecure-Requests: 1\r\n" : "") + "\r\n";

        // Bodies: documents of tens of kilobytes, objects from a few hundred
        // bytes to megabytes, together about 9 KB on average.
        const int64_t body = document ? clamped(m_random.logNormal(22000, 0.6), 400, 4 << 20)
                                      : clamped(m_random.logNormal(2300, 1.5), 40, 8 << 20);
        m_totals.bodyBytes += static_cast<double>(body);
        m_totals.largestBody = std::max<long>(m_totals.largestBody, static_cast<long>(body));

        // The request, with the acknowledgement the client still owed.
        const int64_t requestUs = m_clockUs;
        owedAck(requestUs);
        const std::string* requestWire = nullptr;
        const std::string* responseWire = nullptr;
        size_t headWire = 0;
        if (m_speech) {
#if WQ5_BENCH_CAPTURE
            std::string bodyBytes;
            for (int64_t at = 0; at < body; at += MSS) {
                bodyBytes.append(filler().data() + at % MSS, static_cast<size_t>(std::min<int64_t>(MSS, body - at)));
            }
            const std::string head = responseHead(document ? "text/html; charset=utf-8" : kind->contentType, body,
                                                  requestUs + m_rttUs, document);
            m_speech->exchange(m_request, head, bodyBytes, !document, m_requestWire, m_responseWire, headWire);
            requestWire = &m_requestWire;
            responseWire = &m_responseWire;
#endif
        }
        if (requestWire != nullptr) {
            flight(requestUs, true, *requestWire);
        } else {
            add(requestUs, true, PSH | ACK, Payload::REQUEST, 0, static_cast<uint32_t>(m_request.size()));
        }

        // The server's answer reaches the capture a round trip later plus
        // its own time; when it takes longer than its delayed ACK, the
        // request is acknowledged alone first.
        const int64_t serverUs = document ? clamped(m_random.logNormal(35000, 0.6), 2000, 2000000)
                                          : clamped(m_random.logNormal(1500, 0.7), 100, 500000);
        if (serverUs > DELAYED_ACK_US) add(requestUs + m_rttUs + DELAYED_ACK_US, false, ACK);
        m_head = responseHead(document ? "text/html; charset=utf-8" : kind->contentType, body,
                              requestUs + m_rttUs + serverUs, document);
        const uint32_t total = responseWire != nullptr ? static_cast<uint32_t>(responseWire->size())
                                                       : static_cast<uint32_t>(m_head.size() + static_cast<size_t>(body));
        // Documents are written head and body at once; static objects are
        // sent with the head alone first and the file behind it.
        std::vector<uint32_t> cuts;
        uint32_t at = 0;
        if (!document) {
            cuts.push_back(static_cast<uint32_t>(responseWire != nullptr ? headWire : m_head.size()));
            at = cuts.back();
        }
        while (at < total) {
            at = std::min(total, at + MSS);
            cuts.push_back(at);
        }
        int64_t us = requestUs + m_rttUs + serverUs;
        uint32_t from = 0;
        for (uint32_t to : cuts) {
            const uint32_t length = to - from;
            const uint8_t flags = to == total || (!document && from == 0) ? PSH | ACK : ACK;
            add(us, false, flags, Payload::RESPONSE, from, length, responseWire);
            const int64_t arrived = us;
            const size_t wire = ETHERNET + IPV4 + TCP + TIMESTAMPS + length;
            us += static_cast<int64_t>(static_cast<double>(wire) * US_PER_BYTE) + 1;
            if (++m_unacked == 2) {
                add(arrived + 20, true, ACK);
                m_unacked = 0;
                us = std::max(us, arrived + 21);
            }
            from = to;
        }
        const int64_t lastUs = m_packets.back().us;
        m_owedSinceUs = m_unacked > 0 ? lastUs : -1;

        // What the client does next: the next object after a short gap (the
        // first once the document is parsed), the next page after the user
        // has read this one, or nothing until the server closes.
        if (++m_object < CAPTURE_PAGE_SIZE) {
            m_clockUs = lastUs + (m_object == 1 ? clamped(m_random.logNormal(15000, 0.5), 2000, 200000)
                                                : m_random.between(100, 1000));
        } else {
            m_object = 0;
            ++m_totals.pages;
            if (--m_pagesLeft > 0) {
                m_clockUs = lastUs + clamped(m_random.logNormal(1200000, 0.5), 300000, 4000000);
            } else {
                m_clockUs = lastUs + KEEP_ALIVE_US;
                m_next = Next::CLOSE;
            }
        }
    }

    // The server closes the idle connection; the client closes its side at
    // once, and the server acknowledges that.
    void close()
    {
        owedAck(m_clockUs);
        add(m_clockUs, false, FIN | ACK);
        add(m_clockUs + 80, true, FIN | ACK);
        add(m_clockUs + 80 + m_rttUs, false, ACK);
        m_next = Next::OVER;
    }

    std::string responseHead(const char* contentType, int64_t body, int64_t us, bool document)
    {
        char date[64];
        const time_t seconds = static_cast<time_t>(us / 1000000);
        struct tm parts;
        gmtime_r(&seconds, &parts);
        strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
        std::string head = std::string("HTTP/1.1 200 OK\r\nServer: nginx/1.24.0\r\nDate: ") + date +
                           "\r\nContent-Type: " + contentType + "\r\nContent-Length: " + std::to_string(body) +
                           "\r\nConnection: keep-alive\r\n";
        if (document) {
            head += "Cache-Control: no-cache\r\nX-Frame-Options: SAMEORIGIN\r\n\r\n";
        } else {
            char etag[64];
            std::snprintf(etag, sizeof etag, "\"%08x-%llx\"", m_random.bits32(), static_cast<unsigned long long>(body));
            head += std::string("Last-Modified: Tue, 18 Nov 2025 09:12:44 GMT\r\nETag: ") + etag +
                    "\r\nCache-Control: public, max-age=31536000\r\nAccept-Ranges: bytes\r\n\r\n";
        }
        return head;
    }

    Random& m_random;
    Totals& m_totals;
    const Site* m_site;
    const char* m_userAgent;
    uint32_t m_client;
    uint16_t m_clientPort;
    int64_t m_rttUs;
    uint32_t m_clientSeq, m_serverSeq;
    uint32_t m_clientTs, m_serverTs;
    uint32_t m_lastTs[2] = {0, 0};
    uint16_t m_ipId[2];
    std::string m_cookie;

    int m_pagesLeft;
    int m_object = 0;  // 0: the next request is a page's document
    long m_pageNumber = 0;
    std::string m_pageUrl;
    int64_t m_clockUs;           // when the client sends next
    int m_unacked = 0;           // server segments since the client's last ACK
    int64_t m_owedSinceUs = -1;  // an odd last segment not yet acknowledged
    Next m_next = Next::EXCHANGE;

    std::string m_request, m_head;
    std::string m_requestWire, m_responseWire;  // HTTP/2, TLS: the exchange's bytes as sent
#if WQ5_BENCH_CAPTURE
    std::unique_ptr<Speech> m_speech;
#else
    std::unique_ptr<int> m_speech;
#endif
    std::vector<Packet> m_packets;
    size_t m_taken = 0;
};

}  // namespace

const char* protocolName(Protocol protocol)
{
    switch (protocol) {
    case Protocol::HTTP1: return "HTTP/1.1";
    case Protocol::HTTP2: return "HTTP/2 (clear text)";
    case Protocol::TLS_HTTP1: return "HTTP/1.1 in TLS 1.3, decrypted";
    case Protocol::TLS_HTTP2: return "HTTP/2 in TLS 1.3, decrypted";
    }
    return "";
}

PageloadFile writePageloadFile(const std::string& path, long exchanges, Protocol protocol)
{
    const auto started = std::chrono::steady_clock::now();
    PageloadFile file;
    file.path = path;
    file.protocol = protocol;
#if !WQ5_BENCH_CAPTURE
    if (protocol != Protocol::HTTP1) {
        file.problem = "HTTP/2 and TLS need libnghttp2 and libcrypto, which this build lacks";
        return file;
    }
#endif
    std::string keyLog;
    PcapOut out(path);
    if (!out.opened()) {
        file.problem = "cannot create " + path + ": " + std::strerror(errno);
        return file;
    }
    Random random(20251201);
    Totals totals;
    const long pages = std::max(1L, (exchanges + CAPTURE_PAGE_SIZE - 1) / CAPTURE_PAGE_SIZE);
    long pagesGiven = 0, connections = 0;

    // Each slot holds one connection at a time and opens the next a moment
    // after the last one closed; the slots' packets are merged by time.
    std::vector<std::unique_ptr<Connection>> slots(OPEN_CONNECTIONS);
    using Due = std::pair<int64_t, int>;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> due;
    const auto open = [&](int slot, int64_t us) {
        if (pagesGiven >= pages) return;
        const int n = static_cast<int>(std::min<long>(random.between(1, 7), pages - pagesGiven));
        pagesGiven += n;
        slots[static_cast<size_t>(slot)] =
            std::make_unique<Connection>(connections++, n, us, random, totals, protocol, keyLog);
        int64_t first = 0;
        if (slots[static_cast<size_t>(slot)]->next(&first)) due.emplace(first, slot);
    };
    for (int slot = 0; slot < OPEN_CONNECTIONS; ++slot) open(slot, START_US + slot * 15000);
    while (!due.empty()) {
        const Due now = due.top();
        due.pop();
        Connection& conn = *slots[static_cast<size_t>(now.second)];
        conn.write(out);
        int64_t us = 0;
        if (conn.next(&us)) due.emplace(us, now.second);
        else open(now.second, now.first + random.between(50000, 500000));
    }
    // On the disk before it is read: the kernel writing a GB back while the
    // collector runs would share its CPUs and page cache locks.
    if (!out.flush() || !out.sync()) {
        file.problem = "cannot write " + path + ": " + std::strerror(errno);
        return file;
    }
    if (protocol == Protocol::TLS_HTTP1 || protocol == Protocol::TLS_HTTP2) {
        file.keyLog = path + ".keys";
        FILE* keys = std::fopen(file.keyLog.c_str(), "w");
        if (keys == nullptr || std::fwrite(keyLog.data(), 1, keyLog.size(), keys) != keyLog.size()) {
            if (keys != nullptr) std::fclose(keys);
            file.problem = "cannot write " + file.keyLog + ": " + std::strerror(errno);
            return file;
        }
        std::fclose(keys);
    }
    file.exchanges = totals.pages * CAPTURE_PAGE_SIZE;
    file.pages = totals.pages;
    file.connections = totals.connections;
    file.packets = totals.packets;
    file.bytes = out.bytes();
    file.bodyBytes = totals.bodyBytes;
    file.largestBody = totals.largestBody;
    file.captureSeconds = static_cast<double>(totals.lastUs - START_US) / 1e6;
    file.writeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    file.written = true;
    return file;
}

namespace {

// The number after `"name":` in the status file's "capture" object; -1
// when absent.
long long captureCount(const std::string& status, const char* name)
{
    const size_t capture = status.find("\"capture\"");
    if (capture == std::string::npos) return -1;
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = status.find(key, capture);
    return at == std::string::npos ? -1 : std::strtoll(status.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

ProcessRun runPageload(const std::string& collector, const PageloadFile& file, int captureThreads)
{
    std::vector<std::string> settings = {
        "WQ5_LOG_HTTP=Y",     "WQ5_LOG_HTTPOBJ=Y",    "WQ5_LOG_HTTPS=Y",      "WQ5_LOG_MS_VIDEO=Y",
        "WQ5_LOG_MS_AUDIO=Y", "WQ5_LOG_REAL_VIDEO=Y", "WQ5_LOG_REAL_AUDIO=Y", "WQ5_LOG_QUICKTIME=Y"};
    if (captureThreads > 0) settings.push_back("ZUB1_CAPTURE_THREADS=" + std::to_string(captureThreads));
    if (!file.keyLog.empty()) settings.push_back("ZUB1_TLS_KEYLOG=" + file.keyLog);
    ProcessRun run = runCollector(collector, file.path, 1, settings, file.exchanges, 0, nullptr);
    const long long packets = captureCount(run.status, "packets");
    const long long exchanges = captureCount(run.status, "exchanges");
    if (run.complete && packets != file.packets) {
        run.problem = "the library read " + std::to_string(packets) + " packets, not " + std::to_string(file.packets);
    } else if (run.complete && exchanges != file.exchanges) {
        run.problem = "the library delivered " + std::to_string(exchanges) + " exchanges, not " +
                      std::to_string(file.exchanges);
    }
    run.complete = run.problem.empty();
    return run;
}

std::string describePageloadFile(const PageloadFile& file)
{
    char text[512];
    std::snprintf(text, sizeof text,
                  "%ld exchanges (%ld pages of %d, %ld connections, up to %d open at once), "
                  "%ld packets (%.2f an exchange), "
                  "%.1f MB; response bodies %.0f bytes on average, the largest %ld; %.0f s of capture time; "
                  "written in %.2f s",
                  file.exchanges, file.pages, CAPTURE_PAGE_SIZE, file.connections, OPEN_CONNECTIONS, file.packets,
                  file.exchanges > 0 ? static_cast<double>(file.packets) / static_cast<double>(file.exchanges) : 0.0,
                  file.bytes / 1e6, file.exchanges > 0 ? file.bodyBytes / static_cast<double>(file.exchanges) : 0.0,
                  file.largestBody, file.captureSeconds, file.writeSeconds);
    return text;
}

}  // namespace wq5bench
