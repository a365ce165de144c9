// Packet capture files written byte by byte for the capture tests: IPv4
// packets made with libtins, behind a link header of the test's choice
// (Ethernet with or without VLAN tags, Linux cooked v1 and v2, raw IP,
// loopback), at chosen times, into pcap (one link type, a snapshot length
// that cuts what is longer) or pcapng (a link type per interface). Then
// replayed through the library in this process, every delivered entry
// kept with all its fields.
#ifndef WQ5_TESTS_PACKET_CRAFT_H
#define WQ5_TESTS_PACKET_CRAFT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <tins/tins.h>

#include "libzub1api/zub1sim.h"
#include "tests/support/define_filter.h"
#include "tests/support/process.h"
#include "tests/support/stderr_capture.h"
#include "zub/zub1api.h"
#include "zub/zub1rt.h"

namespace wq5test {

constexpr int64_t CRAFT_BASE_US = 1709646312000000;  // Tue 2024-03-05 13:45:12 UTC

enum class Link { ETHERNET, VLAN, QINQ, COOKED, COOKED2, RAW, LOOPBACK };

inline int linkTypeOf(Link link)
{
    switch (link) {
    case Link::COOKED: return 113;
    case Link::COOKED2: return 276;
    case Link::RAW: return 101;
    case Link::LOOPBACK: return 0;
    default: return 1;
    }
}

inline std::string bigEndian16(unsigned value) { return {char(value >> 8 & 0xff), char(value & 0xff)}; }

// The link header before an IPv4 packet, field by field.
inline std::string linkHeader(Link link)
{
    const std::string macs(12, '\x02'), ipv4 = bigEndian16(0x0800), address(8, '\x02');
    switch (link) {
    case Link::ETHERNET: return macs + ipv4;
    case Link::VLAN: return macs + bigEndian16(0x8100) + bigEndian16(100) + ipv4;  // tag: VLAN 100
    case Link::QINQ: return macs + bigEndian16(0x88a8) + bigEndian16(200) + bigEndian16(0x8100) + bigEndian16(100) + ipv4;
    // packet type, ARPHRD_ETHER, address length, address, protocol
    case Link::COOKED: return bigEndian16(0) + bigEndian16(1) + bigEndian16(6) + address + ipv4;
    // protocol, reserved, interface index, ARPHRD_ETHER, packet type, address length, address
    case Link::COOKED2: return ipv4 + bigEndian16(0) + std::string("\0\0\0\x01", 4) + bigEndian16(1) + '\0' + '\x06' + address;
    case Link::RAW: return "";
    case Link::LOOPBACK: {
        const uint32_t family = 2;  // AF_INET, in the capturing host's order
        return std::string(reinterpret_cast<const char*>(&family), 4);
    }
    }
    return "";
}

// Packets with their times; written sorted by time (stable), so that what
// the test writes connection by connection comes out interleaved.
class PacketFile {
public:
    struct Captured {
        int64_t us;
        std::string bytes;
        uint32_t interface;
    };

    void add(int64_t ms, const std::string& bytes, uint32_t interface = 0)
    {
        packets.push_back(Captured{CRAFT_BASE_US + ms * 1000, bytes, interface});
    }

    // A classic pcap file (microseconds, host order); packets longer than
    // `snapLength` are cut to it, as a capture with that length would.
    void writePcap(const std::string& path, int linkType, uint32_t snapLength = 262144)
    {
        std::string out = word(0xa1b2c3d4) + std::string("\x02\0\x04\0", 4) + word(0) + word(0) + word(snapLength) +
                          word(static_cast<uint32_t>(linkType));
        for (const Captured& p : sorted()) {
            const uint32_t kept = std::min<uint32_t>(static_cast<uint32_t>(p.bytes.size()), snapLength);
            out += word(static_cast<uint32_t>(p.us / 1000000)) + word(static_cast<uint32_t>(p.us % 1000000)) + word(kept) +
                   word(static_cast<uint32_t>(p.bytes.size())) + p.bytes.substr(0, kept);
        }
        writeFile(path, out);
    }

