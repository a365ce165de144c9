// wq5ship: ships the records of one collector's log directory into
// PostgreSQL, every record exactly once, through outages of the store, of
// the network and of the shipper itself.
//
// It follows the directory as `wq5cat --follow` does (day and sequence
// order, size rollover, UTC midnight, whole records only) and sends the
// records in batches, one COPY per table, into the schema of
// sql/schema.sql. How far each file is shipped (its offset, generation and
// identity) is written in the same transaction as the batch and read back
// at start, so a batch is either stored with its position or not at all.
// When a commit's outcome is unknown (the connection broke), the stored
// position tells afterwards whether the batch is in.
//
// While the store cannot be reached it retries with a capped backoff; the
// reading waits meanwhile, so memory holds one batch at most and the log
// files are the buffer. SIGTERM or SIGINT ends it after the batch in
// flight, with exit status 0.
//
// Settings: libpq's PG* variables or WQ5SHIP_CONNINFO; WQ5SHIP_LOG_DIR
// (else WQ5_LOG_DIR, else "log"); WQ5SHIP_HOST (else WQ5_COLLECTOR_ID,
// else the host name); WQ5SHIP_BATCH_RECORDS (5000); WQ5_FIELD_DELIMITER.
#include <fcntl.h>
#include <libpq-fe.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/wq5log.h"

namespace {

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

// libpq's messages end in (and may hold) newlines and tabs: one line of
// them, each run of white space one blank.
std::string oneLine(const char* message)
{
    std::string text;
    for (const char* c = message; *c != '\0'; ++c) {
        const bool blank = *c == ' ' || *c == '\n' || *c == '\t' || *c == '\r';
        if (!blank)
            text += *c;
        else if (!text.empty() && text.back() != ' ')
            text += ' ';
    }
    if (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

void say(const char* level, const std::string& text)
{
    std::fprintf(stderr, "wq5ship: %s: %s\n", level, text.c_str());
    std::fflush(stderr);
}

// Sleeps up to `ms`, returning early (false) once a stop is requested.
bool pause(long ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!g_stop) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return true;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(100)));
    }
    return false;
}

// The first bytes of a log file, as hex of an FNV-1a digest: together with
// device and inode, what tells a file made again under an old name from
// the old one (an inode may be reused once the old file is gone). A record
// is written whole and is longer than these bytes, so they are final as
// soon as the file holds one record.
constexpr size_t HEAD_BYTES = 64;

std::string headDigest(const std::string& path, const wq5log::FileId& id)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    struct stat status;
    char bytes[HEAD_BYTES];
    ssize_t got = -1;
    if (fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_dev) == id.dev &&
        static_cast<uint64_t>(status.st_ino) == id.ino && status.st_size >= static_cast<off_t>(HEAD_BYTES))
        got = pread(fd, bytes, sizeof(bytes), 0);
    ::close(fd);
    if (got != static_cast<ssize_t>(HEAD_BYTES))
        return std::string();
    char text[17];
    std::snprintf(text, sizeof(text), "%016" PRIx64, wq5log::hashText(std::string_view(bytes, sizeof(bytes))));
    return text;
}

// COPY's text format: a backslash, tab, newline or carriage return inside a
// value is written as an escape.
void appendCopyValue(std::string& out, std::string_view value)
{
    for (char c : value) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
}

// How far one log file is shipped.
struct FileState {
    int generation = 0;  // 0: never seen
    wq5log::FileId id;
    std::string head;
    uint64_t offset = 0;  // just past the last record stored
    uint64_t size = 0;    // the file's size when last looked at
    long records = 0;
};

// The records read but not yet stored: one COPY text per table, and per
// file where the batch starts and ends.
struct Batch {
    struct Part {
        int generation = 0;
        uint64_t from = 0, to = 0;
        long records = 0;
    };
    std::vector<std::string> copy;  // per schema, in wq5log::schemas() order
    std::map<std::string, Part> files;
    std::set<std::pair<size_t, std::string>> days;  // (schema, "YYYY-MM-DD")
    long records = 0;

