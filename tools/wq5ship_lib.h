// The parts of wq5ship that need no store: checking a record as
// PostgreSQL will before it goes into a batch, COPY's text format, the
// batch itself (the rows of each table, the lines set aside and how far
// every file will be shipped once a stretch of the batch is stored), and
// storing a batch by splitting it around the records the store rejects.
#ifndef WQ5_TOOLS_WQ5SHIP_LIB_H
#define WQ5_TOOLS_WQ5SHIP_LIB_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tools/wq5log.h"

namespace wq5ship {

// ---- Checking values as the store will --------------------------------

// What is wrong with a text for a text column of a UTF-8 database: a zero
// byte, or bytes that are not UTF-8 (overlong forms, surrogates and code
// points past U+10FFFF included). Empty when nothing is.
std::string textProblem(std::string_view text);

// Whether "YYYY-MM-DD" is a day of the Gregorian calendar (year 1 to 9999)
// and "HH:MM:SS" a time of day (a leap second allowed).
bool dateExists(std::string_view date);
bool timeExists(std::string_view time);

// The column types of the store that a value is checked against, as
// PostgreSQL's format_type() names them.
struct SqlType {
    enum Kind { Text, SmallInt, Integer, BigInt, Numeric, Other } kind = Other;
    int digits = 0;  // Numeric: the precision, 0 for none
};
SqlType parseSqlType(std::string_view formatType);

// What is wrong with `text` for a column of type `type`: a number column
// takes an optional minus and decimal digits within the type's range; a
// text column, a text as textProblem() checks it. Empty when nothing is.
std::string valueProblem(std::string_view text, SqlType type);

// What keeps a record out of its table: a column that the type the store
// declares for it (`types`, in the order of the schema's columns) does not
// take, or a start date or time that does not exist (its day names the
// partition). Empty when the record can go in.
std::string recordProblem(const wq5log::Record& record, const std::vector<SqlType>& types);

// `text` for a message: printable ASCII as it is, other bytes as \xNN, cut
// to `max` bytes with "..." after.
std::string printable(std::string_view text, size_t max = 40);

// ---- COPY's text format ------------------------------------------------

// Appends a value: backslash, tab, newline and carriage return as escapes.
void appendCopyValue(std::string& out, std::string_view value);
// Appends bytes for a bytea column ("\\x" and hex digits).
void appendCopyBytea(std::string& out, std::string_view bytes);
// A value back from its escaped form (the inverse of appendCopyValue).
std::string copyValue(std::string_view escaped);
// The line a record row came from, "<tag>" + its columns joined by
// `delimiter` + "</tag>": the row's fields after the first `skip` (the
// fields the shipper puts before a record's own columns).
std::string lineOfRow(std::string_view row, size_t skip, const char* tag, char delimiter);

// ---- Messages of the store -----------------------------------------------

// The SQLSTATE in a message written with libpq's verbose errors
// ("FATAL:  28P01: password authentication failed ..."), empty without
// one; `message` loses the code and the LOCATION line.
std::string takeSqlState(std::string& message);
// libpq's messages end in (and may hold) newlines and tabs: one line of
// them, each run of white space one blank.
std::string oneLine(std::string_view message);

// How a failed attempt to store goes on: the store rejected data in the
// batch (classes 22 data exception, 23 integrity constraint violation, 54
// program limit exceeded: the same rows fail every time), or anything else
// (tried again after a pause).
bool isDataError(std::string_view sqlState);

// ---- The batch -----------------------------------------------------------

// A log file as the batch stores its position: one per file and generation.
struct FileRef {
    std::string name;
    int generation = 0;
    wq5log::FileId id;
    std::string head;  // digest of the first bytes, empty while unknown
};

// One line of a log file in the batch: a record for a table, or a line set
// aside (a bad line, a record that fails a check or that the store
// rejected) with its bytes and the reason.
struct Event {
    enum Kind : uint8_t { Row, Aside, Skipped };
    Kind kind = Row;
    uint8_t table = 0;  // Row: index in wq5log::schemas()
    uint32_t file = 0;  // index in Batch::files
    uint32_t day = 0;   // Row: index in Batch::days
    uint32_t aside = 0;  // Aside: index in Batch::asides
    uint64_t offset = 0, end = 0;  // its bytes in the file
    long line = 0;
    uint64_t records = 0;  // rows of its file and generation once it is stored
    uint64_t size = 0;     // the file's size as seen when it was read
    size_t from = 0, to = 0;  // Row: its row in the table's COPY text
};

struct SetAside {
    std::string bytes, reason;
};

// The position a stretch of the batch leaves one file at.
struct Position {
    const FileRef* file;
    uint64_t offset, size, records;
};

struct StoredPosition {
    int generation = 0;
    uint64_t offset = 0;
};

struct Batch {
    std::vector<FileRef> files;
    std::vector<std::string> days;  // "YYYY-MM-DD"
    std::vector<std::string> copy;  // per table, in wq5log::schemas() order
    std::vector<SetAside> asides;
    std::vector<Event> events;
    size_t rows = 0;

    Batch() : copy(wq5log::schemas().size()) {}
    void clear();
    size_t size() const { return events.size(); }
    // The index of `day` in `days`, added when new.
    uint32_t dayIndex(std::string_view day);

    // The pieces of table `table`'s COPY text that events [lo, hi) send.
    std::vector<std::string_view> tableText(size_t table, size_t lo, size_t hi) const;
    // Whether events [lo, hi) hold any line set aside.
    bool hasAsides(size_t lo, size_t hi) const;
    // The (table, day) pairs that rows of [lo, hi) need partitions for.
    std::vector<std::pair<size_t, std::string>> daysOf(size_t lo, size_t hi) const;
    // Where every file of events [lo, hi) stands once they are stored: the
    // last event of each file name decides (a new generation replaces the
    // old one's position).
    std::vector<Position> positions(size_t lo, size_t hi) const;
    // The first event from `lo` on that the store does not hold yet,
    // judged by the positions it holds (file name: generation, offset).
    size_t firstUnstored(size_t lo, const std::map<std::string, StoredPosition>& stored) const;
};

// ---- Storing a batch ---------------------------------------------------

// What storing a batch needs from the store.
class Store {
public:
    enum Outcome { Stored, DataError, Retry };
    virtual ~Store() = default;
    // Stores events [lo, hi) of the batch with the positions they leave
    // their files at, in one transaction.
    virtual Outcome store(size_t lo, size_t hi) = 0;
    // After Retry: waits as long as the store needs (reconnecting), and
    // moves `lo` past what the store holds already. False: stop now.
    virtual bool recover(size_t& lo) = 0;
    // The store rejected event `at` on its own: it is set aside with the
    // store's reason (a row), or, a line set aside that the store still
    // rejects, skipped with only its position stored (false: not even
    // that can change).
    virtual bool reject(size_t at) = 0;
};

// Stores events [lo, count) in order. A stretch that the store rejects for
// its data is split in halves until the rejected events stand alone; they
// are set aside and everything else goes in. False when a stop ends it
// before everything is stored.
bool storeAll(Store& store, size_t lo, size_t count);

}  // namespace wq5ship

#endif
