// wq5ship: ships the lines of one collector's log directory into
// PostgreSQL, every line exactly once, through outages of the store, of
// the network and of the shipper itself.
//
// It follows the directory as `wq5cat --follow` does (day and sequence
// order, size rollover, UTC midnight, whole records only) and sends the
// records in batches, one COPY per table, into the schema of
// sql/schema.sql. How far each file is shipped (its offset, generation and
// identity) is written in the same transaction as the batch and read back
// at start, so a batch is either stored with its position or not at all.
// When a commit's outcome is unknown (the connection broke), the stored
// position tells afterwards how much of the batch is in.
//
// A line that cannot go into its table does not stop the ones after it: a
// line that is not a whole record, and a record that the store would
// reject (checked before it goes into a batch: UTF-8, zero bytes, numbers
// within the types the store declares, a start date and time that exist),
// go into wq5.set_aside with their bytes and the reason, in the same
// transaction as the position. A batch the store still rejects for its
// data is split until the rejected records stand alone, and those are set
// aside. Each line set aside is reported once on standard error.
//
// Two threads: this one reads and parses the next batch while a sender
// stores the last one through the one connection, so at most two batches
// are in memory. While the store cannot be reached the sender retries with
// a capped backoff and the reading waits: the log files are the buffer.
// SIGTERM or SIGINT ends it after the batch in flight, exit status 0.
#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metrics/exposition.h"
#include "metrics/metrics_file.h"
#include "tools/wq5log.h"
#include "tools/wq5ship_lib.h"

#ifndef WQ5SHIP_VERSION
#define WQ5SHIP_VERSION "unknown"
#endif

namespace {

using wq5ship::Batch;
using wq5ship::Event;
using wq5ship::oneLine;
using Clock = std::chrono::steady_clock;

const char USAGE[] =
    "usage: wq5ship [--help | --version]\n"
    "\n"
    "Ships the records of a collector's log directory into PostgreSQL (the\n"
    "schema of sql/schema.sql), every line once, and follows the directory\n"
    "until SIGTERM or SIGINT. Lines that are not records the store can hold\n"
    "go into wq5.set_aside. Settings, from the environment:\n"
    "  WQ5SHIP_CONNINFO        the store, a libpq connection string\n"
    "                          (default: libpq's PG* variables)\n"
    "  WQ5SHIP_LOG_DIR         the log directory (default $WQ5_LOG_DIR, else log)\n"
    "  WQ5SHIP_HOST            the host stored on every row\n"
    "                          (default $WQ5_COLLECTOR_ID, else the host name)\n"
    "  WQ5SHIP_BATCH_RECORDS   lines per batch, 1 to 10000000 (default 5000)\n"
    "  WQ5_FIELD_DELIMITER     the collector's delimiter (default ^)\n"
    "  WQ5SHIP_METRICS_FILE    a metrics file in the Prometheus text format,\n"
    "                          rewritten every WQ5_METRICS_INTERVAL_S seconds\n"
    "                          (default 15) and at exit (default: none)\n"
    "Exit status: 0 after SIGTERM or SIGINT, 1 when the log directory cannot\n"
    "be read, 2 for a wrong option or setting.\n";

std::atomic<bool> g_stop{false};

extern "C" void onStopSignal(int)
{
    g_stop = true;
}

std::string setting(const char* name, const std::string& fallback)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

void say(const char* level, const std::string& text)
{
    std::fprintf(stderr, "wq5ship: %s: %s\n", level, text.c_str());
    std::fflush(stderr);
}

extern "C" void onNotice(void*, const char* message)
{
    say("store", oneLine(message));
}

// Sleeps up to `ms`, returning early (false) once a stop is requested.
bool pause(long ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop) {
        const auto now = Clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
    return false;
}

// The longest line kept whole in wq5.set_aside; longer ones keep this many
// of their first bytes (the reader cuts a record never closed there).
constexpr size_t LONGEST_ASIDE = 1 << 20;

// The first bytes of a log file, as hex of an FNV-1a digest: together with
// device and inode, what tells a file made again under an old name from
// the old one (an inode may be reused once the old file is gone). A record
// is written whole and is longer than these bytes, so they are final as
// soon as the file holds one record.
constexpr size_t HEAD_BYTES = 64;

struct Settings {
    std::string conninfo, host, dir, metricsFile;
    size_t batch = 5000;
    char delimiter = '^';
    int metricsIntervalS = wq5metrics::DEFAULT_INTERVAL_S;
};

// ---- Metrics ---------------------------------------------------------------

// What the metrics file (WQ5SHIP_METRICS_FILE) shows. The sender counts what
// each commit stored, the link whether the store is reachable, the reader
// each log file's size; the file is written by a thread of its own. Without
// the setting there is none of it (a null pointer).
class ShipMetrics {
public:
    ShipMetrics(const Settings& settings)
        : m_settings(settings), m_started(std::time(nullptr)),
          m_writer(settings.metricsIntervalS, [this] { write(); }, "wq5ship-metrics")
    {
    }
    void stop() { m_writer.stop(); }

