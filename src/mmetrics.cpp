/*
 * Counts what the collector wrote, lost and received, keeps response-time histograms per record
 * tag and server address, and renders all of it as Prometheus text for MetricsFile to write out.
 * addBatch and addTable add to plain counters under m_mutex, while the rare events go to the
 * relaxed atomics. serverOf maps each address field to a fixed series slot through a small
 * open-addressing index. render copies the guarded state under the lock and builds the text after
 * releasing it. MetricsFile's periodic writer thread calls render and replaces the file, tracing
 * failures through a rate limiter.
 */
#include "src/mmetrics.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "metrics/exposition.h"
#include "platform/moq.h"

static TRC1_CUB s_unit = TRC1_UNIT_INIT("mmetrics");

// Inclusive upper bounds in milliseconds, ascending. bucketOf relies on that order, and BOUND_LE
// must list the same bounds in seconds at the same positions.
const int32_t CollectorMetrics::BOUND_MS[BOUNDS] = {5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};

namespace {

// The bounds as Prometheus writes them, matching BOUND_MS.
const char* const BOUND_LE[CollectorMetrics::BOUNDS] = {"0.005", "0.01", "0.025", "0.05", "0.075", "0.1", "0.25",
                                                        "0.5",   "0.75", "1",     "2.5",  "5",     "7.5", "10"};
// These name tables are indexed by the Tag, Kind and Loss enum values, so their order must follow
// the enums in the header.
const char* const TAG_NAMES[CollectorMetrics::TAGS] = {"hpage", "hobj", "video", "audio"};
const char* const KIND_NAMES[CollectorMetrics::KINDS] = {"http", "video", "audio"};
const char* const LOSS_NAMES[CollectorMetrics::LOSSES] = {"no_file",   "write_failed", "cut_failed", "not_formatted",
                                                          "no_memory", "aborted",      "unregistered"};
const char OTHER_SERVERS[] = "other";
const char NO_SERVER[] = "unknown";  // an entry without a server address

// Independent multiplies, so that the five run side by side; then one mix.
uint64_t hashWords(const uint64_t* words)
{
    // The caller keeps only the low bits (INDEX_SLOTS - 1), so the final xor-shifts and multiply
    // fold the high bits of the sum down into them.
    uint64_t hash = words[0] * 0x9e3779b97f4a7c15ULL + words[1] * 0xc2b2ae3d27d4eb4fULL +
                    words[2] * 0x165667b19e3779f9ULL + words[3] * 0xd6e8feb86659fd93ULL + words[4] * 0xff51afd7ed558ccdULL;
    hash ^= hash >> 32;
    hash *= 0xc4ceb9fe1a85ec53ULL;
    return hash ^ (hash >> 29);
}

// With a signed char, bytes of 0x80 and above compare as negative and fail the first test, as do
// space and control bytes. An empty text passes.
bool printableAscii(const char* text, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        if (text[i] < 0x21 || text[i] > 0x7e)
            return false;
    return true;
}

}  // namespace

CollectorMetrics::CollectorMetrics(int64_t startTime) : m_startTime(startTime)
{
    memset(m_addresses, 0, sizeof m_addresses);
    memset(m_series, 0, sizeof m_series);
    // -1 marks a free index slot; serverOf's probe stops at the first one.
    for (int16_t& slot : m_index)
        slot = -1;
}

// A linear scan over the 14 bounds with an inclusive test. For example, 5 ms gives bucket 0
// (0.005), 30 ms passes 5, 10 and 25 and stops at 50, giving bucket 3, and 20000 ms passes every
// bound, giving BOUNDS (+Inf).
size_t CollectorMetrics::bucketOf(int32_t totalMs)
{
    size_t bucket = 0;
    while (bucket < BOUNDS && totalMs > BOUND_MS[bucket])
        ++bucket;
    return bucket;
}

CollectorMetrics::Address CollectorMetrics::keyOf(const char* text)
{
    // The field may fill its 40 bytes without a terminator; nothing past
    // them is read. This runs for every record: whole words at a time, the
    // first NUL found by the carry trick rather than byte by byte.
    static_assert(ADDRESS_BYTES % 8 == 0, "the address field in whole words");
    Address key;
    memcpy(key.words, text, ADDRESS_BYTES);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    const uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
    bool ended = false;
    for (uint64_t& word : key.words) {
        if (ended) {
            word = 0;
            continue;
        }
        // Subtracting one from each byte borrows through a zero byte, setting its high bit. For
        // bytes 'a','b',0,… the lowest set bit is 23, so keep is 2 and the mask ~0 >> 48 keeps the
        // low 16 bits. Later words are zeroed once ended is set.
        const uint64_t zeros = (word - ONES) & ~word & HIGHS;  // exact for the lowest zero byte
        if (zeros != 0) {
            const unsigned keep = static_cast<unsigned>(__builtin_ctzll(zeros)) / 8;  // bytes before it
            word = keep == 0 ? 0 : word & (~0ULL >> (64 - 8 * keep));
            ended = true;
        }
    }
#else
    // Elsewhere the same key is made byte by byte: the text up to its first NUL within 40 bytes,
    // then zeros.
    const size_t length = strnlen(text, ADDRESS_BYTES);
    memset(reinterpret_cast<char*>(key.words) + length, 0, ADDRESS_BYTES - length);
#endif
    return key;
}

