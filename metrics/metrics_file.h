// A metrics file as node_exporter's textfile collector takes it: replaced
// as a whole, never seen half written, rewritten every interval by a
// thread of its own and once more when the program ends.
//
// Used by the collector, the collection library and the shipper; depends
// on the standard library and POSIX alone. What a failure is reported
// through is the caller's: each program traces in its own way.
#ifndef WQ5_METRICS_METRICS_FILE_H
#define WQ5_METRICS_METRICS_FILE_H

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace wq5metrics {

// The setting shared by every program's metrics file.
inline constexpr char INTERVAL_SETTING[] = "WQ5_METRICS_INTERVAL_S";
inline constexpr int DEFAULT_INTERVAL_S = 15;
inline constexpr int MAX_INTERVAL_S = 86400;

// Seconds between two writes from the setting's text: a whole number from
// 1 to MAX_INTERVAL_S. Null or empty gives the default; anything else also
// gives the default and sets `*problem` to a line that says why (else
// `*problem` is cleared).
int parseInterval(const char* text, std::string* problem);

// Replaces the file `path` with `text`: writes a temporary file in the same
// directory ("." + name + ".tmp", which no "*.prom" pattern matches),
// readable by everyone (0644, whatever the umask: the exporter runs as
// another user), then renames it over `path`. A reader sees the old file
// or the new one, never a part. Returns 0, or the system error number with
// `*what` naming the step that failed; the temporary file is removed then
// and `path` is left as it was. One writer per path at a time.
int replaceFile(const std::string& path, std::string_view text, std::string* what);

// Lets a failure that repeats be reported at most once a minute.
class ReportLimiter {
public:
    // True for the first failure and for one at least 60 s after the last
    // one reported; `now` in seconds of any steady clock.
    bool failure(int64_t now);
    // True when the call before was a failure: writing works again.
    bool success();

private:
    bool m_failing = false;
    bool m_reported = false;
    int64_t m_lastReport = 0;
};

// Calls `write` on a thread of its own at once, then every `intervalS`
// seconds, and a last time in stop(), so that the file holds the final
// counts when the program has ended. `write` never runs twice at a time.
class PeriodicWriter {
public:
    // `name`, a literal, names the thread (at most 15 characters, as top -H
    // shows it).
    // When no thread can be started, running() is false and only stop()
    // writes.
    PeriodicWriter(int intervalS, std::function<void()> write, const char* name);
    // stop(), if not done yet.
    ~PeriodicWriter();
    PeriodicWriter(const PeriodicWriter&) = delete;
    PeriodicWriter& operator=(const PeriodicWriter&) = delete;

    // Ends the thread after the write it may be doing, then writes once
    // more on the caller's thread. Idempotent.
    void stop();
    // Writes at once, on the writer's thread, and returns after that write
    // (for tests: a known point in the sequence of writes). Does nothing
    // without a thread or once stopped.
    void writeNow();
    bool running() const { return m_thread.joinable(); }

private:
    void run();

    const int m_intervalS;
    const std::function<void()> m_write;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_stopped = false;
    uint64_t m_requested = 0;  // writeNow calls
    uint64_t m_done = 0;       // of those, the ones written
    std::thread m_thread;
};

}  // namespace wq5metrics

#endif
