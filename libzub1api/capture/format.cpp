// Recognising capture files by their first bytes, and the counters' names
// and words: needed with and without libpcap.
#include <cstring>

#include "libzub1api/capture/capture.h"

namespace zub1sim {
namespace capture {
namespace {

struct CountWords {
    const char* name;  // in the status file
    const char* loss;  // in the loss lines; null: no loss
};

const CountWords WORDS[COUNT_KINDS] = {
    {"packets", nullptr},
    {"bytes", nullptr},
    {"kernelDrops", "packets dropped by the kernel"},
    {"interfaceDrops", "packets dropped by the interface"},
    {"exchanges", nullptr},
    {"tlsConnections", nullptr},
    {"unparsed", nullptr},
    {"expired", nullptr},
    {"incomplete", "exchanges incomplete (packets missed)"},
    {"connectionsCut", "connections cut by the bounds"},
    {"exchangesCut", "exchanges cut with them"},
    {"bytesCut", "out-of-order bytes cut"},
    {"snapCut", "packets cut by the snapshot length"},
    {"tablesDropped", "tables dropped (delivery full)"},
    {"exchangesDropped", "exchanges in them"},
    {"pagesCut", nullptr},
    {"tlsTurns", nullptr},
    {"tlsDecrypted", nullptr},
    {"tlsNoKeys", nullptr},
    {"tlsUnsupported", nullptr},
    {"tlsAuthFailed", nullptr},
    {"tlsNoHandshake", nullptr},
    {"http2Failed", nullptr},
    {"quicPackets", nullptr},
};

}  // namespace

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

const char* countName(Count kind) { return WORDS[kind].name; }

std::string lossesSince(const Counters& before, const Counters& now)
{
    std::string line;
    for (size_t i = 0; i < COUNT_KINDS; ++i) {
        if (WORDS[i].loss == nullptr || now.value[i] <= before.value[i]) continue;
        if (!line.empty()) line += ", ";
        line += std::to_string(now.value[i] - before.value[i]) + " " + WORDS[i].loss;
    }
    return line;
}

}  // namespace capture
}  // namespace zub1sim