    // A transaction committed events [lo, hi) of `batch`.
    void committed(const Batch& batch, size_t lo, size_t hi)
    {
        for (size_t i = lo; i < hi; ++i) {
            const Event& event = batch.events[i];
            if (event.kind == Event::Row)
                m_rows[event.table].fetch_add(1, std::memory_order_relaxed);
            else if (event.kind == Event::Aside)
                m_asides.fetch_add(1, std::memory_order_relaxed);
        }
        m_batches.fetch_add(1, std::memory_order_relaxed);
        m_lastCommit.store(std::time(nullptr), std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const wq5ship::Position& position : batch.positions(lo, hi))
            m_files[position.file->name].stored = position.offset;
    }
    void retried() { m_retries.fetch_add(1, std::memory_order_relaxed); }
    void storeUp(bool up) { m_up.store(up, std::memory_order_relaxed); }
    // The reader saw log file `name` at `size` bytes; stored up to `offset`
    // when the shipper started.
    void seen(const std::string& name, uint64_t size, uint64_t offset)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto [at, added] = m_files.try_emplace(name);
        if (added)
            at->second.stored = offset;
        at->second.size = std::max(at->second.size, size);
    }
    void gone(const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files.erase(name);
    }
    std::string render(int64_t now);

private:
    void write()
    {
        std::string step;
        const int error = wq5metrics::replaceFile(m_settings.metricsFile, render(std::time(nullptr)), &step);
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now().time_since_epoch()).count();
        if (error != 0 && m_limiter.failure(now))
            std::fprintf(stderr, "wq5ship: error: %s: %s: %s\n", m_settings.metricsFile.c_str(), step.c_str(),
                         std::strerror(error));
        else if (error == 0 && m_limiter.success())
            std::fprintf(stderr, "wq5ship: info: %s: written again\n", m_settings.metricsFile.c_str());
    }

    struct FileLag {
        uint64_t size = 0, stored = 0;
    };
    const Settings& m_settings;
    const int64_t m_started;
    std::atomic<uint64_t> m_rows[4] = {};
    std::atomic<uint64_t> m_asides{0}, m_batches{0}, m_retries{0};
    std::atomic<int64_t> m_lastCommit{0};
    std::atomic<bool> m_up{false};
    std::mutex m_mutex;  // guards m_files
    std::map<std::string, FileLag> m_files;
    wq5metrics::ReportLimiter m_limiter;
    wq5metrics::PeriodicWriter m_writer;  // last: its thread uses the members above
};

std::string ShipMetrics::render(int64_t now)
{
    const wq5metrics::Label host{"host", m_settings.host};
    wq5metrics::Exposition out;
    out.family("wq5ship_rows_shipped_total", "counter", "Records stored into their table, by table.");
    const auto& schemas = wq5log::schemas();
    for (size_t table = 0; table < schemas.size() && table < 4; ++table)
        out.sample("wq5ship_rows_shipped_total", {host, {"table", schemas[table].tag}},
                   m_rows[table].load(std::memory_order_relaxed));
    out.family("wq5ship_lines_set_aside_total", "counter",
               "Lines stored into wq5.set_aside: not whole records, or records the store would reject.");
    out.sample("wq5ship_lines_set_aside_total", {host}, m_asides.load(std::memory_order_relaxed));
    out.family("wq5ship_batches_total", "counter", "Batches committed to the store.");
    out.sample("wq5ship_batches_total", {host}, m_batches.load(std::memory_order_relaxed));
    out.family("wq5ship_retries_total", "counter",
               "Pauses before trying the store again: no connection, or a batch it did not take.");
    out.sample("wq5ship_retries_total", {host}, m_retries.load(std::memory_order_relaxed));
    out.family("wq5ship_lag_bytes", "gauge", "Bytes of a log file not in the store yet.");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [name, file] : m_files)
            out.sample("wq5ship_lag_bytes", {host, {"file", name}},
                       static_cast<uint64_t>(file.size > file.stored ? file.size - file.stored : 0));
    }
    const int64_t last = m_lastCommit.load(std::memory_order_relaxed);
    out.family("wq5ship_seconds_since_last_commit", "gauge",
               "Seconds since the last batch was committed (since the start while none was).");
    out.sample("wq5ship_seconds_since_last_commit", {host},
               static_cast<uint64_t>(std::max<int64_t>(0, now - (last != 0 ? last : m_started))));
    out.family("wq5ship_store_up", "gauge", "1 while the shipper is connected to the store.");
    out.sample("wq5ship_store_up", {host}, static_cast<uint64_t>(m_up.load(std::memory_order_relaxed) ? 1 : 0));
    return out.text();
}

// ---- The store -------------------------------------------------------------

// How far one log file is stored, as wq5.position holds it.
struct StoredFile {
    int generation = 0;
    wq5log::FileId id;
    std::string head;
    uint64_t offset = 0, size = 0, records = 0;
};

// The one connection to the store, with what the shipper needs of it.
class Link {
public:
    Link(const Settings& settings, ShipMetrics* metrics) : m_settings(settings), m_metrics(metrics) {}
    ~Link() { disconnect(); }

    bool connected() const { return m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK; }
    PGconn* conn() const { return m_conn; }
    void disconnect()
    {
        if (m_conn != nullptr)
            PQfinish(m_conn);
        m_conn = nullptr;
        if (m_metrics != nullptr)
            m_metrics->storeUp(false);
    }
    // Connects and checks the schema, retrying with a backoff from 0.5 s
    // doubling up to 30 s until it succeeds or a stop is requested.
    bool connect();
    void backoff(const std::string& what);
    void resetBackoff() { m_backoffMs = 0; }
    // The column types of each table, in the order of wq5log::schemas()'s
    // columns (known once connected).
    const std::vector<std::vector<wq5ship::SqlType>>& types() const { return m_types; }
    bool loadPositions(std::map<std::string, StoredFile>& files);
    // Runs a statement; on failure, `error` and `sqlState` say why.
    bool exec(const char* sql, int count, const char* const* values, ExecStatusType want,
              PGresult** keep = nullptr);
    // Takes the failure of `result` (null: of the connection).
    void failed(PGresult* result);
    const std::string& error() const { return m_error; }
    const std::string& sqlState() const { return m_sqlState; }
    ShipMetrics* metrics() const { return m_metrics; }

private:
    bool attempt(std::string& problem);
    bool checkSchema(std::string& problem);

    const Settings& m_settings;
    ShipMetrics* const m_metrics;  // null without a metrics file
    PGconn* m_conn = nullptr;
    long m_backoffMs = 0;
    bool m_reached = false;  // connected once: later connections are "again"
    std::vector<std::vector<wq5ship::SqlType>> m_types;
    std::string m_error, m_sqlState;
};

