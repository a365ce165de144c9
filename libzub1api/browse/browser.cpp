#include "libzub1api/browse/browser.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace zub1sim {
namespace browse {
namespace {

// Milliseconds from now until `until`, for poll: 0 when it has passed.
int millisUntil(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // Rounded up, so that a wait does not wake just before its time and spin.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 60000));
}

void closeFd(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

bool setNonBlocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A pipe whose descriptors are both 10 or above: the browser's ends are
// put on 1 to 4 in the child, and a descriptor already there would be
// overwritten (or, being its own target, keep its close-on-exec flag).
bool highPipe(int fds[2])
{
    int low[2];
    if (pipe2(low, O_CLOEXEC) != 0) return false;
    for (int i = 0; i < 2; ++i) {
        fds[i] = fcntl(low[i], F_DUPFD_CLOEXEC, 10);
        close(low[i]);
    }
    if (fds[0] >= 0 && fds[1] >= 0) return true;
    for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) close(fds[i]);
    }
    return false;
}

// True once `pid` has exited; it is not reaped.
bool hasExited(pid_t pid)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid;
}

// Waits up to `grace` for `pid` to exit, without reaping it.
bool exitsWithin(pid_t pid, std::chrono::milliseconds grace)
{
    const auto deadline = Clock::now() + grace;
    const auto exited = [pid] { return hasExited(pid); };
#ifdef SYS_pidfd_open
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        bool done = exited();
        while (!done && Clock::now() < deadline) {
            struct pollfd p = {pidfd, POLLIN, 0};
            poll(&p, 1, millisUntil(deadline));
            done = exited();
        }
        close(pidfd);
        return done;
    }
#endif
    // Kernels before 5.3: asked every 10 ms.
    bool done = exited();
    while (!done && Clock::now() < deadline) {
        const struct timespec tick = {0, 10 * 1000 * 1000};
        nanosleep(&tick, nullptr);
        done = exited();
    }
    return done;
}

std::string describeStatus(int status)
{
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with status " + std::to_string(status);
}

}  // namespace

std::vector<std::string> browserArguments(const std::string& program, const std::string& profile, bool root,
                                          const std::vector<std::string>& extra)
{
    std::vector<std::string> args = {
        program,
        "--headless=new",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profile,
        // A monitor's browser measures the page and nothing else: no first
        // start dialogs, no requests of its own to update, sync or report.
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--mute-audio",
    };
    if (root) args.push_back("--no-sandbox");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("about:blank");
    return args;
}

bool MessageSplitter::append(const char* data, size_t size)
{
    if (m_start > 0 && m_start == m_buffer.size()) {
        m_buffer.clear();
        m_start = 0;
        m_scanned = 0;
    }
    m_buffer.append(data, size);
    return m_buffer.size() - m_start <= m_limit || m_buffer.find('\0', m_start + m_scanned) != std::string::npos;
}

bool MessageSplitter::next(std::string& message)
{
    const size_t end = m_buffer.find('\0', m_start + m_scanned);
    if (end == std::string::npos) {
        m_scanned = m_buffer.size() - m_start;
        return false;
    }
    message.assign(m_buffer, m_start, end - m_start);
    m_start = end + 1;
    m_scanned = 0;
    // The bytes before the next message go once they are a good part of
    // what is held, so that a long stream of messages is not copied again
    // for each.
    if (m_start > 65536 && m_start * 2 > m_buffer.size()) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    return true;
}

void LineSplitter::append(const char* data, size_t size, const std::function<void(const std::string&)>& line)
{
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            line(m_pending);
            m_pending.clear();
            continue;
        }
        m_pending += data[i];
        if (m_pending.size() >= m_limit) {
            line(m_pending);
            m_pending.clear();
        }
    }
}

void LineSplitter::flush(const std::function<void(const std::string&)>& line)
{
    if (!m_pending.empty()) line(m_pending);
    m_pending.clear();
}

BrowserProcess::~BrowserProcess()
{
    stop(std::chrono::milliseconds(0));
    closeFd(m_output);
}

bool BrowserProcess::start(const std::vector<std::string>& argv, std::string& error)
{
    if (m_pid > 0 || argv.empty()) {
        error = "no browser to start";
        return false;
    }
    int commands[2], events[2], output[2];
    if (!highPipe(commands)) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        return false;
    }
    if (!highPipe(events)) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        close(commands[0]);
        close(commands[1]);
        return false;
    }
    if (!highPipe(output)) {
        error = std::string("cannot make a pipe: ") + std::strerror(errno);
        for (int fd : {commands[0], commands[1], events[0], events[1]}) close(fd);
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    posix_spawn_file_actions_adddup2(&actions, output[1], 2);
    posix_spawn_file_actions_adddup2(&actions, commands[0], 3);
    posix_spawn_file_actions_adddup2(&actions, events[1], 4);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Whatever the application has open without close-on-exec (log files
    // opened with fopen) stays out of the browser.
    posix_spawn_file_actions_addclosefrom_np(&actions, 5);
#endif
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A group of its own, so that a hung browser is killed with its
    // helpers; signals as a fresh process has them, whatever the
    // application blocks or ignores.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
        sigaddset(&defaults, sig);
    }
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (std::string& arg : copies) args.push_back(&arg[0]);
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    for (int fd : {commands[0], events[1], output[1]}) close(fd);
    if (rc != 0) {
        error = std::string("cannot start: ") + std::strerror(rc);
        for (int fd : {commands[1], events[0], output[0]}) close(fd);
        return false;
    }
    m_pid = pid;
    m_commands = commands[1];
    m_events = events[0];
    m_output = output[0];
    m_eventsClosed = false;
    m_messages = MessageSplitter(64u << 20);
    m_lines = LineSplitter(4096);
    m_howEnded.clear();
    for (int fd : {m_commands, m_events, m_output}) setNonBlocking(fd);
    return true;
}

