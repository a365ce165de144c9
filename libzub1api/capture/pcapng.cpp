// Blocks are read whole (type, total length, body, total length again);
// every length and offset is checked against the block before it is used.
#include "libzub1api/capture/pcapng.h"

#include <algorithm>
#include <cstring>

namespace zub1sim {
namespace capture {
namespace {

// Its four bytes read the same in either byte order, so readBlock can compare the raw type with it
// before the section's byte order is known.
constexpr uint32_t SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t INTERFACE_DESCRIPTION = 1;
constexpr uint32_t OBSOLETE_PACKET = 2;
constexpr uint32_t SIMPLE_PACKET = 3;
constexpr uint32_t ENHANCED_PACKET = 6;
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;
// readBlock refuses longer blocks before resizing m_block, which bounds the memory one block can
// take.
constexpr uint32_t MAX_BLOCK = 16 * 1024 * 1024;

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// Microseconds of `units` at `perSecond`, without overflow for any time
// stamp of this millennium.
Micros micros(uint64_t units, uint64_t perSecond, int64_t offsetSeconds)
{
    // Integer arithmetic throughout: at 10^9 units per second, 1500000000 units give 1 s and a
    // rest of 500000000, divided by 1000 into 500000 µs, so 1500000 µs. perSecond is never 0,
    // since describeInterface only ever sets it to 1 or more.
    const uint64_t seconds = units / perSecond;
    const uint64_t rest = units % perSecond;
    const auto fraction = static_cast<Micros>(perSecond >= 1000000 ? rest / (perSecond / 1000000)
                                                                   : rest * (1000000 / perSecond));
    return (static_cast<Micros>(seconds) + offsetSeconds) * 1000000 + fraction;
}

}  // namespace

uint16_t PcapngReader::u16(size_t at) const
{
    uint16_t v;
    std::memcpy(&v, m_block.data() + at, 2);
    return m_swapped ? static_cast<uint16_t>(v >> 8 | v << 8) : v;
}

uint32_t PcapngReader::u32(size_t at) const
{
    uint32_t v;
    std::memcpy(&v, m_block.data() + at, 4);
    return m_swapped ? swap32(v) : v;
}

bool PcapngReader::readBlock(uint32_t& type)
{
    uint8_t head[12];
    // Only type and length are read at first; head has room for the 4 bytes of byte-order magic
    // that a section header adds.
    const size_t got = std::fread(head, 1, 8, m_file);
    // Nothing at all at a block boundary is the end of the file: m_error stays empty, so next
    // returns END rather than ERROR.
    if (got == 0) {
        type = 0;
        return false;  // the end
    }
    if (got < 8) {
        m_error = "truncated block header";
        return false;
    }
    uint32_t rawType, rawLength;
    std::memcpy(&rawType, head, 4);
    std::memcpy(&rawLength, head + 4, 4);
    if (rawType == SECTION_HEADER) {
        // The byte order is the section's: its magic follows the length.
        if (std::fread(head + 8, 1, 4, m_file) != 4) {
            m_error = "truncated section header";
            return false;
        }
        uint32_t magic;
        std::memcpy(&magic, head + 8, 4);
        if (magic == BYTE_ORDER_MAGIC) {
            m_swapped = false;
        } else if (magic == swap32(BYTE_ORDER_MAGIC)) {
            m_swapped = true;
        } else {
            m_error = "section header with an unknown byte-order magic";
            return false;
        }
    } else if (!m_inSection) {
        m_error = "not a pcapng file";
        return false;
    }
    // For a section header, m_swapped was just set from its magic, so its own type and length are
    // read in the new order.
    type = m_swapped ? swap32(rawType) : rawType;
    const uint32_t length = m_swapped ? swap32(rawLength) : rawLength;
    // A block holds at least its type and its two lengths (12 bytes) and is padded to 4 bytes.
    if (length < 12 || length % 4 != 0 || length > MAX_BLOCK) {
        m_error = "block of type " + std::to_string(type) + " with a bad length " + std::to_string(length);
        return false;
    }
    m_block.resize(length);
    // The bytes already read are copied to the front, so that offsets into m_block count from the
    // block's start.
    const size_t already = rawType == SECTION_HEADER ? 12 : 8;
    std::memcpy(m_block.data(), head, already);
    if (std::fread(m_block.data() + already, 1, length - already, m_file) != length - already) {
        m_error = "truncated block of type " + std::to_string(type);
        return false;
    }
    // The trailing length must repeat the leading one.
    if (u32(length - 4) != length) {
        m_error = "block of type " + std::to_string(type) + " whose two lengths differ";
        return false;
    }
    return true;
}

bool PcapngReader::section()
{
    m_inSection = true;
    m_interfaces.clear();
    // Interface numbers count afresh in each section, so the interface list is dropped. The header
    // must hold at least 28 bytes, and its major version, read at byte 12, must be 1.
    if (m_block.size() < 28 || u16(12) != 1) {
        m_error = "section header of an unknown version";
        return false;
    }
    return true;
}

bool PcapngReader::describeInterface()
{
    if (m_block.size() < 20) {
        m_error = "interface description too short";
        return false;
    }
    Interface described;
    described.linkType = u16(8);
    described.snapLength = u32(12);
    // Options: code, length, value padded to 4 bytes; up to the end.
    size_t at = 16;
    // Options stop before the trailing length.
    const size_t end = m_block.size() - 4;
    while (at + 4 <= end) {
        const uint16_t code = u16(at);
        const uint16_t length = u16(at + 2);
        at += 4;
        // Code 0 ends the options. An option running past the end stops the reading, yet the
        // interface is still kept with what was read so far.
        if (code == 0 || at + length > end) break;
        if (code == 9 && length >= 1) {  // if_tsresol
            const uint8_t resolution = m_block[at];
            // The high bit selects powers of 2 instead of 10, so exponent 6 gives 1000000 and 9
            // gives 10^9. The loop stops before overflowing, and an exponent of 0 or over 63
            // leaves 1 unit per second.
            const unsigned exponent = resolution & 0x7F;
            uint64_t units = 1;
            for (unsigned i = 0; i < exponent && units <= UINT64_MAX / 10; ++i) units *= (resolution & 0x80) ? 2 : 10;
            if (exponent == 0 || exponent > 63) units = 1;
            described.unitsPerSecond = units;
        } else if (code == 14 && length >= 8) {  // if_tsoffset
            int64_t offset;
            std::memcpy(&offset, m_block.data() + at, 8);
            described.offsetSeconds = m_swapped ? static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(offset))) : offset;
        }
        // Values are padded to 4 bytes, so a length of 5 advances 8.
        at += (static_cast<size_t>(length) + 3) / 4 * 4;
    }
    m_interfaces.push_back(described);
    return true;
}