void Link::failed(PGresult* result)
{
    // The primary message and the SQLSTATE: the detail of a rejected row
    // repeats the row.
    const char* code = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    m_sqlState = code != nullptr ? code : "";
    if (primary != nullptr)
        m_error = oneLine(primary) + (m_sqlState.empty() ? "" : " (SQLSTATE " + m_sqlState + ")");
    else
        m_error = oneLine(PQerrorMessage(m_conn));
}

bool Link::exec(const char* sql, int count, const char* const* values, ExecStatusType want, PGresult** keep)
{
    PGresult* result = PQexecParams(m_conn, sql, count, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(result) == want;
    if (!ok)
        failed(result);
    if (ok && keep != nullptr)
        *keep = result;
    else
        PQclear(result);
    return ok;
}

void Link::backoff(const std::string& what)
{
    m_backoffMs = m_backoffMs == 0 ? 500 : std::min(m_backoffMs * 2, 30000L);
    if (m_metrics != nullptr)
        m_metrics->retried();
    say("error", what + "; trying again in " + std::to_string(m_backoffMs) + " ms");
    pause(m_backoffMs);
}

// One attempt to connect, waiting on the socket so that a stop request is
// answered at once.
bool Link::attempt(std::string& problem)
{
    disconnect();
    const char* keys[] = {"dbname", "client_encoding", "fallback_application_name", nullptr};
    const char* values[] = {m_settings.conninfo.c_str(), "UTF8", "wq5ship", nullptr};
    m_conn = PQconnectStartParams(keys, values, 1);
    if (m_conn == nullptr) {
        problem = "cannot reach the store: out of memory";
        return false;
    }
    // Verbose messages carry the SQLSTATE of a refusal, which says what it is.
    PQsetErrorVerbosity(m_conn, PQERRORS_VERBOSE);
    long timeoutSeconds = 15;
    if (PQconninfoOption* options = PQconninfo(m_conn)) {
        for (PQconninfoOption* o = options; o->keyword != nullptr; ++o)
            if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr && std::atol(o->val) > 0)
                timeoutSeconds = std::max(2L, std::atol(o->val));
        PQconninfoFree(options);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    bool timedOut = false;
    while (PQstatus(m_conn) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        struct pollfd p = {PQsocket(m_conn), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&p, 1, 100);
        if (g_stop)
            return false;
        if (ready == 0 && Clock::now() >= deadline) {
            timedOut = true;
            break;
        }
        if (ready > 0)
            polling = PQconnectPoll(m_conn);
    }
    if (!timedOut && PQstatus(m_conn) == CONNECTION_OK) {
        PQsetErrorVerbosity(m_conn, PQERRORS_DEFAULT);
        PQsetNoticeProcessor(m_conn, onNotice, nullptr);
        return checkSchema(problem);
    }
    std::string message = timedOut ? "no answer within " + std::to_string(timeoutSeconds) + " s" : PQerrorMessage(m_conn);
    const std::string code = wq5ship::takeSqlState(message);
    message = oneLine(message);
    if (PQconnectionNeedsPassword(m_conn))
        problem = "authentication failed: the store asks for a password and none is given (PGPASSWORD, "
                  "~/.pgpass or password= in WQ5SHIP_CONNINFO): " + message;
    else if (code.rfind("28", 0) == 0)
        problem = "authentication failed: " + message;
    else if (code == "3D000")
        problem = "the database does not exist: " + message;
    else
        problem = "cannot reach the store: " + message;
    return false;
}

// Reads the column types of the record tables, and finds out whether the
// schema is there at all.
bool Link::checkSchema(std::string& problem)
{
    PGresult* result = nullptr;
    if (!exec("SELECT c.relname, a.attname, format_type(a.atttypid, a.atttypmod) "
              "FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
              "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
              "WHERE n.nspname = 'wq5' AND c.relname IN ('hpage', 'hobj', 'video', 'audio', 'position', 'set_aside') "
              "UNION ALL SELECT 'function', 'add_partitions', '' "
              "WHERE to_regprocedure('wq5.add_partitions(text, date[])') IS NOT NULL",
              0, nullptr, PGRES_TUPLES_OK, &result)) {
        problem = "cannot read the store's catalog: " + m_error;
        return false;
    }
    std::map<std::string, std::map<std::string, std::string>> tables;
    for (int row = 0; row < PQntuples(result); ++row)
        tables[PQgetvalue(result, row, 0)][PQgetvalue(result, row, 1)] = PQgetvalue(result, row, 2);
    PQclear(result);
    const std::string hint =
        ": run sql/schema.sql of the build (/usr/share/wq5collector/schema.sql installed) on the database";
    if (tables.empty()) {
        problem = std::string("the store has no schema wq5 (database ") + PQdb(m_conn) + ")" + hint;
        return false;
    }
    std::vector<std::string> missing;
    for (const char* name : {"position", "set_aside", "function"})
        if (tables.count(name) == 0)
            missing.push_back(std::strcmp(name, "function") == 0 ? "function wq5.add_partitions"
                                                                  : std::string("table wq5.") + name);
    m_types.clear();
    for (const wq5log::Schema& schema : wq5log::schemas()) {
        const auto table = tables.find(schema.tag);
        std::vector<wq5ship::SqlType> types;
        for (const wq5log::Column& column : schema.columns) {
            const auto type = table == tables.end() ? nullptr : &table->second;
            if (type == nullptr || type->count(column.name) == 0) {
                missing.push_back(std::string("column wq5.") + schema.tag + "." + column.name);
                break;
            }
            types.push_back(wq5ship::parseSqlType(type->at(column.name)));
        }
        m_types.push_back(std::move(types));
    }
    if (!missing.empty()) {
        problem = "the store's schema wq5 lacks " + missing.front() +
                  (missing.size() > 1 ? " and " + std::to_string(missing.size() - 1) + " more" : "") + hint;
        return false;
    }
    return true;
}

bool Link::connect()
{
    bool refused = false;
    while (!g_stop) {
        std::string problem;
        if (attempt(problem)) {
            if (m_reached || refused)
                say("info", m_reached ? "connected to the store again" : "connected to the store");
            m_reached = true;
            if (m_metrics != nullptr)
                m_metrics->storeUp(true);
            return true;
        }
        refused = true;
        if (g_stop)
            break;
        disconnect();
        backoff(problem);
    }
    disconnect();
    return false;
}

bool Link::loadPositions(std::map<std::string, StoredFile>& files)
{
    const char* values[] = {m_settings.host.c_str()};
    PGresult* result = nullptr;
    if (!exec("SELECT log_file, log_generation, file_device, file_inode, file_head, byte_offset, file_size, records "
              "FROM wq5.position WHERE log_host = $1",
              1, values, PGRES_TUPLES_OK, &result))
        return false;
    for (int row = 0; row < PQntuples(result); ++row) {
        StoredFile& file = files[PQgetvalue(result, row, 0)];
        file.generation = std::atoi(PQgetvalue(result, row, 1));
        file.id.dev = std::strtoull(PQgetvalue(result, row, 2), nullptr, 10);
        file.id.ino = std::strtoull(PQgetvalue(result, row, 3), nullptr, 10);
        file.head = PQgetvalue(result, row, 4);
        file.offset = std::strtoull(PQgetvalue(result, row, 5), nullptr, 10);
        file.size = std::strtoull(PQgetvalue(result, row, 6), nullptr, 10);
        file.records = std::strtoull(PQgetvalue(result, row, 7), nullptr, 10);
    }
    PQclear(result);
    return true;
}

// Stores one batch through the link: what wq5ship::storeAll drives.
class BatchStore : public wq5ship::Store {
public:
    BatchStore(Link& link, Batch& batch, const Settings& settings, std::set<std::pair<size_t, std::string>>& madeDays)
        : m_link(link), m_batch(batch), m_settings(settings), m_madeDays(madeDays)
    {
    }
    Outcome store(size_t lo, size_t hi) override;
    bool recover(size_t& lo) override;
    bool reject(size_t at) override;

private:
    Outcome failure(PGresult* result);
    bool addPartitions(size_t lo, size_t hi);
    bool copy(const std::string& sql, const std::vector<std::string_view>& pieces);
    void reportAsides(size_t lo, size_t hi);

    Link& m_link;
    Batch& m_batch;
    const Settings& m_settings;
    std::set<std::pair<size_t, std::string>>& m_madeDays;
    bool m_pauseFirst = false;  // the store answered with an error that is not about the data
    bool m_saidSplit = false;
};

// A failed step (`result`, taken here; null: the step has said why
// already): the connection broke, the store rejected data in the batch, or
// anything else (a missing table, a full disk), tried again after a pause.
wq5ship::Store::Outcome BatchStore::failure(PGresult* result)
{
    if (result != nullptr) {
        m_link.failed(result);
        PQclear(result);
    }
    PGconn* conn = m_link.conn();
    if (PQstatus(conn) != CONNECTION_OK)
        return Retry;
    // Only a transaction that is open is rolled back: a ROLLBACK outside
    // one makes the server warn.
    if (PQtransactionStatus(conn) == PQTRANS_INERROR || PQtransactionStatus(conn) == PQTRANS_INTRANS)
        PQclear(PQexec(conn, "ROLLBACK"));
    if (wq5ship::isDataError(m_link.sqlState())) {
        if (!m_saidSplit)
            say("error", "the store rejects lines of the batch (" + m_link.error() + "); splitting it to find them");
        m_saidSplit = true;
        return DataError;
    }
    m_pauseFirst = true;
    return Retry;
}

// The daily partitions the rows need, each made once (in a transaction
// of its own: a partition made for rows that then fail does no harm).
bool BatchStore::addPartitions(size_t lo, size_t hi)
{
    const auto& schemas = wq5log::schemas();
    std::map<size_t, std::string> wanted;
    for (const auto& day : m_batch.daysOf(lo, hi))
        if (m_madeDays.count(day) == 0)
            wanted[day.first] += (wanted[day.first].empty() ? "{" : ",") + day.second;
    for (auto& [table, days] : wanted) {
        days += "}";
        const char* values[] = {schemas[table].tag, days.c_str()};
        PGresult* result = PQexecParams(m_link.conn(), "SELECT wq5.add_partitions($1, $2::date[])", 2, nullptr,
                                        values, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(result) == PGRES_TUPLES_OK;
        if (!ok) {
            m_link.failed(result);
            PQclear(result);
            return false;
        }
        PQclear(result);
    }
    for (const auto& day : m_batch.daysOf(lo, hi))
        m_madeDays.insert(day);
    return true;
}

bool BatchStore::copy(const std::string& sql, const std::vector<std::string_view>& pieces)
{
    PGconn* conn = m_link.conn();
    PGresult* result = PQexec(conn, sql.c_str());
    if (PQresultStatus(result) != PGRES_COPY_IN) {
        m_link.failed(result);
        PQclear(result);
        return false;
    }
    PQclear(result);
    bool sent = true;
    // In pieces of 1 MiB at most: libpq queues what it cannot send at once.
    for (std::string_view piece : pieces)
        for (size_t at = 0; at < piece.size() && sent; at += 1 << 20) {
            const size_t size = std::min<size_t>(1 << 20, piece.size() - at);
            sent = PQputCopyData(conn, piece.data() + at, static_cast<int>(size)) == 1;
        }
    if (PQputCopyEnd(conn, sent ? nullptr : "the shipper could not send the batch") != 1)
        sent = false;
    bool ok = sent;
    while ((result = PQgetResult(conn)) != nullptr) {
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            if (ok)
                m_link.failed(result);
            ok = false;
        }
        PQclear(result);
    }
    if (!sent && ok)
        m_link.failed(nullptr);
    return ok;
}

wq5ship::Store::Outcome BatchStore::store(size_t lo, size_t hi)
{
    PGconn* conn = m_link.conn();
    if (!m_link.connected())
        return Retry;
    if (!addPartitions(lo, hi))
        return failure(nullptr);
    PGresult* result = PQexec(conn, "BEGIN");
    if (PQresultStatus(result) != PGRES_COMMAND_OK)
        return failure(result);
    PQclear(result);
    const auto& schemas = wq5log::schemas();
    for (size_t table = 0; table < schemas.size(); ++table) {
        const std::vector<std::string_view> pieces = m_batch.tableText(table, lo, hi);
        if (pieces.empty())
            continue;
        std::string sql = std::string("COPY wq5.") + schemas[table].tag +
                          " (log_host, log_file, log_generation, log_offset, start_day";
        for (const wq5log::Column& column : schemas[table].columns)
            sql += std::string(", ") + column.name;
        if (!copy(sql + ") FROM STDIN", pieces))
            return failure(nullptr);
    }
    if (m_batch.hasAsides(lo, hi)) {
        std::string text;
        for (size_t i = lo; i < hi; ++i) {
            const Event& event = m_batch.events[i];
            if (event.kind != Event::Aside)
                continue;
            const wq5ship::FileRef& file = m_batch.files[event.file];
            const wq5ship::SetAside& aside = m_batch.asides[event.aside];
            wq5ship::appendCopyValue(text, m_settings.host);
            text += '\t';
            wq5ship::appendCopyValue(text, file.name);
            text += '\t' + std::to_string(file.generation) + '\t' + std::to_string(event.offset) + '\t';
            wq5ship::appendCopyBytea(text, aside.bytes);
            text += '\t';
            wq5ship::appendCopyValue(text, aside.reason);
            text += '\n';
        }
        if (!copy("COPY wq5.set_aside (log_host, log_file, log_generation, log_offset, line, reason) FROM STDIN",
                  {text}))
            return failure(nullptr);
    }
    for (const wq5ship::Position& position : m_batch.positions(lo, hi)) {
        const wq5ship::FileRef& file = *position.file;
        const std::string generation = std::to_string(file.generation), dev = std::to_string(file.id.dev),
                          ino = std::to_string(file.id.ino), offset = std::to_string(position.offset),
                          size = std::to_string(position.size), records = std::to_string(position.records);
        const char* values[] = {m_settings.host.c_str(), file.name.c_str(), generation.c_str(), dev.c_str(),
                                ino.c_str(), file.head.c_str(), offset.c_str(), size.c_str(), records.c_str()};
        result = PQexecParams(
            conn,
            "INSERT INTO wq5.position (log_host, log_file, log_generation, file_device, file_inode, file_head, "
            "byte_offset, file_size, records, updated) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, now()) "
            "ON CONFLICT (log_host, log_file) DO UPDATE SET log_generation = EXCLUDED.log_generation, "
            "file_device = EXCLUDED.file_device, file_inode = EXCLUDED.file_inode, file_head = EXCLUDED.file_head, "
            "byte_offset = EXCLUDED.byte_offset, file_size = EXCLUDED.file_size, records = EXCLUDED.records, "
            "updated = now()",
            9, nullptr, values, nullptr, nullptr, 0);
        if (PQresultStatus(result) != PGRES_COMMAND_OK)
            return failure(result);
        PQclear(result);
    }
    result = PQexec(conn, "COMMIT");
    if (PQresultStatus(result) != PGRES_COMMAND_OK)
        return failure(result);
    PQclear(result);
    m_link.resetBackoff();
    if (m_link.metrics() != nullptr)
        m_link.metrics()->committed(m_batch, lo, hi);
    reportAsides(lo, hi);
    return Stored;
}

void BatchStore::reportAsides(size_t lo, size_t hi)
{
    for (size_t i = lo; i < hi; ++i) {
        const Event& event = m_batch.events[i];
        if (event.kind != Event::Aside)
            continue;
        const wq5ship::FileRef& file = m_batch.files[event.file];
        say("set aside", "host " + m_settings.host + ", file " + file.name + " (generation " +
                             std::to_string(file.generation) + "), offset " + std::to_string(event.offset) +
                             ", line " + std::to_string(event.line) + ": " + m_batch.asides[event.aside].reason);
    }
}

// After a failed attempt: a pause when the store answered with an error,
// a new connection when it broke, and the positions it holds, which say
// how much of the batch went in (an attempt whose outcome was lost).
bool BatchStore::recover(size_t& lo)
{
    for (;;) {
        if (g_stop)
            return false;  // stopping: what is not stored stays in the files
        if (m_pauseFirst) {
            m_pauseFirst = false;
            std::string what = "batch not stored: " + m_link.error();
            const std::string& code = m_link.sqlState();
            if (code == "42P01" || code == "3F000" || code == "42703" || code == "42883")
                what += " (run sql/schema.sql of the build, /usr/share/wq5collector/schema.sql installed, on the database)";
            m_link.backoff(what);
            continue;
        }
        if (!m_link.connected()) {
            say("error", "connection to the store lost: " + m_link.error());
            if (!m_link.connect())
                return false;
        }
        std::map<std::string, StoredFile> files;
        if (!m_link.loadPositions(files)) {
            if (m_link.connected())
                m_pauseFirst = true;
            continue;
        }
        std::map<std::string, wq5ship::StoredPosition> stored;
        for (const auto& [name, file] : files)
            stored[name] = {file.generation, file.offset};
        lo = m_batch.firstUnstored(lo, stored);
        return true;
    }
}

bool BatchStore::reject(size_t at)
{
    Event& event = m_batch.events[at];
    const wq5ship::FileRef& file = m_batch.files[event.file];
    if (event.kind == Event::Row) {
        // The line back from its row, as the file holds it.
        const std::string_view row(m_batch.copy[event.table].data() + event.from, event.to - event.from);
        m_batch.asides.push_back({wq5ship::lineOfRow(row, 5, wq5log::schemas()[event.table].tag, m_settings.delimiter),
                                  "the store rejects it: " + m_link.error()});
        event.kind = Event::Aside;
        event.aside = static_cast<uint32_t>(m_batch.asides.size() - 1);
        return true;
    }
    if (event.kind == Event::Aside) {
        say("error", "host " + m_settings.host + ", file " + file.name + " (generation " +
                         std::to_string(file.generation) + "), offset " + std::to_string(event.offset) +
                         ": not even wq5.set_aside takes this line (" + m_link.error() + "); passed over");
        event.kind = Event::Skipped;
        return true;
    }
    // Only its position, and the store still rejects it: not the data, then;
    // tried again after a pause, as any other refusal.
    m_pauseFirst = true;
    return false;
}

// ---- Reading ----------------------------------------------------------------

// How far one log file is read (every line up to `offset` is in a batch).
struct FileState : StoredFile {
    uint32_t ref = UINT32_MAX;  // its FileRef in the batch being built
};

class Shipper {
public:
    explicit Shipper(const Settings& settings)
        : m_settings(settings),
          m_metrics(m_settings.metricsFile.empty() ? nullptr : std::make_unique<ShipMetrics>(m_settings)),
          m_link(m_settings, m_metrics.get())
    {
        m_batch = std::make_unique<Batch>();
        wq5ship::appendCopyValue(m_hostCopy, m_settings.host);
    }
    ~Shipper()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int run();

private:
    // Reading side.
    void onRecord(const wq5log::Record& record);
    void onBad(const wq5log::BadLine& bad);
    uint64_t startAt(const wq5log::LogFile& file, const wq5log::FileId& id);
    void onGone(const std::string& name);
    void lookAtSizes();
    std::string headDigest();
    uint32_t fileRef(const std::string& name, FileState& state);
    void add(Event event, const std::string& name);
    void addAside(const std::string& name, uint64_t offset, uint64_t end, long line, std::string bytes,
                  std::string reason);
    void finishPending(uint64_t next = UINT64_MAX);
    bool handOff(bool wait, bool last = false);
    // Sending side.
    void send();

    const Settings m_settings;
    std::unique_ptr<ShipMetrics> m_metrics;  // null without WQ5SHIP_METRICS_FILE
    Link m_link;
    std::string m_hostCopy;  // the host as a COPY value
    std::vector<std::vector<wq5ship::SqlType>> m_types;
    std::map<std::string, FileState> m_files;
    std::unique_ptr<Batch> m_batch;  // being built
    Clock::time_point m_sizesLooked;
    // The file being read, opened again here: the bytes of its bad lines
    // and its head are read through it, even once it is removed.
    int m_fd = -1;
    std::string m_fileName;
    // A bad line reported last, whose end is known for sure only once the
    // next line is (a whole record may follow its torn start on one line).
    struct Pending {
        bool set = false;
        std::string name, reason, bytes;
        uint64_t offset = 0, end = 0;
        long line = 0;
    } m_pending;

    // The hand-off between the two threads: `m_full` is the batch being
    // stored (the reader waits while there is one), `m_spare` an empty one.
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<Batch> m_full, m_spare;
    bool m_readingDone = false;
    std::set<std::pair<size_t, std::string>> m_madeDays;  // sender only
};

std::string Shipper::headDigest()
{
    struct stat status;
    char bytes[HEAD_BYTES];
    if (m_fd < 0 || fstat(m_fd, &status) != 0 || status.st_size < static_cast<off_t>(HEAD_BYTES) ||
        pread(m_fd, bytes, sizeof(bytes), 0) != static_cast<ssize_t>(HEAD_BYTES))
        return std::string();
    char text[17];
    std::snprintf(text, sizeof(text), "%016" PRIx64, wq5log::hashText(std::string_view(bytes, sizeof(bytes))));
    return text;
}

uint64_t Shipper::startAt(const wq5log::LogFile& file, const wq5log::FileId& id)
{
    finishPending();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat status;
    if (m_fd >= 0 && (fstat(m_fd, &status) != 0 || static_cast<uint64_t>(status.st_dev) != id.dev ||
                      static_cast<uint64_t>(status.st_ino) != id.ino)) {
        ::close(m_fd);  // already another file under that name
        m_fd = -1;
    }
    m_fileName = file.name;
    FileState& state = m_files[file.name];
    if (state.generation != 0 && state.id == id && (state.head.empty() || state.head == headDigest()))
        return state.offset;
    if (state.generation != 0)
        say("info", file.name + ": a new file under this name; shipping it as generation " +
                        std::to_string(state.generation + 1));
    // Another file under a name already shipped: a new generation, from
    // its start. Lines of the old one still in the batch keep theirs.
    state.generation += 1;
    state.id = id;
    state.head.clear();
    state.offset = 0;
    state.size = m_fd >= 0 && fstat(m_fd, &status) == 0 ? static_cast<uint64_t>(status.st_size) : 0;
    state.records = 0;
    state.ref = UINT32_MAX;
    return 0;
}

// The batch's entry of a file's current generation (a FileState's `ref`
// may name an entry of an earlier batch: the name and generation tell).
uint32_t Shipper::fileRef(const std::string& name, FileState& state)
{
    if (state.ref >= m_batch->files.size() || m_batch->files[state.ref].generation != state.generation ||
        m_batch->files[state.ref].name != name) {
        wq5ship::FileRef ref;
        ref.name = name;
        ref.generation = state.generation;
        ref.id = state.id;
        m_batch->files.push_back(std::move(ref));
        state.ref = static_cast<uint32_t>(m_batch->files.size() - 1);
    }
    if (m_batch->files[state.ref].head != state.head)
        m_batch->files[state.ref].head = state.head;
    return state.ref;
}

void Shipper::add(Event event, const std::string& name)
{
    FileState& state = m_files[name];
    event.file = fileRef(name, state);
    event.records = ++state.records;
    event.size = state.size;
    state.offset = event.end;
    state.size = std::max(state.size, event.end);
    m_batch->events.push_back(event);
    if (m_batch->size() >= m_settings.batch)
        handOff(true);
}

void Shipper::addAside(const std::string& name, uint64_t offset, uint64_t end, long line, std::string bytes,
                       std::string reason)
{
    Event event;
    event.kind = Event::Aside;
    event.offset = offset;
    event.end = end;
    event.line = line;
    event.aside = static_cast<uint32_t>(m_batch->asides.size());
    m_batch->asides.push_back({std::move(bytes), std::move(reason)});
    add(event, name);
}

void Shipper::finishPending(uint64_t next)
{
    if (!m_pending.set)
        return;
    m_pending.set = false;
    if (next > m_pending.offset && next < m_pending.end) {
        m_pending.end = next;
        m_pending.bytes.resize(std::min<size_t>(m_pending.bytes.size(), next - m_pending.offset));
    }
    addAside(m_pending.name, m_pending.offset, m_pending.end, m_pending.line, std::move(m_pending.bytes),
             std::move(m_pending.reason));
}

void Shipper::onRecord(const wq5log::Record& record)
{
    if (g_stop)
        return;  // nothing more goes into a batch once stopping
    finishPending(record.offset);
    const std::string& name = record.file->name;
    FileState& state = m_files[name];
    if (state.head.empty())
        state.head = headDigest();
    const size_t table = static_cast<size_t>(record.schema - wq5log::schemas().data());
    std::string problem = wq5ship::recordProblem(record, m_types[table]);
    if (!problem.empty()) {
        addAside(name, record.offset, record.end, record.line, std::string(record.text), std::move(problem));
        return;
    }
    Event event;
    event.kind = Event::Row;
    event.table = static_cast<uint8_t>(table);
    event.offset = record.offset;
    event.end = record.end;
    event.line = record.line;
    const std::string_view day = record.column(record.schema->date);
    event.day = m_batch->dayIndex(day);
    std::string& out = m_batch->copy[table];
    event.from = out.size();
    char numbers[48];
    char* end = std::to_chars(numbers, numbers + 16, state.generation).ptr;
    *end++ = '\t';
    end = std::to_chars(end, numbers + sizeof(numbers) - 1, record.offset).ptr;
    *end++ = '\t';
    out += m_hostCopy;
    out += '\t';
    wq5ship::appendCopyValue(out, name);
    out += '\t';
    out.append(numbers, static_cast<size_t>(end - numbers));
    out.append(day.data(), day.size());
    for (std::string_view value : record.columns) {
        out += '\t';
        wq5ship::appendCopyValue(out, value);
    }
    out += '\n';
    event.to = out.size();
    ++m_batch->rows;
    add(event, name);
}

// A line that is not a whole record: its bytes, read again from the file,
// up to its newline (or the end of the file, where it ends there).
void Shipper::onBad(const wq5log::BadLine& bad)
{
    if (g_stop)
        return;
    finishPending(bad.offset);
    m_pending.set = true;
    m_pending.name = bad.file->name;
    m_pending.offset = bad.offset;
    m_pending.line = bad.line;
    m_pending.reason = "not a whole record: " + bad.reason;
    m_pending.bytes.clear();
    uint64_t at = bad.offset;
    bool ended = false;
    char buffer[65536];
    while (!ended && m_fd >= 0 && bad.file->name == m_fileName) {
        const ssize_t got = pread(m_fd, buffer, sizeof(buffer), static_cast<off_t>(at));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(got)));
        const size_t length = newline != nullptr ? static_cast<size_t>(newline - buffer) : static_cast<size_t>(got);
        m_pending.bytes.append(buffer, std::min(length, LONGEST_ASIDE - m_pending.bytes.size()));
        at += length + (newline != nullptr ? 1 : 0);
        ended = newline != nullptr;
    }
    m_pending.end = at;
    if (at - bad.offset > m_pending.bytes.size() + (ended ? 1 : 0))
        m_pending.reason += " (" + std::to_string(at - bad.offset) + " bytes; the first " +
                            std::to_string(m_pending.bytes.size()) + " kept)";
    if (m_fd < 0 || bad.file->name != m_fileName)
        m_pending.reason += " (its bytes could no longer be read)";
}

