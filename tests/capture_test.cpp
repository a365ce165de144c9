// Packet captures replayed through the library: pcap files made here with
// libtins, packet by packet with chosen times, so that every phase, size and
// grouping below follows from the packets by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include <tins/tins.h>

#include "libzub1api/zub1sim.h"
#include "tests/support/define_filter.h"
#include "tests/support/packet_craft.h"
#include "tests/support/process.h"
#include "tests/support/stderr_capture.h"
#include "zub/zub1api.h"
#include "zub/zub1rt.h"

namespace {

using namespace wq5test;
// Every packet's time is this base plus its offset in milliseconds. For example, the offset 13
// gives BASE_US + 13000 microseconds.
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
        // A payload layer is added only for data, so SYN, ACK-only and FIN packets carry no bytes.
        if (!data.empty()) frame /= Tins::RawPDU(data);
        Tins::Packet packet(frame, Tins::Timestamp(std::chrono::microseconds(BASE_US + ms * 1000LL)));
        out.write(packet);
    }
    // The SYN and the SYN-ACK each use up one sequence number. The client's final ACK carries the
    // value after its SYN and shares the SYN-ACK's time.
    void open(int synMs, int synAckMs)
    {
        put(true, synMs, Tins::TCP::SYN, clientSeq++);
        put(false, synAckMs, Tins::TCP::SYN | Tins::TCP::ACK, serverSeq++);
        put(true, synAckMs, Tins::TCP::ACK, clientSeq);
    }
    // The packet carries the old sequence value while the counter moves past the data. Sending 10
    // bytes from 1001 writes seq 1001 and leaves clientSeq at 1011.
    void client(int ms, const std::string& data) { put(true, ms, Tins::TCP::ACK, (clientSeq += data.size()) - data.size(), data); }
    void server(int ms, const std::string& data) { put(false, ms, Tins::TCP::ACK, (serverSeq += data.size()) - data.size(), data); }
    // Each FIN also uses up one sequence number on its side.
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

// The extra headers must each end in CRLF, because the blank line that ends the request is added
// after them.
std::string get(const std::string& target, const std::string& extra = "")
{
    return "GET " + target + " HTTP/1.1\r\nHost: www.example.com\r\n" + extra + "\r\n";
}
// This is exactly the root page's URL, so objects sent with it can be grouped under that page.
const std::string REFERER = "Referer: http://www.example.com/\r\n";

