// A reader of pcapng files (the format tcpdump and Wireshark write today)
// whose interfaces may each have a link type of their own, as a capture on
// several interfaces has; libpcap reads only files whose interfaces share
// one. Section header, interface description, enhanced, simple and the
// obsolete packet blocks are read, in either byte order, with each
// interface's time stamp resolution; every other block is skipped.
#ifndef WQ5_LIBZUB1API_CAPTURE_PCAPNG_H
#define WQ5_LIBZUB1API_CAPTURE_PCAPNG_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libzub1api/capture/exchange.h"

namespace zub1sim {
namespace capture {

class PcapngReader {
public:
    struct Interface {
        int linkType = 0;
        uint32_t snapLength = 0;  // 0: none
        // Time stamp units per second, and the offset in seconds.
        uint64_t unitsPerSecond = 1000000;
        int64_t offsetSeconds = 0;
    };
    struct Record {
        size_t interface = 0;
        const uint8_t* bytes = nullptr;
        size_t captured = 0;
        size_t length = 0;  // on the wire
        Micros time = NO_TIME;
    };
    enum class Result { PACKET, END, ERROR };

    // Reads from `file`, which stays the caller's.
    explicit PcapngReader(FILE* file) : m_file(file) {}

    // The next packet into `record` (valid until the next call); at the
    // end, END; for a block that cannot be read, ERROR with `error()`
    // saying why.
    Result next(Record& record);

    const std::string& error() const { return m_error; }
    const Interface& interface(size_t index) const { return m_interfaces[index]; }

private:
    bool readBlock(uint32_t& type);
    uint16_t u16(size_t at) const;
    uint32_t u32(size_t at) const;
    bool section();
    bool describeInterface();

    FILE* m_file;
    bool m_swapped = false;  // the section's byte order is not this machine's
    bool m_inSection = false;
    std::vector<uint8_t> m_block;  // the current block, whole
    std::vector<Interface> m_interfaces;
    std::string m_error;
};

}  // namespace capture
}  // namespace zub1sim

#endif