bool BrowserProcess::stop(std::chrono::milliseconds grace)
{
    if (m_pid <= 0) return true;
    const bool byItself = exitsWithin(m_pid, grace);
    // The group goes whether or not its leader ended by itself: helpers a
    // crashed browser left behind go with it. The leader is not reaped yet,
    // so the group's number cannot belong to anyone else.
    kill(-m_pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    do {
        reaped = waitpid(m_pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    m_howEnded = reaped == m_pid ? describeStatus(status) : std::string("lost: ") + std::strerror(errno);
    m_pid = -1;
    closeFd(m_commands);
    closeFd(m_events);
    return byItself;
}

bool BrowserProcess::exited() const { return m_pid > 0 && hasExited(m_pid); }

bool BrowserProcess::send(const std::string& message, Clock::time_point deadline)
{
    if (m_commands < 0) return false;
    std::string data = message;
    data += '\0';
    // A browser that is gone makes the write fail with EPIPE and raise
    // SIGPIPE, which would end the application: the signal is blocked on
    // this thread for the write and taken back if it came.
    sigset_t pipeSignal, before;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
    bool ok = true;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(m_commands, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN && Clock::now() < deadline) {
            struct pollfd p = {m_commands, POLLOUT, 0};
            poll(&p, 1, millisUntil(deadline));
            continue;
        }
        if (n < 0 && errno == EPIPE && !sigismember(&before, SIGPIPE)) {
            const struct timespec zero = {0, 0};
            sigtimedwait(&pipeSignal, nullptr, &zero);
        }
        ok = false;
        break;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return ok;
}

bool BrowserProcess::readOutput(const std::function<void(const std::string&)>& outputLine)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(m_output, buffer, sizeof buffer);
        if (n > 0) {
            m_lines.append(buffer, static_cast<size_t>(n), outputLine);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return true;
        // End of the output (every holder of the pipe is gone) or an error.
        m_lines.flush(outputLine);
        closeFd(m_output);
        return false;
    }
}

void BrowserProcess::drainOutput(const std::function<void(const std::string&)>& outputLine)
{
    if (m_output >= 0) readOutput(outputLine);
    // Helpers of the browser may hold the pipe a moment longer; what they
    // write later is not waited for.
    m_lines.flush(outputLine);
    closeFd(m_output);
}

BrowserProcess::Got BrowserProcess::next(std::string& message, Clock::time_point until,
                                         const std::function<void(const std::string&)>& outputLine)
{
    for (;;) {
        if (m_messages.next(message)) return Got::MESSAGE;
        if (m_eventsClosed || m_events < 0) return Got::CLOSED;
        struct pollfd fds[2] = {{m_events, POLLIN, 0}, {m_output, POLLIN, 0}};
        const int ready = poll(fds, 2, millisUntil(until));
        if (ready < 0 && errno != EINTR) return Got::CLOSED;
        if (m_output >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) readOutput(outputLine);
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buffer[65536];
            const ssize_t n = read(m_events, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                m_eventsClosed = true;
            } else if (n > 0 && !m_messages.append(buffer, static_cast<size_t>(n))) {
                m_eventsClosed = true;  // a message beyond every bound: the browser is not well
            }
            continue;
        }
        if (ready == 0 && Clock::now() >= until) return Got::NOTHING;
    }
}

long DevTools::send(const std::string& method, const nlohmann::json& params, const std::string& session,
                    Clock::time_point deadline)
{
    const long id = m_nextId++;
    nlohmann::json command = {{"id", id}, {"method", method}, {"params", params}};
    if (!session.empty()) command["sessionId"] = session;
    return m_browser.send(command.dump(), deadline) ? id : 0;
}

BrowserProcess::Got DevTools::next(nlohmann::json& message, Clock::time_point until)
{
    std::string text;
    for (;;) {
        const BrowserProcess::Got got = m_browser.next(text, until, m_outputLine);
        if (got != BrowserProcess::Got::MESSAGE) return got;
        message = nlohmann::json::parse(text, nullptr, false);
        if (!message.is_discarded() && message.is_object()) return got;
        ++m_malformed;
    }
}

DevTools::Answer DevTools::call(const std::string& method, const nlohmann::json& params, const std::string& session,
                                Clock::time_point deadline, const EventHandler& events, nlohmann::json& result)
{
    const long id = send(method, params, session, deadline);
    if (id == 0) return Answer::CLOSED;
    nlohmann::json message;
    for (;;) {
        switch (next(message, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)))) {
        case BrowserProcess::Got::CLOSED: return Answer::CLOSED;
        case BrowserProcess::Got::NOTHING:
            if (m_stopping && m_stopping()) return Answer::STOPPED;
            if (Clock::now() >= deadline) return Answer::TIMEOUT;
            continue;
        case BrowserProcess::Got::MESSAGE: break;
        }
        const auto found = message.find("id");
        if (found == message.end() || !found->is_number_integer() || found->get<long>() != id) {
            events(message);
            continue;
        }
        const auto error = message.find("error");
        if (error != message.end()) {
            const auto text = error->find("message");
            result = text != error->end() && text->is_string() ? *text : nlohmann::json(error->dump());
            return Answer::ERROR;
        }
        const auto answer = message.find("result");
        result = answer != message.end() ? *answer : nlohmann::json::object();
        return Answer::RESULT;
    }
}

}  // namespace browse
}  // namespace zub1sim
