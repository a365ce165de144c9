#include "metrics/metrics_file.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wq5metrics {

int parseInterval(const char* text, std::string* problem)
{
    if (problem != nullptr)
        problem->clear();
    if (text == nullptr || *text == '\0')
        return DEFAULT_INTERVAL_S;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno == 0 && *end == '\0' && end != text && value >= 1 && value <= MAX_INTERVAL_S)
        return static_cast<int>(value);
    if (problem != nullptr)
        *problem = std::string(INTERVAL_SETTING) + "=\"" + text + "\" is not a whole number of seconds from 1 to " +
                   std::to_string(MAX_INTERVAL_S) + "; using " + std::to_string(DEFAULT_INTERVAL_S);
    return DEFAULT_INTERVAL_S;
}

namespace {

// The temporary file beside `path`: same directory, hidden, ".tmp".
std::string temporaryName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    return path.substr(0, nameAt) + "." + path.substr(nameAt) + ".tmp";
}

int failed(const char* step, std::string* what)
{
    const int error = errno != 0 ? errno : EIO;
    if (what != nullptr)
        *what = step;
    return error;
}

}  // namespace

int replaceFile(const std::string& path, std::string_view text, std::string* what)
{
    const std::string temp = temporaryName(path);
    // A temporary file left behind by a writer that died is truncated; a
    // symbolic link planted in its place is not followed.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return failed("create", what);
    // The umask may have taken the others' read bit; the exporter reads the
    // file as a user of its own.
    if (fchmod(fd, 0644) != 0) {
        const int error = failed("chmod", what);
        close(fd);
        unlink(temp.c_str());
        return error;
    }
    const char* at = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t written = write(fd, at, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;  // no progress and no error: a failure all the same
            const int error = failed("write", what);
            close(fd);
            unlink(temp.c_str());
            return error;
        }
        at += written;
        left -= static_cast<size_t>(written);
    }
    if (close(fd) != 0) {
        const int error = failed("write", what);
        unlink(temp.c_str());
        return error;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        const int error = failed("rename", what);
        unlink(temp.c_str());
        return error;
    }
    return 0;
}

bool ReportLimiter::failure(int64_t now)
{
    m_failing = true;
    if (m_reported && now - m_lastReport < 60)
        return false;
    m_reported = true;
    m_lastReport = now;
    return true;
}

bool ReportLimiter::success()
{
    const bool was = m_failing;
    m_failing = false;
    return was;
}

PeriodicWriter::PeriodicWriter(int intervalS, std::function<void()> write, const char* name)
    : m_intervalS(intervalS > 0 ? intervalS : DEFAULT_INTERVAL_S), m_write(std::move(write))
{
    try {
        m_thread = std::thread([this, name] {
            pthread_setname_np(pthread_self(), name);
            run();
        });
    } catch (const std::system_error&) {
        // No thread: stop() still writes the final file.
    }
}

PeriodicWriter::~PeriodicWriter()
{
    stop();
}

void PeriodicWriter::run()
{
    std::unique_lock<std::mutex> lock(m_lock);
    // The first write serves no request: one made before this thread ran
    // gets a write of its own after it.
    uint64_t served = 0;
    for (;;) {
        lock.unlock();
        m_write();
        lock.lock();
        m_done = served;
        m_wake.notify_all();
        const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(m_intervalS);
        m_wake.wait_until(lock, due, [&] { return m_stop || m_requested != served; });
        if (m_stop)
            return;
        served = m_requested;
    }
}

void PeriodicWriter::writeNow()
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_thread.joinable() || m_stop)
        return;
    const uint64_t ticket = ++m_requested;
    m_wake.notify_all();
    m_wake.wait(lock, [&] { return m_done >= ticket || m_stop; });
}

void PeriodicWriter::stop()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_stopped)
            return;
        m_stopped = true;
        m_stop = true;
        m_wake.notify_all();
    }
    if (m_thread.joinable())
        m_thread.join();
    m_write();
}

}  // namespace wq5metrics