// The capture of every case: a page with objects (keep-alive, pipelined,
// chunked, HEAD, 304, a video), a segment order to sort out, 100-continue
// and 204, a WebSocket upgrade, a request never answered, garbage, a
// connection seen from its middle, cleartext HTTP/2 and a TLS connection.
void writeCapture(const std::string& path)
{
    // The file's link type is Ethernet, so every frame written below starts with an EthernetII
    // header.
    Tins::PacketWriter out(path, Tins::DataLinkType<Tins::EthernetII>());
    dnsExchange(out, 0, 5, "www.example.com");
    Conn a{out, 40001, 80};
    a.open(10, 12);
    a.client(13, get("/", "User-Agent: curl/8.5.0 (x86_64)\r\n"));
    // The 10-byte body arrives in two segments (5 bytes at 20 ms, 5 at 25 ms). This is what gives
    // the root page a receive time of 5.
    a.server(20, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 10\r\n\r\n01234");
    a.server(25, "56789");
    a.client(30, get("/a.css", REFERER));
    // On the wire this chunked body is 3 + 7 + 5 = 15 bytes, but only the 5 bytes "hello" are
    // content. These are the 15/5 expected for a.css.
    a.server(33, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    // A HEAD and a GET are pipelined in one segment, and their two answers come back in one
    // segment.
    a.client(40, "HEAD /b HTTP/1.1\r\nHost: www.example.com\r\n" + REFERER + "\r\n" + get("/c.png", REFERER));
    // The HEAD's answer has no body despite Content-Length 100, so the 304 status line follows its
    // headers directly.
    a.server(45, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n");
    a.client(47, get("/v.mp4", REFERER));
    a.server(48, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: 4\r\n\r\nabcd");
    a.close(50);

    // Segments out of order, retransmitted and overlapping; a body to the close.
    Conn b{out, 40002, 80};
    b.open(60, 61);
    const std::string request = get("/d.js", REFERER);
    // The four segments arrive out of order. Bytes 30 onward come first, then 0–20 twice, then
    // 10–35, which overlaps both neighbours. Together they cover the whole request only once the
    // last one arrives.
    b.put(true, 62, Tins::TCP::ACK, b.clientSeq + 30, request.substr(30));
    b.put(true, 63, Tins::TCP::ACK, b.clientSeq, request.substr(0, 20));
    b.put(true, 64, Tins::TCP::ACK, b.clientSeq, request.substr(0, 20));
    b.put(true, 65, Tins::TCP::ACK, b.clientSeq + 10, request.substr(10, 25));
    // `put` does not advance the counter, so it is moved past the whole request here, before the
    // server answers.
    b.clientSeq += request.size();
    b.server(70, "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n\r\nvar x;");
    b.close(72);

    Conn c{out, 40003, 80};
    c.open(78, 79);
    // The body is held back until the server's 100 Continue. Only the final 201 is expected as an
    // entry for /upload.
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
    Conn h{out, 40008, 80};  // HTTP/2 in clear text: its preface, and no stream
    h.open(107, 108);
    h.client(109, "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");

    // TLS on 8443: ClientHello naming secure.example.com, handshake, data.
    Conn f{out, 40006, 8443};
    f.open(110, 111);
    const std::string name = "secure.example.com";
    // Each length is written as two bytes, high byte first.
    const auto be16 = [](size_t n) { return std::string{char(n >> 8), char(n & 0xff)}; };
    // Each length counts the bytes that follow it. For the 18-character name the three lengths are
    // 23, 21 and 18 (21 = 1 + 2 + 18, and 23 = 2 + 21).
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

// One delivered entry in flat form. The field order matters, because `collect` fills it by
// aggregate initialisation in exactly this order.
struct Seen {
    uint16_t protocol;
    std::string url, method, type, stamp;
    int entryType, status, page, port, total, dns, connect, ssl, send, wait, receive, bodySize, contentSize;
};
// Guards `g_seen`, which each filter callback appends to.
std::mutex g_mutex;
// Points at the running fixture's `m_seen`, and is set in SetUp before any filter is defined.
std::vector<Seen>* g_seen = nullptr;

template <uint16_t PROTOCOL>
void collect(void* area)
{
    // PROTOCOL 0 reads the HTTP view of each entry; any other value reads the media view.
    const auto* table = static_cast<const ZUB_RESPONSE_TIME_DATA_TABLE*>(area);
    for (int i = 0; i < table->entryCount; ++i) {
        const ZUB_RESPONSE_TIME_DATA& e = *zubEntry(table, i);
        const ZUB_HTTP_DETAIL& h = e.detail.view.http;
        const char* url = zubText(&e, e.detail.url);
        const char* type = zubText(&e, e.detail.detailText1);
        const bool http = PROTOCOL == 0;
        // Fields that only the HTTP view has (entry type, body size, content size) are set to -9
        // for media entries. The texts are copied into strings before the area is freed below.
        Seen seen{PROTOCOL, url ? url : "", http ? h.httpText : e.detail.view.media.mediaText, type ? type : "",
                  std::string(e.stampText, strnlen(e.stampText, sizeof e.stampText)), http ? h.httpEntryType : 0, http ? h.httpInt0 : e.detail.view.media.mediaInt0,
                  e.ushortB, e.ushortA, e.intValue, e.intMetric2, e.intMetric3, e.intMetric4, e.intMetric5,
                  e.longMetric1, e.longMetric2, http ? h.httpInt1 : -9, http ? h.httpInt3 : -9};
        std::lock_guard<std::mutex> lock(g_mutex);
        g_seen->push_back(seen);
    }
    // The result area is freed only after every entry has been copied out of it.
    ZUB1_FreeResponseTimeResult(area);
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from a reset simulator. Environment settings a previous test may have
        // left are removed, so only the ones set here apply.
        ASSERT_EQ(ZUB1SIM_Reset(), 0);
        for (const char* name : {"ZUB1_LOOPS", "ZUB1_RATE", "ZUB1_CAPTURE", "ZUB1_PAGE_IDLE_MS", "ZUB1_CAPTURE_THREADS"})
            unsetenv(name);
        setenv("ZUB1_START_DELAY_MS", "0", 1);
        setenv("ZUB1_THREADS", "1", 1);
        ASSERT_FALSE((m_dir = makeTempDir()).empty());
        setenv("ZUB1_STATUS_FILE", (m_dir + "/status.json").c_str(), 1);
        g_seen = &m_seen;
    }
    void TearDown() override
    {
        ZUB1SIM_Reset();  // a live capture stops before its status file's directory goes
        removeTree(m_dir);
    }

    // Replays `file` and returns what the library wrote on stderr.
    std::string replay(const std::string& file)
    {
        setenv("ZUB1_REPLAY", file.c_str(), 1);
        // stderr is redirected for the whole replay, and its text is read back before the capture
        // object goes out of scope.
        StderrCapture errors(m_dir + "/stderr.txt");
        // Delivery is held while the application registers and its filters are defined, so no
        // result arrives before all three filters exist.
        ZUB1SIM_HoldDelivery(1);
        ZUB_APPL_ID appl = 0;
        EXPECT_EQ(ZUB1_RegisterApplication(&appl, "capturetest", 0, 0), 0);
        // The same HTTP collector serves ports 80 and 443, while protocol 3 is collected on any
        // port.
        wq5test::defineFilter(appl, 0, 80, collect<0>);
        wq5test::defineFilter(appl, 0, 443, collect<0>);
        wq5test::defineFilter(appl, 3, 0, collect<3>);  // QTIM: video/mp4
        ZUB1SIM_HoldDelivery(0);
        // Waits until the replay has been fully delivered.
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
    // A replay of a well-formed capture must write nothing on stderr.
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
    // Each total is the sum of its known phases. For the root page: DNS 5 (query at 0, answer at
    // 5), connect 2 (SYN at 10, SYN-ACK at 12), send 0, wait 7 (request at 13, first answer byte
    // at 20), receive 5 (20 to 25), giving 19. TLS: 1 + 8 + 0 + 5 + 2 = 16. Upload: 5 + 1 + 2 + 2
    // + 0 = 10. Phases that don't apply are -1.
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
    // Together with the per-row count check, this makes a duplicated URL show up as a missing row,
    // since the map keeps one entry per URL.
    ASSERT_EQ(m_seen.size(), std::size(rows));
    std::map<std::string, Seen> byUrl;
    for (const Seen& seen : m_seen) byUrl[seen.url] = seen;
    // The root page's id. Each row states whether its entry should share it.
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
        // All the numbers are compared as one vector, so a mismatch prints every field at once.
        EXPECT_EQ(std::vector<int>({s.port, s.dns, s.connect, s.ssl, s.send, s.wait, s.receive, s.total, s.bodySize, s.contentSize}),
                  std::vector<int>({row.port, row.dns, row.connect, row.ssl, row.send, row.wait, row.receive, row.total,
                                    row.bodySize, row.contentSize}));
    }
    EXPECT_EQ(byUrl["http://www.example.com/"].stamp, "Tue 2024-03-05 13:45:12.000 UTC");
    const std::string status = readFile(m_dir + "/status.json");
    // There are eleven rows but ten exchanges, because the HTTPS row is counted as a TLS
    // connection instead.
    EXPECT_NE(status.find(R"("exchanges":10,)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("tlsConnections":1,)"), std::string::npos) << status;
    // Garbage and the server speaking first; the HTTP/2 connection is read
    // (and makes no exchange).
    EXPECT_NE(status.find(R"("unparsed":2})"), std::string::npos) << status;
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
    // The last ten bytes are cut off the file. `open` writes three packets, the request is packet
    // 4, so the response (packet 5) is the one left broken.
    std::string bytes = readFile(file);
    bytes.resize(bytes.size() - 10);
    FILE* out = std::fopen(file.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
    const std::string errors = replay(file);
    // rfind at position 0 checks that the error text starts with this prefix.
    EXPECT_EQ(errors.rfind("zub1api: " + file + ": packet 5: ", 0), 0u) << errors;
    // Exactly one line is expected: the broken packet is reported once.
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
        // This writes 65546 SYNs, ten more than 65536, and none is ever answered. The address byte
        // i / 60000 together with port 1024 + i % 60000 keeps each connection distinct.
        for (int i = 0; i < 65536 + 10; ++i) {
            Conn syn{out, static_cast<uint16_t>(1024 + i % 60000), 80, "10.0.1." + std::to_string(i / 60000)};
            // Times rise with i, one millisecond per thousand SYNs, so the first ten written are
            // the oldest.
            syn.put(true, i / 1000, Tins::TCP::SYN, 1);
        }
    }
    setenv("ZUB1_CAPTURE_THREADS", "1", 1);
    // Exactly the ten connections past the limit are expected to be reported as cut.
    EXPECT_EQ(replay(file), "zub1api: " + file + ": lost: 10 connections cut by the bounds\n");
    const std::string status = readFile(m_dir + "/status.json");
    EXPECT_NE(status.find(R"("connectionsCut":10,)"), std::string::npos) << status;  // the 10 oldest
    EXPECT_NE(status.find(R"("exchanges":0,)"), std::string::npos) << status;
}

TEST_F(CaptureTest, ALiveCaptureThatCannotStartIsReportedOnceAndTheLibraryGoesOn)
{
    // The live capture and the replay are both requested, on an interface name that does not
    // exist.
    setenv("ZUB1_CAPTURE", "nosuch0", 1);
    const std::string file = m_dir + "/not-replayed.pcap";
    setenv("ZUB1_REPLAY", file.c_str(), 1);
    std::string errors;
    {
        StderrCapture capture(m_dir + "/stderr.txt");
        ZUB_APPL_ID appl = 0;
        ASSERT_EQ(ZUB1_RegisterApplication(&appl, "capturetest", 0, 0), 0);
        // The status file is polled until the failed start has written its error.
        EXPECT_TRUE(waitFor(m_dir, [&] { return readFile(m_dir + "/status.json").find("\"error\"") != std::string::npos; }));
        EXPECT_EQ(ZUB1_UnregisterApplication(&appl), 0);
        errors = capture.text();
    }
    const std::string conflict =
        "zub1api: ZUB1_CAPTURE and ZUB1_REPLAY are both set; capturing on nosuch0, not replaying " + file + "\n";
    EXPECT_EQ(errors.compare(0, conflict.size(), conflict), 0) << errors;
    // The expected refusal depends on whether the test runs as root.
    const std::string refusal = geteuid() == 0 ? "nosuch0: cannot capture: no such interface"
                                               : "nosuch0: no right to capture: needs root or the CAP_NET_RAW capability";
    EXPECT_EQ(errors.substr(conflict.size()), "zub1api: " + refusal + "\n") << errors;
    const std::string status = readFile(m_dir + "/status.json");
    EXPECT_NE(status.find("\"error\":\"" + refusal + "\""), std::string::npos) << status;
    EXPECT_TRUE(m_seen.empty());
}

// ---- Captures written byte by byte (tests/support/packet_craft.h).

// The entries' every field as a multiset, and what one side has that the
// other lacks.
std::string multisetDifference(const std::vector<Got>& a, const std::vector<Got>& b)
{
    // Entries are compared by their whole text as multisets, so an entry that appears twice on one
    // side and once on the other shows up as a difference. urlOf only makes the message readable;
    // equal texts share one label.
    std::multiset<std::string> left, right;
    std::map<std::string, std::string> urlOf;
    for (const Got& got : a) left.insert(got.whole), urlOf[got.whole] = got.url + " #" + std::to_string(got.number);
    for (const Got& got : b) right.insert(got.whole), urlOf[got.whole] = got.url + " #" + std::to_string(got.number);
    std::vector<std::string> onlyLeft, onlyRight;
    // On sorted multisets, set_difference keeps each surplus copy, not just distinct values.
    std::set_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(onlyLeft));
    std::set_difference(right.begin(), right.end(), left.begin(), left.end(), std::back_inserter(onlyRight));
    std::string text;
    for (const std::string& whole : onlyLeft) text += "  only with the first: " + urlOf[whole] + "\n";
    for (const std::string& whole : onlyRight) text += "  only with the second: " + urlOf[whole] + "\n";
    return text;
}

// Four clients, four rounds 70 s apart (so that the connections left open
// in one round expire in the next): each looks its site up, opens a page,
// fetches its objects over three parallel connections (some pipelined, one
// connection never closed), makes a TLS connection, opens a second page on
// the first connection and leaves a request unanswered there. Every
// client's packets are interleaved with the others'. Returns the requests
// and TLS connections written.
int writeBusyCapture(const std::string& path)
{
    PacketFile out;
    int exchanges = 0;
    uint16_t port = 20000, dnsId = 1;
    for (int round = 0; round < 4; ++round) {
        for (int c = 1; c <= 4; ++c) {
            // t is in milliseconds: rounds are 70 s apart, and clients are offset by 7 ms within a
            // round.
            const int64_t t = round * 70000 + c * 7;
            const std::string client = "10.0.0." + std::to_string(c), site = "www" + std::to_string(c) + ".example.com";
            const std::string referer = "Referer: http://" + site + "/\r\n";
            dnsLookup(out, t, t + 3, client, site, "10.1.0.1", dnsId++);
            Tcp page{out, port++, 80, client, "10.1.0.1"};
            page.open(t + 5);
            page.client(t + 8, httpGet("/", "", site));
            page.server(t + 12, httpOk("text/html", std::string(300, 'h')));
            ++exchanges;
            // Each object connection carries 15 single requests plus 5 pipelined pairs (i = 3, 7,
            // 11, 15, 19), which is 25 exchanges. Per client and round that makes 1 + 3 × 25 + 1
            // TLS + 3 late requests = 80, so 1280 in all.
            for (int k = 0; k < 3; ++k) {
                Tcp objects{out, port++, 80, client, "10.1.0." + std::to_string(2 + k)};
                objects.open(t + 14 + k);
                for (int i = 0; i < 20; ++i) {
                    const int64_t at = t + 20 + i * 9 + k * 2;
                    const std::string target = "/o" + std::to_string(k) + "-" + std::to_string(i) + ".png";
                    if (i % 4 == 3) {
                        objects.client(at, httpGet(target, referer, site) + httpGet(target + "?2", referer, site));
                        objects.server(at + 3, httpOk("image/png", "ab") + "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
                        exchanges += 2;
                    } else {
                        objects.client(at, httpGet(target, referer, site));
                        // The body is 10 × i bytes, so the first object's answer is empty. The
                        // answer delay cycles through 3, 4 and 5 ms.
                        objects.server(at + 3 + i % 3, httpOk("image/png", std::string(static_cast<size_t>(10 * i), 'p')));
                        ++exchanges;
                    }
                }
                // The third object connection is never closed and is left to expire.
                if (k != 2) objects.close(t + 250 + k);
            }
            Tcp tls{out, port++, 443, client, "10.1.0.9"};
            tls.open(t + 30);
            tls.client(t + 32, clientHello("secure" + std::to_string(c) + ".example.com"));
            tls.server(t + 34, tlsRecord(22, "srv"));
            tls.client(t + 36, tlsRecord(23, "req"));
            tls.server(t + 40, tlsRecord(23, "resp"));
            tls.close(t + 45);
            ++exchanges;
            // About ten seconds later the first connection is reused. /late.css names /next as its
            // Referer, and /never is counted though it gets no answer.
            page.client(t + 10000, httpGet("/next", referer, site));
            page.server(t + 10005, httpOk("text/html", "n"));
            page.client(t + 10010, httpGet("/late.css", "Referer: http://" + site + "/next\r\n", site));
            page.server(t + 10015, httpOk("text/css", "c"));
            page.client(t + 10020, httpGet("/never", "", site));
            exchanges += 3;
        }
    }
    out.writePcap(path, 1);
    return exchanges;
}

TEST(CaptureThreadsTest, OneWorkerAndThreeGiveTheSameEntries)
{
    TempDir dir;
    const int exchanges = writeBusyCapture(dir / "busy.pcap");
    // The same file is replayed with one capture worker and then with three.
    const Replayed one = replayPackets(dir.path, dir / "busy.pcap", {{"ZUB1_CAPTURE_THREADS", "1"}});
    const Replayed three = replayPackets(dir.path, dir / "busy.pcap", {{"ZUB1_CAPTURE_THREADS", "3"}});
    EXPECT_EQ(one.entries.size(), static_cast<size_t>(exchanges));
    // The last entry's table number is below the number of entries only if some entries share a
    // table.
    EXPECT_LT(one.entries.back().table, exchanges) << "objects were grouped into pages";
    EXPECT_EQ(multisetDifference(one.entries, three.entries), "");
    EXPECT_EQ(one.errors + three.errors, "");
    // Every counter alike too; only the memory's course depends on the workers.
    nlohmann::json counts[] = {one.status["capture"], three.status["capture"]};
    // The memory figures are removed because they depend on the worker count; every other counter
    // must match.
    for (nlohmann::json& count : counts) count.erase("memoryUsed"), count.erase("memoryPeak");
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_GT(one.count("expired"), 0);
}

// One exchange on each link type a capture file may have, and a pcapng
// file whose three interfaces each have their own.
TEST(CaptureInputTest, EveryLinkTypeIsRead)
{
    TempDir dir;
    const auto exchange = [](PacketFile& out, Link link, uint32_t interface, const std::string& name) {
        // The port depends on the interface, so the three exchanges written into the pcapng file
        // are separate connections.
        Tcp conn{out, static_cast<uint16_t>(41000 + interface), 80};
        conn.link = link;
        conn.interface = interface;
        conn.open(10);
        conn.client(20, httpGet("/" + name));
        conn.server(30, httpOk("text/plain", "ok"));
        conn.close(40);
    };
    const struct {
        const char* name;
        Link link;
    } rows[] = {{"cooked2", Link::COOKED2}, {"vlan", Link::VLAN},  {"qinq", Link::QINQ},         {"cooked", Link::COOKED},
                {"raw", Link::RAW},         {"loop", Link::LOOPBACK}, {"ethernet", Link::ETHERNET}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PacketFile out;
        exchange(out, row.link, 0, row.name);
        // one.pcap is rewritten for each link type and declares that type as the file's own.
        out.writePcap(dir / "one.pcap", linkTypeOf(row.link));
        const Replayed got = replayPackets(dir.path, dir / "one.pcap");
        ASSERT_EQ(got.entries.size(), 1u);
        EXPECT_EQ(got.entries[0].url, std::string("http://www.example.com/") + row.name);
        EXPECT_EQ(got.entries[0].status, 200);
        EXPECT_EQ(got.entries[0].contentSize, 2);
        EXPECT_EQ(got.errors, "");
    }
    PacketFile out;
    exchange(out, Link::ETHERNET, 0, "first");
    exchange(out, Link::COOKED2, 1, "second");
    exchange(out, Link::RAW, 2, "third");
    // One link type per interface, in the order of interfaces 0, 1 and 2 used above.
    out.writePcapng(dir / "three.pcapng", {1, 276, 101});
    const Replayed got = replayPackets(dir.path, dir / "three.pcapng");
    std::vector<std::string> urls;
    for (const Got& entry : got.entries) urls.push_back(entry.url + " " + std::to_string(entry.status));
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<std::string>{"http://www.example.com/first 200", "http://www.example.com/second 200",
                                              "http://www.example.com/third 200"}));
}

// Packets longer than the snapshot length of 100 bytes lose their end:
// the exchanges they belong to are counted incomplete, not recorded, and
// the first cut packet is reported once.
TEST(CaptureInputTest, PacketsCutByTheSnapshotLengthLeaveTheirExchangesIncomplete)
{
    TempDir dir;
    PacketFile out;
    Tcp conn{out, 41000, 80};
    const std::string longAnswer = httpOk("text/plain", std::string(100, 'x'));
    conn.open(10);                                  // packets 1 to 3
    conn.client(20, httpGet("/1"));                 // 4: 96 bytes
    conn.server(30, longAnswer);                    // 5: cut
    conn.client(40, httpGet("/2"));                 // 6
    conn.server(50, longAnswer);                    // 7: cut
    conn.client(60, httpGet("/3"));                 // 8
    conn.server(70, "HTTP/1.1 204 No Content\r\n\r\n");  // 9: 81 bytes
    conn.close(80);
    const std::string file = dir / "snap.pcap";
    // The snapshot length of 100 cuts each long answer, but no other packet.
    out.writePcap(file, 1, 100);
    const Replayed got = replayPackets(dir.path, file);
    // Only /3 is recorded, because the answers to /1 and /2 are cut.
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_EQ(got.entries[0].url, "http://www.example.com/3");
    EXPECT_EQ(got.entries[0].status, 204);
    const size_t wire = 14 + 20 + 20 + longAnswer.size();  // Ethernet, IPv4 and TCP headers, payload
    EXPECT_EQ(got.errors, "zub1api: " + file + ": packet 5 is cut to 100 of its " + std::to_string(wire) +
                              " bytes by the snapshot length 100; exchanges with cut packets cannot be measured: "
                              "capture with -s 0\n"
                              "zub1api: " + file + ": lost: 2 exchanges incomplete (packets missed), 2 packets cut by "
                              "the snapshot length\n");
    // Both cut packets are counted even though only the first one is reported by name.
    EXPECT_EQ(got.count("snapCut"), 2);
    EXPECT_EQ(got.count("incomplete"), 2);
    EXPECT_EQ(got.count("exchanges"), 1);
    EXPECT_EQ(got.count("unparsed"), 0);
    EXPECT_FALSE(got.status["capture"].contains("error")) << got.status;
}

// Three requests on one keep-alive connection, each answered with 20 body
// bytes in two segments, and one thing the capture misses (or only sees
// out of order). What it missed is counted incomplete; everything else is
// recorded as it was: records and losses add up to the requests sent.
TEST(CaptureGapTest, MissedBytesCostTheirExchangeOnly)
{
    enum Loss { REORDERED, RESPONSE_PART, RESPONSE_WHOLE, REQUEST_WHOLE };
    const struct {
        const char* name;
        Loss loss;
        std::vector<std::string> recorded;
        int incomplete;
    } rows[] = {
        {"second answer's segments swapped, one sent twice", REORDERED, {"/1", "/2", "/3"}, 0},
        {"second answer's last segment missed, acknowledged", RESPONSE_PART, {"/1", "/3"}, 1},
        {"second answer missed, acknowledged", RESPONSE_WHOLE, {"/1", "/3"}, 1},
        {"second request missed, acknowledged", REQUEST_WHOLE, {"/1", "/3"}, 1},
    };
    TempDir dir;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PacketFile out;
        Tcp conn{out, 41000, 80};
        conn.open(10);
        for (int i = 1; i <= 3; ++i) {
            // Each request is sent 100 ms after the previous one, at t = 100, 200 and 300.
            const int64_t t = i * 100;
            const std::string request = httpGet("/" + std::to_string(i));
            // The head carries the first ten of the twenty body bytes, and the tail carries the
            // other ten.
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 20\r\n\r\n0123456789";
            const std::string tail = "abcdefghij";
            if (i == 2 && row.loss == REQUEST_WHOLE) {
                conn.missClient(request);
            } else {
                conn.client(t, request);
            }
            // When the second request is missed, its answer is still seen. The other losses only
            // change the second answer.
            if (i != 2 || row.loss == REQUEST_WHOLE) {
                conn.server(t + 5, head);
                conn.server(t + 8, tail);
            } else if (row.loss == REORDERED) {
                // The tail is sent first at its own offset, then the head twice. `put` does not
                // move the counter, so it is advanced past both parts afterwards.
                conn.put(false, t + 5, Tins::TCP::ACK, conn.serverSeq + static_cast<uint32_t>(head.size()), tail);
                conn.put(false, t + 6, Tins::TCP::ACK, conn.serverSeq, head);
                conn.put(false, t + 7, Tins::TCP::ACK, conn.serverSeq, head);
                conn.serverSeq += static_cast<uint32_t>(head.size() + tail.size());
            } else if (row.loss == RESPONSE_PART) {
                conn.server(t + 5, head);
                conn.missServer(tail);
            } else {
                conn.missServer(head + tail);
            }
        }
        conn.close(400);
        out.writePcap(dir / "gap.pcap", 1);
        const Replayed got = replayPackets(dir.path, dir / "gap.pcap");
        std::vector<std::string> recorded;
        for (const Got& entry : got.entries) recorded.push_back(entry.url.substr(entry.url.rfind('/')));
        std::sort(recorded.begin(), recorded.end());
        EXPECT_EQ(recorded, row.recorded);
        EXPECT_EQ(got.count("incomplete"), row.incomplete);
        // Recorded exchanges plus incomplete ones must add up to the three requests sent.
        EXPECT_EQ(got.count("exchanges") + got.count("incomplete"), 3);
        const std::vector<const Got*> third = got.byUrl("http://www.example.com/3");
        ASSERT_EQ(third.size(), 1u);
        // /3 is unaffected by the loss. Its request goes at 300, the head arrives at 305 (wait 5)
        // and the tail at 308 (receive 3). Connect is -1 because /3 is not the connection's first
        // exchange.
        EXPECT_EQ(std::vector<int>({third[0]->status, third[0]->bodySize, third[0]->contentSize, third[0]->send,
                                    third[0]->wait, third[0]->receive, third[0]->connect}),
                  std::vector<int>({200, 20, 20, 0, 5, 3, -1}));
    }
}

}  // namespace
