// wq5cat [options] [LOG-DIR | LOG-FILE]...
// Prints the records of the collector's log files as JSON Lines (one object
// per record: the tag and every column by name), as CSV, or into an SQLite
// database; see usage() and the README. Exit status 0 when every line was a
// whole record, 1 when a line was skipped or an input could not be read,
// 2 for a wrong command line.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>
#ifdef WQ5_SQLITE
#include <sqlite3.h>
#endif

#include "tools/wq5log.h"

namespace {

using wq5log::Record;
using wq5log::Schema;

// Printed on standard error after each command-line error message, and alone on standard output
// for --help or -h.
const char USAGE[] =
    "usage: wq5cat [--csv [--out DIR] | --sqlite FILE] [--raw] [--follow]\n"
    "              [--tag TAG[,TAG]] [--since UTC] [--until UTC] [--host HOST] [--status N|Nxx]\n"
    "              [--delimiter C] [LOG-DIR | LOG-FILE]...\n"
    "Prints every whole record as one JSON object a line (default), as CSV (with\n"
    "--tag one tag to standard output, else TAG.csv per tag in DIR) or into an\n"
    "SQLite database. -1 and N/A become null (empty in CSV) unless --raw.\n"
    "Without inputs it reads $WQ5_LOG_DIR, else ./log.\n";

// Stop flag handed to reader.run; only onStopSignal sets it, and that handler is installed only
// with --follow, so without it SIGINT and SIGTERM keep their default action.
std::atomic<bool> s_stop(false);

// Sets the flag and nothing else; declared extern "C" because it is stored in sigaction's C
// handler pointer.
extern "C" void onStopSignal(int)
{
    s_stop = true;
}

// What a column holds in the default output: nothing (-1 in a number
// column, N/A in a text column), a number, or a text.
enum class Value { Null, Number, Text };

// With --raw every column is text, so -1 and N/A come out as written. Otherwise a numeric column
// is Number only when parseNumber accepts it, so a number column holding, say, "abc" becomes a
// string instead of an invalid JSON number.
Value classify(const wq5log::Column& column, std::string_view text, bool raw)
{
    if (raw)
        return Value::Text;
    if (column.numeric) {
        if (text == "-1")
            return Value::Null;
        // Only whether the text parses matters here; the sinks that need the value parse it again.
        int64_t ignored = 0;
        return wq5log::parseNumber(text, ignored) ? Value::Number : Value::Text;
    }
    return text == "N/A" ? Value::Null : Value::Text;
}

// Output written through one large buffer; records are put together in it
// piece by piece, so putting a piece costs no more than copying it.
class Out {
public:
    // The extra 4096 bytes mean a record of up to 4096 bytes, put while the buffer is below
    // FLUSH_AT (as maybeFlush leaves it), fits without growing the vector.
    explicit Out(FILE* file) : m_file(file), m_data(FLUSH_AT + 4096) {}
    // Flushes what is left, but the result is dropped; callers that must report a write failure
    // call flush through finish first.
    ~Out() { flush(); }
    void put(const char* text, size_t size)
    {
        // Grows to double, or to exactly what is needed when that is more. Example: capacity
        // 1052672, 1052000 used, a 10000-byte put: the needed 1062000 is below 2105344, so the
        // buffer doubles.
        if (m_size + size > m_data.size())
            m_data.resize(std::max(m_data.size() * 2, m_size + size));
        std::memcpy(m_data.data() + m_size, text, size);
        m_size += size;
    }
    void put(std::string_view text) { put(text.data(), text.size()); }
    void put(char c)
    {
        if (m_size == m_data.size())
            m_data.resize(m_data.size() * 2);
        m_data[m_size++] = c;
    }
    // Called once per record, so the file gets writes of at least FLUSH_AT bytes instead of one
    // per record.
    void maybeFlush()
    {
        if (m_size >= FLUSH_AT)
            flush();
    }
    // m_size is reset even when fwrite wrote short, so those bytes are dropped, not retried. m_ok
    // is sticky: once false, later flushes skip fflush and keep returning false, so finish still
    // reports an earlier failure.
    bool flush()
    {
        const bool ok = m_size == 0 || std::fwrite(m_data.data(), 1, m_size, m_file) == m_size;
        m_size = 0;
        m_ok = m_ok && ok && std::fflush(m_file) == 0;
        return m_ok;
    }

private:
    static const size_t FLUSH_AT = 1 << 20;
    FILE* m_file;
    std::vector<char> m_data;
    size_t m_size = 0;
    bool m_ok = true;
};

// `text` as UTF-8: itself when it is UTF-8, else in `scratch` with every
// byte that is not part of a UTF-8 character taken as the Latin-1
// character of its value, the same as in JSON Lines. Every other byte,
// control characters included, stays as it is.
std::string_view utf8Text(std::string_view text, std::string& scratch)
{
    // Fast path: skip plain ASCII, then step over each valid UTF-8 sequence. i stops at the first
    // byte that starts none, or at the end.
    size_t i = 0;
    while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
        ++i;
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) < 0x80)
            continue;
        // A length of 0 marks a byte that begins no valid UTF-8 character; the "- 1" below lets
        // the loop's ++i land just past a valid sequence.
        const size_t length = wq5log::utf8Length(text, i);
        if (length == 0)
            break;
        i += length - 1;
    }
    // All valid: the caller gets its own text back, with no copy, and scratch is untouched.
    if (i == text.size())
        return text;
    // Copies the valid prefix, then walks again from the first bad byte, converting each bad byte
    // and keeping valid sequences.
    scratch.assign(text.substr(0, i));
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : wq5log::utf8Length(text, i);
        if (length > 0) {
            scratch.append(text.substr(i, length));
            i += length - 1;
        } else {
            // A Latin-1 byte as two UTF-8 bytes. Example: 0xE9 gives 0xC0|3 = 0xC3 and 0x80|0x29 =
            // 0xA9.
            scratch += static_cast<char>(0xC0 | (c >> 6));
            scratch += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // The view points into scratch and is valid only until the caller next changes scratch,
    // including by passing it to another call here.
    return scratch;
}

