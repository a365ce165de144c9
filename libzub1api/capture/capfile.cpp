/*
 * Reads packets one by one out of a classic pcap or a pcapng capture, either from a FILE through a
 * buffer it owns and grows, or from bytes already in memory. next() first calls start(), which
 * tells the format by the first four bytes; each later call returns one packet and passes over
 * every other block, following each pcapng section's byte order and the interfaces it describes.
 * Every read goes through peek(), which makes bytes available at the read position, and skip(),
 * which moves past them. A record's bytes point into that input, so in file mode they hold only
 * until the next peek moves or grows the buffer.
 */
#include "libzub1api/capture/capfile.h"

#include <algorithm>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace zub1sim {
namespace capture {
namespace {

// The buffer's size at the start; peek() grows it when one record needs more.
constexpr size_t BUFFER = 1024 * 1024;
// The largest packet or block read: far more than any link carries (the
// live capture's snapshot length is 262144), so that a corrupt length is
// an error, not an allocation of gigabytes.
constexpr size_t MAX_RECORD = 16 * 1024 * 1024;

// The classic files' magics, for microsecond and for nanosecond times; start() compares them raw
// and byte-swapped to learn the file's byte order.
constexpr uint32_t PCAP_MICRO = 0xA1B2C3D4, PCAP_NANO = 0xA1B23C4D;
constexpr uint32_t SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t INTERFACE_DESCRIPTION = 1, OBSOLETE_PACKET = 2, SIMPLE_PACKET = 3, ENHANCED_PACKET = 6;
// A pcapng section's byte-order magic, likewise compared raw and swapped.
constexpr uint32_t BYTE_ORDER_MAGIC = 0x1A2B3C4D;

// Native order, through memcpy so that an unaligned position can be read; callers swap when the
// file needs it.
uint32_t raw32(const uint8_t* at)
{
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

// The latest time a capture may carry: far beyond any real one (about
// 146,000 years), and small enough that differences of times never
// overflow.
constexpr __int128 LATEST = __int128{1} << 62;

// Microseconds of `units` at `perSecond` plus `offsetSeconds`; a time the
// file cannot mean (before 1970 or beyond LATEST) is held at the nearest
// bound.
Micros micros(uint64_t units, uint64_t perSecond, int64_t offsetSeconds)
{
    // Computed in 128 bits so that units times a million cannot overflow. Example: units
    // 1,500,000,000 at perSecond 10^9 and no offset give 1,500,000 µs.
    const __int128 time = static_cast<__int128>(units) * 1000000 / perSecond +
                          static_cast<__int128>(offsetSeconds) * 1000000;
    // A negative offset can take a time below 0, which is held at 0.
    return static_cast<Micros>(time < 0 ? 0 : time > LATEST ? LATEST : time);
}

}  // namespace

// File mode: the data lives in the owned buffer, filled by peek().
CaptureFile::CaptureFile(FILE* file) : m_file(file), m_buffer(BUFFER), m_data(m_buffer.data()) {}

// Memory mode: the whole input is there at once, so m_eof is true and peek() never reads; it
// returns null when the bytes run short.
CaptureFile::CaptureFile(const uint8_t* bytes, size_t size) : m_file(nullptr), m_data(bytes), m_end(size), m_eof(true) {}

CaptureFile::~CaptureFile() = default;

// Only memory mode gives pages back. Without `done`, everything before the read position counts as
// done. With 4096-byte pages and 10000 bytes done, the limit is 8192, and pages are dropped only
// once RELEASE_STEP bytes or more have gathered since the last release.
void CaptureFile::release(const uint8_t* done)
{
    if (m_file != nullptr) return;
    const size_t upTo = done == nullptr ? m_at : static_cast<size_t>(done - m_data);
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t aligned = upTo / page * page;
    if (aligned < m_released + RELEASE_STEP) return;
    madvise(const_cast<uint8_t*>(m_data) + m_released, aligned - m_released, MADV_DONTNEED);
    m_released = aligned;
}

// Returns `size` bytes at the read position, or null if the input ends first. In file mode the
// unread bytes move to the buffer's start before it grows or is filled, which is why earlier
// pointers go stale.
const uint8_t* CaptureFile::peek(size_t size)
{
    if (left() >= size) return m_data + m_at;
    if (m_file == nullptr) return nullptr;
    if (m_at > 0) {
        std::memmove(m_buffer.data(), m_buffer.data() + m_at, left());
        m_end -= m_at;
        m_at = 0;
    }
    if (m_buffer.size() < size) m_buffer.resize(size);
    m_data = m_buffer.data();
    while (left() < size && !m_eof) {
        const size_t got = std::fread(m_buffer.data() + m_end, 1, m_buffer.size() - m_end, m_file);
        // fread gives 0 both at the end and on a read error; both end the input here.
        if (got == 0) m_eof = true;
        m_end += got;
    }
    return left() >= size ? m_data + m_at : nullptr;
}

uint16_t CaptureFile::u16(const uint8_t* at) const
{
    uint16_t v;
    std::memcpy(&v, at, 2);
    return m_swapped ? static_cast<uint16_t>(v >> 8 | v << 8) : v;
}

uint32_t CaptureFile::u32(const uint8_t* at) const
{
    const uint32_t v = raw32(at);
    return m_swapped ? __builtin_bswap32(v) : v;
}

CaptureFile::Result CaptureFile::fail(std::string why)
{
    m_error = std::move(why);
    return Result::ERROR;
}

// Tells the format by the file's first four bytes and reads a classic
// file's header.
bool CaptureFile::start()
{
    // With no bytes at all the file is empty; with one to three it is too short.
    const uint8_t* head = peek(4);
    if (head == nullptr) {
        m_error = left() == 0 ? "empty file" : "too short for a capture file";
        return false;
    }
    const uint32_t magic = raw32(head);
    if (magic == SECTION_HEADER) {
        m_format = Format::PCAPNG;
        return true;
    }
    // A magic that matches only byte-swapped marks a file written in the other byte order.
    for (const uint32_t known : {PCAP_MICRO, PCAP_NANO}) {
        if (magic == known || magic == __builtin_bswap32(known)) {
            m_swapped = magic != known;
            m_nanoseconds = known == PCAP_NANO;
            m_format = Format::PCAP;
        }
    }
    if (m_format == Format::UNKNOWN) {
        m_error = "unknown file format";
        return false;
    }
    // The classic file header is 24 bytes: the snap length is at 16 and the link type at 20.
    head = peek(24);
    if (head == nullptr) {
        m_error = "truncated file header";
        return false;
    }
    Interface only;
    only.snapLength = u32(head + 16);
    // The upper bits of the link type field may carry the FCS length.
    only.linkType = static_cast<int>(u32(head + 20) & 0xFFFF);
    // A classic file has a single interface, numbered 0.
    m_interfaces.push_back(only);
    skip(24);
    m_recognised = true;
    return true;
}

CaptureFile::Result CaptureFile::next(Record& record)
{
    if (m_format == Format::UNKNOWN && !start()) return Result::ERROR;
    return m_format == Format::PCAP ? nextPcap(record) : nextPcapng(record);
}

CaptureFile::Result CaptureFile::nextPcap(Record& record)
{
    // A 16-byte record header: seconds, fraction, captured length, original length.
    const uint8_t* header = peek(16);
    if (header == nullptr) {
        if (left() == 0) return Result::END;
        return fail("truncated record header (" + std::to_string(left()) + " of 16 bytes)");
    }
    const uint32_t captured = u32(header + 8);
    // Checked before peek() so that a corrupt length cannot grow the buffer.
    if (captured > MAX_RECORD) return fail("capture length " + std::to_string(captured) + " is beyond any packet");
    const uint8_t* bytes = peek(16 + static_cast<size_t>(captured));
    if (bytes == nullptr) {
        return fail("truncated packet (" + std::to_string(left() - 16) + " of " + std::to_string(captured) + " bytes)");
    }
    const Interface& only = m_interfaces.front();
    const uint32_t fraction = u32(bytes + 4);
    record.linkType = only.linkType;
    record.interface = 0;
    record.snapLength = only.snapLength;
    record.bytes = bytes + 16;
    record.captured = captured;
    // The original length is never taken as smaller than what was captured.
    record.length = std::max<size_t>(u32(bytes + 12), captured);
    // Example: seconds 2 with fraction 500000 in microseconds gives 2,500,000; in nanoseconds the
    // fraction is 500,000,000 and gives the same after dividing by 1000.
    record.time = static_cast<Micros>(u32(bytes)) * 1000000 + (m_nanoseconds ? fraction / 1000 : fraction);
    skip(16 + static_cast<size_t>(captured));
    return Result::PACKET;
}

CaptureFile::Result CaptureFile::nextPcapng(Record& record)
{
    for (;;) {
        const uint8_t* head = peek(12);
        if (head == nullptr) {
            if (left() == 0) return Result::END;
            return fail("truncated block header");
        }
        // The section header's type reads the same in either byte order, so it is checked before
        // any swap is known.
        const uint32_t rawType = raw32(head);
        if (rawType == SECTION_HEADER) {
            // A section's byte order is told by its magic, after the length.
            const uint32_t magic = raw32(head + 8);
            if (magic != BYTE_ORDER_MAGIC && magic != __builtin_bswap32(BYTE_ORDER_MAGIC)) {
                return fail("section header with an unknown byte-order magic");
            }
            // The new byte order takes effect before this section header's own length is read just
            // below.
            m_swapped = magic != BYTE_ORDER_MAGIC;
        }
        const uint32_t type = m_swapped ? __builtin_bswap32(rawType) : rawType;
        const uint32_t size = u32(head + 4);
        // A block holds at least its type and both lengths, 12 bytes, and its length is a multiple
        // of 4.
        if (size < 12 || size % 4 != 0 || size > MAX_RECORD) {
            return fail("block of type " + std::to_string(type) + " with a bad length " + std::to_string(size));
        }
        const uint8_t* block = peek(size);
        if (block == nullptr) return fail("truncated block of type " + std::to_string(type));
        if (u32(block + size - 4) != size) return fail("block of type " + std::to_string(type) + " whose two lengths differ");
        skip(size);
        switch (type) {
        case SECTION_HEADER:
            if (!section(block, size)) return Result::ERROR;
            continue;
        case INTERFACE_DESCRIPTION:
            if (size < 20) return fail("interface description too short");
            describeInterface(block, size);
            continue;
        case ENHANCED_PACKET:
        case OBSOLETE_PACKET: {
            if (size < 32) return fail("packet block too short");
            // The obsolete packet block carries only a 16-bit interface number.
            record.interface = type == ENHANCED_PACKET ? u32(block + 8) : u16(block + 8);
            if (record.interface >= m_interfaces.size()) {
                return fail("packet of interface " + std::to_string(record.interface) + ", which was never described");
            }
            record.captured = u32(block + 20);
            // 28 bytes of fields before the data plus the 4-byte trailing length leave size-32 for
            // the packet.
            if (record.captured > size - 32) return fail("packet longer than its block");
            const Interface& from = m_interfaces[record.interface];
            // The timestamp is stored as a high and a low 32-bit half.
            const uint64_t units = static_cast<uint64_t>(u32(block + 12)) << 32 | u32(block + 16);
            record.linkType = from.linkType;
            record.snapLength = from.snapLength;
            record.length = std::max<size_t>(u32(block + 24), record.captured);
            record.bytes = block + 28;
            // Kept for simple packets, which carry no time of their own.
            record.time = m_lastTime = micros(units, from.unitsPerSecond, from.offsetSeconds);
            return Result::PACKET;
        }
        case SIMPLE_PACKET: {
            if (size < 16 || m_interfaces.empty()) return fail("simple packet block without interface");
            const Interface& from = m_interfaces.front();
            record.interface = 0;
            record.linkType = from.linkType;
            record.snapLength = from.snapLength;
            record.length = u32(block + 8);
            // What is captured is bounded by the room in the block and by the interface's snap
            // length.
            record.captured = std::min<size_t>(record.length, size - 16);
            if (from.snapLength != 0) record.captured = std::min<size_t>(record.captured, from.snapLength);
            record.bytes = block + 12;
            // It carries no time: it takes the one before.
            record.time = m_lastTime;
            return Result::PACKET;
        }
        default:
            continue;  // statistics, name resolution, custom blocks ...
        }
    }
}

bool CaptureFile::section(const uint8_t* block, size_t size)
{
    m_interfaces.clear();
    // Interface numbers count anew in each section, so the list is emptied even when the version
    // is refused.
    if (size < 28 || u16(block + 12) != 1) {
        m_error = "section header of an unknown version";
        return false;
    }
    m_recognised = true;
    return true;
}

void CaptureFile::describeInterface(const uint8_t* block, size_t size)
{
    Interface described;
    // The link type is 16 bits at offset 8; the snap length is 32 bits at 12.
    described.linkType = u16(block + 8);
    described.snapLength = u32(block + 12);
    // Options: code, length, value padded to 4 bytes; up to the end.
    size_t at = 16;
    // Options end before the block's trailing length.
    const size_t end = size - 4;
    while (at + 4 <= end) {
        const uint16_t code = u16(block + at);
        const uint16_t length = u16(block + at + 2);
        at += 4;
        // Code 0 ends the options; an option reaching past the end stops the walk and keeps what
        // was read so far.
        if (code == 0 || at + length > end) break;
        if (code == 9 && length >= 1) {  // if_tsresol: 10^-n, or 2^-n with the top bit
            const uint8_t resolution = block[at];
            const unsigned exponent = resolution & 0x7F;
            const unsigned base = (resolution & 0x80) != 0 ? 2 : 10;
            uint64_t units = 1;
            // Multiplying stops before it would overflow. Example: 0x06 gives 10^6 units a second
            // and 0x89 gives 2^9 = 512.
            for (unsigned i = 0; i < exponent && units <= UINT64_MAX / base; ++i) units *= base;
            described.unitsPerSecond = units;
        } else if (code == 14 && length >= 8) {  // if_tsoffset, seconds
            uint64_t offset;
            std::memcpy(&offset, block + at, 8);
            described.offsetSeconds = static_cast<int64_t>(m_swapped ? __builtin_bswap64(offset) : offset);
        }
        // Values are padded to 4 bytes: a length of 5 moves on by 8.
        at += (static_cast<size_t>(length) + 3) / 4 * 4;
    }
    m_interfaces.push_back(described);
}

}  // namespace capture
}  // namespace zub1sim
