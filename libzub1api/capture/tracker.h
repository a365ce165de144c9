// From packets to exchanges: TCP connections reassembled by libtins'
// stream follower, each read as HTTP/1.x or TLS (decided by its first client
// bytes), DNS answers remembered for the dns phase, and the bounds that keep
// memory fixed whatever arrives: at most MAX_CONNECTIONS connections (the
// least recently active expired first) and none idle longer than
// IDLE_EXPIRY.
#ifndef WQ5_LIBZUB1API_CAPTURE_TRACKER_H
#define WQ5_LIBZUB1API_CAPTURE_TRACKER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "libzub1api/capture/capture.h"
#include "libzub1api/capture/exchange.h"
#include "libzub1api/capture/pages.h"

namespace Tins {
class PDU;
namespace TCPIP {
class Stream;
class StreamFollower;
}  // namespace TCPIP
}  // namespace Tins

namespace zub1sim {
namespace capture {

constexpr size_t MAX_CONNECTIONS = 65536;

// True for the link types (libpcap's DLT_*) whose packets are read:
// Ethernet, Linux cooked capture ("any"), BSD loopback and raw IP.
bool readsLinkType(int linkType);
constexpr Micros IDLE_EXPIRY = 60 * 1000000LL;

class Tracker {
public:
    Tracker(const Options& options, const PageSink& sink, Counters& counters);
    ~Tracker();
    Tracker(const Tracker&) = delete;
    Tracker& operator=(const Tracker&) = delete;

    // One captured packet; `linkType` is libpcap's DLT_* of its source.
    void packet(int linkType, const uint8_t* data, size_t size, Micros time);
    // The capture clock has reached `now` without a packet (live capture);
    // a time before the latest packet's changes nothing.
    void tick(Micros now);
    // The capture ends: every connection ends, every page is delivered.
    void finish();
    // False once the sink asked to stop.
    bool going() const { return m_pages.going(); }

    // A connection's two ends: client first.
    struct Key {
        std::array<uint8_t, 16> client{}, server{};
        uint16_t clientPort = 0, serverPort = 0;
        bool operator==(const Key& other) const;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const;
    };
    struct Conn;

private:
    struct DnsAnswer {
        Micros query = NO_TIME;
        Micros answer = NO_TIME;
    };

    void tcp(std::unique_ptr<Tins::PDU> pdu, Micros time);
    void dns(Tins::PDU& pdu, Micros time);
    void newStream(Tins::TCPIP::Stream& stream);
    void data(Tins::TCPIP::Stream& stream, bool fromClient);
    void closed(Tins::TCPIP::Stream& stream, bool expired);
    void clientData(Conn& conn, const uint8_t* data, size_t size);
    void end(Conn& conn);
    void expire(Conn& conn);
    void erase(Conn& conn);
    void touch(Conn& conn);
    int32_t dnsMs(const std::string& client, const std::string& host, Micros before) const;
    std::string domainKey(const std::string& client, std::string name) const;

    friend struct Conn;
    std::shared_ptr<Exchange> newExchange(Conn& conn, bool tls);
    void placed(Conn& conn, const std::shared_ptr<Exchange>& exchange);

    Counters& m_counters;
    PageBook m_pages;
    std::unique_ptr<Tins::TCPIP::StreamFollower> m_follower;
    std::unordered_map<Key, std::unique_ptr<Conn>, KeyHash> m_conns;
    std::list<Conn*> m_byActivity;  // least recently active first
    std::unordered_map<std::string, Micros> m_queries;  // client and query id -> time asked
    std::deque<std::string> m_queryOrder;
    std::unordered_map<std::string, DnsAnswer> m_answers;  // client and name -> times
    std::deque<std::string> m_answerOrder;
    uint64_t m_exchanges = 0;
    Micros m_now = NO_TIME;
};

}  // namespace capture
}  // namespace zub1sim

#endif