// Output interface: write gets each record that passed the filter, idle is called through
// reader.onIdle, and finish is called once at the end.
class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
    virtual void idle() = 0;
    // Completes the output; false with `error` set when it failed.
    virtual bool finish(std::string& error) = 0;
};

// ---- JSON Lines ----------------------------------------------------------

// Appends `text` as a JSON string. Bytes that are no UTF-8 are taken as
// Latin-1 characters, as in CSV and SQLite (see utf8Text), so that nothing
// of the record is lost.
void appendJsonString(Out& out, std::string_view text)
{
    static const char HEX[] = "0123456789abcdef";
    out.put('"');
    // Bytes from run up to i are still pending; each escape first puts them out in one piece, so
    // plain stretches cost one copy.
    size_t run = 0;  // start of the bytes that go out as they are
    // Bytes that go out as they are: printable ASCII but the quote and the
    // backslash.
    static const struct Plain {
        // Built once, as a function-local static. Control characters, the quote, the backslash and
        // every byte from 0x80 stay false.
        bool byte[256];
        Plain() : byte()
        {
            for (int c = 0x20; c < 0x80; ++c)
                byte[c] = c != '"' && c != '\\';
        }
    } PLAIN;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (PLAIN.byte[c]) {
            ++i;
            continue;
        }
        // A valid UTF-8 sequence joins the pending run unchanged; only a byte that starts none
        // falls through to the Latin-1 branch.
        if (c >= 0x80) {
            const size_t length = wq5log::utf8Length(text, i);
            if (length > 0) {
                i += length;
                continue;
            }
        }
        out.put(text.data() + run, i - run);
        switch (c) {
        case '"': out.put("\\\"", 2); break;
        case '\\': out.put("\\\\", 2); break;
        case '\n': out.put("\\n", 2); break;
        case '\r': out.put("\\r", 2); break;
        case '\t': out.put("\\t", 2); break;
        default:
            if (c < 0x80) {
                const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 15]};
                out.put(escape, sizeof(escape));
            } else {  // Latin-1 character as UTF-8
                out.put(static_cast<char>(0xC0 | (c >> 6)));
                out.put(static_cast<char>(0x80 | (c & 0x3F)));
            }
        }
        // The next pending run starts after the byte just escaped.
        run = ++i;
    }
    out.put(text.data() + run, text.size() - run);
    out.put('"');
}