    void clear()
    {
        for (std::string& text : copy)
            text.clear();
        files.clear();
        days.clear();
        records = 0;
    }
};

class Shipper {
public:
    Shipper(std::string conninfo, std::string host, std::string dir, long batchRecords, char delimiter)
        : m_conninfo(std::move(conninfo)), m_host(std::move(host)), m_dir(std::move(dir)),
          m_batchRecords(batchRecords), m_delimiter(delimiter)
    {
        m_batch.copy.resize(wq5log::schemas().size());
    }
    ~Shipper() { disconnect(); }

    int run();

private:
    bool connect();
    void disconnect();
    bool loadPositions();
    bool exec(const char* sql, int count = 0, const char* const* values = nullptr,
              ExecStatusType want = PGRES_COMMAND_OK, PGresult** keep = nullptr);
    bool addPartitions();
    bool copyBatch();
    bool commitOnce();
    bool flush();
    bool batchAlreadyStored();
    void onRecord(const wq5log::Record& record);
    uint64_t startAt(const wq5log::LogFile& file, const wq5log::FileId& id);
    void onGone(const std::string& name);
    void lookAtSizes();
    void reportLostFiles();

    std::string m_conninfo, m_host, m_dir;
    long m_batchRecords;
    char m_delimiter;
    PGconn* m_conn = nullptr;
    std::map<std::string, FileState> m_files;
    std::set<std::pair<size_t, std::string>> m_madeDays;
    Batch m_batch;
    long m_backoffMs = 0;
    long m_badRecords = 0;
    std::chrono::steady_clock::time_point m_sizesLooked;
};

bool Shipper::exec(const char* sql, int count, const char* const* values, ExecStatusType want, PGresult** keep)
{
    PGresult* result = PQexecParams(m_conn, sql, count, nullptr, values, nullptr, nullptr, 0);
    const bool ok = PQresultStatus(result) == want;
    if (!ok)
        say("error", std::string("store: ") + oneLine(PQresultErrorMessage(result)));
    if (ok && keep != nullptr)
        *keep = result;
    else
        PQclear(result);
    return ok;
}

void Shipper::disconnect()
{
    if (m_conn != nullptr)
        PQfinish(m_conn);
    m_conn = nullptr;
}

// Connects, retrying with a backoff from 0.5 s doubling up to 30 s until it
// succeeds or a stop is requested.
bool Shipper::connect()
{
    while (!g_stop) {
        disconnect();
        m_conn = PQconnectdb(m_conninfo.c_str());
        if (PQstatus(m_conn) == CONNECTION_OK && loadPositions()) {
            if (m_backoffMs > 0)
                say("info", "connected to the store again");
            m_backoffMs = 0;
            return true;
        }
        m_backoffMs = m_backoffMs == 0 ? 500 : std::min(m_backoffMs * 2, 30000L);
        say("error", std::string("cannot reach the store: ") + oneLine(PQerrorMessage(m_conn)) +
                         "; trying again in " + std::to_string(m_backoffMs) + " ms");
        disconnect();
        pause(m_backoffMs);
    }
    return false;
}

// Reads back how far every file of this host is shipped.
bool Shipper::loadPositions()
{
    const char* values[] = {m_host.c_str()};
    PGresult* result = nullptr;
    if (!exec("SELECT log_file, log_generation, file_device, file_inode, file_head, byte_offset, file_size, records "
              "FROM wq5.position WHERE log_host = $1",
              1, values, PGRES_TUPLES_OK, &result))
        return false;
    for (int row = 0; row < PQntuples(result); ++row) {
        FileState& state = m_files[PQgetvalue(result, row, 0)];
        const int generation = std::atoi(PQgetvalue(result, row, 1));
        // A newer file under that name, not stored yet, is known here only.
        if (state.generation > generation)
            continue;
        state.generation = std::atoi(PQgetvalue(result, row, 1));
        state.id.dev = std::strtoull(PQgetvalue(result, row, 2), nullptr, 10);
        state.id.ino = std::strtoull(PQgetvalue(result, row, 3), nullptr, 10);
        state.head = PQgetvalue(result, row, 4);
        state.offset = std::strtoull(PQgetvalue(result, row, 5), nullptr, 10);
        state.size = std::max(state.size, static_cast<uint64_t>(std::strtoull(PQgetvalue(result, row, 6), nullptr, 10)));
        state.records = std::atol(PQgetvalue(result, row, 7));
    }
    PQclear(result);
    return true;
}