    // A pcapng file with one interface per link type, in that order.
    void writePcapng(const std::string& path, const std::vector<int>& linkTypes)
    {
        std::string out = block(0x0A0D0D0A, word(0x1A2B3C4D) + std::string("\x01\0\0\0", 4) + std::string(8, '\xff'));
        for (int type : linkTypes) out += block(1, std::string{char(type & 0xff), char(type >> 8)} + std::string(2, '\0') + word(262144));
        for (const Captured& p : sorted()) {
            const uint64_t us = static_cast<uint64_t>(p.us);
            std::string data = p.bytes + std::string((4 - p.bytes.size() % 4) % 4, '\0');
            out += block(6, word(p.interface) + word(static_cast<uint32_t>(us >> 32)) + word(static_cast<uint32_t>(us)) +
                                word(static_cast<uint32_t>(p.bytes.size())) + word(static_cast<uint32_t>(p.bytes.size())) + data);
        }
        writeFile(path, out);
    }

    std::vector<Captured> packets;

private:
    static std::string word(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }
    static std::string block(uint32_t type, const std::string& body)
    {
        const uint32_t length = static_cast<uint32_t>(body.size() + 12);
        return word(type) + word(length) + body + word(length);
    }
    std::vector<Captured> sorted() const
    {
        std::vector<Captured> all = packets;
        std::stable_sort(all.begin(), all.end(), [](const Captured& a, const Captured& b) { return a.us < b.us; });
        return all;
    }
};

// One TCP connection, written packet by packet; every packet acknowledges
// everything the other side has sent so far, including what the capture
// is made to miss (`missClient`, `missServer`).
struct Tcp {
    PacketFile& out;
    uint16_t clientPort;
    uint16_t serverPort = 80;
    std::string clientAddress = "10.0.0.1", serverAddress = "10.0.0.2";
    Link link = Link::ETHERNET;
    uint32_t interface = 0;
    uint32_t clientSeq = 1000, serverSeq = 5000;

    void put(bool fromClient, int64_t ms, uint8_t flags, uint32_t seq, const std::string& data = "")
    {
        Tins::TCP tcp = fromClient ? Tins::TCP(serverPort, clientPort) : Tins::TCP(clientPort, serverPort);
        tcp.flags(flags);
        tcp.seq(seq);
        tcp.ack_seq(fromClient ? serverSeq : clientSeq);
        Tins::IP ip = fromClient ? Tins::IP(serverAddress, clientAddress) : Tins::IP(clientAddress, serverAddress);
        ip /= tcp;
        if (!data.empty()) ip /= Tins::RawPDU(data);
        const Tins::PDU::serialization_type bytes = ip.serialize();
        out.add(ms, linkHeader(link) + std::string(bytes.begin(), bytes.end()), interface);
    }
    void open(int64_t ms)
    {
        put(true, ms, Tins::TCP::SYN, clientSeq++);
        put(false, ms + 1, Tins::TCP::SYN | Tins::TCP::ACK, serverSeq++);
        put(true, ms + 1, Tins::TCP::ACK, clientSeq);
    }
    void client(int64_t ms, const std::string& data) { put(true, ms, Tins::TCP::ACK, (clientSeq += size(data)) - size(data), data); }
    void server(int64_t ms, const std::string& data) { put(false, ms, Tins::TCP::ACK, (serverSeq += size(data)) - size(data), data); }
    void missClient(const std::string& data) { clientSeq += size(data); }
    void missServer(const std::string& data) { serverSeq += size(data); }
    void close(int64_t ms)
    {
        put(true, ms, Tins::TCP::FIN | Tins::TCP::ACK, clientSeq++);
        put(false, ms, Tins::TCP::FIN | Tins::TCP::ACK, serverSeq++);
    }
    static uint32_t size(const std::string& data) { return static_cast<uint32_t>(data.size()); }
};

// A DNS query of `client` for `name` and its A answer.
inline void dnsLookup(PacketFile& out, int64_t queryMs, int64_t answerMs, const std::string& client, const std::string& name,
                      const std::string& address, uint16_t id)
{
    Tins::DNS query;
    query.id(id);
    query.add_query(Tins::DNS::query(name, Tins::DNS::A, Tins::DNS::IN));
    Tins::DNS answer = query;
    answer.type(Tins::DNS::RESPONSE);
    answer.add_answer(Tins::DNS::resource(name, address, Tins::DNS::A, Tins::DNS::IN, 60));
    Tins::IP ask = Tins::IP("10.0.0.53", client) / Tins::UDP(53, static_cast<uint16_t>(3000 + id)) / query;
    Tins::IP tell = Tins::IP(client, "10.0.0.53") / Tins::UDP(static_cast<uint16_t>(3000 + id), 53) / answer;
    const auto first = ask.serialize(), second = tell.serialize();
    out.add(queryMs, linkHeader(Link::ETHERNET) + std::string(first.begin(), first.end()));
    out.add(answerMs, linkHeader(Link::ETHERNET) + std::string(second.begin(), second.end()));
}

// A TLS record holding a ClientHello whose server_name is `name`.
inline std::string clientHello(const std::string& name)
{
    const auto be = [](size_t n) { return bigEndian16(static_cast<unsigned>(n)); };
    const std::string sni = be(0) + be(name.size() + 5) + be(name.size() + 3) + '\0' + be(name.size()) + name;
    const std::string body = std::string("\x03\x03", 2) + std::string(32, 'r') + '\0' + be(2) + "\x13\x01" + '\x01' + '\0' +
                             be(sni.size()) + sni;
    const std::string hello = std::string("\x01\0", 2) + be(body.size()) + body;
    return std::string("\x16\x03\x01", 3) + be(hello.size()) + hello;
}
inline std::string tlsRecord(uint8_t type, const std::string& body)
{
    return std::string{char(type), '\x03', '\x03'} + bigEndian16(static_cast<unsigned>(body.size())) + body;
}

inline std::string httpGet(const std::string& target, const std::string& headers = "", const std::string& host = "www.example.com")
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + headers + "\r\n";
}
inline std::string httpOk(const std::string& type, const std::string& body, const std::string& headers = "")
{
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           headers + "\r\n" + body;
}