size_t CollectorMetrics::serverOf(const char* text)
{
    const Address key = keyOf(text);
    // At most MAX_SERVERS (100) of the 256 slots are ever filled, so the probe always reaches a
    // free slot and the loop ends.
    size_t at = hashWords(key.words) & (INDEX_SLOTS - 1);
    for (;; at = (at + 1) & (INDEX_SLOTS - 1)) {
        const int16_t slot = m_index[at];
        if (slot < 0)
            break;
        if (memcmp(m_addresses[slot].words, key.words, sizeof key.words) == 0)
            return static_cast<size_t>(slot);
    }
    // A new address: it keeps the series it gets now for good, so that no
    // series ever moves and no counter ever goes down.
    const char* bytes = reinterpret_cast<const char*>(key.words);
    // An unprintable address is never stored, so each later lookup repeats the probe and again
    // returns OTHER. An empty address is printable, gets its own series, and is rendered as
    // "unknown".
    if (m_servers == MAX_SERVERS || !printableAscii(bytes, strnlen(bytes, ADDRESS_BYTES)))
        return OTHER;
    m_addresses[m_servers] = key;
    // `at` is the free slot where the probe stopped, so a later probe for the same key finds it on
    // the same path.
    m_index[at] = static_cast<int16_t>(m_servers);
    return m_servers++;
}

void CollectorMetrics::addBatch(const WrittenRecord* records, size_t count, bool endsTable, Kind kind, int64_t now)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    bool written = false;
    // Records of one page often come from one server: an address field
    // equal to the one before, byte for byte, has its series already.
    const char* lastAddress = nullptr;
    size_t lastServer = OTHER;
    for (size_t i = 0; i < count; ++i) {
        const WrittenRecord& record = records[i];
        if (record.lost)
            continue;
        written = true;
        // Written count and bytes include records whose total time is unknown; only the histogram
        // skips them.
        ++m_written[record.tag];
        m_bytes += record.bytes;
        const int32_t totalMs = record.entry->intValue;
        if (totalMs < 0) {
            ++m_unknown[record.tag];
            continue;
        }
        const char* address = record.entry->textA;
        // The compare covers the whole 40-byte field, so a record matches the cached server only
        // when its raw field is identical. Unknown-time records skip this step and leave the cache
        // as it was.
        if (lastAddress == nullptr || memcmp(address, lastAddress, ADDRESS_BYTES) != 0) {
            lastServer = serverOf(address);
            lastAddress = address;
        }
        Series& series = m_series[lastServer][record.tag];
        ++series.buckets[bucketOf(totalMs)];
        series.sumMs += static_cast<uint64_t>(totalMs);
        ++series.count;
    }
    // The timestamp moves only when at least one record of the batch was not lost.
    if (written)
        m_lastRecord = now;
    if (endsTable)
        ++m_tables[kind];
}

void CollectorMetrics::addTable(Kind kind)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_tables[kind];
}