// The daily partitions the batch needs, each made once (in a transaction
// of its own: a partition made for a batch that then fails does no harm).
bool Shipper::addPartitions()
{
    const auto& schemas = wq5log::schemas();
    for (size_t s = 0; s < schemas.size(); ++s) {
        std::string days;
        for (const auto& day : m_batch.days)
            if (day.first == s && m_madeDays.count(day) == 0)
                days += (days.empty() ? "{" : ",") + day.second;
        if (days.empty())
            continue;
        days += "}";
        const char* values[] = {schemas[s].tag, days.c_str()};
        if (!exec("SELECT wq5.add_partitions($1, $2::date[])", 2, values, PGRES_TUPLES_OK))
            return false;
        for (const auto& day : m_batch.days)
            if (day.first == s)
                m_madeDays.insert(day);
    }
    return true;
}

bool Shipper::copyBatch()
{
    const auto& schemas = wq5log::schemas();
    for (size_t s = 0; s < schemas.size(); ++s) {
        if (m_batch.copy[s].empty())
            continue;
        std::string sql = std::string("COPY wq5.") + schemas[s].tag +
                          " (log_host, log_file, log_generation, log_offset, start_day";
        for (const wq5log::Column& column : schemas[s].columns)
            sql += std::string(", ") + column.name;
        sql += ") FROM STDIN";
        if (!exec(sql.c_str(), 0, nullptr, PGRES_COPY_IN))
            return false;
        const std::string& data = m_batch.copy[s];
        bool sent = true;
        // In pieces of 1 MiB: libpq queues what it cannot send at once.
        for (size_t at = 0; at < data.size() && sent; at += 1 << 20) {
            const size_t size = std::min<size_t>(1 << 20, data.size() - at);
            sent = PQputCopyData(m_conn, data.data() + at, static_cast<int>(size)) == 1;
        }
        if (PQputCopyEnd(m_conn, sent ? nullptr : "the shipper could not send the batch") != 1)
            sent = false;
        bool ok = sent;
        while (PGresult* result = PQgetResult(m_conn)) {
            if (PQresultStatus(result) != PGRES_COMMAND_OK) {
                say("error", std::string("store: COPY into wq5.") + schemas[s].tag + ": " + oneLine(PQresultErrorMessage(result)));
                ok = false;
            }
            PQclear(result);
        }
        if (!ok)
            return false;
    }
    return true;
}

// One attempt to store the batch with its positions, in one transaction.
bool Shipper::commitOnce()
{
    if (!addPartitions() || !exec("BEGIN") || !copyBatch())
        return false;
    for (const auto& [name, part] : m_batch.files) {
        const FileState& state = m_files[name];
        const std::string generation = std::to_string(part.generation), dev = std::to_string(state.id.dev),
                          ino = std::to_string(state.id.ino), offset = std::to_string(part.to),
                          size = std::to_string(std::max(state.size, part.to)),
                          records = std::to_string(state.records + part.records);
        const char* values[] = {m_host.c_str(), name.c_str(), generation.c_str(), dev.c_str(), ino.c_str(),
                                state.head.c_str(), offset.c_str(), size.c_str(), records.c_str()};
        if (!exec("INSERT INTO wq5.position (log_host, log_file, log_generation, file_device, file_inode, file_head, "
                  "byte_offset, file_size, records, updated) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, now()) "
                  "ON CONFLICT (log_host, log_file) DO UPDATE SET log_generation = EXCLUDED.log_generation, "
                  "file_device = EXCLUDED.file_device, file_inode = EXCLUDED.file_inode, file_head = EXCLUDED.file_head, "
                  "byte_offset = EXCLUDED.byte_offset, file_size = EXCLUDED.file_size, records = EXCLUDED.records, "
                  "updated = now()",
                  9, values))
            return false;
    }
    return exec("COMMIT");
}