// A JSON number: the text itself when it is one already ("-12"), else the
// value written anew ("007" gives 7).
void appendJsonNumber(Out& out, std::string_view text)
{
    // Reached only when classify returned Number, so parseNumber has accepted the text. "0" and
    // "-0" go out as they are. A leading zero with more digits is rewritten: "007" gives 7 and
    // "-007" gives -7.
    const size_t first = text[0] == '-' ? 1 : 0;
    if (text[first] != '0' || text.size() == first + 1) {
        out.put(text);
        return;
    }
    int64_t value = 0;
    wq5log::parseNumber(text, value);
    out.put(std::to_string(value));
}

class JsonSink : public Sink {
public:
    // m_keys follows the order of wq5log::schemas(), and inside each schema the order of its
    // columns. Only the first key of a schema also opens the object and carries the tag.
    explicit JsonSink(bool raw) : m_raw(raw), m_out(stdout)
    {
        // The text before each value: {"tag":"hpage","version": and ,"appl_id":
        for (const Schema& schema : wq5log::schemas()) {
            std::vector<std::string> keys;
            for (const wq5log::Column& column : schema.columns)
                keys.push_back((keys.empty() ? "{\"tag\":\"" + std::string(schema.tag) + "\"" : std::string()) + ",\"" +
                               column.name + "\":");
            m_keys.push_back(std::move(keys));
        }
    }
    void write(const Record& record) override
    {
        // record.schema points into the schemas() vector, so the pointer difference is that
        // schema's index in m_keys.
        const std::vector<std::string>& keys = m_keys[static_cast<size_t>(record.schema - wq5log::schemas().data())];
        const std::vector<wq5log::Column>& columns = record.schema->columns;
        for (size_t i = 0; i < columns.size(); ++i) {
            m_out.put(keys[i]);
            const std::string_view text = record.columns[i];
            switch (classify(columns[i], text, m_raw)) {
            case Value::Null: m_out.put("null", 4); break;
            case Value::Number: appendJsonNumber(m_out, text); break;
            case Value::Text: appendJsonString(m_out, text); break;
            }
        }
        m_out.put("}\n", 2);
        m_out.maybeFlush();
    }
    // Pushes out what has been read so far, so output does not wait for a full buffer while the
    // reader has nothing more.
    void idle() override { m_out.flush(); }
    bool finish(std::string& error) override
    {
        if (m_out.flush())
            return true;
        error = std::string("standard output: ") + std::strerror(errno);
        return false;
    }

private:
    bool m_raw;
    Out m_out;
    std::vector<std::vector<std::string>> m_keys;  // per schema, per column
};

// ---- CSV ---------------------------------------------------------------------