PcapngReader::Result PcapngReader::next(Record& record)
{
    for (;;) {
        uint32_t type = 0;
        if (!readBlock(type)) return m_error.empty() ? Result::END : Result::ERROR;
        const size_t size = m_block.size();
        switch (type) {
        case SECTION_HEADER:
            if (!section()) return Result::ERROR;
            continue;
        case INTERFACE_DESCRIPTION:
            if (!describeInterface()) return Result::ERROR;
            continue;
        case ENHANCED_PACKET:
        case OBSOLETE_PACKET: {
            if (size < 32) {
                m_error = "packet block too short";
                return Result::ERROR;
            }
            const bool enhanced = type == ENHANCED_PACKET;
            // Enhanced blocks carry 32 bits of interface number at 8; obsolete ones are read as 16
            // bits there.
            record.interface = enhanced ? u32(8) : u16(8);
            // The time stamp is stored high 32 bits first.
            const uint64_t units = static_cast<uint64_t>(u32(12)) << 32 | u32(16);
            record.captured = u32(20);
            record.length = u32(24);
            if (record.interface >= m_interfaces.size()) {
                m_error = "packet of interface " + std::to_string(record.interface) + ", which was never described";
                return Result::ERROR;
            }
            // The packet bytes start at 28 and must end before the trailing length: a 32-byte
            // block allows 0 captured bytes.
            if (28 + record.captured > size - 4) {
                m_error = "packet longer than its block";
                return Result::ERROR;
            }
            const Interface& from = m_interfaces[record.interface];
            record.bytes = m_block.data() + 28;
            record.time = micros(units, from.unitsPerSecond, from.offsetSeconds);
            return Result::PACKET;
        }
        case SIMPLE_PACKET: {
            if (size < 16 || m_interfaces.empty()) {
                m_error = "simple packet block without interface";
                return Result::ERROR;
            }
            record.interface = 0;
            record.length = u32(8);
            // A simple block states no captured length: it is the lesser of the original length
            // and the bytes between its 12-byte head and its trailing length, then cut to the
            // first interface's snap length.
            record.captured = std::min<size_t>(record.length, size - 16);
            const uint32_t snap = m_interfaces[0].snapLength;
            if (snap != 0 && record.captured > snap) record.captured = snap;
            record.bytes = m_block.data() + 12;
            // Simple blocks carry no time stamp.
            record.time = NO_TIME;
            return Result::PACKET;
        }
        default:
            // Only the loop reads on; an unknown type is no error.
            continue;  // statistics, name resolution, custom blocks ...
        }
    }
}

}  // namespace capture
}  // namespace zub1sim
