// HTTP/2 from packets: connections written frame by frame (header blocks
// from libnghttp2's deflater, or literal bytes of RFC 7541's examples), one
// client per case in one capture. Every phase follows from the packet times
// chosen here, every size from the bytes written.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/h2_craft.h"
#include "tests/support/packet_craft.h"

namespace {

using namespace wq5test;

std::string fromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// What one exchange must come out as; -9: not checked.
struct Expected {
    const char* url;
    int status;
    const char* type;
    int entryType;  // 1 page, 2 object of the client's page
    int send, wait, receive, body, responseHeaders, requestHeaders;
    const char* version;
};

struct Scenario {
    PacketFile out;
    std::vector<Expected> rows;
    int incomplete = 0, failed = 0;
};

Tcp connection(PacketFile& out, int client)
{
    return Tcp{out, static_cast<uint16_t>(44000 + client), 80, "10.0.3." + std::to_string(client), "10.0.2.1"};
}

// A page and two objects on one connection: CONTINUATION, padding and
// priority fields, an interim 103 answer, trailers, concurrent streams.
void pageWithObjects(Scenario& s)
{
    Hpack up, down;
    Tcp a = connection(s.out, 1);
    a.open(0);
    const std::string r1 = up.encode(h2Get("a.example", "/"));
    a.client(2, H2_PREFACE + h2Settings() + h2Headers(1, r1, true));
    // Frames that measure nothing are passed over, however long (this one
    // in two packets).
    const std::string unknown = h2Frame(0xfa, 0, 0, std::string(70000, 'u'));
    a.server(3, h2Settings() + h2SettingsAck() + unknown.substr(0, 30000));
    a.server(3, unknown.substr(30000) + h2Frame(H2_WINDOW, 0, 0, be32(65535)));
    const std::string s1 = down.encode(h2Answer("200", "text/html"));
    a.server(5, h2Headers(1, s1, false));
    a.server(7, h2Data(1, "0123456789", false));
    a.server(9, h2Data(1, "abcde", true));
    // The request's block in a padded HEADERS with a priority block and two
    // CONTINUATION frames, each in a packet of its own.
    const std::string r3 = up.encode(h2Get("a.example", "/a.css", {{"referer", "http://a.example/"}}));
    const size_t third = r3.size() / 3;
    a.client(20, h2Frame(H2_HEADERS, H2_END_STREAM | H2_PADDED | H2_PRIORITY_FLAG, 3,
                         std::string(1, '\x04') + be32(1) + '\x0f' + r3.substr(0, third) + std::string(4, '\0')));
    a.client(21, h2Frame(H2_CONTINUATION, 0, 3, r3.substr(third, third)));
    a.client(22, h2Frame(H2_CONTINUATION, H2_END_HEADERS, 3, r3.substr(2 * third)));
    const std::string r5 = up.encode(h2Get("a.example", "/b.js", {{"referer", "http://a.example/"}}));
    a.client(24, h2Headers(5, r5, true));
    a.server(25, h2Headers(5, down.encode({{":status", "103"}, {"link", "</a.css>; rel=preload"}}), false));
    const std::string s5 = down.encode(h2Answer("200", "application/javascript"));
    a.server(26, h2Headers(5, s5, false));
    const std::string s3 = down.encode(h2Answer("200", "text/css"));
    a.server(27, h2Frame(H2_HEADERS, H2_END_HEADERS | H2_PADDED, 3, '\x03' + s3 + std::string(3, '\0')) +
                     h2Frame(H2_DATA, H2_PADDED, 3, '\x07' + std::string(20, 'c') + std::string(7, '\0')));
    const std::string trailers = down.encode({{"x-checksum", "1"}});
    a.server(28, h2Data(5, "var;", false) + h2Headers(5, trailers, true));
    a.server(29, h2Data(3, "", true));
    a.close(40);
    const int r1Size = static_cast<int>(r1.size()), s1Size = static_cast<int>(s1.size());
    s.rows.push_back({"http://a.example/", 200, "text/html", 1, 0, 3, 4, 15, s1Size, r1Size, "HTTP/2"});
    s.rows.push_back({"http://a.example/a.css", 200, "text/css", 2, 2, 5, 2, 20, static_cast<int>(s3.size()),
                      static_cast<int>(r3.size()), "HTTP/2"});
    s.rows.push_back({"http://a.example/b.js", 200, "application/javascript", 2, 0, 2, 2, 4,
                      static_cast<int>(s5.size() + trailers.size()), static_cast<int>(r5.size()), "HTTP/2"});
}

// Resets from either side and a GOAWAY that leaves one stream unanswered.
void resetsAndGoaway(Scenario& s)
{
    Hpack up, down;
    Tcp b = connection(s.out, 2);
    b.open(0);
    // Blocks are encoded in the order they go out: each changes the table.
    std::string burst = H2_PREFACE + h2Settings();
    uint32_t stream = 1;
    for (const char* path : {"/slow", "/reset-early", "/late", "/never"}) {
        burst += h2Headers(stream, up.encode(h2Get("b.example", path)), true);
        stream += 2;
    }
    b.client(2, burst);
    b.client(4, h2Rst(3));
    b.server(5, h2Headers(1, down.encode(h2Answer("200", "text/plain")), false));
    b.server(6, h2Rst(1));
    b.server(8, h2Goaway(5));
    b.server(9, h2Headers(5, down.encode(h2Answer("200", "text/plain")), false) + h2Data(5, "late", true));
    b.close(12);
    s.rows.push_back({"http://b.example/slow", 200, "text/plain", 1, 0, 3, 1, 0, -9, -9, "HTTP/2"});
    s.rows.push_back({"http://b.example/reset-early", 0, "(null)", 1, 0, -1, -1, -1, -9, -9, "HTTP/2"});
    s.rows.push_back({"http://b.example/late", 200, "text/plain", 1, 0, 7, 0, 4, -9, -9, "HTTP/2"});
    s.rows.push_back({"http://b.example/never", 0, "(null)", 1, 0, -1, -1, -1, -9, -9, "HTTP/2"});
}

// A pushed stream (its PUSH_PROMISE padded) joins the page it was pushed with.
void push(Scenario& s)
{
    Hpack up, down;
    Tcp c = connection(s.out, 3);
    c.open(0);
    c.client(2, H2_PREFACE + h2Settings() + h2Headers(1, up.encode(h2Get("c.example", "/index.html")), true));
    const std::string promise = down.encode({{":method", "GET"}, {":scheme", "http"}, {":authority", "c.example"},
                                             {":path", "/pushed.css"}});
    c.server(4, h2Frame(H2_PUSH, H2_END_HEADERS | H2_PADDED, 1, '\x02' + be32(2) + promise + std::string(2, '\0')) +
                    h2Headers(1, down.encode(h2Answer("200", "text/html")), false) + h2Data(1, "<html>", true));
    c.server(6, h2Headers(2, down.encode(h2Answer("200", "text/css")), false) + h2Data(2, "p{}", true));
    c.close(10);
    s.rows.push_back({"http://c.example/index.html", 200, "text/html", 1, 0, 2, 0, 6, -9, -9, "HTTP/2"});
    s.rows.push_back({"http://c.example/pushed.css", 200, "text/css", 2, 0, 2, 0, 3, -9,
                      static_cast<int>(promise.size()), "HTTP/2"});
}

// "Upgrade: h2c": HTTP/1.1 up to the 101, then HTTP/2 (the request is
// stream 1); and an upgrade the server lets pass, after which the client
// goes on in HTTP/1.1.
void upgrades(Scenario& s)
{
    Hpack up, down;
    Tcp d = connection(s.out, 4);
    d.open(0);
    const std::string request = "GET /up HTTP/1.1\r\nHost: d.example\r\nConnection: Upgrade, HTTP2-Settings\r\n"
                                "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\nUser-Agent: curl/8.5.0\r\n\r\n";
    d.client(2, request);
    d.server(4, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n" + h2Settings());
    d.client(5, H2_PREFACE + h2Settings() + h2SettingsAck());
    const std::string answer = down.encode(h2Answer("200", "text/plain"));
    d.server(6, h2Headers(1, answer, false));
    d.server(7, h2Data(1, "upgrd!", true));
    d.client(8, h2Headers(3, up.encode(h2Get("d.example", "/second")), true));
    d.server(9, h2Headers(3, down.encode(h2Answer("204")), true));
    d.close(12);
    s.rows.push_back({"http://d.example/up", 200, "text/plain", 1, 0, 4, 1, 6, static_cast<int>(answer.size()),
                      static_cast<int>(request.size()), "HTTP/2"});
    s.rows.push_back({"http://d.example/second", 204, "(null)", 1, 0, 1, 0, 0, -9, -9, "HTTP/2"});

    Tcp e = connection(s.out, 5);
    e.open(0);
    e.client(2, "GET /maybe HTTP/1.1\r\nHost: e.example\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n\r\n");
    e.server(4, httpOk("text/plain", "ok"));
    e.client(6, httpGet("/after", "", "e.example"));
    e.server(7, httpOk("text/plain", "x"));
    e.close(9);
    s.rows.push_back({"http://e.example/maybe", 200, "text/plain", 1, 0, 2, 0, 2, -9, -9, "HTTP/1.1"});
    s.rows.push_back({"http://e.example/after", 200, "text/plain", 1, 0, 1, 0, 1, -9, -9, "HTTP/1.1"});
}

// The client shrinks the server's table to 0: a block sent before the
// server acknowledged may still use the old table, the next must announce
// the new size. Then a table beyond 64 KiB, which the reader refuses.
void tableSizes(Scenario& s)
{
    Hpack up, down;
    Tcp f = connection(s.out, 6);
    f.open(0);
    const std::string t1 = up.encode(h2Get("f.example", "/t1"));
    const std::string t2 = up.encode(h2Get("f.example", "/t2"));
    f.client(2, H2_PREFACE + h2Settings({{1, 0}}) + h2Headers(1, t1, true) + h2Headers(3, t2, true));
    f.server(3, h2Headers(1, down.encode(h2Answer("200", "text/plain")), true));
    down.tableSize(0);
    f.server(4, h2SettingsAck() + h2Headers(3, down.encode(h2Answer("200", "text/plain")), true));
    f.close(6);
    s.rows.push_back({"http://f.example/t1", 200, "text/plain", 1, 0, 1, 0, 0, -9, -9, "HTTP/2"});
    s.rows.push_back({"http://f.example/t2", 200, "text/plain", 1, 0, 2, 0, 0, -9, -9, "HTTP/2"});

    Hpack up2, big(1 << 20);
    Tcp g = connection(s.out, 7);
    g.open(0);
    g.client(2, H2_PREFACE + h2Settings({{1, 1 << 20}}) + h2Headers(1, up2.encode(h2Get("g.example", "/big")), true));
    big.tableSize(1 << 20);
    g.server(3, h2SettingsAck() + h2Headers(1, big.encode(h2Answer("200", "text/plain")), true));
    g.close(6);
    s.incomplete += 1;
    s.failed += 1;
}

// Bytes the capture missed, and two connections that break the protocol
// (HEADERS on stream 0; a DATA frame inside a header block): the streams
// under way are counted incomplete.
void lostAndBroken(Scenario& s)
{
    Hpack up, down, up2, up3, down3;
    Tcp h = connection(s.out, 8);
    h.open(0);
    h.client(2, H2_PREFACE + h2Headers(1, up.encode(h2Get("h.example", "/gap")), true));
    h.server(3, h2Headers(1, down.encode(h2Answer("200", "text/plain")), false));
    h.missServer(h2Data(1, std::string(100, 'x'), false));
    h.server(5, h2Data(1, "tail", true));
    h.close(8);
    Tcp i = connection(s.out, 9);
    i.open(0);
    i.client(2, H2_PREFACE + h2Headers(1, up2.encode(h2Get("i.example", "/x")), true));
    i.server(3, h2Frame(H2_HEADERS, H2_END_HEADERS, 0, ""));
    i.close(5);
    Tcp j = connection(s.out, 10);
    j.open(0);
    j.client(2, H2_PREFACE + h2Headers(1, up3.encode(h2Get("j.example", "/y")), true));
    j.server(3, h2Frame(H2_HEADERS, 0, 1, down3.encode(h2Answer("200"))) + h2Data(1, "z", true));
    j.close(5);
    s.incomplete += 3;
    s.failed += 2;
}

// RFC 7541's examples C.4.1 (a request, Huffman-coded) and C.6.1 (a 302
// answer, Huffman-coded, literals with incremental indexing).
void rfcBlocks(Scenario& s)
{
    Tcp k = connection(s.out, 11);
    k.open(0);
    k.client(2, H2_PREFACE + h2Headers(1, fromHex("828684418cf1e3c2e5f23a6ba0ab90f4ff"), true));
    k.server(4, h2Headers(1,
                          fromHex("488264025885aec3771a4b6196d07abe941054d444a8200595040b8166e082a62d1bff6e919d29ad17"
                                  "1863c78f0b97c8e9ae82ae43d3"),
                          true));
    k.close(6);
    s.rows.push_back({"http://www.example.com/", 302, "(null)", 1, 0, 2, 0, 0, 54, 17, "HTTP/2"});
}

Scenario everyCase()
{
    Scenario s;
    pageWithObjects(s);
    resetsAndGoaway(s);
    push(s);
    upgrades(s);
    tableSizes(s);
    lostAndBroken(s);
    rfcBlocks(s);
    return s;
}

TEST(CaptureHttp2Test, StreamsBecomeExchangesWithTheirFieldsAndPhases)
{
    TempDir dir;
    Scenario s = everyCase();
    s.out.writePcap(dir / "h2.pcap", 1);
    const Replayed got = replayPackets(dir.path, dir / "h2.pcap");
    EXPECT_EQ(got.errors, "zub1api: " + (dir / "h2.pcap") + ": lost: 4 exchanges incomplete (packets missed)\n");
    std::map<std::string, const Got*> byUrl;
    std::string urls;
    for (const Got& entry : got.entries) byUrl[entry.url] = &entry, urls += entry.url + " ";
    ASSERT_EQ(got.entries.size(), s.rows.size()) << urls;
    for (const Expected& row : s.rows) {
        SCOPED_TRACE(row.url);
        ASSERT_EQ(byUrl.count(row.url), 1u);
        const Got& e = *byUrl[row.url];
        EXPECT_EQ(e.status, row.status);
        EXPECT_EQ(e.type, row.type);
        EXPECT_EQ(e.entryType, row.entryType);
        EXPECT_EQ(e.version, row.version);
        EXPECT_EQ(std::vector<int>({e.send, e.wait, e.receive, e.bodySize}),
                  std::vector<int>({row.send, row.wait, row.receive, row.body}));
        if (row.responseHeaders != -9) {
            EXPECT_EQ(e.responseHeaders, row.responseHeaders);
        }
        if (row.requestHeaders != -9) {
            EXPECT_EQ(e.requestHeaders, row.requestHeaders);
        }
    }
    // A page's objects are in its table: one table for each client's page.
    EXPECT_EQ(byUrl["http://a.example/a.css"]->table, byUrl["http://a.example/"]->table);
    EXPECT_EQ(byUrl["http://a.example/b.js"]->table, byUrl["http://a.example/"]->table);
    EXPECT_EQ(byUrl["http://c.example/pushed.css"]->table, byUrl["http://c.example/index.html"]->table);
    // The first stream of a connection has its connect; the others none.
    EXPECT_EQ(byUrl["http://a.example/"]->connect, 1);
    EXPECT_EQ(byUrl["http://a.example/b.js"]->connect, -1);
    // Everything the server sent for the page: its frames, headers included.
    EXPECT_EQ(byUrl["http://a.example/"]->received, (9 + s.rows[0].responseHeaders) + (9 + 10) + (9 + 5));
    EXPECT_EQ(got.count("exchanges"), static_cast<int64_t>(s.rows.size()));
    EXPECT_EQ(got.count("incomplete"), s.incomplete);
    EXPECT_EQ(got.count("http2Failed"), s.failed);
    EXPECT_EQ(got.count("unparsed"), 0);
}

TEST(CaptureHttp2Test, OneWorkerAndThreeGiveTheSameEntries)
{
    TempDir dir;
    Scenario s = everyCase();
    s.out.writePcap(dir / "h2.pcap", 1);
    const Replayed one = replayPackets(dir.path, dir / "h2.pcap", {{"ZUB1_CAPTURE_THREADS", "1"}});
    const Replayed three = replayPackets(dir.path, dir / "h2.pcap", {{"ZUB1_CAPTURE_THREADS", "3"}});
    ASSERT_EQ(one.entries.size(), three.entries.size());
    std::multiset<std::string> a, b;
    for (const Got& e : one.entries) a.insert(e.whole);
    for (const Got& e : three.entries) b.insert(e.whole);
    EXPECT_TRUE(a == b);
}

// 1,000 streams may be open at once on a connection; the one beyond is cut.
TEST(CaptureHttp2Test, AConnectionHoldsAtMostAThousandOpenStreams)
{
    TempDir dir;
    PacketFile out;
    Hpack up;
    Tcp conn = connection(out, 20);
    conn.open(0);
    std::string burst = H2_PREFACE + h2Settings();
    for (uint32_t i = 0; i < 1001; ++i) {
        burst += h2Headers(2 * i + 1, up.encode(h2Get("m.example", "/s" + std::to_string(i))), true);
        if (burst.size() > 1200 || i == 1000) {
            conn.client(2 + i / 50, burst);
            burst.clear();
        }
    }
    conn.close(100);
    out.writePcap(dir / "many.pcap", 1);
    const Replayed got = replayPackets(dir.path, dir / "many.pcap");
    EXPECT_EQ(got.count("exchanges"), 1000);
    EXPECT_EQ(got.count("exchangesCut"), 1);
    EXPECT_TRUE(got.byUrl("http://m.example/s1000").empty());
    ASSERT_EQ(got.byUrl("http://m.example/s999").size(), 1u);
    EXPECT_EQ(got.byUrl("http://m.example/s999")[0]->status, 0);  // the connection closed unanswered
}

}  // namespace