// One CSV file per tag (or standard output for one tag): a header row of
// the column names, then one row per record; fields with a comma, a quote
// or a line break are quoted, quotes doubled, rows end with CRLF.
class CsvSink : public Sink {
public:
    // An empty tags list means every schema. A file that cannot be opened sets m_error (the last
    // such error wins) and gets no table; main checks openError and exits 1. With toStdout all
    // tables share stdout, which main chooses only for exactly one tag and no --out.
    CsvSink(bool raw, bool toStdout, const std::string& dir, const std::vector<const Schema*>& tags) : m_raw(raw)
    {
        for (const Schema& schema : wq5log::schemas()) {
            if (!tags.empty() && std::find(tags.begin(), tags.end(), &schema) == tags.end())
                continue;
            Table table;
            table.schema = &schema;
            table.path = toStdout ? "standard output" : dir + "/" + schema.tag + ".csv";
            FILE* file = toStdout ? stdout : std::fopen(table.path.c_str(), "wb");
            if (file == nullptr) {
                m_error = table.path + ": " + std::strerror(errno);
                continue;
            }
            table.out = std::make_unique<Out>(file);
            // Only files opened here are kept, so close never calls fclose on stdout.
            table.file = toStdout ? nullptr : file;
            for (size_t i = 0; i < schema.columns.size(); ++i) {
                if (i > 0)
                    table.out->put(',');
                table.out->put(schema.columns[i].name);
            }
            table.out->put("\r\n", 2);
            m_tables.push_back(std::move(table));
        }
    }
    ~CsvSink() override { close(); }
    const std::string& openError() const { return m_error; }

    void write(const Record& record) override
    {
        // Records of a tag without a table, because it was not asked for or its file failed to
        // open, are dropped.
        Table* table = tableOf(record.schema);
        if (table == nullptr)
            return;
        Out& out = *table->out;
        const std::vector<wq5log::Column>& columns = record.schema->columns;
        for (size_t i = 0; i < columns.size(); ++i) {
            if (i > 0)
                out.put(',');
            // A null value leaves the field empty between its commas.
            if (classify(columns[i], record.columns[i], m_raw) == Value::Null)
                continue;
            // m_scratch is shared by all fields; the view is used up before the next field
            // overwrites it.
            const std::string_view text = utf8Text(record.columns[i], m_scratch);
            if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
                out.put(text);
                continue;
            }
            // Quotes the field and doubles inner quotes. Example: say "x becomes "say ""x""".
            out.put('"');
            for (const char c : text)
                c == '"' ? out.put("\"\"", 2) : out.put(c);
            out.put('"');
        }
        out.put("\r\n", 2);
        table->out->maybeFlush();
    }
    void idle() override
    {
        for (Table& table : m_tables)
            table.out->flush();
    }
    // Flushes every table even after a failure, but reports only the first failure; then close()
    // runs, and its failure is reported only if nothing failed before.
    bool finish(std::string& error) override
    {
        bool ok = true;
        for (Table& table : m_tables) {
            if (!table.out->flush() && ok) {
                error = table.path + ": " + std::strerror(errno);
                ok = false;
            }
        }
        if (!close() && ok) {
            error = "closing a CSV file: " + std::string(std::strerror(errno));
            ok = false;
        }
        return ok;
    }

private:
    struct Table {
        const Schema* schema = nullptr;
        std::string path;
        std::unique_ptr<Out> out;
        FILE* file = nullptr;  // owned; null for standard output
    };
    Table* tableOf(const Schema* schema)
    {
        for (Table& table : m_tables)
            if (table.schema == schema)
                return &table;
        return nullptr;
    }
    // Called by finish and again by the destructor. Resetting file to null makes the second call
    // skip files already closed, so none is closed twice.
    bool close()
    {
        bool ok = true;
        for (Table& table : m_tables) {
            if (table.file == nullptr)
                continue;
            table.out->flush();
            ok = std::fclose(table.file) == 0 && ok;
            table.file = nullptr;
        }
        return ok;
    }

    bool m_raw;
    std::vector<Table> m_tables;
    std::string m_error;
    std::string m_scratch;
};

// ---- SQLite ------------------------------------------------------------------

#ifdef WQ5_SQLITE

