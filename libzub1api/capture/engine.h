// From packets to pages, on one thread or several.
//
// With one worker everything happens on the reading thread, packet by
// packet. With more, the reading thread takes each packet's headers apart,
// copies its payload into a batch and gives the batch to every worker;
// each worker reads the packets of its own connections (split by a hash of
// the two endpoints that is the same for both directions) and notes what
// it reports with the packet it came from. The sequencer thread then
// replays the reports of all workers in packet order, with the DNS packets
// and the capture clock in between, exactly as one worker would have made
// them: the same capture gives the same records with any number of
// workers. At most BATCHES_IN_FLIGHT batches are under way; the reading
// thread waits for one to come back beyond that.
#ifndef WQ5_LIBZUB1API_CAPTURE_ENGINE_H
#define WQ5_LIBZUB1API_CAPTURE_ENGINE_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libzub1api/capture/capture.h"
#include "libzub1api/capture/exchange.h"

namespace zub1sim {
namespace capture {

class Engine {
public:
    static constexpr int MAX_THREADS = 8;
    static constexpr size_t BATCH_PACKETS = 2048;
    static constexpr size_t BATCH_BYTES = 512 * 1024;  // payload copied into a batch
    // The span of a mapped file whose payloads a batch reads where they lie
    // (those pages stay resident until the batch is done).
    static constexpr size_t BATCH_SPAN = 2 * 1024 * 1024;
    static constexpr size_t BATCHES_IN_FLIGHT = 4;

    Engine(const Options& options, const PageSink& sink);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // One captured packet of link type `linkType` (a LINKTYPE_ or DLT_
    // value): `size` bytes captured of the `wireLength` it had. `stable`
    // bytes stay where they are until finish() returns (a mapped file), so
    // that workers read them there; other bytes are copied for them.
    void packet(int linkType, const uint8_t* bytes, size_t size, size_t wireLength, Micros time, bool stable);
    // The capture clock has reached `now` without a packet (live capture).
    void clock(Micros now);
    // Reads what the TLS key log gained (live capture: between reads).
    void refreshKeys();
    // Hands what was read so far on to the workers at once instead of
    // waiting for a full batch (live capture: after every read).
    void flush();
    // The capture ends: every connection ends, every page is delivered,
    // the threads end.
    void finish();

    // False once the sink asked to stop.
    bool going() const;
    // What the capture counted up to now, with its memory; any thread.
    Counters counters() const;
    // Counts of the reading thread (the source sets drops there).
    Tally& readerTally();
    // The lowest stable bytes (see packet()) the engine may still read,
    // null when it holds none: everything before is done with. Reading
    // thread only.
    const uint8_t* heldFrom();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace capture
}  // namespace zub1sim

#endif
