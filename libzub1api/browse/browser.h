// The browser as a child process, and the DevTools protocol over its pipe.
//
// Chromium started with --remote-debugging-pipe reads the protocol's
// commands from its file descriptor 3 and writes answers and events to its
// descriptor 4, each message a JSON text ended by a NUL byte. It runs in a
// process group of its own, so that a browser that hangs is killed with
// every process it started; its standard output and error come back on a
// third pipe, line by line, for the trace.
#ifndef WQ5_LIBZUB1API_BROWSE_BROWSER_H
#define WQ5_LIBZUB1API_BROWSE_BROWSER_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace zub1sim {
namespace browse {

using Clock = std::chrono::steady_clock;

// The command line of a browser for one visit: `program`, the flags every
// visit needs (headless, the DevTools pipe, the profile directory, nothing
// a first start would do or fetch), --no-sandbox only when `root` (Chromium
// refuses to run its sandbox as root), then `extra` (ZUB1_BROWSER_FLAGS),
// which may override any of them, and a blank page to start with.
std::vector<std::string> browserArguments(const std::string& program, const std::string& profile, bool root,
                                          const std::vector<std::string>& extra);

// Cuts a byte stream into the messages between NUL bytes.
class MessageSplitter {
public:
    explicit MessageSplitter(size_t limit) : m_limit(limit) {}
    // False when a message grows beyond the limit without its NUL.
    bool append(const char* data, size_t size);
    // The next whole message, without its NUL; false when none is whole.
    bool next(std::string& message);

private:
    std::string m_buffer;
    size_t m_start = 0;    // where the next message begins
    size_t m_scanned = 0;  // bytes from m_start known to hold no NUL
    size_t m_limit;
};

// Cuts the browser's output into lines, each at most `limit` bytes (a longer
// one is cut there and goes on as the next line).
class LineSplitter {
public:
    explicit LineSplitter(size_t limit) : m_limit(limit) {}
    void append(const char* data, size_t size, const std::function<void(const std::string&)>& line);
    // What is left after the last newline, as a line of its own.
    void flush(const std::function<void(const std::string&)>& line);

private:
    std::string m_pending;
    size_t m_limit;
};

class BrowserProcess {
public:
    BrowserProcess() = default;
    // A browser still running is killed and reaped.
    ~BrowserProcess();
    BrowserProcess(const BrowserProcess&) = delete;
    BrowserProcess& operator=(const BrowserProcess&) = delete;

    // Starts `argv` (argv[0] searched in PATH when it holds no slash) with
    // the pipes in place. False, with `error` in words, when it could not be
    // started (no such program, no pipes left ...).
    bool start(const std::vector<std::string>& argv, std::string& error);

    // Ends the browser: waits up to `grace` for it to exit by itself, then
    // kills its whole process group; in either case reaps it, so that no
    // zombie stays. True when it ended by itself within `grace`.
    bool stop(std::chrono::milliseconds grace);

    // True while started and not stopped.
    bool started() const { return m_pid > 0; }
    // True once the browser has exited (it is reaped by stop()).
    bool exited() const;
    // How the browser ended, once stopped: "exit status 0", "killed by
    // signal 9".
    const std::string& howEnded() const { return m_howEnded; }

    // Sends one message (a NUL is added), waiting for room in the pipe at
    // most until `deadline`. False when the browser is gone or the pipe
    // stays full.
    bool send(const std::string& message, Clock::time_point deadline);

    enum class Got { MESSAGE, NOTHING, CLOSED };
    // Waits at most until `until` for the next message of the browser.
    // Output lines that arrive meanwhile go to `outputLine`. CLOSED once
    // the browser closed its end of the pipe (it exited or crashed), or
    // sent a message beyond the size limit.
    Got next(std::string& message, Clock::time_point until, const std::function<void(const std::string&)>& outputLine);

    // Reads the output still in its pipe (after the browser ended).
    void drainOutput(const std::function<void(const std::string&)>& outputLine);

private:
    void closeFds();
    bool readOutput(const std::function<void(const std::string&)>& outputLine);

    pid_t m_pid = -1;
    int m_commands = -1;  // our end of the browser's fd 3
    int m_events = -1;    // our end of the browser's fd 4
    int m_output = -1;    // the browser's standard output and error
    bool m_eventsClosed = false;
    MessageSplitter m_messages{64u << 20};
    LineSplitter m_lines{4096};
    std::string m_howEnded;
};

// Commands and their answers over a browser's pipe; the events that come
// meanwhile go to a handler.
class DevTools {
public:
    using EventHandler = std::function<void(const nlohmann::json& message)>;

    // `stopping` is asked every 100 ms while a command waits for its answer.
    DevTools(BrowserProcess& browser, std::function<void(const std::string&)> outputLine,
             std::function<bool()> stopping)
        : m_browser(browser), m_outputLine(std::move(outputLine)), m_stopping(std::move(stopping))
    {
    }

    // Sends a command (to `session` when not empty); its id, or 0 when the
    // browser cannot take it.
    long send(const std::string& method, const nlohmann::json& params, const std::string& session,
              Clock::time_point deadline);

    enum class Answer { RESULT, ERROR, TIMEOUT, CLOSED, STOPPED };
    // Sends a command and waits for its answer until `deadline`, handing
    // every other message to `events`. RESULT with the command's result in
    // `result`, ERROR with the protocol's error message in `result`;
    // STOPPED when `stopping` said so first.
    Answer call(const std::string& method, const nlohmann::json& params, const std::string& session,
                Clock::time_point deadline, const EventHandler& events, nlohmann::json& result);

    // The next message, waiting at most until `until`.
    BrowserProcess::Got next(nlohmann::json& message, Clock::time_point until);

    // Messages that were not JSON.
    uint64_t malformed() const { return m_malformed; }

private:
    BrowserProcess& m_browser;
    std::function<void(const std::string&)> m_outputLine;
    std::function<bool()> m_stopping;
    long m_nextId = 1;
    uint64_t m_malformed = 0;
};

}  // namespace browse
}  // namespace zub1sim

#endif