// After a failed attempt on a connection made again: whether the store has
// the batch already (the connection broke after the commit went through).
bool Shipper::batchAlreadyStored()
{
    for (const auto& [name, part] : m_batch.files) {
        const FileState& state = m_files[name];
        if (state.generation != part.generation || state.offset < part.to)
            return false;
    }
    return true;
}

// Stores the batch, retrying until it is in or a stop is requested.
bool Shipper::flush()
{
    if (m_batch.records == 0)
        return true;
    for (;;) {
        if (m_conn == nullptr || PQstatus(m_conn) != CONNECTION_OK) {
            // Positions are read back on connecting: they tell whether an
            // attempt whose outcome was lost went through.
            if (!connect())
                return false;
            if (batchAlreadyStored())
                break;
        }
        if (commitOnce()) {
            for (const auto& [name, part] : m_batch.files) {
                FileState& state = m_files[name];
                state.offset = part.to;
                state.records += part.records;
                state.size = std::max(state.size, part.to);
            }
            break;
        }
        if (PQstatus(m_conn) == CONNECTION_OK) {
            // The store answered with an error (a missing table, a full
            // disk): the batch stays, and is tried again after a pause.
            PGresult* result = PQexec(m_conn, "ROLLBACK");
            PQclear(result);
            m_backoffMs = m_backoffMs == 0 ? 500 : std::min(m_backoffMs * 2, 30000L);
            say("error", "batch not stored; trying again in " + std::to_string(m_backoffMs) + " ms");
            if (!pause(m_backoffMs))
                return false;
        } else {
            disconnect();
        }
    }
    m_backoffMs = 0;
    m_batch.clear();
    return true;
}

uint64_t Shipper::startAt(const wq5log::LogFile& file, const wq5log::FileId& id)
{
    FileState& state = m_files[file.name];
    if (state.generation != 0 && state.id == id &&
        (state.head.empty() || state.head == headDigest(file.path, id)))
        return state.offset;
    if (state.generation != 0) {
        // Another file under a name already shipped: a new generation,
        // from its start. Rows of the old one in the batch go first.
        if (m_batch.files.count(file.name) != 0 && !flush())
            return state.offset;  // stopping: nothing more is read
        say("info", file.name + ": a new file under this name; shipping it as generation " +
                        std::to_string(state.generation + 1));
    }
    state.generation += 1;
    state.id = id;
    state.head.clear();
    state.offset = 0;
    state.size = 0;
    state.records = 0;
    return 0;
}

void Shipper::onRecord(const wq5log::Record& record)
{
    if (g_stop)
        return;
    const wq5log::Schema& schema = *record.schema;
    // A number the store cannot take would stop every later batch: such a
    // record is reported and passed over instead.
    for (size_t c = 0; c < schema.columns.size(); ++c) {
        int64_t number;
        if (schema.columns[c].numeric && !wq5log::parseNumber(record.column(c), number)) {
            say("error", record.file->name + ": offset " + std::to_string(record.offset) + ": column " +
                             schema.columns[c].name + " is not a number; record not shipped");
            ++m_badRecords;
            return;
        }
    }
    FileState& state = m_files[record.file->name];
    if (state.head.empty())
        state.head = headDigest(record.file->path, record.id);
    const size_t s = static_cast<size_t>(&schema - wq5log::schemas().data());
    // The partition day: the record's start date, else the file's day.
    std::string day(record.column(schema.date));
    int64_t seconds;
    if (!wq5log::recordStart(record, seconds)) {
        const std::string& d = record.file->day;
        day = d.size() == 8 ? d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) : "1970-01-01";
    }
    m_batch.days.emplace(s, day);
    std::string& out = m_batch.copy[s];
    appendCopyValue(out, m_host);
    out += '\t';
    appendCopyValue(out, record.file->name);
    out += '\t' + std::to_string(state.generation) + '\t' + std::to_string(record.offset) + '\t' + day;
    for (std::string_view value : record.columns) {
        out += '\t';
        appendCopyValue(out, value);
    }
    out += '\n';
    Batch::Part& part = m_batch.files[record.file->name];
    if (part.records == 0) {
        part.generation = state.generation;
        part.from = state.offset;
    }
    part.to = record.end;
    ++part.records;
    if (++m_batch.records >= m_batchRecords)
        flush();
}

