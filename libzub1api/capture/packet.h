// A captured packet taken apart as far as the capture reads it: link layer
// (Ethernet with 802.1Q and QinQ tags, Linux cooked v1 and v2, BSD loopback,
// raw IP), IPv4 or IPv6, then TCP or UDP. Nothing is copied or allocated:
// the payload points into the captured bytes. Every length is checked
// against what was captured and what the headers say; a packet that does
// not add up is no TCP or UDP packet.
#ifndef WQ5_LIBZUB1API_CAPTURE_PACKET_H
#define WQ5_LIBZUB1API_CAPTURE_PACKET_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace zub1sim {
namespace capture {

// TCP flags.
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, ACK = 0x10;

// An endpoint: an IPv4 address in the first 4 bytes, or an IPv6 address.
struct Endpoint {
    uint8_t address[16];
    uint16_t port;
};

struct Packet {
    enum Kind : uint8_t { OTHER, TCP, UDP };
    Kind kind = OTHER;
    bool v6 = false;
    Endpoint source{}, destination{};
    uint32_t seq = 0, ack = 0;  // TCP
    uint8_t flags = 0;          // TCP
    const uint8_t* payload = nullptr;
    uint32_t captured = 0;  // payload bytes present
    uint32_t length = 0;    // payload bytes the packet carried (more than captured when cut short)
};

// Takes apart `size` captured bytes of a packet of link type `linkType`
// (a LINKTYPE_ or DLT_ value). False when it is no TCP or UDP over IP.
bool decode(int linkType, const uint8_t* bytes, size_t size, Packet& packet);

// True for the link types that decode reads.
bool readsLinkType(int linkType);

// "link type 147 (user 0) is not read: ..." for a link type decode does
// not read, in words fit to follow "<file or interface>: ".
std::string linkTypeProblem(int linkType);

// A connection's two endpoints, the lesser first, so that both directions
// of a connection have one key; with a hash that is the same for both.
struct ConnKey {
    Endpoint low{}, high{};
    bool v6 = false;
    size_t hash = 0;  // of the two endpoints, computed once by of()

    bool operator==(const ConnKey& other) const
    {
        return std::memcmp(&low, &other.low, sizeof low) == 0 && std::memcmp(&high, &other.high, sizeof high) == 0 &&
               v6 == other.v6;
    }

    // The key of a packet's connection; `fromLow` tells whether the packet
    // comes from the lesser endpoint.
    static ConnKey of(const Packet& packet, bool& fromLow);
};

struct ConnKeyHash {
    size_t operator()(const ConnKey& key) const { return key.hash; }
};

// An address as text: dotted IPv4, or IPv6 as inet_ntop writes it.
std::string addressText(const Endpoint& endpoint, bool v6);

}  // namespace capture
}  // namespace zub1sim

#endif