// One table per tag with the record's columns (INTEGER or TEXT) after
// src_file, src_offset and src_hash (where the record stands, and a hash
// of its text: together unique, so that reading the same files again adds
// nothing) and start_utc ("YYYY-MM-DD HH:MM:SS"); indexes on guid and
// start_utc; the view page_objects pairs each page with its objects.
class SqliteSink : public Sink {
public:
    explicit SqliteSink(bool raw) : m_raw(raw) {}
    // sqlite3_finalize is a no-op on null, so statements left null by a failed prepare are
    // harmless here.
    ~SqliteSink() override
    {
        for (sqlite3_stmt* insert : m_inserts)
            sqlite3_finalize(insert);
        if (m_db != nullptr)
            sqlite3_close(m_db);
    }

    // sqlite3_open can hand back a connection even when it fails, which lets fail() use its error
    // message; fail() also copes with a null connection.
    bool open(const std::string& path, std::string& error)
    {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            return fail(path, error);
        std::string schemaSql = "PRAGMA journal_mode=WAL;";
        for (const Schema& schema : wq5log::schemas()) {
            const std::string tag = schema.tag;
            schemaSql += "CREATE TABLE IF NOT EXISTS " + tag +
                         " (src_file TEXT NOT NULL, src_offset INTEGER NOT NULL, src_hash INTEGER NOT NULL, "
                         "start_utc TEXT";
            // OR IGNORE skips a record whose (src_file, src_offset, src_hash) is already stored;
            // write() counts it in m_present instead of m_added.
            std::string insert = "INSERT OR IGNORE INTO " + tag + " VALUES (?, ?, ?, ?";
            for (const wq5log::Column& column : schema.columns) {
                // Column names are double-quoted, so each is taken as an identifier even when it
                // is an SQL keyword.
                schemaSql += std::string(", \"") + column.name + "\" " + (column.numeric ? "INTEGER" : "TEXT");
                insert += ", ?";
            }
            schemaSql += ", UNIQUE (src_file, src_offset, src_hash));";
            schemaSql += "CREATE INDEX IF NOT EXISTS " + tag + "_guid ON " + tag + " (guid);";
            schemaSql += "CREATE INDEX IF NOT EXISTS " + tag + "_start ON " + tag + " (start_utc);";
            // Statements are prepared after the tables exist; index i of m_inserts matches index i
            // of schemas().
            m_inserts.push_back(nullptr);
            m_insertSql.push_back(insert + ")");
        }
        schemaSql +=
            "CREATE VIEW IF NOT EXISTS page_objects AS SELECT p.guid AS guid, p.start_utc AS page_start, "
            "p.url AS page_url, p.total_ms AS page_ms, p.status AS page_status, o.start_utc AS object_start, "
            "o.start_offset_ms AS object_offset_ms, o.url AS object_url, o.total_ms AS object_ms, "
            "o.status AS object_status FROM hpage p JOIN hobj o ON o.guid = p.guid;";
        if (sqlite3_exec(m_db, schemaSql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(path, error);
        for (size_t i = 0; i < m_inserts.size(); ++i)
            if (sqlite3_prepare_v2(m_db, m_insertSql[i].c_str(), -1, &m_inserts[i], nullptr) != SQLITE_OK)
                return fail(path, error);
        m_path = path;
        // Opens the first transaction; every insert stays inside it until idle() or finish()
        // commits.
        return begin(error);
    }

    void write(const Record& record) override
    {
        // After the first failed insert, later records are dropped; finish() reports that first
        // error.
        if (!m_error.empty())
            return;
        sqlite3_stmt* insert = m_inserts[static_cast<size_t>(record.schema - wq5log::schemas().data())];
        const std::string& name = record.file->name;
        // SQLITE_STATIC is used without a copy because the name and start strings outlive the
        // sqlite3_step below, and the bindings are cleared before returning.
        sqlite3_bind_text(insert, 1, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(record.offset));
        sqlite3_bind_int64(insert, 3, static_cast<sqlite3_int64>(wq5log::hashText(record.text)));
        const std::string start = std::string(record.column(record.schema->date)) + " " +
                                  std::string(record.column(record.schema->time));
        int64_t seconds = 0;
        // start_utc is bound only when recordStart accepts the record's date and time, otherwise
        // it is NULL; the seconds value is not used.
        if (wq5log::recordStart(record, seconds))
            sqlite3_bind_text(insert, 4, start.data(), static_cast<int>(start.size()), SQLITE_STATIC);
        else
            sqlite3_bind_null(insert, 4);
        const std::vector<wq5log::Column>& columns = record.schema->columns;
        for (size_t i = 0; i < columns.size(); ++i) {
            const int at = static_cast<int>(i) + 5;
            const std::string_view text = record.columns[i];
            int64_t number = 0;
            // scratch lives for one column only. A converted text is bound with SQLITE_TRANSIENT,
            // so SQLite copies it before scratch goes away; the record's own text is bound without
            // a copy.
            std::string scratch;
            const std::string_view utf8 = utf8Text(text, scratch);
            if (classify(columns[i], text, m_raw) == Value::Null)
                sqlite3_bind_null(insert, at);
            else if (columns[i].numeric && wq5log::parseNumber(text, number))
                sqlite3_bind_int64(insert, at, static_cast<sqlite3_int64>(number));
            else
                sqlite3_bind_text(insert, at, utf8.data(), static_cast<int>(utf8.size()),
                                  utf8.data() == text.data() ? SQLITE_STATIC : SQLITE_TRANSIENT);
        }
        if (sqlite3_step(insert) != SQLITE_DONE)
            m_error = m_path + ": " + sqlite3_errmsg(m_db);
        else
            (sqlite3_changes(m_db) > 0 ? m_added : m_present) += 1;
        // Reset and clear the statement so it can be reused for the next record of this tag.
        sqlite3_reset(insert);
        sqlite3_clear_bindings(insert);
    }
    // Commits the records so far and opens the next transaction, so with --follow they reach the
    // database while the reader waits. A failed COMMIT or BEGIN is kept and stops further writes.
    void idle() override
    {
        std::string error;
        if (m_error.empty() && exec("COMMIT", error))
            begin(error);
        if (!error.empty() && m_error.empty())
            m_error = error;
    }
    bool finish(std::string& error) override
    {
        // Commits the last transaction; a commit error is reported like an insert error.
        if (m_error.empty())
            exec("COMMIT", m_error);
        if (!m_error.empty()) {
            error = m_error;
            return false;
        }
        std::printf("%s: %ld records added, %ld already there\n", wq5log::printable(m_path).c_str(), m_added, m_present);
        return true;
    }

private:
    bool fail(const std::string& path, std::string& error)
    {
        error = path + ": " + (m_db != nullptr ? sqlite3_errmsg(m_db) : "cannot be opened");
        return false;
    }
    bool exec(const char* sql, std::string& error)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK)
            return true;
        error = m_path + ": " + sqlite3_errmsg(m_db);
        return false;
    }
    bool begin(std::string& error) { return exec("BEGIN", error); }

