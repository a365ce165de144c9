// Files, temporary directories and the programs of this build started from
// a test: waits end as soon as the awaited file content appears (inotify),
// with a generous timeout that only catches hangs.
#ifndef WQ5_TESTS_PROCESS_H
#define WQ5_TESTS_PROCESS_H

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace wq5test {

// True in CI (CI=true), where scripts/deps.sh has installed every tool and
// the tests run as root: there a test that cannot run hides a missing
// install step, so it fails instead of skipping.
inline bool inCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Skips the test for a missing tool or right, with `reason`; fails it in CI.
#define WQ5_SKIP_FOR(reason)                                                   \
    do {                                                                       \
        if (wq5test::inCi()) FAIL() << "CI=true and " << reason;               \
        GTEST_SKIP() << reason;                                                \
    } while (false)

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string makeTempDir()
{
    char pattern[] = "/tmp/wq5test.XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir != nullptr ? std::string(dir) : std::string();
}

inline void removeTree(const std::string& dir)
{
    if (dir.rfind("/tmp/wq5test.", 0) == 0)
        (void)!std::system(("rm -rf '" + dir + "'").c_str());
}

// A new directory under /tmp, removed with all it holds when the object goes.
struct TempDir {
    const std::string path = makeTempDir();
    ~TempDir() { removeTree(path); }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// Waits until `ready()` holds, re-checking whenever something changes in
// `dir`. Returns false when `timeout` passed first.
inline bool waitFor(const std::string& dir, const std::function<bool()>& ready,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd >= 0)
        inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool ok = ready();
    while (!ok && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 250);  // the timeout is only a fallback should an event be missed
        char drain[4096];
        while (fd >= 0 && read(fd, drain, sizeof(drain)) > 0) {
        }
        ok = ready();
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

// Number of occurrences of `text` in the file at `path`.
inline int countIn(const std::string& path, const std::string& text)
{
    const std::string content = readFile(path);
    int n = 0;
    for (size_t at = content.find(text); at != std::string::npos; at = content.find(text, at + text.size()))
        ++n;
    return n;
}

// Starts the program args[0] of this build with `env` as its whole
// environment, its standard output and error going to `outFile` if one is
// named. A build whose programs run under an emulator (WQ5_EMULATOR) starts
// them under it. The process id, or -1.
inline pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const std::string& outFile = "")
{
#ifdef WQ5_EMULATOR
    args.insert(args.begin(), WQ5_EMULATOR);
#endif
    std::vector<char*> argv, envp;
    for (std::string& s : args)
        argv.push_back(&s[0]);
    for (std::string& s : env)
        envp.push_back(&s[0]);
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!outFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

const char* const UNSET = "\x01unset";

// A child process running the collector with a chosen environment.
class Collector {
public:
    // `env` is added to (and overrides) the test's own environment; a value
    // of UNSET removes the variable.
    Collector(const std::string& binary, const std::map<std::string, std::string>& env)
    {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e != nullptr; ++e)
            all.insert({std::string(*e, strcspn(*e, "=")), std::string(*e + std::min(strlen(*e), strcspn(*e, "=") + 1))});
        for (const auto& kv : env)
            kv.second == UNSET ? (void)all.erase(kv.first) : (void)(all[kv.first] = kv.second);
        std::vector<std::string> list;
        for (const auto& kv : all)
            list.push_back(kv.first + "=" + kv.second);
        m_pid = spawn({binary}, list);
    }
    ~Collector()
    {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    bool started() const { return m_pid > 0; }
    pid_t pid() const { return m_pid; }
    void signal(int sig) { kill(m_pid, sig); }

    // Waits for the process to end; the raw wait status, or -1 on timeout.
    // The exit is observed through a process file descriptor.
    int wait(std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
        if (pidfd >= 0) {
            struct pollfd p = {pidfd, POLLIN, 0};
            const int ready = poll(&p, 1, static_cast<int>(timeout.count() * 1000));
            close(pidfd);
            if (ready <= 0)
                return -1;
        }
        int status = 0;
        if (waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        m_reaped = true;
        return status;
    }

private:
    pid_t m_pid = -1;
    bool m_reaped = false;
};

inline std::string collectorBinary() { return std::string(WQ5_BUILD_DIR) + "/wq5collector"; }

// The environment of a collector run in `dir`: every trace class into
// dir/trace.log, records into dir/log, the library's counts into
// dir/status.json, no other setting of ours; `env` added over it.
inline std::map<std::string, std::string> collectorEnv(const std::string& dir, std::map<std::string, std::string> env)
{
    env.insert({{"MOQ_TRACE", "all"}, {"MOQ_TRACE_FILE", dir + "/trace.log"}, {"WQ5_COLLECTOR_ID", "wq5coll"},
                {"WQ5_LOG_DIR", dir + "/log"}, {"ZUB1_STATUS_FILE", dir + "/status.json"}});
    // Set after the defaults, so that the test's own settings of the
    // library (ZUB1_STATUS_FILE ...) cannot take their place.
    for (char** e = environ; *e != nullptr; ++e)
        if (strncmp(*e, "WQ5_", 4) == 0 || strncmp(*e, "ZUB1_", 5) == 0)
            env.emplace(std::string(*e, strcspn(*e, "=")), UNSET);
    return env;
}

}  // namespace wq5test

#endif