// Remembers the size of every log file, so that a file deleted before it
// was shipped whole can be reported with the bytes it took along.
void Shipper::lookAtSizes()
{
    std::vector<wq5log::LogFile> files;
    std::string error;
    if (!wq5log::listLogFiles(m_dir, files, error))
        return;
    for (const wq5log::LogFile& file : files) {
        struct stat status;
        if (stat(file.path.c_str(), &status) == 0) {
            FileState& state = m_files[file.name];
            state.size = std::max(state.size, static_cast<uint64_t>(status.st_size));
        }
    }
    m_sizesLooked = std::chrono::steady_clock::now();
}

void Shipper::onGone(const std::string& name)
{
    FileState& state = m_files[name];
    if (state.size > state.offset)
        say("error", name + ": removed before it was shipped whole; " + std::to_string(state.size - state.offset) +
                         " bytes never reached the store");
    state.size = state.offset;
}

// At start: files that were being shipped and are gone now.
void Shipper::reportLostFiles()
{
    for (auto& [name, state] : m_files) {
        struct stat status;
        if (stat((m_dir + "/" + name).c_str(), &status) != 0 && errno == ENOENT)
            onGone(name);
    }
}

int Shipper::run()
{
    if (!connect())
        return 0;  // stopped before the store was ever reached
    reportLostFiles();
    lookAtSizes();
    wq5log::Options options;
    options.inputs = {m_dir};
    options.delimiter = m_delimiter;
    options.follow = true;
    wq5log::BadLineReport badLines("wq5ship");
    wq5log::Reader reader(
        options, [this](const wq5log::Record& record) { onRecord(record); },
        [&badLines](const wq5log::BadLine& bad) { badLines(bad); });
    reader.startAt([this](const wq5log::LogFile& file, const wq5log::FileId& id) { return startAt(file, id); });
    reader.onGone([this](const wq5log::LogFile& file) { onGone(file.name); });
    reader.onIdle([this] {
        flush();
        if (std::chrono::steady_clock::now() - m_sizesLooked >= std::chrono::seconds(1))
            lookAtSizes();
    });
    std::string error;
    const bool ok = reader.run(g_stop, error);
    if (!ok)
        say("error", error);
    // Stopping: the batch in flight goes in if the store takes it at once;
    // what it does not take stays in the files for the next start.
    if (m_batch.records > 0 && m_conn != nullptr && PQstatus(m_conn) == CONNECTION_OK && commitOnce())
        m_batch.clear();
    badLines.summary();
    return ok ? 0 : 1;
}

}  // namespace

int main()
{
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    char hostname[256] = "";
    if (gethostname(hostname, sizeof(hostname) - 1) != 0)
        std::strcpy(hostname, "wq5coll");
    const std::string host = setting("WQ5SHIP_HOST", setting("WQ5_COLLECTOR_ID", hostname));
    const std::string dir = setting("WQ5SHIP_LOG_DIR", setting("WQ5_LOG_DIR", "log"));
    const std::string batchText = setting("WQ5SHIP_BATCH_RECORDS", "5000");
    char* end = nullptr;
    const long batch = std::strtol(batchText.c_str(), &end, 10);
    if (end == batchText.c_str() || *end != '\0' || batch < 1 || batch > 10000000) {
        say("error", "WQ5SHIP_BATCH_RECORDS must be a number from 1 to 10000000, not \"" + batchText + "\"");
        return 2;
    }
    Shipper shipper(setting("WQ5SHIP_CONNINFO", ""), host, dir, batch, wq5log::defaultDelimiter());
    return shipper.run();
}
