#include "libzub1api/browse/session.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <ftw.h>
#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "libzub1api/browse/browser.h"

namespace zub1sim {
namespace browse {
namespace {

using nlohmann::json;

// How long the library's stop is waited for between two looks.
constexpr std::chrono::milliseconds TICK{100};
// How long a browser asked to close may take before it is killed.
constexpr std::chrono::milliseconds CLOSE_GRACE{5000};
// How often a closing browser is looked at.
constexpr std::chrono::milliseconds CLOSE_TICK{20};

// Chromium's event times are seconds of the monotonic clock (CLOCK_MONOTONIC
// on Linux); the visit's own start and end are taken on the same clock.
double monotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double wallSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int removeEntry(const char* path, const struct stat*, int type, struct FTW*)
{
    return type == FTW_DP ? rmdir(path) : unlink(path);
}

// Removes the profile directory with all the browser left in it; why not,
// or "".
std::string removeProfile(const std::string& path)
{
    if (nftw(path.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS) == 0) return "";
    return std::string("cannot remove ") + path + ": " + std::strerror(errno);
}

std::string textAt(const json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The words for a set-up command that got no result.
std::string unanswered(const char* method, DevTools::Answer answer, const json& result)
{
    switch (answer) {
    case DevTools::Answer::CLOSED: return std::string("ended before it answered ") + method;
    case DevTools::Answer::TIMEOUT: return std::string("did not answer ") + method;
    case DevTools::Answer::ERROR:
        return std::string("refused ") + method + ": " + (result.is_string() ? result.get<std::string>() : result.dump());
    case DevTools::Answer::RESULT:
    case DevTools::Answer::STOPPED: break;
    }
    return "";
}

BrowserFate fateOf(DevTools::Answer answer)
{
    switch (answer) {
    case DevTools::Answer::CLOSED: return BrowserFate::CRASHED;
    case DevTools::Answer::TIMEOUT: return BrowserFate::HUNG;
    case DevTools::Answer::ERROR: return BrowserFate::REFUSED;
    case DevTools::Answer::RESULT:
    case DevTools::Answer::STOPPED: break;
    }
    return BrowserFate::WELL;
}

class Visit {
public:
    Visit(const VisitOptions& options, VisitRun& run) : m_options(options), m_run(run) {}

    void run(const std::string& profile)
    {
        const std::vector<std::string> argv = browserArguments(m_options.browser, profile, m_options.root, m_options.flags);
        std::string error;
        if (!m_process.start(argv, error)) {
            fail(BrowserFate::NOT_STARTED, error);
            return;
        }
        if (setUp()) navigate();
        close();
    }

private:
    void fail(BrowserFate fate, const std::string& problem)
    {
        if (m_run.fate != BrowserFate::WELL) return;  // the first trouble is the one told
        m_run.fate = fate;
        m_run.problem = problem;
    }

    bool stopping() const { return m_options.stopping && m_options.stopping(); }

    // Events of our page's session go to the record; the rest (other
    // targets, the browser's own) are of no interest.
    void onMessage(const json& message)
    {
        if (m_session.empty() || textAt(message, "sessionId") != m_session) return;
        const std::string method = textAt(message, "method");
        if (method.empty()) return;
        if (method == "Inspector.targetCrashed") m_pageCrashed = true;
        const auto params = message.find("params");
        m_run.record->onEvent(method, params != message.end() ? *params : json::object());
    }

    // A command of the set-up, answered within the browser's answer time;
    // false (and the browser's fate set) without an answer.
    bool setUpCall(const char* method, const json& params, const std::string& session, json& result)
    {
        const auto handler = [this](const json& message) { onMessage(message); };
        const DevTools::Answer answer =
            m_devtools.call(method, params, session, Clock::now() + m_options.answer, handler, result);
        if (answer == DevTools::Answer::RESULT) return true;
        if (answer == DevTools::Answer::STOPPED) {
            m_run.stopped = true;
        } else {
            fail(fateOf(answer), unanswered(method, answer, result));
        }
        return false;
    }

    bool setUp()
    {
        json result;
        if (!setUpCall("Browser.getVersion", json::object(), "", result)) return false;
        m_run.context.product = textAt(result, "product");
        // A page of its own (the browser's first tab stays as it is), whose
        // main frame has the target's id.
        if (!setUpCall("Target.createTarget", {{"url", "about:blank"}}, "", result)) return false;
        const std::string target = textAt(result, "targetId");
        m_run.record = std::make_unique<VisitRecord>(target);
        if (!setUpCall("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "", result)) return false;
        m_session = textAt(result, "sessionId");
        // Inspector tells of a renderer that crashed (Inspector.targetCrashed).
        return setUpCall("Network.enable", json::object(), m_session, result) &&
               setUpCall("Page.enable", json::object(), m_session, result) &&
               setUpCall("Inspector.enable", json::object(), m_session, result);
    }

    void navigate()
    {
        VisitRecord& record = *m_run.record;
        m_run.context.url = m_options.url;
        m_run.context.startedAt = monotonicSeconds();
        m_run.context.wallStartedAt = wallSeconds();
        const auto start = Clock::now();
        const auto deadline = start + m_options.timeout;
        const long navigation = m_devtools.send("Page.navigate", {{"url", m_options.url}}, m_session, deadline);
        if (navigation == 0) {
            fail(BrowserFate::CRASHED, "ended before the navigation");
            return;
        }
        uint64_t changes = record.changes();
        auto changed = start;
        json message;
        for (;;) {
            if (stopping()) {
                m_run.stopped = true;
                break;
            }
            const auto now = Clock::now();
            if (record.documentFailed() || m_pageCrashed) break;
            if (record.loaded() && record.inFlight() == 0 && now - changed >= m_options.quiet) break;
            if (now >= deadline) {
                m_run.context.timedOut = true;
                break;
            }
            const BrowserProcess::Got got = m_devtools.next(message, std::min(deadline, now + TICK));
            if (got == BrowserProcess::Got::CLOSED) {
                fail(BrowserFate::CRASHED, "ended during the visit");
                break;
            }
            if (got == BrowserProcess::Got::MESSAGE) {
                const auto id = message.find("id");
                if (id != message.end() && id->is_number_integer() && id->get<long>() == navigation) {
                    navigated(message);
                } else {
                    onMessage(message);
                }
            }
            if (record.changes() != changes) {
                changes = record.changes();
                changed = Clock::now();
            }
        }
        m_run.context.endedAt = monotonicSeconds();
        if (m_pageCrashed) fail(BrowserFate::CRASHED, "lost the page's renderer during the visit");
        m_run.measured = m_run.fate == BrowserFate::WELL && !m_run.stopped;
        if (m_run.measured && record.loaded() && !record.documentFailed()) readTitle();
    }

    // Page.navigate answers once the navigation has an answer of its own
    // (or none): an error text there is a navigation that failed, also one
    // that never became a request (a URL the browser cannot load).
    void navigated(const json& answer)
    {
        const auto error = answer.find("error");
        if (error != answer.end()) {
            const std::string text = error->is_object() ? textAt(*error, "message") : std::string();
            m_run.record->navigationFailed(text.empty() ? "navigation refused" : text);
            return;
        }
        const auto result = answer.find("result");
        if (result != answer.end() && result->is_object()) {
            const std::string text = textAt(*result, "errorText");
            if (!text.empty()) m_run.record->navigationFailed(text);
        }
    }

    void readTitle()
    {
        json result;
        const auto handler = [this](const json& message) { onMessage(message); };
        const DevTools::Answer answer = m_devtools.call(
            "Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}}, m_session,
            Clock::now() + m_options.answer, handler, result);
        if (answer == DevTools::Answer::RESULT) {
            const auto value = result.find("result");
            if (value != result.end() && value->is_object()) m_run.context.title = textAt(*value, "value");
            return;
        }
        if (answer == DevTools::Answer::STOPPED) {
            m_run.stopped = true;
            m_run.measured = false;
        } else if (answer != DevTools::Answer::ERROR) {
            fail(fateOf(answer), unanswered("Runtime.evaluate", answer, result));
        }
    }

    // Asks the browser to close and reads what it still says meanwhile (a
    // browser whose pipe is full could not finish); kills it when it does
    // not go within the grace, or at once when something went wrong.
    void close()
    {
        bool closing = false;
        if (m_process.started() && m_run.fate == BrowserFate::WELL && !m_run.stopped) {
            const auto deadline = Clock::now() + CLOSE_GRACE;
            closing = m_devtools.send("Browser.close", json::object(), "", deadline) != 0;
            // Until it has exited: its helpers may keep the pipe open a while
            // longer, and the browser is not left a zombie meanwhile.
            json message;
            while (closing && !m_process.exited() && Clock::now() < deadline && !stopping() &&
                   m_devtools.next(message, std::min(deadline, Clock::now() + CLOSE_TICK)) != BrowserProcess::Got::CLOSED) {
            }
            // The library stopping does not wait for the browser to close.
            if (stopping()) m_run.stopped = true;
            auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (m_run.stopped || grace.count() < 0) grace = std::chrono::milliseconds(0);
            if (!m_process.stop(grace) && !m_run.stopped) {
                fail(BrowserFate::HUNG, "did not close within " + std::to_string(CLOSE_GRACE.count() / 1000) + " s");
            }
        } else if (m_process.started()) {
            // A browser that closed its pipe is ending: a moment for its exit
            // status, so that the report tells how it ended. Any other is
            // killed at once.
            const bool ending = m_run.fate == BrowserFate::CRASHED && !m_pageCrashed;
            m_process.stop(std::chrono::milliseconds(ending ? 1000 : 0));
        }
        if (m_run.fate == BrowserFate::CRASHED || m_run.fate == BrowserFate::HUNG) {
            m_run.problem += " (" + m_process.howEnded() + ")";
        }
        m_process.drainOutput(m_options.outputLine ? m_options.outputLine : [](const std::string&) {});
        m_run.malformed = m_devtools.malformed();
    }

    const VisitOptions& m_options;
    VisitRun& m_run;
    BrowserProcess m_process;
    DevTools m_devtools{m_process, m_options.outputLine ? m_options.outputLine : [](const std::string&) {},
                        m_options.stopping};
    std::string m_session;
    bool m_pageCrashed = false;
};

}  // namespace

VisitRun runVisit(const VisitOptions& options)
{
    VisitRun run;
    run.record = std::make_unique<VisitRecord>("");
    run.context.url = options.url;
    std::string parent = options.profileParent.empty() ? "/tmp" : options.profileParent;
    std::string pattern = parent + "/zub1-browse.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
        run.fate = BrowserFate::NOT_STARTED;
        run.problem = "cannot make a profile directory in " + parent + ": " + std::strerror(errno);
        return run;
    }
    Visit(options, run).run(pattern);
    run.profileProblem = removeProfile(pattern);
    if (!run.profileProblem.empty()) {
        // A helper of a killed browser may still have written a file as the
        // directory was emptied: once more, a moment later.
        const struct timespec moment = {0, 100 * 1000 * 1000};
        nanosleep(&moment, nullptr);
        run.profileProblem = removeProfile(pattern);
    }
    return run;
}

}  // namespace browse
}  // namespace zub1sim
