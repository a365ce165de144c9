// Reading the collector's log files, for the tools: which files a log
// directory holds and in which order, whole records cut out of their bytes
// (with the byte offset of each record's opening tag and the identity of
// its file, so that a reader can say exactly where it stopped), the columns
// of a record by name, the filters the tools share, and following a log
// directory while the collector writes it.
//
// A record is one line: "<tag>", the columns joined by the delimiter,
// "</tag>" and a newline. The collector writes a text column as it gets it,
// so a column may itself hold a newline: a line that opens a record and
// does not close it goes on over the following lines up to the one that
// closes it, as long as none of them opens a record of its own. Whatever
// is not a whole record (a torn write, a wrong column count, an unknown
// tag, a record not closed within MAX_RECORD bytes) is reported with its
// file and line and passed over; a whole record written behind the torn
// remains of another on the same line is still read. A whole record whose
// number column holds no number, or whose date or time does not exist, is
// malformed: reported the same way, never handed on.
//
// Only regular files are read: a symbolic link, FIFO, device or directory
// named like a log file is skipped and reported once.
#ifndef WQ5_TOOLS_WQ5LOG_H
#define WQ5_TOOLS_WQ5LOG_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace wq5log {

// ---- Columns ---------------------------------------------------------

struct Column {
    const char* name;
    bool numeric;  // a decimal number; otherwise a text, "N/A" when empty
};

// The layout of one tag: its columns in the order the collector writes
// them (header, common, then HTTP or media columns), from src/mcolumns.h.
struct Schema {
    const char* tag;
    bool http;  // hpage and hobj; video and audio are media records
    std::vector<Column> columns;
    // Positions of the columns the tools look at.
    size_t guid, date, time, totalMs, waitMs, receiveMs, bytesReceived, url, status;
    size_t host, query;  // HTTP records only; media records carry the whole URL
    size_t startOffsetMs;  // HTTP records only
    size_t mediaType;  // media records only
};

// The four tags in the order the tools list them: hpage, hobj, video, audio.
const std::vector<Schema>& schemas();
// The schema of `tag`, or null for a tag the collector does not write.
const Schema* schemaOf(std::string_view tag);

// The longest record read, from its opening tag to its closing tag: one
// not closed within it is torn, cut there, and no more of it is held. The
// collector writes records of at most 32 KiB.
constexpr size_t MAX_RECORD = 1 << 20;

// ---- Log files -------------------------------------------------------

// The day ("20240305") and number (0 for none) of a log file name such as
// "20240305.wq5" or "20240305.12.wq5"; false for any other name.
bool parseLogName(const std::string& name, std::string& day, int& number);

struct LogFile {
    std::string path;  // as given, or the directory joined with the name
    std::string name;  // the file name alone
    std::string day;   // empty for a file given by a name of another form
    int number = 0;
};

// The log files of `dir`, by day and then by number; other names are passed
// over. False with `error` set when the directory cannot be read.
bool listLogFiles(const std::string& dir, std::vector<LogFile>& files, std::string& error);

// Where a file's bytes live: the same device and inode is the same file,
// whatever it is called now.
struct FileId {
    uint64_t dev = 0, ino = 0;
    bool operator==(const FileId& other) const { return dev == other.dev && ino == other.ino; }
    bool operator!=(const FileId& other) const { return !(*this == other); }
};

// ---- Records -----------------------------------------------------------

struct Record {
    const LogFile* file = nullptr;
    FileId id;
    uint64_t offset = 0;  // byte offset of the opening tag in the file
    uint64_t end = 0;     // byte offset just after the closing newline
    long line = 0;        // line number of the opening tag, from 1
    const Schema* schema = nullptr;
    std::string_view text;  // from the opening tag to the closing tag
    std::vector<std::string_view> columns;

    std::string_view column(size_t at) const { return columns[at]; }
};

struct BadLine {
    // Torn: the bytes make no whole record. Malformed: a whole record holds
    // a value that cannot be (a number column without a number, a date or
    // time that does not exist). Skipped: the file is not a regular file
    // and was not read at all (offset and line 0, no text).
    enum Kind { Torn, Malformed, Skipped };

