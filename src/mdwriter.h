// Log file output: the file name of a UTC day (with a sequence number under
// a size limit), the writer that owns the one open log file, and the lock
// through which every record reaches it.
#ifndef WQ5_MDWRITER_H
#define WQ5_MDWRITER_H

#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/types.h>
#include <sys/uio.h>

#include "src/mmetrics.h"
#include "src/umutex.h"

// Seconds since the epoch. All times, period starts and thresholds are held
// in 64 bits, also on a 32-bit build.
typedef int64_t wq5_time_t;

// The clock the writer reads; null (the default) is the system clock. Tests
// set their own to step over midnight; the production path never sets it.
// May be called at any time from any thread.
typedef wq5_time_t (*WriterClock)(void);
void setWriterClock(WriterClock clock);

// What the writer asks of its open file.
struct FileStatus {
    int64_t size;    // bytes
    uint64_t links;  // 0: the file has been removed
};

// The calls through which records reach their file: the write of several
// whole records at once, the cut that takes a failed record off again, and
// the status query of the open file. Tests set their own to inject faults
// (errors, short writes, failing cuts and status queries, other programs
// changing the file) into the real write path; a null member is the
// system's own call (writev, ftruncate, statx or fstat). Set only while no
// record is being written; the production path never sets it.
struct WriterIo {
    typedef ssize_t (*WriteCall)(int fd, const struct iovec* pieces, int count);
    typedef int (*TruncateCall)(int fd, int64_t length);
    typedef int (*StatusCall)(int fd, FileStatus* status);
    WriteCall write;
    TruncateCall truncate;
    StatusCall status;
};
void setWriterIo(const WriterIo& io);

// Start of the current period of `period` seconds (> 0), periods aligned
// on the epoch; reads the writer's clock once. Part of the naming rules;
// the writer itself computes the day from the clock reading it already has.
wq5_time_t calcPeriodStart(wq5_time_t period);
// Replaces `out` with the UTC date of `t` as "%Y%m%d"; leaves it unchanged
// when the time cannot be broken down.
void time2str(wq5_time_t t, std::string& out);
// The sequence number in a log file path such as "log/20240305.12.wq5", or 0
// when the name has no (valid, int-sized) number. `path` must be writable:
// the dot after the digits is overwritten for a moment and then restored.
int parseSeq(char* path, const char* suffix);

// Told of every record that writeRecords drops, in the order of the
// records, at the moment it is dropped.
class RecordFailures {
public:
    // Record `index` of the batch was dropped: no file could be opened
    // (`fileOpen` false), or its write failed with the error number `error`.
    virtual void failed(size_t index, bool fileOpen, int error) = 0;

protected:
    ~RecordFailures() = default;
};

class DataWriter : private noncopyable {
public:
    // Opens nothing and traces nothing; appends "/" to `logDir` when it
    // lacks one (an empty `logDir` means the working directory, "./").
    // `keepDays` <= 0 keeps every file; `maxSizeMb` <= 0 sets no size limit.
    DataWriter(const std::string& logDir, const std::string& suffix, long keepDays, long maxSizeMb);
    // Closes the open file. Takes no lock: no record writer may be left.
    ~DataWriter();

    // Brings the log file up to date for a record (first open, new day,
    // size limit, open file removed, retry after a failed open). Returns -1
    // when it tried to open a file and failed (the stream is then null),
    // else 0. Caller holds the writer's mutex (through DataWriterLock).
    int checkAndOpen();
    // Flushes the stream; it stays open. Caller holds the writer's mutex.
    void release();

    // The path of the file to open for the period starting at `periodStart`:
    // the day's latest file, or the next number when that one is over the
    // size limit. Never fails; a missing directory gives the unnumbered name.
    void getLogfileName(wq5_time_t periodStart, std::string& name);
    // Deletes log files whose name sorts before the date `m_keepDays` days
    // before `periodStart`. Failures end the pass quietly (one traced).
    void deleteOldFiles(wq5_time_t periodStart);

    // Tests only, before the first record: the size limit in bytes instead
    // of megabytes (0 or less = none).
    void setMaxSizeBytes(int64_t bytes);
    // Where files opened and removed and records dropped are counted; null
    // (the default): nowhere. Set before the first record.
    void setMetrics(CollectorMetrics* metrics) { m_metrics = metrics; }

private:
    friend class DataWriterLock;

