// Case H: the packet capture source of the collection library. A pcap file
// of keep-alive HTTP/1.1 connections, written once with libtins, is read
// (a) by the library in this process into tables that a no-op callback
// gives back, and (b) by the collector process, which writes a record per
// exchange.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "bench/cases.h"
#include "bench/workload.h"
#include "libzub1api/zub1sim.h"
#include "zub/zub1api.h"
#include "zub/zub1rt.h"

#if WQ5_BENCH_CAPTURE
#include <tins/tins.h>
#endif

namespace wq5bench {

namespace {

#if WQ5_BENCH_CAPTURE

constexpr int64_t START_US = 1764547200000000;  // Mon 2025-12-01 00:00:00 UTC
const char* const HOST = "www.example.com";
const char* const SERVER = "10.0.0.2";
const std::string USER_AGENT =
    "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0";

// One keep-alive connection of a client, written packet by packet with
// correct sequence and acknowledgement numbers.
class Connection {
public:
    // clockUs is a reference shared by every connection of the file, so packet times keep rising
    // from one connection to the next; the writer and the clock must outlive the connection.
    Connection(Tins::PacketWriter& out, std::string client, uint16_t clientPort, int64_t& clockUs)
        : m_out(out), m_client(std::move(client)), m_clientPort(clientPort), m_clockUs(clockUs)
    {
    }

    void open()
    {
        // A SYN takes up one sequence number, hence the increments; the final ACK carries none.
        // The three packets are 0, 300 and 20 µs after the previous time.
        put(true, Tins::TCP::SYN, m_clientSeq++, "", 0);
        put(false, Tins::TCP::SYN | Tins::TCP::ACK, m_serverSeq++, "", 300);
        put(true, Tins::TCP::ACK, m_clientSeq, "", 20);
    }
    // A request and its response: 1 ms waiting for the server, 0.2 ms to
    // the next request.
    void exchange(const std::string& request, const std::string& response)
    {
        // advance returns the first byte's sequence number and moves the counter past the payload.
        // For example, a 400-byte request at 1001 leaves m_clientSeq at 1401, so the response's
        // ack_seq acknowledges the whole request.
        put(true, Tins::TCP::PSH | Tins::TCP::ACK, advance(m_clientSeq, request), request, 50);
        put(false, Tins::TCP::PSH | Tins::TCP::ACK, advance(m_serverSeq, response), response, 1000);
        m_clockUs += 200;
    }
    void close()
    {
        // Each FIN takes up one sequence number, like the SYN, so the last ACK acknowledges both.
        put(true, Tins::TCP::FIN | Tins::TCP::ACK, m_clientSeq++, "", 100);
        put(false, Tins::TCP::FIN | Tins::TCP::ACK, m_serverSeq++, "", 100);
        put(true, Tins::TCP::ACK, m_clientSeq, "", 20);
    }

private:
    static uint32_t advance(uint32_t& seq, const std::string& data)
    {
        const uint32_t first = seq;
        seq += static_cast<uint32_t>(data.size());
        return first;
    }
    // The clock moves before the packet is stamped, so afterUs is the gap since the previous
    // packet of any connection.
    void put(bool fromClient, uint8_t flags, uint32_t seq, const std::string& data, int64_t afterUs)
    {
        m_clockUs += afterUs;
        // libtins takes the destination first, in both TCP(dport, sport) and IP(dst, src). Client
        // packets therefore go to port 80 of SERVER.
        Tins::TCP tcp = fromClient ? Tins::TCP(80, m_clientPort) : Tins::TCP(m_clientPort, 80);
        tcp.flags(flags);
        tcp.seq(seq);
        // Each side acknowledges the other's next sequence number as it stands at this moment.
        tcp.ack_seq(fromClient ? m_serverSeq : m_clientSeq);
        tcp.window(65535);
        Tins::EthernetII frame =
            Tins::EthernetII() / (fromClient ? Tins::IP(SERVER, m_client) : Tins::IP(m_client, SERVER)) / tcp;
        // Handshake and teardown packets carry no payload layer.
        if (!data.empty())
            frame /= Tins::RawPDU(data);
        Tins::Packet packet(frame, Tins::Timestamp(std::chrono::microseconds(m_clockUs)));
        m_out.write(packet);
    }

