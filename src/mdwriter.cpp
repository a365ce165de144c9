#include "src/mdwriter.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/moq.h"

// Log files may grow beyond 2 GiB on every build: sizes come from the *64
// status calls and files are opened with open64, whatever off_t is.

static TRC1_CUB s_unit = TRC1_UNIT_INIT("mdwriter");

// checkAndOpen hands the reopen to a helper; both trace under its name.
static TRC1_EPB s_checkAndOpenBlock = TRC1_BLOCK_INIT(s_unit, "DataWriter::checkAndOpen");

static const wq5_time_t SECONDS_PER_DAY = 86400;
static const int64_t BYTES_PER_MB = 1048576;
// Pieces of one writev at most.
#ifdef IOV_MAX
static const size_t MAX_PIECES = IOV_MAX;
#else
static const size_t MAX_PIECES = 16;  // the least any system allows
#endif

// ---------------------------------------------------------------------------
// Clock

static std::atomic<WriterClock> s_clock{nullptr};

void setWriterClock(WriterClock clock)
{
    s_clock.store(clock, std::memory_order_release);
}

static wq5_time_t currentTime()
{
    const WriterClock clock = s_clock.load(std::memory_order_acquire);
    return clock ? clock() : static_cast<wq5_time_t>(time(nullptr));
}

// ---------------------------------------------------------------------------
// Output calls

static std::atomic<WriterIo::WriteCall> s_write{nullptr};
static std::atomic<WriterIo::TruncateCall> s_truncate{nullptr};
static std::atomic<WriterIo::StatusCall> s_status{nullptr};

void setWriterIo(const WriterIo& io)
{
    s_write.store(io.write, std::memory_order_release);
    s_truncate.store(io.truncate, std::memory_order_release);
    s_status.store(io.status, std::memory_order_release);
}

static ssize_t ioWrite(int fd, const struct iovec* pieces, int count)
{
    const WriterIo::WriteCall call = s_write.load(std::memory_order_acquire);
    return call ? call(fd, pieces, count) : writev(fd, pieces, count);
}

static int ioTruncate(int fd, int64_t length)
{
    const WriterIo::TruncateCall call = s_truncate.load(std::memory_order_acquire);
    return call ? call(fd, length) : ftruncate64(fd, static_cast<off64_t>(length));
}

// statx asks for the size and the link count alone. A query that reports
// the change time (fstat does) makes the next write give the file a fresh
// fine-grained time stamp and dirty its inode on kernels with multigrain
// time stamps; that costs more than the query itself. Where statx is
// missing (old kernels and C libraries, filters that refuse it) fstat does
// the same job.
static std::atomic<bool> s_statxMissing{false};

static int systemStatus(int fd, FileStatus* status)
{
#if defined(STATX_SIZE) && defined(STATX_NLINK) && defined(AT_EMPTY_PATH)
    if (!s_statxMissing.load(std::memory_order_relaxed)) {
        const unsigned int wanted = STATX_SIZE | STATX_NLINK;
        struct statx fields;
        if (statx(fd, "", AT_EMPTY_PATH, wanted, &fields) == 0) {
            if ((fields.stx_mask & wanted) == wanted) {
                status->size = static_cast<int64_t>(fields.stx_size);
                status->links = fields.stx_nlink;
                return 0;
            }
        } else if (errno == ENOSYS || errno == EPERM || errno == EINVAL) {
            s_statxMissing.store(true, std::memory_order_relaxed);
        } else {
            return -1;
        }
    }
#endif
    struct stat64 fields;
    if (fstat64(fd, &fields) != 0)
        return -1;
    status->size = static_cast<int64_t>(fields.st_size);
    status->links = static_cast<uint64_t>(fields.st_nlink);
    return 0;
}

static int ioStatus(int fd, FileStatus* status)
{
    const WriterIo::StatusCall call = s_status.load(std::memory_order_acquire);
    return call ? call(fd, status) : systemStatus(fd, status);
}

static wq5_time_t periodStartAt(wq5_time_t now, wq5_time_t period)
{
    if (period <= 0)
        return now;
    const wq5_time_t rest = now % period;
    if (rest != 0)
        now -= rest;
    return now;
}

wq5_time_t calcPeriodStart(wq5_time_t period)
{
    return periodStartAt(currentTime(), period);
}

// ---------------------------------------------------------------------------
// Naming