// Remembers the size of every log file, so that a file deleted before it
// was shipped whole can be reported with the bytes it took along: one
// that is gone now, but for the one being read (its bytes are still read
// through the open file).
void Shipper::lookAtSizes()
{
    std::vector<wq5log::LogFile> files;
    std::string error;
    m_sizesLooked = Clock::now();
    if (!wq5log::listLogFiles(m_settings.dir, files, error))
        return;
    std::set<std::string> listed;
    for (const wq5log::LogFile& file : files) {
        listed.insert(file.name);
        struct stat status;
        if (stat(file.path.c_str(), &status) == 0) {
            FileState& state = m_files[file.name];
            state.size = std::max(state.size, static_cast<uint64_t>(status.st_size));
            if (m_metrics != nullptr)
                m_metrics->seen(file.name, static_cast<uint64_t>(status.st_size), state.offset);
        }
    }
    for (auto& [name, state] : m_files)
        if (state.size > state.offset && listed.count(name) == 0 && name != m_fileName)
            onGone(name);
}

void Shipper::onGone(const std::string& name)
{
    FileState& state = m_files[name];
    if (state.size > state.offset)
        say("error", name + ": removed before it was shipped whole; " + std::to_string(state.size - state.offset) +
                         " bytes never reached the store");
    state.size = state.offset;
    if (m_metrics != nullptr)
        m_metrics->gone(name);
}

