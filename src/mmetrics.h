// The collector's metrics: what it wrote and lost, its log files, the
// tables it received, its registration, and the response times of the
// records it wrote as a histogram per tag and server address; written as a
// file in the Prometheus text format (WQ5_METRICS_FILE) for
// node_exporter's textfile collector.
//
// Without WQ5_METRICS_FILE none of this exists: the handler and the writer
// hold a null pointer and test it, nothing more.
//
// Threads: the record path (the library's threads) adds what one batch of
// records did once per batch, inside the writer's lock; rare events
// (losses, files opened and removed, the registration) are atomics that
// any thread adds to; the metrics file's thread renders a snapshot.
#ifndef WQ5_MMETRICS_H
#define WQ5_MMETRICS_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "metrics/metrics_file.h"
#include "zub/zub1rt.h"

// One record of a batch, for the counts once its write has been tried.
struct WrittenRecord {
    const ZUB_RESPONSE_TIME_DATA* entry;  // its total time and server address; the library's
    size_t bytes;
    uint8_t tag;  // CollectorMetrics::Tag
    bool lost;    // the writer dropped it (counted there, with the reason)
};

class CollectorMetrics {
public:
    enum Tag : uint8_t { HPAGE, HOBJ, VIDEO, AUDIO, TAGS };
    enum Kind : uint8_t { HTTP_TABLES, VIDEO_TABLES, AUDIO_TABLES, KINDS };
    // Why a record that was to be written is not in the log.
    enum Loss : uint8_t {
        NO_FILE,        // no log file could be opened
        WRITE_FAILED,   // its write failed (what reached the file was cut off again)
        CUT_FAILED,     // the remains of a failed record could not be cut off, so nothing more goes behind them
        NOT_FORMATTED,  // it could not be formatted (a piece longer than an int can count)
        NO_MEMORY,      // too long for the record buffer, and no buffer of its size to be had
        ABORTED,        // formatted, then the table's processing ended in an error (a lock that failed)
        UNREGISTERED,   // its table came while the registration was lost, and was dropped whole
        LOSSES
    };

    // Server addresses with series of their own; the rest are "other".
    static constexpr size_t MAX_SERVERS = 100;
    // Upper bounds of the response-time buckets, in milliseconds (0.005 s to 10 s).
    static constexpr size_t BOUNDS = 14;
    static const int32_t BOUND_MS[BOUNDS];

    // `startTime`: when the collector started (seconds since the epoch).
    explicit CollectorMetrics(int64_t startTime);
    CollectorMetrics(const CollectorMetrics&) = delete;
    CollectorMetrics& operator=(const CollectorMetrics&) = delete;

    // One batch of records whose write has been tried, at `now`: every
    // record not lost is counted as written and observed in the histogram.
    // `endsTable` counts a table of `kind` as received. Called inside the
    // writer's lock, so that batches never wait for each other here.
    void addBatch(const WrittenRecord* records, size_t count, bool endsTable, Kind kind, int64_t now);
    // A table of `kind` that ended without a batch to write.
    void addTable(Kind kind);
    void addLoss(Loss reason, uint64_t records = 1) { m_lost[reason].fetch_add(records, std::memory_order_relaxed); }
    void addFileOpened() { m_filesOpened.fetch_add(1, std::memory_order_relaxed); }
    void addFileRemoved() { m_filesRemoved.fetch_add(1, std::memory_order_relaxed); }
    void setRegistered(bool registered) { m_registered.store(registered, std::memory_order_relaxed); }

    // The whole exposition as of now.
    std::string render() const;

    // The bucket of a total time in milliseconds (BOUNDS for +Inf).
    static size_t bucketOf(int32_t totalMs);

private:
    static constexpr size_t BUCKETS = BOUNDS + 1;
    static constexpr size_t OTHER = MAX_SERVERS;  // the series of every further address
    static constexpr size_t ADDRESS_BYTES = 40;   // the entry's textA field
    static constexpr size_t INDEX_SLOTS = 256;    // open addressing, at most 100 used

    struct Series {
        uint64_t buckets[BUCKETS];
        uint64_t sumMs;
        uint64_t count;
    };
    // An address as a key: the field's bytes up to its first NUL, the rest
    // of the field zero.
    struct Address {
        uint64_t words[ADDRESS_BYTES / 8];
    };
    static Address keyOf(const char* text);

    // The series index of the address (0 .. MAX_SERVERS-1, or OTHER): the
    // one it has, a free one, or OTHER when none is left or the address is
    // no printable ASCII text (it would make no valid label). Caller holds
    // m_mutex.
    size_t serverOf(const char* text);

    const int64_t m_startTime;
    mutable std::mutex m_mutex;  // guards everything below up to the atomics
    uint64_t m_written[TAGS] = {};
    uint64_t m_unknown[TAGS] = {};
    uint64_t m_bytes = 0;
    uint64_t m_tables[KINDS] = {};
    int64_t m_lastRecord = 0;
    size_t m_servers = 0;  // addresses with series of their own
    Address m_addresses[MAX_SERVERS];
    int16_t m_index[INDEX_SLOTS];  // address slot, or -1
    Series m_series[MAX_SERVERS + 1][TAGS];

    std::atomic<uint64_t> m_lost[LOSSES] = {};
    std::atomic<uint64_t> m_filesOpened{0};
    std::atomic<uint64_t> m_filesRemoved{0};
    std::atomic<bool> m_registered{false};
};

// Writes the metrics to their file at once, every interval and a last time
// at stop; a file that cannot be written is traced at most once a minute
// and changes nothing else.
class MetricsFile {
public:
    MetricsFile(const CollectorMetrics& metrics, const std::string& path, int intervalS);
    // stop(), if not done yet.
    ~MetricsFile() = default;
    MetricsFile(const MetricsFile&) = delete;
    MetricsFile& operator=(const MetricsFile&) = delete;

    // Writes the final file and ends the thread.
    void stop() { m_writer.stop(); }
    // Writes at once and returns after it (tests).
    void writeNow() { m_writer.writeNow(); }

private:
    void write();

    const CollectorMetrics& m_metrics;
    const std::string m_path;
    wq5metrics::ReportLimiter m_limiter;  // used by the writer's thread only (and stop, after it)
    wq5metrics::PeriodicWriter m_writer;  // last: its thread uses the members above
};

#endif
