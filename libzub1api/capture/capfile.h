// Capture files read by the capture itself: classic pcap (either byte
// order, micro- or nanosecond time stamps) and pcapng (whose interfaces may
// each have a link type of their own, as a capture on several interfaces
// has; libpcap reads only files whose interfaces share one). The file is
// read in large pieces and every packet handed on where it lies in the
// buffer, without a copy: libpcap's own reader copies each packet through
// two stdio reads, which cost more than everything else the capture does
// with a packet's headers (see BENCHMARKS.md, case M). A file that can be
// mapped is read where it lies: its packets' bytes stay valid for the
// whole capture, so that workers on other threads read them without a
// copy.
//
// pcapng: section header, interface description, enhanced, simple and the
// obsolete packet blocks are read, in either byte order, with each
// interface's time stamp resolution and offset; every other block is
// skipped. Every length and offset is checked against the block before it
// is used.
#ifndef WQ5_LIBZUB1API_CAPTURE_CAPFILE_H
#define WQ5_LIBZUB1API_CAPTURE_CAPFILE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "libzub1api/capture/exchange.h"

namespace zub1sim {
namespace capture {

class CaptureFile {
public:
    struct Record {
        int linkType = 0;  // a LINKTYPE_ value
        size_t interface = 0;
        uint32_t snapLength = 0;  // of the interface; 0: none
        const uint8_t* bytes = nullptr;
        size_t captured = 0;
        size_t length = 0;  // on the wire
        Micros time = 0;
    };
    enum class Result { PACKET, END, ERROR };

    // Reads from `file`, which stays the caller's.
    explicit CaptureFile(FILE* file);
    // Reads the `size` bytes at `bytes` (a mapped file), which stay the
    // caller's and must outlive the reader.
    CaptureFile(const uint8_t* bytes, size_t size);
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    // The next packet into `record` (its bytes valid until the next call);
    // at the end, END; for what cannot be read, ERROR with `error()`
    // saying why. A file that is no capture gives ERROR at once.
    Result next(Record& record);

    const std::string& error() const { return m_error; }
    // True when every record's bytes stay where they are as long as the
    // mapped file does (not only until the next call).
    bool stable() const { return m_file == nullptr; }
    // A mapped file's pages before `done` (a record's bytes, or null for
    // everything read) are needed no more: they are let go, so that what
    // was read does not stay counted in the process's resident memory.
    // Done in steps of RELEASE_STEP: the call is cheap, but not free.
    void release(const uint8_t* done);
    static constexpr size_t RELEASE_STEP = 2 * 1024 * 1024;
    // True when a mapped file has been read RELEASE_STEP past what was let go.
    bool releaseDue() const { return stable() && m_at >= m_released + RELEASE_STEP; }
    // True for a pcapng file, whose packets name their interface.
    bool pcapng() const { return m_format == Format::PCAPNG; }
    // True once the file's header (pcapng: its first section header) was
    // read: an error after that is one of a packet.
    bool recognised() const { return m_recognised; }

private:
    struct Interface {
        int linkType = 0;
        uint32_t snapLength = 0;
        uint64_t unitsPerSecond = 1000000;
        int64_t offsetSeconds = 0;
    };
    enum class Format { UNKNOWN, PCAP, PCAPNG };

    // `size` bytes at the read position, contiguous; null when the file
    // ends first (`left()` then tells how many there were).
    const uint8_t* peek(size_t size);
    size_t left() const { return m_end - m_at; }
    void skip(size_t size) { m_at += size; }

    bool start();
    Result nextPcap(Record& record);
    Result nextPcapng(Record& record);
    bool section(const uint8_t* block, size_t size);
    void describeInterface(const uint8_t* block, size_t size);
    uint16_t u16(const uint8_t* at) const;
    uint32_t u32(const uint8_t* at) const;
    Result fail(std::string why);

    FILE* m_file;                  // null: the bytes are mapped
    std::vector<uint8_t> m_buffer;  // what was read of the file
    const uint8_t* m_data;          // the buffer's or the mapped bytes
    size_t m_at = 0, m_end = 0;     // the unread bytes
    size_t m_released = 0;          // of a mapped file: bytes let go
    bool m_eof = false;
    Format m_format = Format::UNKNOWN;
    bool m_swapped = false;  // the file's (or section's) byte order is not this machine's
    bool m_nanoseconds = false;
    bool m_recognised = false;
    std::vector<Interface> m_interfaces;  // a classic pcap file has one
    Micros m_lastTime = 0;
    std::string m_error;
};

}  // namespace capture
}  // namespace zub1sim

#endif