    const LogFile* file = nullptr;
    uint64_t offset = 0;
    long line = 0;
    std::string reason;
    Kind kind = Torn;
    // The bytes reported, from the line's (or record's) first byte, at most
    // MAX_RECORD of them; valid during the call only.
    std::string_view text;
};

// Splits `text` ("<tag>...</tag>", without the newline) into its schema
// and columns; the empty text when it is one whole record, else what is
// wrong with it.
std::string splitRecord(std::string_view text, char delimiter, const Schema*& schema,
                        std::vector<std::string_view>& columns);
// What is wrong with the values of a whole record, or the empty text: every
// number column holds a decimal integer ("-1" included, any length), the
// date is empty or a day of the calendar, "YYYY-MM-DD" from year 1 on, and
// the time is empty or "HH:MM:SS" from 00:00:00 to 23:59:59.
std::string checkValues(const Schema& schema, const std::vector<std::string_view>& columns);
// "-", then digits; at least one digit.
bool isNumber(std::string_view text);

// Cuts whole records out of a file's bytes, a piece at a time.
class Scanner {
public:
    using RecordFn = std::function<void(const Record&)>;
    using BadFn = std::function<void(const BadLine&)>;

    Scanner(char delimiter, RecordFn onRecord, BadFn onBad);

    // Reads the bytes `data`, which stand at `offset` of the file and at the
    // start of line `line`, and hands on every record and bad line in them.
    // With `final` false a last piece that may still grow (a line without
    // its newline yet, a record whose closing line has not come yet) is left
    // for the next call. Returns how many bytes were read through; `line`
    // is moved on by the lines among them.
    size_t scan(std::string_view data, uint64_t offset, long& line, bool final);

    // The file the records come from; a file other than the last starts
    // anew (see restart).
    void setFile(const LogFile* file, FileId id)
    {
        if (file != m_record.file || id != m_record.id)
            restart();
        m_record.file = file;
        m_record.id = id;
    }
    // The next bytes scanned start a line: the rest of a line longer than
    // MAX_RECORD that was being passed over is forgotten.
    void restart() { m_skipLine = false; }

private:
    enum class Read { Whole, Malformed, NotWhole };
    Read whole(std::string_view text, uint64_t offset, uint64_t end, long line);
    void bad(uint64_t offset, long line, std::string reason, BadLine::Kind kind, std::string_view text);

    char m_delimiter;
    RecordFn m_onRecord;
    BadFn m_onBad;
    Record m_record;
    std::string m_reason;
    bool m_skipLine = false;  // passing over the rest of a line longer than MAX_RECORD
};

// ---- Filters -----------------------------------------------------------

// Seconds since the epoch of a UTC time "YYYY-MM-DD", "YYYY-MM-DD HH:MM" or
// "YYYY-MM-DD HH:MM:SS" ("T" in place of the blank, a trailing "Z" allowed).
bool parseUtc(std::string_view text, int64_t& seconds);
// The start time of a record, seconds since the epoch; false when its date
// or time column is not of the collector's form.
bool recordStart(const Record& record, int64_t& seconds);
// The host of a URL ("https://Host:8443/x" gives "Host"), empty without one.
std::string_view urlHost(std::string_view url);
// The host of a record's URL.
std::string_view recordHost(const Record& record);
// A decimal integer column; false for "N/A", empty, any other text, and a
// number of more than 18 digits.
bool parseNumber(std::string_view text, int64_t& value);
// The `count` decimal digits of `text` from `from` as a number; false when
// any of them is missing or not a digit.
bool digitsAt(std::string_view text, size_t from, size_t count, int& value);
// "YYYY-MM-DD", a day of the calendar from year 1 on, as seconds since the
// epoch; false for any other text and a day that does not exist.
bool dateSeconds(std::string_view date, int64_t& seconds);

// ---- Text for a terminal -------------------------------------------------

// The length of the UTF-8 sequence at `at` of `text`, or 0 when the bytes
// there are none (overlong forms and surrogates are none either).
size_t utf8Length(std::string_view text, size_t at);
// `text` safe to show on a terminal: control characters (C0, DEL, and C1 as
// UTF-8) and bytes that are not UTF-8 as \xHH, a backslash doubled; every
// other character as it is.
std::string printable(std::string_view text);