std::string CollectorMetrics::render() const
{
    // A copy taken under the lock; the text is made without it.
    struct Observed {
        size_t server;
        uint8_t tag;
        Series series;
    };
    // These locals receive the guarded state, so render holds m_mutex only for the copies and
    // never while formatting.
    uint64_t written[TAGS], unknown[TAGS], tables[KINDS], bytes;
    int64_t lastRecord;
    std::vector<std::string> names;
    std::vector<Observed> observed;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        memcpy(written, m_written, sizeof written);
        memcpy(unknown, m_unknown, sizeof unknown);
        memcpy(tables, m_tables, sizeof tables);
        bytes = m_bytes;
        lastRecord = m_lastRecord;
        for (size_t server = 0; server < m_servers; ++server) {
            const char* text = reinterpret_cast<const char*>(m_addresses[server].words);
            names.emplace_back(text, strnlen(text, ADDRESS_BYTES));
        }
        // The loop runs up to MAX_SERVERS inclusive, so the OTHER row is copied too. Series with
        // no observations are left out of the histogram.
        for (size_t server = 0; server <= MAX_SERVERS; ++server)
            for (uint8_t tag = 0; tag < TAGS; ++tag)
                if (m_series[server][tag].count > 0)
                    observed.push_back(Observed{server, tag, m_series[server][tag]});
    }

    wq5metrics::Exposition out;
    out.family("wq5_records_written_total", "counter", "Records written to the log, by record tag.");
    for (size_t tag = 0; tag < TAGS; ++tag)
        out.sample("wq5_records_written_total", {{"tag", TAG_NAMES[tag]}}, written[tag]);
    out.family("wq5_records_lost_total", "counter",
               "Records that were to be written and are not in the log, by reason.");
    // The atomics are read after the lock is released, so they may include events newer than the
    // copied counters.
    for (size_t reason = 0; reason < LOSSES; ++reason)
        out.sample("wq5_records_lost_total", {{"reason", LOSS_NAMES[reason]}},
                   m_lost[reason].load(std::memory_order_relaxed));
    out.family("wq5_log_bytes_written_total", "counter", "Bytes of the records written to the log.");
    out.sample("wq5_log_bytes_written_total", {}, bytes);
    out.family("wq5_log_files_opened_total", "counter", "Log files opened (the first, each new day, each size limit).");
    out.sample("wq5_log_files_opened_total", {}, m_filesOpened.load(std::memory_order_relaxed));
    out.family("wq5_log_files_removed_total", "counter", "Log files deleted by the retention of WQ5_LOG_KEEPDAYS.");
    out.sample("wq5_log_files_removed_total", {}, m_filesRemoved.load(std::memory_order_relaxed));
    out.family("wq5_tables_received_total", "counter", "Tables the collection library delivered, by kind.");
    for (size_t kind = 0; kind < KINDS; ++kind)
        out.sample("wq5_tables_received_total", {{"kind", KIND_NAMES[kind]}}, tables[kind]);
    out.family("wq5_registered", "gauge", "1 while the collector is registered with the collection library, else 0.");
    out.sample("wq5_registered", {}, static_cast<uint64_t>(m_registered.load(std::memory_order_relaxed) ? 1 : 0));
    out.family("wq5_last_record_timestamp_seconds", "gauge",
               "When the last record was written, in seconds since the epoch; 0 before the first.");
    out.sample("wq5_last_record_timestamp_seconds", {}, static_cast<uint64_t>(lastRecord > 0 ? lastRecord : 0));
    out.family("wq5_start_time_seconds", "gauge", "When the collector started, in seconds since the epoch.");
    out.sample("wq5_start_time_seconds", {}, static_cast<uint64_t>(m_startTime > 0 ? m_startTime : 0));

    out.family("wq5_exchange_duration_seconds", "histogram",
               "Total time of each record written, by tag and server address (the first 100 addresses seen, the "
               "rest as \"other\").");
    const wq5metrics::HistogramBounds bounds{BOUND_LE, BOUNDS};
    for (const Observed& o : observed) {
        // OTHER has no entry in names and is labelled "other"; an empty stored address is labelled
        // "unknown".
        const std::string& name = o.server == OTHER ? OTHER_SERVERS : names[o.server];
        const std::string_view address = name.empty() ? std::string_view(NO_SERVER) : std::string_view(name);
        out.histogram("wq5_exchange_duration_seconds", {{"tag", TAG_NAMES[o.tag]}, {"server_address", address}},
                      bounds, o.series.buckets, wq5metrics::formatThousandths(o.series.sumMs));
    }
    out.family("wq5_exchange_duration_unknown_total", "counter",
               "Records written whose total time is unknown (not observed in the histogram), by tag.");
    for (size_t tag = 0; tag < TAGS; ++tag)
        out.sample("wq5_exchange_duration_unknown_total", {{"tag", TAG_NAMES[tag]}}, unknown[tag]);
    return out.text();
}

// ---------------------------------------------------------------------------
// The file

namespace {

// The steady clock is used so that the limiter's intervals do not jump when the wall clock is set.
int64_t steadySeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

MetricsFile::MetricsFile(const CollectorMetrics& metrics, const std::string& path, int intervalS)
    : m_metrics(metrics), m_path(path), m_limiter(), m_writer(intervalS, [this] { write(); }, "wq5-metrics")
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "MetricsFile::MetricsFile");
    const int mask = trc1Mask(&blk);
    if (mask & TRC_INFO)
        TRC1_Printf(&blk, __LINE__, "Metrics file <%s> written every <%d> s.", path.c_str(), intervalS);
    // When no thread could be started, the file is written only when the writer stops.
    if (!m_writer.running() && (mask & TRC_ERROR))
        TRC1_Printf(&blk, __LINE__, "Error: no thread for the metrics file <%s>; it is written at the stop only.",
                    path.c_str());
}

void MetricsFile::write()
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "MetricsFile::write");
    std::string step;
    // replaceFile returns an errno-style code, 0 on success, and names in `step` the stage that
    // failed.
    const int error = wq5metrics::replaceFile(m_path, m_metrics.render(), &step);
    if (error == 0) {
        // The "written again" line is traced only when the limiter's success() returns true;
        // otherwise a success is silent.
        if (m_limiter.success() && (trc1Mask(&blk) & TRC_INFO))
            TRC1_Printf(&blk, __LINE__, "Metrics file <%s> written again.", m_path.c_str());
        return;
    }
    // A failure is traced only when the limiter allows it at this steady time; the error and step
    // are then included.
    if (m_limiter.failure(steadySeconds()) && (trc1Mask(&blk) & TRC_ERROR))
        TRC1_Printf(&blk, __LINE__, "Error: metrics file <%s> cannot be written (%s: %s), errno <%d>", m_path.c_str(),
                    step.c_str(), strerror(error), error);
}