// Gives the batch built to the sender. With `wait`, waits until the sender
// has stored the one before (looking at the files' sizes meanwhile); a
// stop ends the wait, but for the `last` batch.
bool Shipper::handOff(bool wait, bool last)
{
    if (m_batch->size() == 0)
        return true;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_full != nullptr) {
        if (!wait || (g_stop && !last))
            return false;
        m_changed.wait_for(lock, std::chrono::milliseconds(200));
        if (Clock::now() - m_sizesLooked >= std::chrono::seconds(1)) {
            lock.unlock();
            lookAtSizes();
            lock.lock();
        }
    }
    m_full = std::move(m_batch);
    m_batch = m_spare != nullptr ? std::move(m_spare) : std::make_unique<Batch>();
    m_changed.notify_all();
    return true;
}

// The sender's thread: stores each batch handed over, in order. Once one
// could not be stored (stopping), no later one is: its positions would
// pass over the lines of the one before.
void Shipper::send()
{
    bool givenUp = false;
    for (;;) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [this] { return m_full != nullptr || m_readingDone; });
        if (m_full == nullptr)
            return;
        Batch& batch = *m_full;
        lock.unlock();
        if (!givenUp) {
            BatchStore store(m_link, batch, m_settings, m_madeDays);
            size_t lo = 0;
            givenUp = !wq5ship::storeAll(store, lo, batch.size());
        }
        lock.lock();
        m_full->clear();
        m_spare = std::move(m_full);
        m_changed.notify_all();
    }
}