    Tins::PacketWriter& m_out;
    std::string m_client;
    uint16_t m_clientPort;
    int64_t& m_clockUs;
    // Every connection starts from the same two sequence numbers; connections differ only by
    // client address and port.
    uint32_t m_clientSeq = 1000;
    uint32_t m_serverSeq = 700000;
};

// The Referer header appears only for a non-empty referer, which is how objects name their page.
std::string request(const std::string& target, const std::string& referer)
{
    return "GET " + target + " HTTP/1.1\r\nHost: " + HOST + "\r\nUser-Agent: " + USER_AGENT +
           "\r\nAccept: */*\r\nAccept-Language: en-GB,en;q=0.5\r\nAccept-Encoding: gzip, deflate\r\n" +
           (referer.empty() ? "" : "Referer: " + referer + "\r\n") + "Connection: keep-alive\r\n\r\n";
}

// The body is bodyBytes of 'x', so Content-Length always matches what follows the headers.
std::string response(const char* type, size_t bodyBytes)
{
    return "HTTP/1.1 200 OK\r\nDate: Mon, 01 Dec 2025 00:00:00 GMT\r\nServer: nginx\r\nContent-Type: " +
           std::string(type) + "\r\nContent-Length: " + std::to_string(bodyBytes) +
           "\r\nCache-Control: max-age=600\r\nConnection: keep-alive\r\n\r\n" + std::string(bodyBytes, 'x');
}

#endif

// CLOCK_PROCESS_CPUTIME_ID counts all threads of the process, the delivery thread included.
double processCpuSeconds()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Atomic because the callback runs on the library's delivery thread while this thread reads the
// total.
std::atomic<long> g_entries{0};

// Counts the table's entries and gives it back.
void takeTable(void* area)
{
    // The entry count is read before the table is given back; the area is not touched after the
    // free.
    g_entries += static_cast<const ZUB_RESPONSE_TIME_DATA_TABLE*>(area)->entryCount;
    ZUB1_FreeResponseTimeResult(area);
}

}  // namespace

bool captureSupported()
{
    return WQ5_BENCH_CAPTURE != 0;
}

CaptureFile writeCaptureFile(const std::string& path, long connections)
{
    CaptureFile file;
    file.path = path;
#if WQ5_BENCH_CAPTURE
    // Frames are written with an Ethernet link type, matching the EthernetII frames that put
    // builds.
    Tins::PacketWriter out(path, Tins::DataLinkType<Tins::EthernetII>());
    const char* const objectTypes[] = {"text/css", "application/javascript", "image/png", "image/jpeg",
                                       "image/svg+xml", "font/woff2", "image/webp", "application/json",
                                       "image/gif"};
    int64_t clockUs = START_US;
    for (long c = 0; c < connections; ++c) {
        // A client address of its own for every 8 connections, so that
        // pages of several clients are open at once.
        const std::string client =
            "10.1." + std::to_string((c / 8) / 250) + "." + std::to_string((c / 8) % 250 + 1);
        // Ports repeat every 20000 connections; together with the address they tell connections
        // apart.
        Connection conn(out, client, static_cast<uint16_t>(40000 + c % 20000), clockUs);
        conn.open();
        // 100 / 10 gives 10 pages a connection, each a document and 9 objects. Object number n
        // takes objectTypes[n-1] and a body of 150 + 20n bytes, so bodies run from 170 to 330
        // bytes.
        for (int page = 0; page < CAPTURE_EXCHANGES_PER_CONNECTION / CAPTURE_PAGE_SIZE; ++page) {
            const std::string pageTarget = "/shop/catalogue/page" + std::to_string(page) +
                                           ".html?session=" + std::to_string(100000 + c) + "&lang=en";
            const std::string pageUrl = std::string("http://") + HOST + pageTarget;
            conn.exchange(request(pageTarget, ""), response("text/html; charset=utf-8", 380));
            for (int object = 1; object < CAPTURE_PAGE_SIZE; ++object) {
                const std::string target = "/static/assets/v3/item" + std::to_string(page * 16 + object) +
                                           "?rev=" + std::to_string(c % 97);
                conn.exchange(request(target, pageUrl),
                              response(objectTypes[object - 1], 150 + static_cast<size_t>(object) * 20));
            }
        }
        conn.close();
        // Without libtins nothing is written, and connections and exchanges stay 0.
        ++file.connections;
        file.exchanges += CAPTURE_EXCHANGES_PER_CONNECTION;
    }
#else
    (void)connections;
#endif
    std::error_code error;
    // The error_code form keeps a missing file from throwing.
    file.bytes = static_cast<double>(std::filesystem::file_size(path, error));
    return file;
}

LibraryRun runCaptureLibrary(const CaptureFile& file)
{
    LibraryRun run;
    // Settings left by other runs are cleared so that only the four set below shape this replay.
    for (const char* name : {"ZUB1_RATE", "ZUB1_CAPTURE", "ZUB1_STATUS_FILE", "ZUB1_PAGE_IDLE_MS",
                             "ZUB1_REGISTER_FAILURES"})
        unsetenv(name);
    setenv("ZUB1_REPLAY", file.path.c_str(), 1);
    setenv("ZUB1_LOOPS", "1", 1);
    setenv("ZUB1_THREADS", "1", 1);
    setenv("ZUB1_START_DELAY_MS", "0", 1);
    // A failed reset ends the run before any hold, registration or timing.
    if (ZUB1SIM_Reset() != 0) {
        run.problem = "the library could not be reset";
        return run;
    }
    g_entries = 0;
    // Delivery is held from before registration until every filter is defined, then released.
    ZUB1SIM_HoldDelivery(1);
    const double cpuStart = processCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    ZUB_APPL_ID appl = 0;
    // The hold is released before returning so that later runs are not left held.
    if (ZUB1_RegisterApplication(&appl, "wq5bench", 0, 0) != 0) {
        ZUB1SIM_HoldDelivery(0);
        run.problem = "registration refused";
        return run;
    }
    // A refused filter is recorded but the run goes on; a later check can replace this problem.
    if (defineCollectorFilters(appl, takeTable) != 0)
        run.problem = "a filter was refused";
    ZUB1SIM_HoldDelivery(0);
    const bool idle = ZUB1SIM_WaitIdle(600000) == 0;
    // Wall and CPU time both span registration, filter definition and delivery up to idle.
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.cpuSeconds = processCpuSeconds() - cpuStart;
    ZUB1SIM_STATS stats;
    ZUB1SIM_GetStats(&stats);
    ZUB1_UnregisterApplication(&appl);
    // Reset and unsetting the variables leave the library and environment ready for the next run.
    ZUB1SIM_Reset();
    for (const char* name : {"ZUB1_REPLAY", "ZUB1_LOOPS", "ZUB1_THREADS", "ZUB1_START_DELAY_MS"})
        unsetenv(name);

    run.exchanges = g_entries;
    // One table is expected per page. For example, 20 connections give 2000 exchanges and 200
    // tables.
    const uint64_t pages = static_cast<uint64_t>(file.exchanges / CAPTURE_PAGE_SIZE);
    // Only the first failing check is reported, in this order: idle, unmatched or invalid tables,
    // table count, entry count.
    if (!idle)
        run.problem = "the library never became idle";
    else if (stats.unmatched != 0 || stats.invalid != 0)
        run.problem = std::to_string(stats.unmatched) + " tables unmatched, " + std::to_string(stats.invalid) +
                      " invalid";
    else if (stats.delivered != pages)
        run.problem = std::to_string(stats.delivered) + " tables delivered, not one per page (" +
                      std::to_string(pages) + ")";
    else if (run.exchanges != file.exchanges)
        run.problem = "tables held " + std::to_string(run.exchanges) + " entries, not " +
                      std::to_string(file.exchanges);
    run.complete = run.problem.empty();
    return run;
}

}  // namespace wq5bench
