// One direction of a TCP connection, its bytes handed on in order.
//
// A segment that continues the stream is handed on at once, straight from
// the packet. Retransmitted and overlapping bytes are cut off; a segment
// that comes before the bytes ahead of it waits (copied), and is handed on,
// at the time of the packet that fills the gap before it, together with
// everything behind it that then follows in order. Positions are 64-bit
// distances from the first byte, so sequence numbers may wrap.
//
// A gap that will never be filled is declared as lost instead of waited
// for: when the receiver has acknowledged bytes beyond it (a receiver acks
// only what it has, so the sender will not send them again and the capture
// simply missed them), when more than MAX_WAITING bytes wait behind it, and
// when the connection ends with bytes missing. The bytes behind a lost gap
// are then handed on as usual.
#ifndef WQ5_LIBZUB1API_CAPTURE_REASSEMBLY_H
#define WQ5_LIBZUB1API_CAPTURE_REASSEMBLY_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "libzub1api/capture/exchange.h"

namespace zub1sim {
namespace capture {

class Reassembly {
public:
    // The most bytes that wait behind a gap before it is declared lost.
    static constexpr size_t MAX_WAITING = 1024 * 1024;

    // Where the bytes go.
    struct Sink {
        virtual ~Sink() = default;
        // The next bytes of the stream, in order, at capture time `now`.
        virtual void data(const uint8_t* bytes, size_t size, Micros now) = 0;
        // `bytes` bytes of the stream were lost (0: an unknown amount).
        virtual void gap(uint64_t bytes, Micros now) = 0;
    };

    bool started() const { return m_started; }
    // The stream's next byte has sequence number `seq`.
    void start(uint32_t seq);

    // A segment: its first `captured` payload bytes are `bytes`; it carried
    // `length` (more when the capture cut it short: the rest is lost).
    // Starts the stream at `seq` when nothing started it.
    void segment(uint32_t seq, const uint8_t* bytes, uint32_t captured, uint32_t length, Micros now, Sink& sink);

    // The peer acknowledged every byte before `ack`.
    void acknowledged(uint32_t ack, Micros now, Sink& sink);

    // The sender's FIN stands at `seq`: no byte comes from there on.
    void finished(uint32_t seq);

    // The connection ends: what is still missing is lost, what waits
    // behind it is handed on.
    void end(Micros now, Sink& sink);

    // Bytes waiting behind a gap.
    size_t waiting() const { return m_waitingBytes; }
    // Drops them (the connection is cut); returns how many there were.
    size_t dropWaiting();

private:
    // The 64-bit position of `seq`, or -1 when it lies more than 2^30
    // before or after the next byte (no segment of this stream).
    int64_t positionOf(uint32_t seq) const;
    void deliver(const uint8_t* bytes, size_t size, Micros now, Sink& sink);
    void drain(Micros now, Sink& sink);
    void skipTo(uint64_t position, Micros now, Sink& sink);

    bool m_started = false;
    uint32_t m_nextSeq = 0;  // sequence number of the next byte
    uint64_t m_next = 0;     // its position
    uint64_t m_acked = 0;    // position up to which the peer acknowledged; 0: nothing
    uint64_t m_fin = 0;      // position of the FIN; 0: none seen
    std::map<uint64_t, std::string> m_waiting;  // by position
    std::map<uint64_t, uint64_t> m_cutEnds;      // of those cut short by the snapshot length: their real end
    size_t m_waitingBytes = 0;
};

}  // namespace capture
}  // namespace zub1sim

#endif
