// Reading the fixed-size headers of a protocol's units (TLS records and
// handshake messages, HTTP/2 frames) out of a stream that comes in pieces.
#ifndef WQ5_LIBZUB1API_CAPTURE_BYTES_H
#define WQ5_LIBZUB1API_CAPTURE_BYTES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zub1sim {
namespace capture {

// The unsigned big-endian number in the `bytes` (at most 4) at `at`.
inline uint32_t bigEndian(const uint8_t* at, size_t bytes)
{
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | at[i];
    return value;
}

// Copies into `header` (`need` bytes, `have` of them there already) what
// of it `data` holds from `pos` on, moving `have` and `pos` on; true once
// the header is whole.
inline bool fillHeader(uint8_t* header, size_t need, size_t& have, const uint8_t* data, size_t size, size_t& pos)
{
    const size_t n = std::min(need - have, size - pos);
    std::memcpy(header + have, data + pos, n);
    have += n;
    pos += n;
    return have == need;
}

}  // namespace capture
}  // namespace zub1sim

#endif