    // Closes the current file, names the next one, prunes, opens it.
    int reopen(wq5_time_t periodStart, wq5_time_t now);
    // True when the next record may not go into the open file: there is
    // none, the day has changed, or the file is stale.
    bool mustReopen(wq5_time_t now, wq5_time_t periodStart, int64_t pending);
    // True when the open file must be replaced: it has been removed, or,
    // with `pending` more bytes written, it is over the size limit. With a
    // limit, one status query per lock and per write (the records waiting
    // to be written are counted on in memory), at most one a second
    // without. When the query fails the file stays in use for this record.
    bool openFileStale(wq5_time_t now, int64_t pending);
    // Closes the open file, if any, after a last try to cut off what a
    // failed record left behind.
    void closeStream();
    // See DataWriterLock::writeRecords; `firstChecked`: checkAndOpen has
    // already brought the file up to date for the first record.
    void writeRecords(const struct iovec* records, size_t count, bool firstChecked, RecordFailures& failures);
    // Writes records [from, to) into the open file, each failed one
    // dropped (and cut off again) and the rest still tried.
    void writePending(const struct iovec* records, size_t from, size_t to, RecordFailures& failures);
    // Writes `count` records, retrying the rest of a short write; 0 when
    // all were written, else the error number, with `*whole` the records
    // written completely and `*partial` the bytes of the next one.
    int writeAll(const struct iovec* records, size_t count, size_t* whole, size_t* partial);
    // Cuts the open file back to m_cutTo when a failed record left bytes
    // behind, never to more than its real size; true when nothing is left
    // to cut.
    bool cutBack();
    // Counts record `index` as dropped for `reason` and tells `failures`.
    void recordLost(size_t index, CollectorMetrics::Loss reason, int error, RecordFailures& failures);
    // True when the file `name` exists and is larger than the size limit.
    bool overLimit(const std::string& name) const;
    // The path of sequence number `seq` of the day `date`.
    std::string buildName(const std::string& date, int seq) const;

    mutex m_mutex;
    FILE* m_stream;
    wq5_time_t m_openPeriod;
    std::string m_logDir;
    std::string m_suffix;
    long m_keepDays;
    long m_maxSizeMb;
    uint32_t m_openErrors;
    int m_fd;                   // of m_stream, -1 with none
    int64_t m_maxSizeBytes;     // m_maxSizeMb in bytes, saturated; 0 = no limit
    std::string m_fileName;     // path of the open file
    wq5_time_t m_statusCheck;   // time of the last status query of the open file
    int64_t m_size;             // size of the open file since its last write; -1 = not known
    int64_t m_cutTo;            // size the open file must be cut back to; -1 = none
    unsigned long m_lostRecords;  // records dropped since writing last succeeded
    CollectorMetrics* m_metrics;  // null: no metrics
    wq5_time_t m_checked;         // the clock at the latest check for a record
};

// Holds the writer's mutex and brings the file up to date. The way to the
// file: construct, writeRecords (or getStream and one write of one whole
// record), destroy. Never construct one inside the writer's own operations
// (the mutex is not recursive).
class DataWriterLock {
public:
    // Locks (lock_error propagates and checkAndOpen is not called), then
    // runs checkAndOpen.
    explicit DataWriterLock(DataWriter& writer);
    // Flushes (release) and unlocks.
    ~DataWriterLock();
    // The open log file, or null when none could be opened: the record is
    // then dropped. Owned by the writer; never close it.
    FILE* getStream();
    // Appends `count` whole records (one piece each), in order, with as few
    // writes as the file allows: every record is checked as a record of
    // its own would be (the day, at midnight UTC; the size limit, the
    // record that passes it still going into the file; a removed file),
    // and a file that must change ends the write there, the next file
    // taking the rest. A record that cannot be written is dropped and
    // `failures` told; whatever part of it reached the file is cut off
    // again, so that the file ends on a whole record, and the records after
    // it are still tried. Dropped records are counted, and the next record
    // written traces their number. Every record written is in the kernel
    // when this returns.
    void writeRecords(const struct iovec* records, size_t count, RecordFailures& failures);
    // The writer's clock when it last checked the file for a record: the
    // time the latest records were written at, without a clock read.
    wq5_time_t checkedAt() const;

private:
    DataWriterLock(const DataWriterLock&) = delete;
    DataWriterLock& operator=(const DataWriterLock&) = delete;

    scoped_lock m_lock;
    DataWriter* m_writer;
    bool m_checked;  // checkAndOpen has run for the next record
};

#endif