// One delivered entry: the fields the tests name, and every field of it
// (`whole`: the entry's bytes with its text references replaced by the
// texts, after the table's filter).
struct Got {
    int table;  // delivered tables numbered from 1
    uint16_t protocol, service;
    std::string url, method, type;
    int entryType, status, page, port, number, dns, connect, ssl, send, wait, receive, bodySize, contentSize;
    std::string whole;
    // HTTP entries: the HTTP version, header bytes of the response and the
    // request, request body bytes, everything received; the Referer is not
    // in an entry.
    std::string version;
    int responseHeaders = -9, requestHeaders = -9, requestBody = -9, received = -9;
};

struct Replayed {
    std::vector<Got> entries;
    std::string errors;     // the library's lines on stderr
    nlohmann::json status;  // the status file
    // The status file's capture counter `name`; -1 when it has none.
    int64_t count(const char* name) const
    {
        const bool known = status.is_object() && status.contains("capture") && status["capture"].contains(name);
        return known ? status["capture"][name].get<int64_t>() : -1;
    }
    std::vector<const Got*> byUrl(const std::string& url) const
    {
        std::vector<const Got*> found;
        for (const Got& got : entries) {
            if (got.url == url) found.push_back(&got);
        }
        return found;
    }
};

inline std::mutex g_craftMutex;
inline Replayed* g_craftInto = nullptr;
inline int g_craftTables = 0;

