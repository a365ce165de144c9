// Recognising capture files by their first bytes, and the counters' JSON
// form: needed with and without libpcap.
#include "libzub1api/capture/capture.h"

#include <cstring>

namespace zub1sim {
namespace capture {

bool looksLikePacketCapture(const std::string& start)
{
    if (start.size() < 4) return false;
    static const unsigned char MAGICS[][4] = {
        {0xd4, 0xc3, 0xb2, 0xa1}, {0xa1, 0xb2, 0xc3, 0xd4},  // pcap, microseconds
        {0x4d, 0x3c, 0xb2, 0xa1}, {0xa1, 0xb2, 0x3c, 0x4d},  // pcap, nanoseconds
        {0x0a, 0x0d, 0x0d, 0x0a},                            // pcapng section header block
    };
    for (const auto& magic : MAGICS) {
        if (std::memcmp(start.data(), magic, 4) == 0) return true;
    }
    return false;
}

nlohmann::json Counters::toJson() const
{
    nlohmann::json json = {
        {"packets", packets},       {"bytes", bytes},
        {"kernelDrops", kernelDrops}, {"interfaceDrops", interfaceDrops},
        {"exchanges", exchanges},   {"tlsConnections", tlsConnections},
        {"unparsed", unparsed},     {"expired", expired},
    };
    if (!error.empty()) json["error"] = error;
    return json;
}

}  // namespace capture
}  // namespace zub1sim
