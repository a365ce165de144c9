#include "tools/wq5log.h"

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/mcolumns.h"

namespace wq5log {

namespace {

template <size_t N>
void addColumns(std::vector<Column>& to, const RecordColumn (&from)[N])
{
    for (const RecordColumn& column : from)
        to.push_back({column.name, column.numeric});
}

size_t indexOf(const std::vector<Column>& columns, const char* name)
{
    for (size_t i = 0; i < columns.size(); ++i)
        if (std::strcmp(columns[i].name, name) == 0)
            return i;
    return columns.size();  // not in this family
}

Schema makeSchema(const char* tag, bool http)
{
    Schema schema{tag, http, {}, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    addColumns(schema.columns, HEADER_COLUMNS);
    addColumns(schema.columns, COMMON_COLUMNS);
    if (http)
        addColumns(schema.columns, HTTP_COLUMNS);
    else
        addColumns(schema.columns, MEDIA_COLUMNS);
    const std::vector<Column>& c = schema.columns;
    schema.guid = indexOf(c, "guid");
    schema.date = indexOf(c, "date");
    schema.time = indexOf(c, "time");
    schema.totalMs = indexOf(c, "total_ms");
    schema.waitMs = indexOf(c, "wait_ms");
    schema.receiveMs = indexOf(c, "receive_ms");
    schema.bytesReceived = indexOf(c, "bytes_received");
    schema.url = indexOf(c, "url");
    schema.status = indexOf(c, "status");
    schema.host = indexOf(c, "host");
    schema.query = indexOf(c, "query");
    schema.startOffsetMs = indexOf(c, "start_offset_ms");
    schema.mediaType = indexOf(c, "media_type");
    return schema;
}

// The schema of the tag that opens `text` ("<hpage>..."), or null.
const Schema* openingTag(std::string_view text, size_t& length)
{
    if (text.size() < 3 || text[0] != '<')
        return nullptr;
    const size_t close = text.substr(0, 8).find('>');
    if (close == std::string_view::npos)
        return nullptr;
    length = close + 1;
    return schemaOf(text.substr(1, close - 1));
}

bool digits(std::string_view text, size_t from, size_t count, int& value)
{
    value = 0;
    for (size_t i = from; i < from + count; ++i) {
        if (i >= text.size() || text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int m, int d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool dateSeconds(std::string_view date, int64_t& seconds)
{
    int y = 0, m = 0, d = 0;
    if (date.size() != 10 || date[4] != '-' || date[7] != '-' || !digits(date, 0, 4, y) || !digits(date, 5, 2, m) ||
        !digits(date, 8, 2, d) || m < 1 || m > 12 || d < 1 || d > 31)
        return false;
    seconds = daysFromCivil(y, m, d) * 86400;
    return true;
}

// "HH:MM" or "HH:MM:SS" as seconds after midnight.
bool timeSeconds(std::string_view time, int64_t& seconds)
{
    int h = 0, m = 0, s = 0;
    if ((time.size() != 5 && time.size() != 8) || time[2] != ':' || !digits(time, 0, 2, h) ||
        !digits(time, 3, 2, m) || h > 23 || m > 59)
        return false;
    if (time.size() == 8 && (time[5] != ':' || !digits(time, 6, 2, s) || s > 60))
        return false;
    seconds = h * 3600 + m * 60 + s;
    return true;
}

std::string baseName(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

const std::vector<Schema>& schemas()
{
    static const std::vector<Schema> all = {makeSchema("hpage", true), makeSchema("hobj", true),
                                            makeSchema("video", false), makeSchema("audio", false)};
    return all;
}

const Schema* schemaOf(std::string_view tag)
{
    for (const Schema& schema : schemas())
        if (tag == schema.tag)
            return &schema;
    return nullptr;
}

bool parseLogName(const std::string& name, std::string& day, int& number)
{
    static const std::string DIGITS = "0123456789", SUFFIX = ".wq5";
    if (name.size() < 8 + SUFFIX.size() || name.compare(name.size() - SUFFIX.size(), SUFFIX.size(), SUFFIX) != 0)
        return false;
    day = name.substr(0, 8);
    const std::string middle = name.substr(8, name.size() - 8 - SUFFIX.size());  // "" or ".N"
    if (day.find_first_not_of(DIGITS) != std::string::npos)
        return false;
    number = 0;
    if (middle.empty())
        return true;
    const std::string numberDigits = middle.substr(1);
    if (middle[0] != '.' || numberDigits.empty() || numberDigits.size() > 9 || numberDigits[0] == '0' ||
        numberDigits.find_first_not_of(DIGITS) != std::string::npos)
        return false;
    number = std::stoi(numberDigits);
    return true;
}

bool listLogFiles(const std::string& dir, std::vector<LogFile>& files, std::string& error)
{
    files.clear();
    std::error_code failure;
    for (std::filesystem::directory_iterator it(dir, failure), end; !failure && it != end; it.increment(failure)) {
        LogFile file;
        file.name = it->path().filename().string();
        if (parseLogName(file.name, file.day, file.number)) {
            file.path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + file.name;
            files.push_back(std::move(file));
        }
    }
    std::sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
        return std::tie(a.day, a.number) < std::tie(b.day, b.number);
    });
    if (failure) {
        error = dir + ": " + failure.message();
        return false;
    }
    return true;
}

std::string splitRecord(std::string_view text, char delimiter, const Schema*& schema,
                        std::vector<std::string_view>& columns)
{
    const size_t open = text.find('>');
    if (text.empty() || text[0] != '<' || open == std::string_view::npos)
        return "no opening tag";
    const std::string_view tag = text.substr(1, open - 1);
    schema = schemaOf(tag);
    if (schema == nullptr)
        return "unknown tag <" + std::string(tag) + ">";
    const size_t close = text.rfind("</");
    if (close == std::string_view::npos || close <= open || text.back() != '>')
        return "no closing tag";
    const std::string_view closeTag = text.substr(close + 2, text.size() - close - 3);
    if (closeTag != tag)
        return "opened by <" + std::string(tag) + ">, closed by </" + std::string(closeTag) + ">";
    columns.clear();
    // Columns are short: a plain loop beats a library search per column.
    const char* from = text.data() + open + 1;
    const char* const end = text.data() + close;
    for (const char* at = from; at != end; ++at) {
        if (*at == delimiter) {
            columns.emplace_back(from, static_cast<size_t>(at - from));
            from = at + 1;
        }
    }
    columns.emplace_back(from, static_cast<size_t>(end - from));
    if (columns.size() != schema->columns.size())
        return std::to_string(columns.size()) + " columns in <" + std::string(tag) + ">, not " +
               std::to_string(schema->columns.size());
    return std::string();
}

Scanner::Scanner(char delimiter, RecordFn onRecord, BadFn onBad)
    : m_delimiter(delimiter), m_onRecord(std::move(onRecord)), m_onBad(std::move(onBad))
{
}

bool Scanner::whole(std::string_view text, uint64_t offset, uint64_t end, long line)
{
    m_reason = splitRecord(text, m_delimiter, m_record.schema, m_record.columns);
    if (!m_reason.empty())
        return false;
    m_record.offset = offset;
    m_record.end = end;
    m_record.line = line;
    m_record.text = text;
    m_onRecord(m_record);
    return true;
}

void Scanner::bad(uint64_t offset, long line, std::string reason)
{
    BadLine badLine;
    badLine.file = m_record.file;
    badLine.offset = offset;
    badLine.line = line;
    badLine.reason = std::move(reason);
    m_onBad(badLine);
}

size_t Scanner::scan(std::string_view data, uint64_t offset, long& line, bool final)
{
    size_t at = 0;
    while (at < data.size()) {
        const std::string_view rest = data.substr(at);
        const size_t newline = rest.find('\n');
        if (newline == std::string_view::npos) {
            if (!final)
                break;
            // The file ends inside a record: report it, whatever it holds.
            const std::string wrong = splitRecord(rest, m_delimiter, m_record.schema, m_record.columns);
            bad(offset + at, line, wrong.empty() ? "the file ends inside the record" : wrong);
            at = data.size();
            break;
        }
        const std::string_view text = rest.substr(0, newline);
        if (whole(text, offset + at, offset + at + newline + 1, line)) {
            at += newline + 1;
            ++line;
            continue;
        }
        std::string reason = m_reason;

        // A record whose texts hold newlines: it goes on over the following
        // lines up to the one that ends with its closing tag, unless one of
        // them opens a record of its own first.
        size_t tagLength = 0;
        const Schema* opened = openingTag(text, tagLength);
        const std::string closing = opened != nullptr ? "</" + std::string(opened->tag) + ">" : std::string();
        if (opened != nullptr && text.substr(text.size() - std::min(text.size(), closing.size())) != closing) {
            size_t next = newline + 1;
            long lines = 1;
            bool waiting = false, joined = false;
            while (true) {
                const std::string_view following = rest.substr(next);
                const size_t stop = following.find('\n');
                size_t ignored = 0;
                if (stop == std::string_view::npos) {
                    waiting = !final;
                    break;
                }
                if (openingTag(following, ignored) != nullptr)
                    break;
                ++lines;
                const std::string_view candidate = rest.substr(0, next + stop);
                next += stop + 1;
                if (candidate.size() >= closing.size() &&
                    candidate.substr(candidate.size() - closing.size()) == closing) {
                    joined = whole(candidate, offset + at, offset + at + next, line);
                    break;
                }
            }
            if (waiting)
                break;
            if (joined) {
                at += next;
                line += lines;
                continue;
            }
        }

        // Not a whole record. A whole record may still follow the torn
        // remains of another on the same line: the collector appended it
        // behind bytes that were never completed.
        size_t start = 1;
        for (; start < text.size(); ++start) {
            size_t ignored = 0;
            if (text[start] == '<' && openingTag(text.substr(start), ignored) != nullptr &&
                splitRecord(text.substr(start), m_delimiter, m_record.schema, m_record.columns).empty())
                break;
        }
        if (start < text.size()) {
            const std::string prefixReason =
                splitRecord(text.substr(0, start), m_delimiter, m_record.schema, m_record.columns);
            bad(offset + at, line, prefixReason + " (a whole record follows on the same line)");
            whole(text.substr(start), offset + at + start, offset + at + newline + 1, line);
        } else {
            bad(offset + at, line, reason);
        }
        at += newline + 1;
        ++line;
    }
    return at;
}

// ---- Filters ------------------------------------------------------------

bool parseUtc(std::string_view text, int64_t& seconds)
{
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z'))
        text.remove_suffix(1);
    if (!dateSeconds(text.substr(0, 10), seconds))
        return false;
    if (text.size() == 10)
        return true;
    int64_t clock = 0;
    if (text[10] != 'T' && text[10] != 't' && text[10] != ' ')
        return false;
    if (!timeSeconds(text.substr(11), clock))
        return false;
    seconds += clock;
    return true;
}

bool recordStart(const Record& record, int64_t& seconds)
{
    int64_t clock = 0;
    const std::string_view time = record.column(record.schema->time);
    if (time.size() != 8 || !dateSeconds(record.column(record.schema->date), seconds) ||
        !timeSeconds(time, clock))
        return false;
    seconds += clock;
    return true;
}

std::string_view urlHost(std::string_view url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string_view::npos)
        return std::string_view();
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const size_t at = rest.rfind('@');
    if (at != std::string_view::npos)
        rest = rest.substr(at + 1);
    if (!rest.empty() && rest[0] == '[') {  // [2001:db8::1]:8080
        const size_t close = rest.find(']');
        return close == std::string_view::npos ? rest : rest.substr(0, close + 1);
    }
    return rest.substr(0, rest.find(':'));
}

std::string_view recordHost(const Record& record)
{
    if (record.schema->http) {
        const std::string_view host = record.column(record.schema->host);
        return host == "N/A" ? std::string_view() : host;
    }
    return urlHost(record.column(record.schema->url));
}

bool parseNumber(std::string_view text, int64_t& value)
{
    size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    i += negative;
    if (i == text.size() || text.size() - i > 18)
        return false;
    value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    return true;
}

bool Filter::matches(const Record& record) const
{
    if (!tags.empty() && std::find(tags.begin(), tags.end(), record.schema) == tags.end())
        return false;
    if (hasSince || hasUntil) {
        int64_t start = 0;
        if (!recordStart(record, start) || (hasSince && start < since) || (hasUntil && start >= until))
            return false;
    }
    if (!hosts.empty() && std::find(hosts.begin(), hosts.end(), recordHost(record)) == hosts.end())
        return false;
    if (hasStatus) {
        int64_t value = 0;
        if (!parseNumber(record.column(record.schema->status), value))
            return false;
        if (statusClass > 0 ? value / 100 != statusClass || value < 100 : value != status)
            return false;
    }
    return true;
}

// ---- Command lines --------------------------------------------------------

char defaultDelimiter()
{
    const char* value = std::getenv("WQ5_FIELD_DELIMITER");
    return value != nullptr && value[0] != '\0' ? value[0] : '^';
}

void defaultInputs(Options& options)
{
    if (!options.inputs.empty())
        return;
    const char* dir = std::getenv("WQ5_LOG_DIR");
    options.inputs.push_back(dir != nullptr && dir[0] != '\0' ? dir : "log");
}

uint64_t hashText(std::string_view text)
{
    uint64_t h = 14695981039346656037ull;
    for (const char c : text)
        h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

int takeOption(int argc, char** argv, int& i, Options& options, std::string& error)
{
    const std::string name = argv[i];
    if (name.empty() || name[0] != '-') {
        options.inputs.push_back(name);
        return 1;
    }
    static const char* const WITH_VALUE[] = {"--tag", "--since", "--until", "--host", "--status", "--delimiter"};
    if (name == "--follow") {
        options.follow = true;
        return 1;
    }
    if (std::find_if(std::begin(WITH_VALUE), std::end(WITH_VALUE), [&](const char* n) { return name == n; }) ==
        std::end(WITH_VALUE))
        return 0;
    if (i + 1 >= argc) {
        error = name + " needs a value";
        return -1;
    }
    const std::string value = argv[++i];
    Filter& filter = options.filter;
    if (name == "--tag") {
        for (size_t from = 0; from <= value.size();) {
            const size_t comma = std::min(value.find(',', from), value.size());
            const Schema* schema = schemaOf(value.substr(from, comma - from));
            if (schema == nullptr) {
                error = "--tag: no tag \"" + value.substr(from, comma - from) + "\" (hpage, hobj, video, audio)";
                return -1;
            }
            filter.tags.push_back(schema);
            from = comma + 1;
        }
    } else if (name == "--since" || name == "--until") {
        int64_t& at = name == "--since" ? filter.since : filter.until;
        if (!parseUtc(value, at)) {
            error = name + ": \"" + value + "\" is no UTC time (YYYY-MM-DD[THH:MM[:SS]])";
            return -1;
        }
        (name == "--since" ? filter.hasSince : filter.hasUntil) = true;
    } else if (name == "--host") {
        filter.hosts.push_back(value);
    } else if (name == "--status") {
        filter.hasStatus = true;
        if (value.size() == 3 && value[0] >= '1' && value[0] <= '5' && (value[1] == 'x' || value[1] == 'X') &&
            (value[2] == 'x' || value[2] == 'X')) {
            filter.statusClass = value[0] - '0';
        } else if (!parseNumber(value, filter.status)) {
            error = "--status: \"" + value + "\" is no status (a number, or 1xx to 5xx)";
            return -1;
        }
    } else {  // --delimiter
        if (value.size() != 1) {
            error = "--delimiter takes one character";
            return -1;
        }
        options.delimiter = value[0];
    }
    return 1;
}

void BadLineReport::operator()(const BadLine& bad)
{
    const size_t MESSAGES = 100;
    if (++m_count <= static_cast<long>(MESSAGES))
        std::fprintf(stderr, "%s: %s:%ld: %s\n", m_program.c_str(), bad.file->path.c_str(), bad.line,
                     bad.reason.c_str());
    if (m_count == static_cast<long>(MESSAGES))
        std::fprintf(stderr, "%s: further bad lines are only counted\n", m_program.c_str());
}

void BadLineReport::summary() const
{
    if (m_count > 0)
        std::fprintf(stderr, "%s: %ld line%s skipped: not a whole record\n", m_program.c_str(), m_count,
                     m_count == 1 ? "" : "s");
}

// ---- Reading ----------------------------------------------------------------

namespace {

// One open log file and how far it has been read.
struct Tail {
    LogFile file;
    int fd = -1;
    FileId id;
    uint64_t consumed = 0;  // everything before this was handed on
    long line = 1;
    std::string pending;  // bytes read after `consumed`, not yet whole

    ~Tail() { close(); }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    bool open(std::string& error)
    {
        close();
        fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat status;
        if (fd < 0 || fstat(fd, &status) != 0) {
            error = file.path + ": " + std::strerror(errno);
            close();
            return false;
        }
        id = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
        consumed = 0;
        line = 1;
        pending.clear();
        return true;
    }
    // Reads what the file holds now and scans it; with `final` whatever
    // is left at the end is reported.
    bool pump(Scanner& scanner, std::vector<char>& buffer, bool final, std::string& error)
    {
        scanner.setFile(&file, id);
        struct stat status;
        if (fstat(fd, &status) == 0 && static_cast<uint64_t>(status.st_size) < consumed + pending.size()) {
            // Cut back: the bytes after the last whole record went.
            if (static_cast<uint64_t>(status.st_size) < consumed) {
                consumed = 0;
                line = 1;
            }
            pending.clear();
        }
        for (;;) {
            const ssize_t got = pread(fd, buffer.data(), buffer.size(),
                                      static_cast<off_t>(consumed + pending.size()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                error = file.path + ": " + std::strerror(errno);
                return false;
            }
            if (got == 0)
                break;
            std::string_view data(buffer.data(), static_cast<size_t>(got));
            if (!pending.empty()) {
                pending.append(data);
                data = pending;
            }
            const size_t used = scanner.scan(data, consumed, line, false);
            consumed += used;
            if (pending.empty())
                pending.assign(data.substr(used));
            else
                pending.erase(0, used);
        }
        if (final && !pending.empty()) {
            consumed += scanner.scan(pending, consumed, line, true);
            pending.clear();
        }
        return true;
    }
};

}  // namespace

Reader::Reader(const Options& options, Scanner::RecordFn onRecord, Scanner::BadFn onBad)
    : m_options(options), m_scanner(options.delimiter, std::move(onRecord), std::move(onBad)), m_buffer(1 << 22)
{
}

bool Reader::readFile(const LogFile& file, std::string& error)
{
    Tail tail;
    tail.file = file;
    return tail.open(error) && tail.pump(m_scanner, m_buffer, true, error);
}

bool Reader::run(const std::atomic<bool>& stop, std::string& error)
{
    bool ok = true;
    const auto fail = [&](const std::string& why) {
        error += (error.empty() ? "" : "\n") + why;
        ok = false;
    };
    for (size_t i = 0; i < m_options.inputs.size() && !stop; ++i) {
        const std::string& input = m_options.inputs[i];
        std::string why;
        std::error_code failure;
        if (std::filesystem::is_directory(input, failure)) {
            if (m_options.follow && i + 1 == m_options.inputs.size()) {
                if (!follow(input, stop, why))
                    fail(why);
                continue;
            }
            std::vector<LogFile> files;
            if (!listLogFiles(input, files, why))
                fail(why);
            for (const LogFile& file : files)
                if (!readFile(file, why))
                    fail(why);
            continue;
        }
        LogFile file;
        file.path = input;
        file.name = baseName(input);
        if (!parseLogName(file.name, file.day, file.number))
            file.day.clear();
        if (!readFile(file, why))
            fail(why);
    }
    return ok;
}

bool Reader::follow(const std::string& dir, const std::atomic<bool>& stop, std::string& error)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const uint32_t NAMES = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    if (watch >= 0 && inotify_add_watch(watch, dir.c_str(), NAMES | IN_MODIFY) < 0) {
        ::close(watch);
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    const auto later = [](const LogFile& a, const LogFile& b) {
        return std::tie(a.day, a.number) > std::tie(b.day, b.number);
    };
    const auto idOf = [](const std::string& path, FileId& id) {
        struct stat status;
        if (stat(path.c_str(), &status) != 0)
            return false;
        id = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
        return true;
    };
    Tail tail;
    bool ok = true, relist = true;
    bool finishedGone = false;  // the file finished last was removed or replaced
    std::vector<LogFile> files;
    std::string why;
    auto listed = std::chrono::steady_clock::now();
    while (!stop && ok) {
        if (relist) {
            listed = std::chrono::steady_clock::now();
            if (!listLogFiles(dir, files, why))
                break;
        }
        if (tail.fd >= 0) {
            // Finish the open file once a later one exists or its name now
            // leads elsewhere (removed, made again): nothing more is
            // written into it.
            FileId now;
            const bool gone = relist && !idOf(tail.file.path, now);
            const bool finish = relist && ((!files.empty() && later(files.back(), tail.file)) || gone || now != tail.id);
            if (!tail.pump(m_scanner, m_buffer, finish, why))
                break;
            if (finish) {
                finishedGone = gone || now != tail.id;
                tail.close();
            }
        }
        if (tail.fd < 0 && relist) {
            // The next file: the first after the one finished (the same
            // name again only when it is another file now), or the first.
            const LogFile* next = nullptr;
            for (const LogFile& file : files) {
                if (!tail.file.path.empty() &&
                    (later(tail.file, file) || (file.name == tail.file.name && !finishedGone)))
                    continue;
                next = &file;
                break;
            }
            if (next != nullptr) {
                tail.file = *next;
                if (!tail.open(why)) {
                    if (errno != ENOENT)
                        break;
                    // Removed since the listing (retention): the next one.
                    why.clear();
                    if (m_gone)
                        m_gone(tail.file);
                    finishedGone = false;
                    continue;
                }
                if (m_start)
                    tail.consumed = m_start(tail.file, tail.id);
                continue;  // read it at once
            }
        }
        // Wait for the directory to change; the timeout only bounds how
        // long a missed event or a stop request goes unnoticed.
        if (m_idle)
            m_idle();
        relist = watch < 0;
        struct pollfd p = {watch, POLLIN, 0};
        poll(watch >= 0 ? &p : nullptr, watch >= 0 ? 1 : 0, 200);
        alignas(struct inotify_event) char events[4096];
        for (ssize_t got; watch >= 0 && (got = read(watch, events, sizeof(events))) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(events + at);
                relist = relist || (event->mask & (NAMES | IN_Q_OVERFLOW)) != 0;
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
        relist = relist || std::chrono::steady_clock::now() - listed >= std::chrono::seconds(1);
    }
    if (!why.empty()) {
        error = why;
        ok = false;
    }
    // Stopped: hand on what is whole by now, and nothing that is not.
    if (ok && tail.fd >= 0 && !tail.pump(m_scanner, m_buffer, false, why)) {
        error = why;
        ok = false;
    }
    if (watch >= 0)
        ::close(watch);
    return ok;
}

}  // namespace wq5log