template <uint16_t PROTOCOL, uint16_t SERVICE>
void craftCollect(void* area)
{
    const auto* table = static_cast<const ZUB_RESPONSE_TIME_DATA_TABLE*>(area);
    std::lock_guard<std::mutex> lock(g_craftMutex);
    ++g_craftTables;
    for (int i = 0; i < table->entryCount; ++i) {
        const ZUB_RESPONSE_TIME_DATA& e = *zubEntry(table, i);
        const bool http = PROTOCOL == 0;
        const ZUB_HTTP_DETAIL& h = e.detail.view.http;
        const ZUB_MEDIA_DETAIL& m = e.detail.view.media;
        const auto text = [&](ZUB_REF ref) { const char* t = zubText(&e, ref); return t == nullptr ? std::string("(null)") : std::string(t); };
        Got got{g_craftTables, PROTOCOL, SERVICE, text(e.detail.url), http ? h.httpText : m.mediaText, text(e.detail.detailText1),
                http ? h.httpEntryType : 0, http ? h.httpInt0 : m.mediaInt0, e.ushortB, e.ushortA, static_cast<int>(e.ulongValue),
                e.intMetric2, e.intMetric3, e.intMetric4, e.intMetric5, e.longMetric1, e.longMetric2,
                http ? h.httpInt1 : m.mediaInt2, http ? h.httpInt3 : m.mediaInt1, "", "", -9, -9, -9, -9};
        ZUB_RESPONSE_TIME_DATA plain = e;
        plain.detail.url = plain.detail.detailText1 = plain.detail.detailText2 = plain.detail.detailText3 = 0;
        got.whole = std::to_string(PROTOCOL) + "/" + std::to_string(SERVICE) + " " + text(e.detail.url) + "|" +
                    text(e.detail.detailText1) + "|" + text(e.detail.detailText2) + "|" + text(e.detail.detailText3);
        if (http) {
            got.whole += "|" + text(h.title);
            plain.detail.view.http.title = 0;
        }
        got.whole += "|" + std::string(reinterpret_cast<const char*>(&plain), sizeof plain);
        got.version = std::string(e.textB, strnlen(e.textB, sizeof e.textB));
        got.received = e.longMetric3;
        if (http) {
            got.responseHeaders = h.httpInt2;
            got.requestHeaders = h.httpInt4;
            got.requestBody = h.httpInt8;
        }
        g_craftInto->entries.push_back(std::move(got));
    }
    ZUB1_FreeResponseTimeResult(area);
}

// Replays the capture `file` through the library with the settings `env`
// (on top of: no start delay, one delivery thread, the status file in
// `dir`), and returns what came of it.
inline Replayed replayPackets(const std::string& dir, const std::string& file, const std::map<std::string, std::string>& env = {})
{
    Replayed result;
    EXPECT_EQ(ZUB1SIM_Reset(), 0);
    for (const char* name : {"ZUB1_LOOPS", "ZUB1_RATE", "ZUB1_CAPTURE", "ZUB1_PAGE_IDLE_MS", "ZUB1_CAPTURE_THREADS",
                             "ZUB1_CAPTURE_MEMORY_MB"})
        unsetenv(name);
    setenv("ZUB1_START_DELAY_MS", "0", 1);
    setenv("ZUB1_THREADS", "1", 1);
    setenv("ZUB1_STATUS_FILE", (dir + "/status.json").c_str(), 1);
    setenv("ZUB1_REPLAY", file.c_str(), 1);
    for (const auto& setting : env) setenv(setting.first.c_str(), setting.second.c_str(), 1);
    std::remove((dir + "/status.json").c_str());
    {
        std::lock_guard<std::mutex> lock(g_craftMutex);
        g_craftInto = &result;
        g_craftTables = 0;
    }
    StderrCapture errors(dir + "/stderr.txt");
    ZUB1SIM_HoldDelivery(1);
    ZUB_APPL_ID appl = 0;
    EXPECT_EQ(ZUB1_RegisterApplication(&appl, "crafttest", 0, 0), 0);
    defineFilter(appl, 0, 80, craftCollect<0, 80>);
    defineFilter(appl, 0, 443, craftCollect<0, 443>);
    defineFilter(appl, 3, 0, craftCollect<3, 0>);  // QTIM: video/mp4
    ZUB1SIM_HoldDelivery(0);
    EXPECT_EQ(ZUB1SIM_WaitIdle(120000), 0);
    EXPECT_EQ(ZUB1_UnregisterApplication(&appl), 0);
    result.errors = errors.text();
    result.status = nlohmann::json::parse(readFile(dir + "/status.json"), nullptr, false);
    EXPECT_TRUE(result.status.is_object() && result.status.contains("capture")) << result.status;
    std::lock_guard<std::mutex> lock(g_craftMutex);
    g_craftInto = nullptr;
    return result;
}

}  // namespace wq5test

#endif
