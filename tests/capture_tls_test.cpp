// TLS from packets: real sessions made with OpenSSL's libssl in memory
// (tests/support/tls_craft.h), their records written as TCP packets at the
// times chosen here, their keys in a key log as curl writes it. Decrypted
// with the keys; read turn by turn without them; a record that fails its
// tag, a suite that is not decrypted, a key log that cannot be read, keys
// that come late in a live capture; QUIC packets counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "libzub1api/capture/engine.h"
#include "tests/support/h2_craft.h"
#include "tests/support/packet_craft.h"
#include "tests/support/tls_craft.h"

namespace {

using namespace wq5test;

void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

Tcp tlsConnection(PacketFile& out, int client)
{
    return Tcp{out, static_cast<uint16_t>(45000 + client), 443, "10.0.4." + std::to_string(client), "10.0.2.9"};
}

const std::string BODY = "0123456789abcdefghij";  // 20 bytes, sent as 12 and 8

// A request at +20 ms, its answer at +25 and +27 ms: send 0, wait 5, receive 2.
void http1Exchange(TlsSession& tls, int64_t base, const std::string& path)
{
    tls.clientSends(base + 20, httpGet(path, "", "tls.example"));
    const std::string answer = httpOk("text/plain", BODY);
    tls.serverSends(base + 25, answer.substr(0, answer.size() - 8));
    tls.serverSends(base + 27, answer.substr(answer.size() - 8));
}

// A page at +20 ms (answer +22, +23) and an object naming it at +30 ms
// (answer +33), on two streams. `serverFirst`: the server's SETTINGS go
// out before the client's preface, as servers do once ALPN said h2.
void http2Exchanges(TlsSession& tls, int64_t base, bool serverFirst)
{
    Hpack up, down;
    if (serverFirst) tls.serverSends(base + 19, h2Settings());
    tls.clientSends(base + 20, H2_PREFACE + h2Settings() + h2Headers(1, up.encode(h2Get("tls.example", "/", {}, "https")), true));
    tls.serverSends(base + 22, (serverFirst ? "" : h2Settings()) + h2SettingsAck() +
                                   h2Headers(1, down.encode(h2Answer("200", "text/html")), false));
    tls.serverSends(base + 23, h2Data(1, "<html>", true));
    tls.clientSends(base + 30, h2Headers(3, up.encode(h2Get("tls.example", "/o.css", {{"referer", "https://tls.example/"}}, "https")), true));
    tls.serverSends(base + 33, h2Headers(3, down.encode(h2Answer("200", "text/css")), false) + h2Data(3, "p{}", true));
}

struct Session {
    const char* name;
    int version;
    const char* cipherList;
    const char* cipherSuites;
    const char* alpn;
    bool http2;
    const char* clientGroups;
    const char* serverGroups;
    bool keyUpdate;
};

const Session DECRYPTED[] = {
    {"TLS 1.3 AES-128-GCM", TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256", "http/1.1", false, "", "", false},
    {"TLS 1.3 AES-256-GCM", TLS1_3_VERSION, "", "TLS_AES_256_GCM_SHA384", "http/1.1", false, "", "", false},
    {"TLS 1.3 ChaCha20-Poly1305", TLS1_3_VERSION, "", "TLS_CHACHA20_POLY1305_SHA256", "http/1.1", false, "", "", false},
    {"TLS 1.2 AES-128-GCM", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", "http/1.1", false, "", "", false},
    {"TLS 1.2 AES-256-GCM (SHA-384)", TLS1_2_VERSION, "ECDHE-ECDSA-AES256-GCM-SHA384", "", "http/1.1", false, "", "", false},
    {"TLS 1.2 ChaCha20-Poly1305", TLS1_2_VERSION, "ECDHE-ECDSA-CHACHA20-POLY1305", "", "", false, "", "", false},
    {"TLS 1.3 after a HelloRetryRequest", TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256", "http/1.1", false,
     "X25519:P-256", "P-256", false},
    {"TLS 1.3 with key updates both ways", TLS1_3_VERSION, "", "TLS_AES_256_GCM_SHA384", "http/1.1", false, "", "", true},
    {"TLS 1.3, HTTP/2 by ALPN", TLS1_3_VERSION, "", "TLS_AES_128_GCM_SHA256", "h2", true, "", "", false},
    {"TLS 1.2, HTTP/2 by its preface (no ALPN)", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-GCM-SHA256", "", "", true, "", "",
     false},
};

TlsSetup setupOf(const Session& s)
{
    TlsSetup setup;
    setup.version = s.version;
    setup.cipherList = s.cipherList;
    setup.cipherSuites = s.cipherSuites;
    setup.alpn = s.alpn;
    setup.clientGroups = s.clientGroups;
    setup.serverGroups = s.serverGroups;
    return setup;
}

TEST(CaptureTlsTest, SessionsWithKeysAreDecryptedIntoHttpsExchanges)
{
    TempDir dir;
    PacketFile out;
    std::string keys;
    std::vector<int64_t> ssl;  // per session: ClientHello to the client's Finished
    for (size_t i = 0; i < std::size(DECRYPTED); ++i) {
        const Session& s = DECRYPTED[i];
        const int64_t base = static_cast<int64_t>(i) * 100;
        Tcp conn = tlsConnection(out, static_cast<int>(i + 1));
        conn.open(base);
        TlsSession tls(conn, setupOf(s));
        ssl.push_back(tls.handshake(base + 2) - (base + 2));
        if (s.http2) {
            http2Exchanges(tls, base, std::string(s.alpn) == "h2");
        } else {
            http1Exchange(tls, base, "/r" + std::to_string(i));
            if (s.keyUpdate) {
                tls.clientKeyUpdate();
                http1Exchange(tls, base + 30, "/after-update");
            }
        }
        conn.close(base + 60);
        keys += tls.keyLog();
    }
    out.writePcap(dir / "tls.pcap", 1);
    writeText(dir / "keys.log", "# written by the sessions' clients\n" + keys);
    const Replayed got = replayPackets(dir.path, dir / "tls.pcap", {{"ZUB1_TLS_KEYLOG", dir / "keys.log"}});
    EXPECT_EQ(got.errors, "");
    for (size_t i = 0; i < std::size(DECRYPTED); ++i) {
        const Session& s = DECRYPTED[i];
        SCOPED_TRACE(s.name);
        const std::string first = s.http2 ? "https://tls.example/" : "https://tls.example/r" + std::to_string(i);
        std::vector<const Got*> found;
        for (const Got& e : got.entries) {
            if (e.port == 443 && e.url == first && e.connect == 1) found.push_back(&e);
        }
        // Each session's first exchange: its connection's phases and its own.
        ASSERT_EQ(found.size(), s.http2 ? 2u : 1u);  // both HTTP/2 sessions have the same first URL
        const Got* e = nullptr;
        for (const Got* candidate : found) {
            if (candidate->ssl == ssl[i]) e = candidate;
        }
        ASSERT_NE(e, nullptr) << "no exchange with ssl " << ssl[i];
        EXPECT_EQ(e->status, 200);
        EXPECT_EQ(e->version, s.http2 ? "HTTP/2" : "HTTP/1.1");
        EXPECT_EQ(e->type, s.http2 ? "text/html" : "text/plain");
        EXPECT_EQ(std::vector<int>({e->send, e->wait, e->receive, e->bodySize}),
                  s.http2 ? std::vector<int>({0, 2, 1, 6}) : std::vector<int>({0, 5, 2, 20}));
        EXPECT_EQ(e->protocol, 0);
        EXPECT_EQ(e->service, 443);
    }
    // The second exchanges: after the key updates, and the HTTP/2 objects
    // on their pages.
    const std::vector<const Got*> updated = got.byUrl("https://tls.example/after-update");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(std::vector<int>({updated[0]->status, updated[0]->connect, updated[0]->ssl, updated[0]->wait}),
              std::vector<int>({200, -1, -1, 5}));
    const std::vector<const Got*> objects = got.byUrl("https://tls.example/o.css");
    ASSERT_EQ(objects.size(), 2u);
    for (const Got* object : objects) {
        EXPECT_EQ(object->entryType, 2);
        EXPECT_EQ(std::vector<int>({object->status, object->send, object->wait, object->receive, object->bodySize}),
                  std::vector<int>({200, 0, 3, 0, 3}));
    }
    const int64_t sessions = static_cast<int64_t>(std::size(DECRYPTED));
    EXPECT_EQ(got.count("tlsConnections"), sessions);
    EXPECT_EQ(got.count("tlsDecrypted"), sessions);
    EXPECT_EQ(got.count("exchanges"), sessions + 3);
    for (const char* none : {"tlsTurns", "tlsNoKeys", "tlsUnsupported", "tlsAuthFailed", "tlsNoHandshake", "incomplete"}) {
        EXPECT_EQ(got.count(none), 0) << none;
    }

    // The same with three capture threads.
    const Replayed three = replayPackets(dir.path, dir / "tls.pcap",
                                         {{"ZUB1_TLS_KEYLOG", dir / "keys.log"}, {"ZUB1_CAPTURE_THREADS", "3"}});
    std::multiset<std::string> a, b;
    for (const Got& e : got.entries) a.insert(e.whole);
    for (const Got& e : three.entries) b.insert(e.whole);
    EXPECT_TRUE(a == b);
}

// One keep-alive connection, two requests 2 s apart: each turn is an
// exchange, the idle time between them in none.
TEST(CaptureTlsTest, WithoutKeysEachTurnIsOneExchange)
{
    const struct {
        const char* name;
        int version;
        const char* cipherList;
        bool keyLog;     // ZUB1_TLS_KEYLOG given
        bool withKeys;   // the session's keys in it
        const char* reason;
    } rows[] = {
        {"no key log", TLS1_3_VERSION, "", false, false, "tlsNoKeys"},
        {"a key log without the session", TLS1_3_VERSION, "", true, false, "tlsNoKeys"},
        {"TLS 1.2 with a CBC suite", TLS1_2_VERSION, "ECDHE-ECDSA-AES128-SHA", true, true, "tlsUnsupported"},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PacketFile out;
        Tcp conn = tlsConnection(out, 1);
        conn.open(0);
        TlsSetup setup;
        setup.version = row.version;
        setup.cipherList = row.cipherList;
        TlsSession tls(conn, setup);
        const int64_t finished = tls.handshake(2);
        http1Exchange(tls, 0, "/one");
        tls.clientSends(2020, httpGet("/two", "", "tls.example"));
        tls.serverSends(2030, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n");
        tls.serverSends(2031, "x");
        conn.close(3000);
        // QUIC goes by unmeasured, counted: two packets to port 443, the answer from it.
        for (int i = 0; i < 3; ++i) {
            const bool answer = i == 2;
            Tins::IP quic = Tins::IP(answer ? "10.0.4.1" : "10.0.2.9", answer ? "10.0.2.9" : "10.0.4.1") /
                            Tins::UDP(answer ? 50000 : 443, answer ? 443 : 50000) / Tins::RawPDU(std::string(1200, 'q'));
            const auto bytes = quic.serialize();
            out.add(100 + i, linkHeader(Link::ETHERNET) + std::string(bytes.begin(), bytes.end()));
        }
        out.writePcap(dir / "turns.pcap", 1);
        writeText(dir / "keys.log", row.withKeys ? tls.keyLog() : "# another session's keys are not these\n");
        std::map<std::string, std::string> env;
        if (row.keyLog) env["ZUB1_TLS_KEYLOG"] = dir / "keys.log";
        const Replayed got = replayPackets(dir.path, dir / "turns.pcap", env);
        ASSERT_EQ(got.entries.size(), 2u);
        const Got& one = got.entries[0].send == 0 && got.entries[0].wait == 5 ? got.entries[0] : got.entries[1];
        const Got& two = &one == &got.entries[0] ? got.entries[1] : got.entries[0];
        for (const Got* e : {&one, &two}) {
            EXPECT_EQ(e->url, "https://tls.example/");
            EXPECT_EQ(e->status, -1);
            EXPECT_EQ(e->method, "");
        }
        EXPECT_EQ(std::vector<int>({one.connect, one.ssl, one.send, one.wait, one.receive}),
                  std::vector<int>({1, static_cast<int>(finished - 2), 0, 5, 2}));
        EXPECT_EQ(std::vector<int>({two.connect, two.ssl, two.send, two.wait, two.receive}),
                  std::vector<int>({-1, -1, 0, 10, 1}));
        // The turns' received bytes add up to everything the server sent.
        EXPECT_EQ(one.received + two.received, static_cast<int>(tls.serverBytes()));
        EXPECT_EQ(got.count("tlsTurns"), 2);
        EXPECT_EQ(got.count(row.reason), 1);
        EXPECT_EQ(got.count("tlsDecrypted"), 0);
        EXPECT_EQ(got.count("quicPackets"), 3);
    }
}

// A record whose tag does not match: the exchange it belonged to is
// incomplete, and the connection goes on turn by turn.
TEST(CaptureTlsTest, ARecordThatFailsItsTagEndsTheDecryption)
{
    TempDir dir;
    PacketFile out;
    Tcp conn = tlsConnection(out, 1);
    conn.open(0);
    TlsSetup setup;
    setup.cipherSuites = "TLS_AES_128_GCM_SHA256";
    TlsSession tls(conn, setup);
    tls.handshake(2);
    tls.clientSends(20, httpGet("/tampered", "", "tls.example"));
    tls.serverSends(25, httpOk("text/plain", BODY), [](std::string& bytes) { bytes.back() ^= 0x01; });
    tls.clientSends(40, httpGet("/next", "", "tls.example"));
    tls.serverSends(45, httpOk("text/plain", BODY));
    conn.close(60);
    out.writePcap(dir / "tag.pcap", 1);
    writeText(dir / "keys.log", tls.keyLog());
    const Replayed got = replayPackets(dir.path, dir / "tag.pcap", {{"ZUB1_TLS_KEYLOG", dir / "keys.log"}});
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].url, "https://tls.example/");
    EXPECT_EQ(std::vector<int>({got.entries[0].status, got.entries[0].send, got.entries[0].wait}),
              std::vector<int>({-1, 0, 5}));
    EXPECT_EQ(got.count("tlsDecrypted"), 1);
    EXPECT_EQ(got.count("tlsAuthFailed"), 1);
    EXPECT_EQ(got.count("incomplete"), 1);
    EXPECT_EQ(got.count("tlsTurns"), 1);
}

TEST(CaptureTlsTest, AKeyLogThatCannotBeReadIsNamedOnce)
{
    TempDir dir;
    PacketFile out;
    for (int c = 1; c <= 2; ++c) {
        Tcp conn = tlsConnection(out, c);
        conn.open(c * 100);
        TlsSession tls(conn, TlsSetup());
        tls.handshake(c * 100 + 2);
        http1Exchange(tls, c * 100, "/");
        conn.close(c * 100 + 50);
    }
    out.writePcap(dir / "two.pcap", 1);
    const std::string missing = dir / "no-such.log";
    const Replayed got = replayPackets(dir.path, dir / "two.pcap", {{"ZUB1_TLS_KEYLOG", missing}});
    EXPECT_EQ(got.errors, "zub1api: " + missing +
                              ": cannot read the TLS key log: No such file or directory; TLS is measured without "
                              "decrypting until it can be read\n");
    EXPECT_EQ(got.count("tlsNoKeys"), 2);
    EXPECT_EQ(got.count("tlsTurns"), 2);
}

// ---- A live capture's key log grows: the engine fed packet by packet.

struct Seen {
    std::string url;
    int status;
};

// Feeds `out`'s packets to an engine whose key log `keyLog` grows; `atMs`
// is called before the packet at that time (and once more at the end).
std::vector<Seen> feedLive(PacketFile& out, const std::string& keyLog, int threads,
                           const std::function<void(int64_t ms, zub1sim::capture::Engine&)>& atMs,
                           zub1sim::capture::Counters& counters)
{
    std::vector<Seen> seen;
    zub1sim::capture::Options options;
    options.threads = threads;
    options.keyLog = keyLog;
    options.keyLogGrows = true;
    options.pageIdleMs = 0;
    const zub1sim::capture::PageSink sink = [&](zub1sim::capture::CapturedPage& page) {
        for (const zub1sim::Table& table : page.tables) {
            for (const zub1sim::Entry& e : table.entries) seen.push_back(Seen{e.url.value_or(""), e.httpInt[0]});
        }
        return true;
    };
    zub1sim::capture::Engine engine(options, sink);
    std::stable_sort(out.packets.begin(), out.packets.end(),
                     [](const PacketFile::Captured& a, const PacketFile::Captured& b) { return a.us < b.us; });
    for (const PacketFile::Captured& p : out.packets) {
        atMs((p.us - CRAFT_BASE_US) / 1000, engine);
        const auto* bytes = reinterpret_cast<const uint8_t*>(p.bytes.data());
        engine.packet(1, bytes, p.bytes.size(), p.bytes.size(), p.us, false);
    }
    atMs(-1, engine);
    engine.finish();
    counters = engine.counters();
    return seen;
}

TEST(CaptureTlsTest, KeysThatComeLateInALiveCaptureStillDecrypt)
{
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        TempDir dir;
        PacketFile out;
        // "late": its keys are written some 25 ms after its ServerHello went by;
        // "never": its keys never come, its wait ends 3 s on.
        Tcp late = tlsConnection(out, 1), never = tlsConnection(out, 2);
        late.open(0);
        never.open(0);
        TlsSession a(late, TlsSetup()), b(never, TlsSetup());
        a.handshake(2);
        b.handshake(2);
        http1Exchange(a, 0, "/late");
        http1Exchange(b, 0, "/never");
        late.close(100);
        writeText(dir / "keys.log", "");
        zub1sim::capture::Counters counters;
        uint64_t noKeysAt4s = 0;
        bool written = false;
        const std::vector<Seen> seen = feedLive(
            out, dir / "keys.log", threads,
            [&](int64_t ms, zub1sim::capture::Engine& engine) {
                if (ms >= 27 && !written) {
                    written = true;
                    writeText(dir / "keys.log", a.keyLog());
                    engine.refreshKeys();
                }
                if (ms == -1) {
                    engine.clock(CRAFT_BASE_US + 4000 * 1000);
                    engine.flush();
                    if (threads == 1) noKeysAt4s = engine.counters()[zub1sim::capture::TLS_NO_KEYS];
                }
            },
            counters);
        std::map<std::string, int> byUrl;
        for (const Seen& s : seen) byUrl[s.url] = s.status;
        EXPECT_EQ(byUrl, (std::map<std::string, int>{{"https://tls.example/", -1}, {"https://tls.example/late", 200}}));
        EXPECT_EQ(counters[zub1sim::capture::TLS_DECRYPTED], 1u);
        EXPECT_EQ(counters[zub1sim::capture::TLS_NO_KEYS], 1u);
        if (threads == 1) {
            EXPECT_EQ(noKeysAt4s, 1u);  // given up by the clock, before the capture ended
        }
    }
}

}  // namespace