int Shipper::run()
{
    // The store first: the positions say where to resume.
    std::map<std::string, StoredFile> stored;
    while (!g_stop) {
        if (!m_link.connect())
            return 0;  // stopped before the store was ever reached
        if (m_link.loadPositions(stored))
            break;
        m_link.disconnect();
        m_link.backoff("cannot read the positions: " + m_link.error());
    }
    if (g_stop)
        return 0;
    m_link.resetBackoff();
    m_types = m_link.types();
    for (const auto& [name, file] : stored)
        static_cast<StoredFile&>(m_files[name]) = file;
    lookAtSizes();  // files that were being shipped and are gone now are reported

    std::thread sender([this] { send(); });
    wq5log::Options options;
    options.inputs = {m_settings.dir};
    options.delimiter = m_settings.delimiter;
    options.follow = true;
    wq5log::Reader reader(
        options, [this](const wq5log::Record& record) { onRecord(record); },
        [this](const wq5log::BadLine& bad) { onBad(bad); });
    reader.startAt([this](const wq5log::LogFile& file, const wq5log::FileId& id) { return startAt(file, id); });
    reader.onGone([this](const wq5log::LogFile& file) { onGone(file.name); });
    reader.onIdle([this] {
        finishPending();
        handOff(false);
        if (Clock::now() - m_sizesLooked >= std::chrono::seconds(1))
            lookAtSizes();
    });
    std::string error;
    const bool ok = reader.run(g_stop, error);
    if (!ok)
        say("error", error);
    // Stopping: the batch built goes in if the store takes it at once; a
    // bad line whose end is not sure yet stays for the next start.
    if (!g_stop)
        finishPending();
    handOff(true, true);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_readingDone = true;
        m_changed.notify_all();
    }
    sender.join();
    if (m_metrics != nullptr)
        m_metrics->stop();
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("wq5ship %s\n", WQ5SHIP_VERSION);
            return 0;
        }
        std::fprintf(stderr, "wq5ship: unknown option %s\n%s", arg.c_str(), USAGE);
        return 2;
    }

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    char hostname[256] = "";
    if (gethostname(hostname, sizeof(hostname) - 1) != 0)
        std::strcpy(hostname, "wq5coll");
    Settings settings;
    settings.host = setting("WQ5SHIP_HOST", setting("WQ5_COLLECTOR_ID", hostname));
    settings.dir = setting("WQ5SHIP_LOG_DIR", setting("WQ5_LOG_DIR", "log"));
    settings.conninfo = setting("WQ5SHIP_CONNINFO", "");
    settings.metricsFile = setting("WQ5SHIP_METRICS_FILE", "");
    std::string intervalProblem;
    settings.metricsIntervalS =
        wq5metrics::parseInterval(std::getenv(wq5metrics::INTERVAL_SETTING), &intervalProblem);
    if (!intervalProblem.empty() && !settings.metricsFile.empty())
        say("error", intervalProblem);
    settings.delimiter = wq5log::defaultDelimiter();
    const std::string batchText = setting("WQ5SHIP_BATCH_RECORDS", "5000");
    char* end = nullptr;
    const long batch = std::strtol(batchText.c_str(), &end, 10);
    if (end == batchText.c_str() || *end != '\0' || batch < 1 || batch > 10000000) {
        say("error", "WQ5SHIP_BATCH_RECORDS must be a number from 1 to 10000000, not \"" +
                         wq5ship::printable(batchText) + "\"");
        return 2;
    }
    settings.batch = static_cast<size_t>(batch);
    const std::string hostProblem = wq5ship::textProblem(settings.host);
    if (!hostProblem.empty()) {
        say("error", "the host name \"" + wq5ship::printable(settings.host) + "\" " + hostProblem);
        return 2;
    }
    if (!settings.conninfo.empty()) {
        // A connection string libpq cannot read fails now, not on every retry.
        char* message = nullptr;
        PQconninfoOption* options = PQconninfoParse(settings.conninfo.c_str(), &message);
        if (options == nullptr) {
            say("error", "WQ5SHIP_CONNINFO: " + oneLine(message != nullptr ? message : "out of memory"));
            PQfreemem(message);
            return 2;
        }
        PQconninfoFree(options);
    }
    Shipper shipper(settings);
    return shipper.run();
}