struct Filter {
    std::vector<const Schema*> tags;  // empty: every tag
    bool hasSince = false, hasUntil = false;
    int64_t since = 0, until = 0;  // seconds: since <= start < until
    std::vector<std::string> hosts;  // exact, any of them
    int statusClass = -1;            // 1 to 5 for "1xx" to "5xx"
    int64_t status = 0;
    bool hasStatus = false;

    bool matches(const Record& record) const;
};

// ---- The command lines of the tools ------------------------------------

struct Options {
    std::vector<std::string> inputs;  // log files and log directories
    char delimiter = '^';
    Filter filter;
    bool follow = false;
};

// Takes argv[i] (and its value, moving `i` on) if it is an input (any
// argument that does not start with "-") or an option that the tools
// share: --tag, --since, --until, --host, --status, --delimiter, --follow.
// Returns 1 when taken, 0 when not, -1 with `error` set when its value is
// wrong.
int takeOption(int argc, char** argv, int& i, Options& options, std::string& error);
// The delimiter of WQ5_FIELD_DELIMITER (its first character), else '^'.
char defaultDelimiter();
// Without inputs: the collector's log directory, $WQ5_LOG_DIR, else "log".
void defaultInputs(Options& options);
// A 64-bit hash of a text (FNV-1a).
uint64_t hashText(std::string_view text);

// The tools' way with bad lines: one message on standard error each,
// "<program>: <file>:<line>: <what>" (the first 100; after that only
// counted), and the count at the end; a skipped file gives
// "<program>: <file>: <what>". Messages are printable().
class BadLineReport {
public:
    explicit BadLineReport(std::string program) : m_program(std::move(program)) {}
    void operator()(const BadLine& bad);
    // Bad lines and skipped files.
    long count() const { return m_lines + m_files; }
    long lines() const { return m_lines; }
    // "<program>: N lines skipped ..." on standard error when there were any.
    void summary() const;

private:
    std::string m_program;
    long m_lines = 0, m_files = 0;
};

// ---- Reading -----------------------------------------------------------

// Reads the inputs in order (a directory's log files by day and number)
// and hands every whole record and every bad line on. A file that is not
// a regular file is skipped and handed on as a BadLine of kind Skipped,
// once (when following, again only once its name leads to another file);
// a symbolic link in a directory is not followed, one named as an input
// is. With `follow`, the
// last directory is then watched like `tail -F`: records the collector
// appends are handed on once whole, across a size rollover (the next
// numbered file), UTC midnight (the next day's file) and a file removed
// and made again, until `stop` becomes true. What stands whole in the
// files by then has been handed on; a record still being written has not.
// Returns false (saying why in `error`) when an input cannot be read; the
// other inputs are still read.
class Reader {
public:
    Reader(const Options& options, Scanner::RecordFn onRecord, Scanner::BadFn onBad);
    bool run(const std::atomic<bool>& stop, std::string& error);
    // Reads one listed log file whole (a symbolic link is skipped); false
    // with `error` set when it cannot be read.
    bool read(const LogFile& file, std::string& error) { return readFile(file, false, error); }
    // Called whenever a followed directory has nothing more for now, before
    // waiting for the collector to write on: the moment to flush output.
    void onIdle(std::function<void()> idle) { m_idle = std::move(idle); }
    // Following only: where to start reading a file once it is opened (its
    // identity given); by default at its start. A reader that keeps its
    // own position (wq5ship) resumes there.
    using StartFn = std::function<uint64_t(const LogFile&, const FileId&)>;
    void startAt(StartFn start) { m_start = std::move(start); }
    // Following only: called for a listed file that was removed before it
    // could be opened; reading goes on with the next one.
    void onGone(std::function<void(const LogFile&)> gone) { m_gone = std::move(gone); }

private:
    bool readFile(const LogFile& file, bool followLink, std::string& error);
    bool follow(const std::string& dir, const std::atomic<bool>& stop, std::string& error);
    void skipped(const LogFile& file, const std::string& why);

    const Options& m_options;
    Scanner::BadFn m_onBad;
    Scanner m_scanner;
    std::vector<char> m_buffer;
    std::function<void()> m_idle;
    StartFn m_start;
    std::function<void(const LogFile&)> m_gone;
};

}  // namespace wq5log

#endif
