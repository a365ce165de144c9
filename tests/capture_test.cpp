// Packet captures replayed through the library: pcap files made here with
// libtins, packet by packet with chosen times, so that every phase, size and
// grouping below follows from the packets by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <tins/tins.h>

#include "libzub1api/zub1sim.h"
#include "tests/support/define_filter.h"
#include "tests/support/process.h"
#include "tests/support/stderr_capture.h"
#include "zub/zub1api.h"
#include "zub/zub1rt.h"

namespace {

using namespace wq5test;
constexpr int64_t BASE_US = 1709646312000000;  // Tue 2024-03-05 13:45:12 UTC

// One TCP connection between 10.0.0.1 and `serverAddress`, written packet by packet.
struct Conn {
    Tins::PacketWriter& out;
    uint16_t clientPort, serverPort;
    std::string serverAddress = "10.0.0.2";
    uint32_t clientSeq = 1000, serverSeq = 5000;

    void put(bool fromClient, int ms, uint8_t flags, uint32_t seq, const std::string& data = "")
    {
        Tins::TCP tcp = fromClient ? Tins::TCP(serverPort, clientPort) : Tins::TCP(clientPort, serverPort);
        tcp.flags(flags);
        tcp.seq(seq);
        tcp.ack_seq(fromClient ? serverSeq : clientSeq);
        Tins::EthernetII frame = Tins::EthernetII() /
                                 (fromClient ? Tins::IP(serverAddress, "10.0.0.1") : Tins::IP("10.0.0.1", serverAddress)) / tcp;
        if (!data.empty()) frame /= Tins::RawPDU(data);
        Tins::Packet packet(frame, Tins::Timestamp(std::chrono::microseconds(BASE_US + ms * 1000LL)));
        out.write(packet);
    }
    void open(int synMs, int synAckMs)
    {
        put(true, synMs, Tins::TCP::SYN, clientSeq++);
        put(false, synAckMs, Tins::TCP::SYN | Tins::TCP::ACK, serverSeq++);
        put(true, synAckMs, Tins::TCP::ACK, clientSeq);
    }
    void client(int ms, const std::string& data) { put(true, ms, Tins::TCP::ACK, (clientSeq += data.size()) - data.size(), data); }
    void server(int ms, const std::string& data) { put(false, ms, Tins::TCP::ACK, (serverSeq += data.size()) - data.size(), data); }
    void close(int ms)
    {
        put(true, ms, Tins::TCP::FIN | Tins::TCP::ACK, clientSeq++);
        put(false, ms, Tins::TCP::FIN | Tins::TCP::ACK, serverSeq++);
    }
};

void dnsExchange(Tins::PacketWriter& out, int queryMs, int answerMs, const std::string& name)
{
    Tins::DNS query;
    query.id(7);
    query.add_query(Tins::DNS::query(name, Tins::DNS::A, Tins::DNS::IN));
    Tins::DNS answer = query;
    answer.type(Tins::DNS::RESPONSE);
    answer.add_answer(Tins::DNS::resource(name, "10.0.0.2", Tins::DNS::A, Tins::DNS::IN, 60));
    Tins::EthernetII ask = Tins::EthernetII() / Tins::IP("10.0.0.53", "10.0.0.1") / Tins::UDP(53, 3333) / query;
    Tins::EthernetII tell = Tins::EthernetII() / Tins::IP("10.0.0.1", "10.0.0.53") / Tins::UDP(3333, 53) / answer;
    Tins::Packet first(ask, Tins::Timestamp(std::chrono::microseconds(BASE_US + queryMs * 1000LL)));
    Tins::Packet second(tell, Tins::Timestamp(std::chrono::microseconds(BASE_US + answerMs * 1000LL)));
    out.write(first);
    out.write(second);
}

std::string get(const std::string& target, const std::string& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: www.example.com\r\n" + extra + "\r\n";
}
const std::string REFERER = "Referer: http://www.example.com/\r\n";

// The capture of every case: a page with objects (keep-alive, pipelined,
// chunked, HEAD, 304, a video), a segment order to sort out, 100-continue
// and 204, a WebSocket upgrade, a request never answered, garbage, a
// connection seen from its middle, cleartext HTTP/2 and a TLS connection.
void writeCapture(const std::string& path)
{
    Tins::PacketWriter out(path, Tins::DataLinkType<Tins::EthernetII>());
    dnsExchange(out, 0, 5, "www.example.com");
    Conn a{out, 40001, 80};
    a.open(10, 12);
    a.client(13, get("/", "User-Agent: curl/8.5.0 (x86_64)\r\n"));
    a.server(20, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n\r\n01234");
    a.server(25, "56789");
    a.client(30, get("/a.css", REFERER));
    a.server(33, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    a.client(40, "HEAD /b HTTP/1.1\r\nHost: www.example.com\r\n" + REFERER + "\r\n" + get("/c.png", REFERER));
    a.server(45, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n");
    a.client(47, get("/v.mp4", REFERER));
    a.server(48, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 4\r\n\r\nabcd");
    a.close(50);

    // Segments out of order, retransmitted and overlapping; a body to the close.
    Conn b{out, 40002, 80};
    b.open(60, 61);
    const std::string request = get("/d.js", REFERER);
    b.put(true, 62, Tins::TCP::ACK, b.clientSeq + 30, request.substr(30));
    b.put(true, 63, Tins::TCP::ACK, b.clientSeq, request.substr(0, 20));
    b.put(true, 64, Tins::TCP::ACK, b.clientSeq, request.substr(0, 20));
    b.put(true, 65, Tins::TCP::ACK, b.clientSeq + 10, request.substr(10, 25));
    b.clientSeq += request.size();
    b.server(70, "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n\r\nvar x;");
    b.close(72);

    Conn c{out, 40003, 80};
    c.open(78, 79);
    c.client(80, "POST /upload HTTP/1.1\r\nHost: www.example.com\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    c.server(81, "HTTP/1.1 100 Continue\r\n\r\n");
    c.client(82, "abcd");
    c.server(84, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    c.client(90, get("/e"));
    c.server(91, "HTTP/1.1 204 No Content\r\n\r\n");
    c.close(92);

    Conn d{out, 40004, 80};
    d.open(100, 101);
    d.client(102, get("/never"));
    Conn e{out, 40005, 80};
    e.open(103, 104);
    e.client(105, std::string("\x01\x02 no HTTP at all\r\n\r\n", 20));
    Conn g{out, 40007, 80};  // seen from the middle: the server's bytes first
    g.server(106, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
    Conn w{out, 40009, 80};  // a WebSocket: HTTP up to the 101, then frames
    w.open(95, 96);
    w.client(97, get("/ws", "Upgrade: websocket\r\nConnection: Upgrade\r\n"));
    w.server(98, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    w.client(99, "\x81\x02hi");
    w.server(99, "\x81\x02ok");
    w.close(100);
    Conn h{out, 40008, 80};  // HTTP/2 in clear text
    h.open(107, 108);
    h.client(109, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

    // TLS on 8443: ClientHello naming secure.example.com, handshake, data.
    Conn f{out, 40006, 8443};
    f.open(110, 111);
    const std::string name = "secure.example.com";
    const auto be16 = [](size_t n) { return std::string{char(n >> 8), char(n & 0xff)}; };
    const std::string sni = be16(0) + be16(name.size() + 5) + be16(name.size() + 3) + '\0' + be16(name.size()) + name;
    const std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + '\0' + be16(2) + "\x13\x01" +
                             '\x01' + '\0' + be16(sni.size()) + sni;
    const std::string hello = std::string("\x01\0", 2) + be16(body.size()) + body;
    f.client(112, std::string("\x16\x03\x01", 3) + be16(hello.size()) + hello);
    f.server(113, std::string("\x16\x03\x03", 3) + be16(3) + "srv");
    f.client(120, std::string("\x17\x03\x03", 3) + be16(4) + "data");
    f.server(125, std::string("\x17\x03\x03", 3) + be16(2) + "ok");
    f.server(127, std::string("\x17\x03\x03", 3) + be16(2) + "ok");
    f.close(130);
    // 61 s on, the four connections never closed (d, e, g, h) have expired.
    dnsExchange(out, 61200, 61201, "late.example.com");
}

struct Seen {
    uint16_t protocol;
    std::string url, method, type, stamp;
    int entryType, status, page, port, total, dns, connect, ssl, send, wait, receive, bodySize, contentSize;
};
std::mutex g_mutex;
std::vector<Seen>* g_seen = nullptr;

template <uint16_t PROTOCOL>
void collect(void* area)
{
    const auto* table = static_cast<const ZUB_RESPONSE_TIME_DATA_TABLE*>(area);
    for (int i = 0; i < table->entryCount; ++i) {
        const ZUB_RESPONSE_TIME_DATA& e = *zubEntry(table, i);
        const ZUB_HTTP_DETAIL& h = e.detail.view.http;
        const char* url = zubText(&e, e.detail.url);
        const char* type = zubText(&e, e.detail.detailText1);
        const bool http = PROTOCOL == 0;
        Seen seen{PROTOCOL, url ? url : "", http ? h.httpText : e.detail.view.media.mediaText, type ? type : "",
                  std::string(e.stampText, strnlen(e.stampText, sizeof e.stampText)), http ? h.httpEntryType : 0, http ? h.httpInt0 : e.detail.view.media.mediaInt0,
                  e.ushortB, e.ushortA, e.intValue, e.intMetric2, e.intMetric3, e.intMetric4, e.intMetric5,
                  e.longMetric1, e.longMetric2, http ? h.httpInt1 : -9, http ? h.httpInt3 : -9};
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen->push_back(seen);
    }
    ZUB1_FreeResponseTimeResult(area);
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ZUB1SIM_Reset(), 0);
        for (const char* name : {"ZUB1_LOOPS", "ZUB1_RATE", "ZUB1_CAPTURE", "ZUB1_PAGE_IDLE_MS", "ZUB1_CAPTURE_THREADS"})
            unsetenv(name);
        setenv("ZUB1_START_DELAY_MS", "0", 1);
        setenv("ZUB1_THREADS", "1", 1);
        ASSERT_FALSE((m_dir = makeTempDir()).empty());
        setenv("ZUB1_STATUS_FILE", (m_dir + "/status.json").c_str(), 1);
        g_seen = &m_seen;
    }
    void TearDown() override { removeTree(m_dir); }

    // Replays `file` and returns what the library wrote on stderr.
    std::string replay(const std::string& file)
    {
        setenv("ZUB1_REPLAY", file.c_str(), 1);
        StderrCapture errors(m_dir + "/stderr.txt");
        ZUB1SIM_HoldDelivery(1);
        ZUB_APPL_ID appl = 0;
        EXPECT_EQ(ZUB1_RegisterApplication(&appl, "capturetest", 0, 0), 0);
        wq5test::defineFilter(appl, 0, 80, collect<0>);
        wq5test::defineFilter(appl, 0, 443, collect<0>);
        wq5test::defineFilter(appl, 3, 0, collect<3>);  // QTIM: video/mp4
        ZUB1SIM_HoldDelivery(0);
        EXPECT_EQ(ZUB1SIM_WaitIdle(60000), 0);
        EXPECT_EQ(ZUB1_UnregisterApplication(&appl), 0);
        return errors.text();
    }

    std::string m_dir;
    std::vector<Seen> m_seen;
};

TEST_F(CaptureTest, ExchangesFromPacketsFillTheirFields)
{
    writeCapture(m_dir + "/all.pcap");
    EXPECT_EQ(replay(m_dir + "/all.pcap"), "");
    // The DNS answer (5 ms) counts for every connection to www.example.com
    // within 60 s of it, on the connection's first exchange. Body size is on
    // the wire (chunk framing included), content size without framing.
    struct Row {
        const char* url;
        uint16_t protocol;
        int entryType;
        bool onPage;
        const char* method;
        int status;
        const char* type;
        int port, dns, connect, ssl, send, wait, receive, total, bodySize, contentSize;
    };
    const Row rows[] = {
        {"http://www.example.com/", 0, 1, true, "GET", 200, "text/html", 80, 5, 2, -1, 0, 7, 5, 19, 10, 10},
        {"http://www.example.com/a.css", 0, 2, true, "GET", 200, "", 80, -1, -1, -1, 0, 3, 0, 3, 15, 5},
        {"http://www.example.com/b", 0, 2, true, "HEAD", 200, "", 80, -1, -1, -1, 0, 5, 0, 5, 0, 0},
        {"http://www.example.com/c.png", 0, 2, true, "GET", 304, "", 80, -1, -1, -1, 0, 5, 0, 5, 0, 0},
        {"http://www.example.com/v.mp4", 3, 0, true, "GET", 200, "video/mp4", 80, -1, -1, -1, 0, 1, 0, 1, -9, -9},
        {"http://www.example.com/d.js", 0, 2, true, "GET", 200, "application/javascript", 80, 5, 1, -1, 2, 5, 0, 13, 6, 6},
        {"http://www.example.com/upload", 0, 1, false, "POST", 201, "", 80, 5, 1, -1, 2, 2, 0, 10, 0, 0},
        {"http://www.example.com/e", 0, 1, false, "GET", 204, "", 80, -1, -1, -1, 0, 1, 0, 1, 0, 0},
        {"http://www.example.com/ws", 0, 1, false, "GET", 101, "", 80, 5, 1, -1, 0, 1, 0, 7, 0, 0},
        {"http://www.example.com/never", 0, 1, false, "GET", 0, "", 80, 5, 1, -1, 0, -1, -1, 6, -1, -1},
        {"https://secure.example.com/", 0, 1, false, "", -1, "", 8443, -1, 1, 8, 0, 5, 2, 16, -1, -1},
    };
    ASSERT_EQ(m_seen.size(), std::size(rows));
    std::map<std::string, Seen> byUrl;
    for (const Seen& seen : m_seen) byUrl[seen.url] = seen;
    const int page = byUrl["http://www.example.com/"].page;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        ASSERT_EQ(byUrl.count(row.url), 1u);
        const Seen& s = byUrl[row.url];
        EXPECT_EQ(s.protocol, row.protocol);
        EXPECT_EQ(s.entryType, row.entryType);
        EXPECT_EQ(s.page == page, row.onPage);
        EXPECT_EQ(s.method, row.method);
        EXPECT_EQ(s.status, row.status);
        EXPECT_EQ(s.type, row.type);
        EXPECT_EQ(std::vector<int>({s.port, s.dns, s.connect, s.ssl, s.send, s.wait, s.receive, s.total, s.bodySize, s.contentSize}),
                  std::vector<int>({row.port, row.dns, row.connect, row.ssl, row.send, row.wait, row.receive, row.total,
                                    row.bodySize, row.contentSize}));
    }
    EXPECT_EQ(byUrl["http://www.example.com/"].stamp, "Tue 2024-03-05 13:45:12.000 UTC");
    const std::string status = readFile(m_dir + "/status.json");
    EXPECT_NE(status.find(R"("exchanges":10,)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("tlsConnections":1,)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("unparsed":3})"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("expired":4,)"), std::string::npos) << status;
}

TEST_F(CaptureTest, ATruncatedFileDeliversWhatCameBeforeTheBrokenPacket)
{
    const std::string file = m_dir + "/cut.pcap";
    {
        Tins::PacketWriter out(file, Tins::DataLinkType<Tins::EthernetII>());
        Conn c{out, 40003, 80};
        c.open(78, 79);
        c.client(80, get("/e"));
        c.server(81, "HTTP/1.1 204 No Content\r\n\r\n");
    }
    std::string bytes = readFile(file);
    bytes.resize(bytes.size() - 10);
    FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    const std::string errors = replay(file);
    EXPECT_EQ(errors.rfind("zub1api: " + file + ": packet 5: ", 0), 0u) << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    ASSERT_EQ(m_seen.size(), 1u);
    EXPECT_EQ(m_seen[0].url, "http://www.example.com/e");
    EXPECT_EQ(m_seen[0].status, 0);  // the response was in the packet cut short
}

TEST_F(CaptureTest, AFloodOfUnfinishedConnectionsStaysWithinTheConnectionLimit)
{
    const std::string file = m_dir + "/flood.pcap";
    {
        Tins::PacketWriter out(file, Tins::DataLinkType<Tins::EthernetII>());
        for (int i = 0; i < 65536 + 10; ++i) {
            Conn syn{out, static_cast<uint16_t>(1024 + i % 60000), 80, "10.0.1." + std::to_string(i / 60000)};
            syn.put(true, i / 1000, Tins::TCP::SYN, 1);
        }
    }
    setenv("ZUB1_CAPTURE_THREADS", "1", 1);
    EXPECT_EQ(replay(file), "zub1api: " + file + ": lost: 10 connections cut by the bounds\n");
    const std::string status = readFile(m_dir + "/status.json");
    EXPECT_NE(status.find(R"("connectionsCut":10,)"), std::string::npos) << status;  // the 10 oldest
    EXPECT_NE(status.find(R"("exchanges":0,)"), std::string::npos) << status;
}

TEST_F(CaptureTest, ALiveCaptureThatCannotStartIsReportedOnceAndTheLibraryGoesOn)
{
    setenv("ZUB1_CAPTURE", "nosuch0", 1);
    const std::string file = m_dir + "/not-replayed.pcap";
    setenv("ZUB1_REPLAY", file.c_str(), 1);
    std::string errors;
    {
        StderrCapture capture(m_dir + "/stderr.txt");
        ZUB_APPL_ID appl = 0;
        ASSERT_EQ(ZUB1_RegisterApplication(&appl, "capturetest", 0, 0), 0);
        EXPECT_TRUE(waitFor(m_dir, [&] { return readFile(m_dir + "/status.json").find("\"error\"") != std::string::npos; }));
        EXPECT_EQ(ZUB1_UnregisterApplication(&appl), 0);
        errors = capture.text();
    }
    const std::string conflict =
        "zub1api: ZUB1_CAPTURE and ZUB1_REPLAY are both set; capturing on nosuch0, not replaying " + file + "\n";
    EXPECT_EQ(errors.compare(0, conflict.size(), conflict), 0) << errors;
    const std::string refusal = geteuid() == 0 ? "nosuch0: cannot capture: no such interface"
                                               : "nosuch0: no right to capture: needs root or the CAP_NET_RAW capability";
    EXPECT_EQ(errors.substr(conflict.size()), "zub1api: " + refusal + "\n") << errors;
    const std::string status = readFile(m_dir + "/status.json");
    EXPECT_NE(status.find("\"error\":\"" + refusal + "\""), std::string::npos) << status;
    EXPECT_TRUE(m_seen.empty());
}

}  // namespace
