// What every case of the benchmark works on: one table of a page and nine
// objects with texts as a browser produces them, the collector's record
// path built the way the collector builds it, and temporary directories.
#ifndef WQ5_BENCH_WORKLOAD_H
#define WQ5_BENCH_WORKLOAD_H

#include <memory>
#include <string>
#include <vector>

#include "bench/table.h"
#include "src/mdhandler.h"
#include "zub/zub1api.h"

namespace wq5bench {

// One page and its nine objects.
constexpr int RECORDS_PER_TABLE = 10;

// The table in memory, laid out as the collection library delivers it.
// Each thread needs a table of its own: the record path substitutes the
// delimiter in its texts in place.
TablePtr buildTable();

// The same table as one line of a table script (libzub1api/README.md),
// without the newline.
std::string tableScriptLine();

// The same page as a HAR capture: one page, its document and nine
// objects, each request with its own timings.
std::string captureHar();

// A fresh directory under $TMPDIR (or /tmp), removed with its content.
class TempDir {
public:
    explicit TempDir(const char* purpose);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// The collector's record path: a DataHandler built from settings in WQ5_
// variables that writes page and object records into `logDir`, counting
// into `metrics` when it is not null, as the collector does with
// WQ5_METRICS_FILE set. One at a time per process.
class Collector {
public:
    Collector(const std::string& logDir, long maxSizeMb, CollectorMetrics* metrics = nullptr);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    DataHandler& handler() { return *m_handler; }

private:
    std::unique_ptr<DataHandler> m_handler;
};

// The records the collector writes for one table, each with its newline:
// the bytes that the floor and spdlog write in its place.
std::vector<std::string> recordLines();

// Size in bytes of one table's records.
size_t tableBytes(const std::vector<std::string>& records);

// Defines for `appl` the filters the collector defines with every switch
// on (HTTP, HTTPS and the five media kinds), each calling `callback`;
// returns how many the library refused.
int defineCollectorFilters(ZUB_APPL_ID& appl, ZUB_CALLBACK callback);

}  // namespace wq5bench

#endif
