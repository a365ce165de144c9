// Header layouts by the byte: every field is read big-endian (network
// order) from an offset checked against the bytes present, except BSD
// loopback's family, which is in the capturing host's order.
#include "libzub1api/capture/packet.h"

#include <arpa/inet.h>

#include <algorithm>

namespace zub1sim {
namespace capture {
namespace {

// Link types: the LINKTYPE_ values of capture files and the DLT_ values
// libpcap hands out where they differ.
constexpr int LINK_NULL = 0, LINK_ETHERNET = 1, LINK_RAW = 101, DLT_RAW_A = 12, DLT_RAW_B = 14, LINK_LOOP = 108,
              LINK_SLL = 113, LINK_IPV4 = 228, LINK_IPV6 = 229, LINK_SLL2 = 276;

constexpr uint16_t ETHER_IPV4 = 0x0800, ETHER_IPV6 = 0x86DD;
constexpr uint8_t PROTO_TCP = 6, PROTO_UDP = 17;

uint16_t be16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }
uint32_t be32(const uint8_t* at)
{
    return static_cast<uint32_t>(at[0]) << 24 | static_cast<uint32_t>(at[1]) << 16 |
           static_cast<uint32_t>(at[2]) << 8 | at[3];
}

bool isVlan(uint16_t type) { return type == 0x8100 || type == 0x88A8 || type == 0x9100; }

// The transport header at `at` (`size` bytes present of `length` carried).
bool transport(uint8_t protocol, const uint8_t* at, size_t size, size_t length, Packet& packet)
{
    if (protocol == PROTO_TCP) {
        if (size < 20) return false;
        const size_t header = static_cast<size_t>(at[12] >> 4) * 4;
        if (header < 20 || header > size || header > length) return false;
        packet.kind = Packet::TCP;
        packet.source.port = be16(at);
        packet.destination.port = be16(at + 2);
        packet.seq = be32(at + 4);
        packet.ack = be32(at + 8);
        packet.flags = at[13];
        packet.payload = at + header;
        packet.captured = static_cast<uint32_t>(size - header);
        packet.length = static_cast<uint32_t>(length - header);
        return true;
    }
    if (protocol == PROTO_UDP) {
        if (size < 8 || length < 8) return false;
        packet.kind = Packet::UDP;
        packet.source.port = be16(at);
        packet.destination.port = be16(at + 2);
        packet.payload = at + 8;
        packet.captured = static_cast<uint32_t>(size - 8);
        packet.length = static_cast<uint32_t>(length - 8);
        return true;
    }
    return false;
}

bool ipv4(const uint8_t* at, size_t size, Packet& packet)
{
    if (size < 20 || at[0] >> 4 != 4) return false;
    const size_t header = static_cast<size_t>(at[0] & 0x0F) * 4;
    size_t total = be16(at + 2);
    // 0 on packets the sender's offload has yet to split: what was captured.
    if (total == 0) total = size;
    if (header < 20 || header > size || total < header) return false;
    const uint16_t fragment = be16(at + 6);
    if ((fragment & 0x3FFF) != 0) return false;  // a fragment: more fragments, or an offset
    packet.v6 = false;
    std::memset(packet.source.address, 0, sizeof packet.source.address);
    std::memset(packet.destination.address, 0, sizeof packet.destination.address);
    std::memcpy(packet.source.address, at + 12, 4);
    std::memcpy(packet.destination.address, at + 16, 4);
    const size_t present = std::min(size, total);
    return transport(at[9], at + header, present - header, total - header, packet);
}

bool ipv6(const uint8_t* at, size_t size, Packet& packet)
{
    if (size < 40 || at[0] >> 4 != 6) return false;
    size_t total = 40 + static_cast<size_t>(be16(at + 4));
    if (total == 40) total = size;  // a jumbogram, or offload: what was captured
    packet.v6 = true;
    std::memcpy(packet.source.address, at + 8, 16);
    std::memcpy(packet.destination.address, at + 24, 16);
    uint8_t next = at[6];
    size_t offset = 40;
    const size_t present = std::min(size, total);
    // Extension headers before the transport header.
    for (int hops = 0; hops < 8; ++hops) {
        if (next == PROTO_TCP || next == PROTO_UDP) return transport(next, at + offset, present - offset, total - offset, packet);
        if (offset + 8 > present) return false;
        const uint8_t* ext = at + offset;
        switch (next) {
        case 0:   // hop-by-hop options
        case 43:  // routing
        case 60:  // destination options
            offset += (static_cast<size_t>(ext[1]) + 1) * 8;
            break;
        case 44:  // fragment: only a whole datagram is read
            if ((be16(ext + 2) & 0xFFF9) != 0) return false;
            offset += 8;
            break;
        case 51:  // authentication header
            offset += (static_cast<size_t>(ext[1]) + 2) * 4;
            break;
        default:
            return false;
        }
        next = ext[0];
        if (offset > present) return false;
    }
    return false;
}

bool network(uint16_t type, const uint8_t* at, size_t size, Packet& packet)
{
    if (type == ETHER_IPV4) return ipv4(at, size, packet);
    if (type == ETHER_IPV6) return ipv6(at, size, packet);
    return false;
}

// An ethertype at `typeAt`, the network header at `offset` after VLAN
// tags (each two bytes of tag, then the next ethertype).
bool afterEthertype(const uint8_t* bytes, size_t size, size_t typeAt, size_t offset, Packet& packet)
{
    if (typeAt + 2 > size || offset > size) return false;
    uint16_t type = be16(bytes + typeAt);
    while (isVlan(type)) {
        if (offset + 4 > size) return false;
        type = be16(bytes + offset + 2);
        offset += 4;
    }
    return network(type, bytes + offset, size - offset, packet);
}

bool rawIp(const uint8_t* bytes, size_t size, Packet& packet)
{
    if (size == 0) return false;
    return (bytes[0] >> 4) == 6 ? ipv6(bytes, size, packet) : ipv4(bytes, size, packet);
}

}  // namespace

bool readsLinkType(int linkType)
{
    switch (linkType) {
    case LINK_NULL:
    case LINK_ETHERNET:
    case LINK_RAW:
    case DLT_RAW_A:
    case DLT_RAW_B:
    case LINK_LOOP:
    case LINK_SLL:
    case LINK_IPV4:
    case LINK_IPV6:
    case LINK_SLL2:
        return true;
    default:
        return false;
    }
}

std::string linkTypeProblem(int linkType)
{
    return "link type " + std::to_string(linkType) +
           " is not read: Ethernet, Linux cooked (v1 and v2), loopback and raw IP are";
}

bool decode(int linkType, const uint8_t* bytes, size_t size, Packet& packet)
{
    packet.kind = Packet::OTHER;
    switch (linkType) {
    case LINK_ETHERNET:
        return afterEthertype(bytes, size, 12, 14, packet);
    case LINK_SLL:
        return afterEthertype(bytes, size, 14, 16, packet);
    case LINK_SLL2:
        return afterEthertype(bytes, size, 0, 20, packet);
    case LINK_NULL:
    case LINK_LOOP: {
        if (size < 4) return false;
        // The address family: AF_INET is 2 everywhere, AF_INET6 10 on
        // Linux and 24, 28 or 30 on the BSDs; in either byte order.
        uint32_t family = be32(bytes);
        if (family > 0xFFFF) family = __builtin_bswap32(family);
        if (family == 2) return ipv4(bytes + 4, size - 4, packet);
        if (family == 10 || family == 24 || family == 28 || family == 30) return ipv6(bytes + 4, size - 4, packet);
        return false;
    }
    case LINK_RAW:
    case DLT_RAW_A:
    case DLT_RAW_B:
        return rawIp(bytes, size, packet);
    case LINK_IPV4:
        return ipv4(bytes, size, packet);
    case LINK_IPV6:
        return ipv6(bytes, size, packet);
    default:
        return false;
    }
}

ConnKey ConnKey::of(const Packet& packet, bool& fromLow)
{
    // Any order of the endpoints serves, as long as it is the same for both
    // directions: the addresses as two words each, then the ports.
    uint64_t source[2], destination[2];
    std::memcpy(source, packet.source.address, sizeof source);
    std::memcpy(destination, packet.destination.address, sizeof destination);
    const uint16_t sourcePort = packet.source.port, destinationPort = packet.destination.port;
    fromLow = source[0] != destination[0]   ? source[0] < destination[0]
              : source[1] != destination[1] ? source[1] < destination[1]
                                            : sourcePort <= destinationPort;
    ConnKey key;
    key.v6 = packet.v6;
    key.low = fromLow ? packet.source : packet.destination;
    key.high = fromLow ? packet.destination : packet.source;
    const uint64_t* low = fromLow ? source : destination;
    const uint64_t* high = fromLow ? destination : source;
    const uint64_t ports = static_cast<uint64_t>(key.low.port) << 16 | key.high.port;
    uint64_t hash = low[0] * 0x9E3779B97F4A7C15ull ^ low[1] * 0xBF58476D1CE4E5B9ull ^ high[0] * 0x94D049BB133111EBull ^
                    high[1] * 0xD6E8FEB86659FD93ull ^ (ports + static_cast<uint64_t>(key.v6)) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 29;
    hash *= 0xC4CEB9FE1A85EC53ull;
    hash ^= hash >> 32;
    key.hash = static_cast<size_t>(hash);
    return key;
}

std::string addressText(const Endpoint& endpoint, bool v6)
{
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(v6 ? AF_INET6 : AF_INET, endpoint.address, text, sizeof text) == nullptr) return "";
    return text;
}

}  // namespace capture
}  // namespace zub1sim
