// Positions start at 2^32, so that every position of the stream and of the
// 2^30 bytes before its first one is positive, and 0 can mean "none".
#include "libzub1api/capture/reassembly.h"

#include <algorithm>

namespace zub1sim {
namespace capture {
namespace {

constexpr uint64_t FIRST = uint64_t{1} << 32;
constexpr int64_t REACH = int64_t{1} << 30;

}  // namespace

void Reassembly::start(uint32_t seq)
{
    m_started = true;
    m_nextSeq = seq;
    m_next = FIRST;
    m_acked = 0;
    m_fin = 0;
    m_waiting.clear();
    m_cutEnds.clear();
    m_waitingBytes = 0;
}

int64_t Reassembly::positionOf(uint32_t seq) const
{
    const auto distance = static_cast<int32_t>(seq - m_nextSeq);
    if (distance > REACH || distance < -REACH) return -1;
    return static_cast<int64_t>(m_next) + distance;
}

void Reassembly::segment(uint32_t seq, const uint8_t* bytes, uint32_t captured, uint32_t length, Micros now,
                         Sink& sink)
{
    if (length == 0) return;
    if (!m_started) start(seq);
    const int64_t at = positionOf(seq);
    if (at < 0) return;
    const auto position = static_cast<uint64_t>(at);
    const uint64_t end = position + length;
    if (end <= m_next) return;  // every byte of it was handed on already
    if (position > m_next) {
        // Ahead of a gap: it waits, the longer of two at one place kept.
        std::string& kept = m_waiting[position];
        if (kept.empty() || kept.size() < captured) {
            m_waitingBytes += captured - kept.size();
            kept.assign(reinterpret_cast<const char*>(bytes), captured);
        }
        if (captured < length) m_cutEnds[position] = end;
        if (m_acked > m_next + 1) skipTo(std::min(m_acked, position), now, sink);
        if (m_waitingBytes > MAX_WAITING) skipTo(m_waiting.begin()->first, now, sink);
        return;
    }
    const uint64_t skip = m_next - position;
    if (skip < captured) deliver(bytes + skip, captured - skip, now, sink);
    if (m_next < end) skipTo(end, now, sink);  // the part the snapshot length cut off
    drain(now, sink);
}

void Reassembly::deliver(const uint8_t* bytes, size_t size, Micros now, Sink& sink)
{
    m_next += size;
    m_nextSeq += static_cast<uint32_t>(size);
    sink.data(bytes, size, now);
}

// Hands on what waits and now follows in order.
void Reassembly::drain(Micros now, Sink& sink)
{
    while (!m_waiting.empty() && m_waiting.begin()->first <= m_next) {
        const auto first = m_waiting.begin();
        const uint64_t position = first->first;
        const std::string bytes = std::move(first->second);
        m_waitingBytes -= bytes.size();
        m_waiting.erase(first);
        uint64_t end = position + bytes.size();
        const auto cut = m_cutEnds.find(position);
        if (cut != m_cutEnds.end()) {
            end = std::max(end, cut->second);
            m_cutEnds.erase(cut);
        }
        if (end <= m_next) continue;
        const uint64_t skip = m_next - position;
        if (skip < bytes.size()) {
            deliver(reinterpret_cast<const uint8_t*>(bytes.data()) + skip, bytes.size() - skip, now, sink);
        }
        if (m_next < end) skipTo(end, now, sink);
    }
}

// Declares the bytes up to `position` lost and goes on behind them.
void Reassembly::skipTo(uint64_t position, Micros now, Sink& sink)
{
    if (position <= m_next) return;
    const uint64_t lost = position - m_next;
    m_nextSeq += static_cast<uint32_t>(lost);
    m_next = position;
    sink.gap(lost, now);
    drain(now, sink);
}

void Reassembly::acknowledged(uint32_t ack, Micros now, Sink& sink)
{
    if (!m_started) return;
    const int64_t at = positionOf(ack);
    if (at < 0 || static_cast<uint64_t>(at) <= m_acked) return;
    m_acked = static_cast<uint64_t>(at);
    // One byte acknowledged beyond the stream is its FIN (seen or missed),
    // no data.
    if (m_acked <= m_next + 1) return;
    const uint64_t until = m_waiting.empty() ? m_acked : std::min(m_acked, m_waiting.begin()->first);
    if (m_fin != 0 && until > m_fin) {
        skipTo(m_fin, now, sink);
    } else {
        skipTo(until, now, sink);
    }
}

void Reassembly::finished(uint32_t seq)
{
    if (!m_started) return;
    const int64_t at = positionOf(seq);
    if (at >= 0 && m_fin == 0) m_fin = static_cast<uint64_t>(at);
}

void Reassembly::end(Micros now, Sink& sink)
{
    if (!m_started) return;
    while (!m_waiting.empty()) skipTo(m_waiting.begin()->first, now, sink);
    const uint64_t last = m_fin != 0 ? m_fin : (m_acked > m_next + 1 ? m_acked : 0);
    if (last > m_next) skipTo(last, now, sink);
}

size_t Reassembly::dropWaiting()
{
    const size_t dropped = m_waitingBytes;
    m_waiting.clear();
    m_cutEnds.clear();
    m_waitingBytes = 0;
    return dropped;
}

}  // namespace capture
}  // namespace zub1sim