    bool m_raw;
    sqlite3* m_db = nullptr;
    std::vector<sqlite3_stmt*> m_inserts;
    std::vector<std::string> m_insertSql;
    std::string m_path, m_error;
    long m_added = 0, m_present = 0;
};
#else
// Built without SQLite: --sqlite says so.
class SqliteSink : public Sink {
public:
    // Open always fails, so main exits 1 before reading anything.
    explicit SqliteSink(bool) {}
    bool open(const std::string&, std::string& error)
    {
        error = "--sqlite: this wq5cat was built without SQLite (Debian libsqlite3-dev)";
        return false;
    }
    void write(const Record&) override {}
    void idle() override {}
    bool finish(std::string&) override { return true; }
};
#endif

}  // namespace

int main(int argc, char** argv)
{
    wq5log::Options options;
    options.delimiter = wq5log::defaultDelimiter();
    bool csv = false, raw = false, outGiven = false;
    std::string outDir = ".", sqlitePath, error;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Options shared with the other log tools are parsed first. A negative return is a bad
        // shared option, a positive one means the option was consumed, and 0 leaves the argument
        // to the checks below.
        const int taken = wq5log::takeOption(argc, argv, i, options, error);
        if (taken < 0) {
            std::fprintf(stderr, "wq5cat: %s\n%s", wq5log::printable(error).c_str(), USAGE);
            return 2;
        }
        if (taken > 0)
            continue;
        if (arg == "--csv") {
            csv = true;
        } else if (arg == "--raw") {
            raw = true;
        } else if ((arg == "--out" || arg == "--sqlite") && i + 1 < argc) {
            (arg == "--out" ? outDir : sqlitePath) = argv[++i];
            outGiven = outGiven || arg == "--out";
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(USAGE, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "wq5cat: unknown option %s\n%s", wq5log::printable(arg).c_str(), USAGE);
            return 2;
        }
    }
    if (csv && !sqlitePath.empty()) {
        std::fprintf(stderr, "wq5cat: --csv and --sqlite exclude each other\n%s", USAGE);
        return 2;
    }
    wq5log::defaultInputs(options);
    struct stat status;
    // --follow is checked against the last input only, after default inputs have been filled in.
    if (options.follow && (stat(options.inputs.back().c_str(), &status) != 0 || !S_ISDIR(status.st_mode))) {
        std::fprintf(stderr, "wq5cat: --follow needs a log directory as the last input\n%s", USAGE);
        return 2;
    }

    std::unique_ptr<Sink> sink;
    if (csv) {
        // CSV goes to standard output only when exactly one tag is selected and --out was not
        // given. Example: --csv --tag hpage prints one table, while adding --out . writes
        // hpage.csv instead.
        auto csvSink = std::make_unique<CsvSink>(raw, options.filter.tags.size() == 1 && !outGiven, outDir,
                                                 options.filter.tags);
        if (!csvSink->openError().empty()) {
            std::fprintf(stderr, "wq5cat: %s\n", wq5log::printable(csvSink->openError()).c_str());
            return 1;
        }
        sink = std::move(csvSink);
    } else if (!sqlitePath.empty()) {
        auto sqliteSink = std::make_unique<SqliteSink>(raw);
        if (!sqliteSink->open(sqlitePath, error)) {
            std::fprintf(stderr, "wq5cat: %s\n", wq5log::printable(error).c_str());
            return 1;
        }
        sink = std::move(sqliteSink);
    } else {
        sink = std::make_unique<JsonSink>(raw);
    }

    if (options.follow) {
        // A stop request ends the wait for more records; no SA_RESTART, so
        // that it also cuts a wait short.
        struct sigaction action = {};
        action.sa_handler = onStopSignal;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }

    wq5log::BadLineReport badLines("wq5cat");
    const wq5log::Filter& filter = options.filter;
    wq5log::Reader reader(
        options,
        [&](const Record& record) {
            // The filter is applied here, so sinks only ever see matching records.
            if (filter.matches(record))
                sink->write(record);
        },
        [&](const wq5log::BadLine& bad) { badLines(bad); });
    reader.onIdle([&] { sink->idle(); });
    const bool read = reader.run(s_stop, error);
    if (!read)
        std::fprintf(stderr, "wq5cat: %s\n", wq5log::printable(error).c_str());
    std::string outError;
    // finish runs even when reading failed, so records already read are still written out or
    // committed.
    const bool written = sink->finish(outError);
    if (!written)
        std::fprintf(stderr, "wq5cat: %s\n", wq5log::printable(outError).c_str());
    badLines.summary();
    // Exit 1 when reading or writing failed or any line was reported as bad, otherwise 0.
    return read && written && badLines.count() == 0 ? 0 : 1;
}