void time2str(wq5_time_t t, std::string& out)
{
    // A 32-bit time_t cannot hold every 64-bit time; such a time is one that
    // "cannot be broken down", not one to be truncated into another date.
    const time_t asTimeT = static_cast<time_t>(t);
    if (static_cast<wq5_time_t>(asTimeT) != t)
        return;
    struct tm fields;
    if (gmtime_r(&asTimeT, &fields) == nullptr)
        return;
    char buffer[13];
    // A year too long for the buffer makes strftime return 0 with the buffer
    // undefined.
    if (strftime(buffer, sizeof buffer, "%Y%m%d", &fields) == 0)
        return;
    out = buffer;
}

// Decimal digits (leading zeros allowed) to an int; false when the value
// does not fit, so that an over-long number never counts as some other one.
static bool digitsToInt(const char* digits, int* value)
{
    int result = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        const int digit = *p - '0';
        if (result > (INT_MAX - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    *value = result;
    return true;
}

static bool isDecimalDigit(char c)
{
    return c >= '0' && c <= '9';
}

int parseSeq(char* path, const char* suffix)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "parseSeq");
    const int mask = trc1Mask(&blk);

    if (mask & TRC_INFO)
        TRC1_Printf(&blk, __LINE__, "Parsing: %s", path);

    char* slash = strrchr(path, '/');
    char* firstDot = strchr(slash ? slash : path, '.');
    if (firstDot == nullptr)
        return 0;

    char* digits = firstDot + 1;
    if (mask & TRC_INFO)
        TRC1_Printf(&blk, __LINE__, "Found start: %s", digits);

    char* end = digits;
    for (; *end != '\0' && *end != '.'; ++end)
        if (!isDecimalDigit(*end))
            return 0;
    if (*end == '\0' || end == digits || strcmp(end + 1, suffix) != 0)
        return 0;

    *end = '\0';
    if (mask & TRC_INFO) {
        TRC1_Printf(&blk, __LINE__, "Boundaries %lx<%c> %lx<%c>",
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(digits)), *digits,
                    static_cast<unsigned long>(reinterpret_cast<uintptr_t>(end)), *end);
        TRC1_Printf(&blk, __LINE__, "End trimmed: %s", digits);
    }
    int seq = 0;
    const bool fits = digitsToInt(digits, &seq);
    *end = '.';
    if (!fits)
        return 0;

    if (mask & TRC_INFO)
        TRC1_Printf(&blk, __LINE__, "Sequence: %d", seq);
    return seq;
}

std::string DataWriter::buildName(const std::string& date, int seq) const
{
    std::string name = m_logDir + date + ".";
    if (seq > 0)
        name += std::to_string(seq) + ".";
    return name + m_suffix;
}

bool DataWriter::overLimit(const std::string& name) const
{
    struct stat64 status;
    return m_maxSizeBytes > 0 && stat64(name.c_str(), &status) == 0 && status.st_size > m_maxSizeBytes;
}

void DataWriter::getLogfileName(wq5_time_t periodStart, std::string& name)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "DataWriter::getLogfileName");
    const int mask = trc1Mask(&blk);

    std::string date;
    time2str(periodStart, date);

    // The directory goes in unchanged: wildcard characters in it act as
    // wildcards, as a shell user of the same setting would expect.
    const std::string pattern = m_logDir + date + "*." + m_suffix;
    int latest = 0;
    glob_t matches;
    memset(&matches, 0, sizeof matches);
    if (glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
        if (mask & TRC_INFO)
            TRC1_Printf(&blk, __LINE__, "Found %d logs for this period", static_cast<int>(matches.gl_pathc));
        for (size_t i = 0; i < matches.gl_pathc; ++i) {
            const int seq = parseSeq(matches.gl_pathv[i], m_suffix.c_str());
            if (seq > latest)
                latest = seq;
        }
    }
    globfree(&matches);

    if (mask & TRC_INFO)
        TRC1_Printf(&blk, __LINE__, "Latest sequence number: %d", latest);

    name = buildName(date, latest);
    // There is no number after INT_MAX: that file then grows past the limit.
    if (latest < INT_MAX && overLimit(name))
        name = buildName(date, latest + 1);

    if (mask & TRC_INFO)
        TRC1_Printf(&blk, __LINE__, "Logfile: %s", name.c_str());
}

// ---------------------------------------------------------------------------
// Retention

// `periodStart` minus `keepDays` days; false when that is out of range, in
// which case no file can be older than it.
static bool retentionThreshold(wq5_time_t periodStart, long keepDays, wq5_time_t* threshold)
{
    wq5_time_t span;
    if (__builtin_mul_overflow(static_cast<wq5_time_t>(keepDays), SECONDS_PER_DAY, &span))
        return false;
    return !__builtin_sub_overflow(periodStart, span, threshold);
}

// A log file (last extension exactly `suffix`) whose name sorts before the
// threshold date. Names that do not start with a date are judged the same
// way, as plain byte strings.
static bool isExpiredLog(const char* name, const std::string& suffix, const std::string& threshold)
{
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || suffix != dot + 1)
        return false;
    return threshold.compare(name) > 0;
}

void DataWriter::deleteOldFiles(wq5_time_t periodStart)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "DataWriter::deleteOldFiles");
    const int mask = trc1Mask(&blk);

    const long nameMax = pathconf(m_logDir.c_str(), _PC_NAME_MAX);
    if (m_keepDays <= 0 || nameMax <= 0)
        return;

    wq5_time_t thresholdTime;
    if (!retentionThreshold(periodStart, m_keepDays, &thresholdTime))
        return;

    std::string threshold;
    time2str(thresholdTime, threshold);
    if (mask & TRC_DETAIL)
        TRC1_Printf(&blk, __LINE__, "Threshold <%s>", threshold.c_str());

    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(m_logDir.c_str()), &closedir);
    if (!dir) {
        if (mask & TRC_ERROR)
            TRC1_Printf(&blk, __LINE__, "Error: Log directory <%s> cannot be read, errno <%d>", m_logDir.c_str(),
                        errno);
        return;
    }
    // One string holds the path of every entry in turn; readdir needs no
    // entry buffer of ours, so no entry name can overrun one. The stream is
    // ours alone, under the writer's mutex.
    std::string path = m_logDir;
    const size_t dirLength = path.size();
    path.reserve(dirLength + static_cast<size_t>(nameMax));
    while (const struct dirent64* entry = readdir64(dir.get())) {
        const char* name = entry->d_name;
        path.replace(dirLength, std::string::npos, name);

        struct stat64 status;
        if (stat64(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
            continue;
        if (mask & TRC_DETAIL)
            TRC1_Printf(&blk, __LINE__, "Checking <%s>", name);
        if (isExpiredLog(name, m_suffix, threshold)) {
            if (mask & TRC_INFO)
                TRC1_Printf(&blk, __LINE__, "Removing <%s>", path.c_str());
            if (unlink(path.c_str()) == 0) {
                if (m_metrics != nullptr)
                    m_metrics->addFileRemoved();
            } else if (mask & TRC_ERROR) {
                TRC1_Printf(&blk, __LINE__, "Error: Log file <%s> cannot be removed, errno <%d>", path.c_str(),
                            errno);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Writer

static int64_t megabytesToBytes(long megabytes)
{
    if (megabytes <= 0)
        return 0;
    int64_t bytes;
    if (__builtin_mul_overflow(static_cast<int64_t>(megabytes), BYTES_PER_MB, &bytes))
        return INT64_MAX;
    return bytes;
}

static std::string withTrailingSlash(const std::string& dir)
{
    if (dir.empty())
        return "./";
    if (dir.back() == '/')
        return dir;
    return dir + "/";
}

DataWriter::DataWriter(const std::string& logDir, const std::string& suffix, long keepDays, long maxSizeMb)
    : m_stream(nullptr),
      m_openPeriod(0),
      m_logDir(withTrailingSlash(logDir)),
      m_suffix(suffix),
      m_keepDays(keepDays),
      m_maxSizeMb(maxSizeMb),
      m_openErrors(0),
      m_fd(-1),
      m_maxSizeBytes(megabytesToBytes(maxSizeMb)),
      m_fileName(),
      m_statusCheck(0),
      m_size(-1),
      m_cutTo(-1),
      m_lostRecords(0),
      m_metrics(nullptr),
      m_checked(0)
{
}

DataWriter::~DataWriter()
{
    closeStream();
}

void DataWriter::setMaxSizeBytes(int64_t bytes)
{
    m_maxSizeBytes = bytes > 0 ? bytes : 0;
}

bool DataWriter::openFileStale(wq5_time_t now, int64_t pending)
{
    // With a limit the size is asked for once, and the records waiting to
    // be written are counted on it, so that every record is judged against
    // the size it would find, as if it were written alone. Without one, the
    // status is asked at most once a second, to notice a removed file.
    const bool limited = m_maxSizeBytes > 0;
    if (!limited && now == m_statusCheck)
        return false;
    if (!limited || m_size < 0) {
        m_statusCheck = now;
        FileStatus status;
        if (ioStatus(m_fd, &status) != 0)
            return false;
        if (status.links == 0)
            return true;
        m_size = status.size;
    }
    return limited && m_size + pending > m_maxSizeBytes;
}

bool DataWriter::mustReopen(wq5_time_t now, wq5_time_t periodStart, int64_t pending)
{
    // Without a stream every record retries, also when the clock has been
    // set back behind the day of the last open file.
    if (periodStart > m_openPeriod || m_stream == nullptr)
        return true;
    return openFileStale(now, pending);
}

void DataWriter::closeStream()
{
    if (m_stream == nullptr)
        return;
    cutBack();
    fclose(m_stream);
    m_stream = nullptr;
    m_fd = -1;
    m_cutTo = -1;
}

int DataWriter::reopen(wq5_time_t periodStart, wq5_time_t now)
{
    const int mask = trc1Mask(&s_checkAndOpenBlock);

    closeStream();
    std::string name;
    getLogfileName(periodStart, name);
    deleteOldFiles(periodStart);

    m_size = -1;
    // Opened for appending as fopen's "a" does, but never through a
    // symbolic link put at the file's name: the collector may run as root,
    // and the link could lead anywhere.
    const int fd = open64(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    int openError = fd < 0 ? errno : 0;
    m_stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (fd >= 0 && m_stream == nullptr) {
        openError = errno;
        close(fd);
    }
    if (m_stream != nullptr) {
        // Records go to the descriptor directly, never through the stream's
        // buffer; unbuffered, the stream holds nothing of its own either,
        // for a caller that writes through getStream.
        setvbuf(m_stream, nullptr, _IONBF, 0);
        m_fd = fileno(m_stream);
        if (mask & TRC_INFO)
            TRC1_Printf(&s_checkAndOpenBlock, __LINE__, "Data file <%s> opened successfully.", name.c_str());
        m_fileName = name;
        m_statusCheck = now;
        m_openPeriod = periodStart;
        m_openErrors = 0;
        if (m_metrics != nullptr)
            m_metrics->addFileOpened();
        return 0;
    }
    if (m_openErrors == 0 && (mask & TRC_ERROR))
        TRC1_Printf(&s_checkAndOpenBlock, __LINE__, "Error: Data file <%s> cannot be opened, errno <%d>%s", name.c_str(),
                    openError, openError == ELOOP ? " (a symbolic link, not followed)" : "");
    if (m_openErrors < UINT32_MAX)
        ++m_openErrors;
    return -1;
}

int DataWriter::checkAndOpen()
{
    // One clock reading per record serves the day and the status checks.
    const wq5_time_t now = currentTime();
    m_checked = now;
    const wq5_time_t periodStart = periodStartAt(now, SECONDS_PER_DAY);
    // Another program may have changed the file since the last lock.
    m_size = -1;
    if (mustReopen(now, periodStart, 0))
        return reopen(periodStart, now);
    return 0;
}

void DataWriter::writeRecords(const struct iovec* records, size_t count, bool firstChecked, RecordFailures& failures)
{
    // Records [from, i) wait to be written into the open file together,
    // `pending` bytes. Each record is checked in turn as if it were
    // written alone; a file that must change first takes what waits.
    size_t from = 0;
    int64_t pending = 0;
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 || !firstChecked) {
            const wq5_time_t now = currentTime();
            m_checked = now;
            const wq5_time_t periodStart = periodStartAt(now, SECONDS_PER_DAY);
            if (mustReopen(now, periodStart, pending)) {
                writePending(records, from, i, failures);
                from = i;
                pending = 0;
                reopen(periodStart, now);
            }
        }
        if (m_stream == nullptr) {
            // Nothing waits: the last reopen failed, or nothing was open.
            recordLost(i, CollectorMetrics::NO_FILE, 0, failures);
            from = i + 1;
            continue;
        }
        pending += static_cast<int64_t>(records[i].iov_len);
    }
    writePending(records, from, count, failures);
}

void DataWriter::writePending(const struct iovec* records, size_t from, size_t to, RecordFailures& failures)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "DataWriter::writePending");
    const int mask = from < to ? trc1Mask(&blk) : 0;

    // What is written makes the size known so far stale: the next record
    // checked asks again.
    m_size = -1;
    for (size_t i = from; i < to;) {
        // A record never goes behind the remains of a failed one, nor where
        // a failure could not be undone.
        if (!cutBack()) {
            recordLost(i, CollectorMetrics::CUT_FAILED, errno, failures);
            ++i;
            continue;
        }
        size_t whole = 0, partial = 0;
        const int error = writeAll(records + i, to - i, &whole, &partial);
        if (whole > 0) {
            if (m_lostRecords > 0) {
                if (mask & TRC_ERROR)
                    TRC1_Printf(&blk, __LINE__, "Log file writing resumed; %lu records lost.", m_lostRecords);
                m_lostRecords = 0;
            }
            i += whole;
        }
        if (error == 0)
            continue;
        // Record i failed. Take off whatever part of it reached the file,
        // so that the file ends on a whole record and the next one starts
        // a line of its own. The file is opened for appending, so the write
        // left the file offset at the end of those bytes, wherever another
        // program may have truncated the file or appended to it since: the
        // cut is measured from there, not from a size kept in memory.
        if (partial > 0) {
            const int64_t end = static_cast<int64_t>(lseek64(m_fd, 0, SEEK_CUR));
            const int64_t left = static_cast<int64_t>(partial);
            m_cutTo = end >= left ? end - left : -1;
            if (m_cutTo < 0 || !cutBack()) {
                if (mask & TRC_ERROR)
                    TRC1_Printf(&blk, __LINE__, "Error: Data file <%s> cannot be cut back to <%lld> bytes, errno <%d>",
                                m_fileName.c_str(), static_cast<long long>(m_cutTo), errno);
            }
        }
        recordLost(i, CollectorMetrics::WRITE_FAILED, error, failures);
        ++i;
    }
}

int DataWriter::writeAll(const struct iovec* records, size_t count, size_t* whole, size_t* partial)
{
    // Record `next` has been written up to `into` bytes. A short write is
    // continued with the rest, as stdio does; the rest of a record begun
    // goes alone, the records after it together again.
    size_t next = 0, into = 0, left = 0;
    int error = 0;
    for (;;) {
        // What the last write took: whole records, then part of the next.
        // A record of no bytes counts as written when its turn comes.
        while (next < count && left >= records[next].iov_len - into) {
            left -= records[next].iov_len - into;
            ++next;
            into = 0;
        }
        into += left;
        if (next == count)
            break;
        struct iovec rest;
        const struct iovec* pieces = records + next;
        int pieceCount = static_cast<int>(count - next < MAX_PIECES ? count - next : MAX_PIECES);
        if (into > 0) {
            rest.iov_base = static_cast<char*>(records[next].iov_base) + into;
            rest.iov_len = records[next].iov_len - into;
            pieces = &rest;
            pieceCount = 1;
        }
        const ssize_t written = ioWrite(m_fd, pieces, pieceCount);
        left = 0;
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that makes no progress without an error is a failure
            // all the same.
            error = written < 0 && errno != 0 ? errno : EIO;
            break;
        }
        left = static_cast<size_t>(written);
    }
    *whole = next;
    *partial = into;
    return error;
}

bool DataWriter::cutBack()
{
    if (m_cutTo < 0)
        return true;
    // Never cut to more than the file holds: that would pad it with zero
    // bytes. A file that is already no longer than the cut has nothing of
    // the failed record left.
    FileStatus status;
    if (ioStatus(m_fd, &status) != 0)
        return false;
    if (status.size > m_cutTo && ioTruncate(m_fd, m_cutTo) != 0)
        return false;
    m_cutTo = -1;
    return true;
}

void DataWriter::recordLost(size_t index, CollectorMetrics::Loss reason, int error, RecordFailures& failures)
{
    if (m_lostRecords < ULONG_MAX)
        ++m_lostRecords;
    if (m_metrics != nullptr)
        m_metrics->addLoss(reason);
    failures.failed(index, m_stream != nullptr, error);
}

void DataWriter::release()
{
    if (m_stream != nullptr)
        fflush(m_stream);
}

DataWriterLock::DataWriterLock(DataWriter& writer) : m_lock(writer.m_mutex, true), m_writer(&writer), m_checked(false)
{
    m_writer->checkAndOpen();
    m_checked = true;
}

DataWriterLock::~DataWriterLock()
{
    m_writer->release();
}

wq5_time_t DataWriterLock::checkedAt() const
{
    return m_writer->m_checked;
}

FILE* DataWriterLock::getStream()
{
    return m_writer->m_stream;
}

void DataWriterLock::writeRecords(const struct iovec* records, size_t count, RecordFailures& failures)
{
    if (count == 0)
        return;
    m_writer->writeRecords(records, count, m_checked, failures);
    m_checked = false;
}
