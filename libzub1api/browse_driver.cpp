// The schedule: with N URLs and an interval of I seconds, URL k (from 0) is
// due at k*I/N into every interval, so that the browser's load is spread
// evenly and each URL is loaded once per interval. Visits run one after the
// other; one that starts late starts at once, and when the visits take
// longer than the interval altogether the schedule starts again from now
// (said once) rather than run a backlog of visits back to back.
//
// The library traces through the platform's trace (platform/moq.h): each
// visit at detail, failed visits at info, browser troubles as errors, and
// the browser's own output line by line at detail.
#include "libzub1api/browse_driver.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <unistd.h>

#include "libzub1api/browse/flags.h"
#include "libzub1api/browse/session.h"
#include "libzub1api/webpage.h"
#include "platform/moq.h"

namespace zub1sim {
namespace {

TRC1_CUB s_unit = TRC1_UNIT_INIT("zub1browse");

// Browser troubles on stderr: the first at once, the next ones at most one
// a minute, with the number of those not told.
constexpr std::chrono::seconds REPORT_EVERY{60};

std::string trimmed(const std::string& text)
{
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Said in the trace once per process, whoever runs the visits.
void traceRootOnce()
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "BrowseDriver::run");
    static bool said = false;
    if (said) return;
    said = true;
    if (trc1Mask(&blk) & TRC_INFO) {
        TRC1_Printf(&blk, __LINE__, "running as root: the browser is started with --no-sandbox");
    }
}

void traceOutput(const std::string& line)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "browser");
    if (trc1Mask(&blk) & TRC_DETAIL) TRC1_Printf(&blk, __LINE__, "%s", line.c_str());
}

}  // namespace

bool readUrlList(const std::string& path, std::vector<std::string>& urls, std::vector<std::string>& problems,
                 std::string& error)
{
    std::ifstream in(path);
    if (!in) {
        error = std::string("cannot open: ") + std::strerror(errno);
        return false;
    }
    std::string line;
    unsigned long number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string url = trimmed(line);
        if (url.empty() || url[0] == '#') continue;
        const std::string scheme = schemeOf(url);
        if ((scheme != "http" && scheme != "https") || url.compare(scheme.size(), 3, "://") != 0 ||
            url.size() == scheme.size() + 3) {
            problems.push_back(path + ":" + std::to_string(number) + ": not an http or https URL; skipped");
            continue;
        }
        urls.push_back(url);
    }
    if (in.bad()) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    return true;
}

void BrowseDriver::run()
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "BrowseDriver::run");
    const Settings& settings = m_core.settings();
    const std::string& list = settings.browseList;
    std::vector<std::string> urls;
    std::vector<std::string> problems;
    std::string error;
    if (readUrlList(list, urls, problems, error) && urls.empty()) error = "no URL to visit";
    for (const std::string& problem : problems) report("%s", problem.c_str());
    if (!error.empty()) {
        report("%s: %s", list.c_str(), error.c_str());
        m_counters.error = error;
        m_core.setBrowseStatus(m_counters, true);
        m_core.sourceDone();
        return;
    }
    std::vector<std::string> flags;
    if (!browse::splitWords(settings.browserFlags, flags, error)) {
        report("ZUB1_BROWSER_FLAGS: %s; the browser is started without them", error.c_str());
        flags.clear();
    }
    if (geteuid() == 0) traceRootOnce();
    if (trc1Mask(&blk) & TRC_INFO) {
        TRC1_Printf(&blk, __LINE__, "visiting <%zu> URL(s) of <%s> every <%ld> s with <%s>", urls.size(), list.c_str(),
                    settings.browseIntervalS, settings.browser.c_str());
    }
    m_core.setBrowseStatus(m_counters, true);

    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(settings.browseIntervalS));
    const auto slot = interval / static_cast<long>(urls.size());
    auto anchor = Clock::now();
    bool lateTold = false;
    for (uint64_t round = 0;; ++round) {
        for (size_t k = 0; k < urls.size(); ++k) {
            auto due = anchor + interval * static_cast<long>(round) + slot * static_cast<long>(k);
            if (!m_core.sleepUntil(due)) return;
            const auto late = Clock::now() - due;
            if (late > interval) {
                anchor += late;
                if (!lateTold) {
                    lateTold = true;
                    report("%s: the visits take longer than ZUB1_BROWSE_INTERVAL_S=%ld; each URL is visited as "
                           "often as they allow",
                           list.c_str(), settings.browseIntervalS);
                }
            }
            visit(urls[k], flags);
            if (m_core.stopping()) return;
        }
    }
}

void BrowseDriver::visit(const std::string& url, const std::vector<std::string>& flags)
{
    static TRC1_EPB blk = TRC1_BLOCK_INIT(s_unit, "BrowseDriver::visit");
    const Settings& settings = m_core.settings();
    browse::VisitOptions options;
    options.url = url;
    options.browser = settings.browser;
    options.flags = flags;
    options.root = geteuid() == 0;
    const char* tmp = std::getenv("TMPDIR");
    options.profileParent = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
    options.timeout = std::chrono::seconds(settings.browseTimeoutS);
    options.stopping = [this] { return m_core.stopping(); };
    options.outputLine = traceOutput;

    browse::VisitRun run = browse::runVisit(options);
    const int mask = trc1Mask(&blk);
    if (!run.profileProblem.empty() && !m_profileTold) {
        m_profileTold = true;
        report("%s", run.profileProblem.c_str());
    }
    if (run.stopped) return;
    ++m_counters.visits;
    if (run.fate != browse::BrowserFate::WELL) {
        ++m_counters.browserRestarts;
        if (mask & TRC_ERROR) {
            TRC1_Printf(&blk, __LINE__, "browser <%s> %s while visiting <%s>", settings.browser.c_str(),
                        run.problem.c_str(), url.c_str());
        }
        reportBrowser(run.problem);
    }
    if (!run.measured) {
        ++m_counters.failed[static_cast<size_t>(browse::Cause::BROWSER)];
        m_core.setBrowseStatus(m_counters, true);
        return;
    }

    browse::VisitContext& context = run.context;
    m_page = m_page == UINT16_MAX ? 1 : static_cast<uint16_t>(m_page + 1);
    context.page = m_page;
    context.firstEntry = m_nextEntry;
    std::vector<Table> tables;
    const browse::VisitSummary summary = browse::visitTables(*run.record, context, tables);
    m_nextEntry += summary.entries;
    if (m_nextEntry < summary.entries || m_nextEntry == 0) m_nextEntry += 1;  // wrapped: never 0
    if (summary.cause != browse::Cause::NONE) {
        ++m_counters.failed[static_cast<size_t>(summary.cause)];
        if (mask & TRC_INFO) {
            TRC1_Printf(&blk, __LINE__, "visit <%u> of <%s> failed: %s%s%s", context.page, url.c_str(),
                        browse::causeName(summary.cause), summary.error.empty() ? "" : " ",
                        summary.error.c_str());
        }
    } else if (mask & TRC_DETAIL) {
        TRC1_Printf(&blk, __LINE__, "visit <%u> of <%s>: <%u> entries", context.page, url.c_str(), summary.entries);
    }
    m_core.addPassCounts(PassCounts{0, summary.requests, summary.skipped});

    std::vector<TableImage> images;
    for (const Table& table : tables) {
        TableImage image;
        std::string error;
        // Fails only when memory runs out, or for a value the mapping
        // should not have let through.
        if (!layOut(table, image, error)) {
            report("visit of %s: %s", url.c_str(), error.c_str());
            m_core.countInvalid();
            continue;
        }
        images.push_back(std::move(image));
    }
    // Waits for room in the delivery queue: while no application takes
    // the tables, the visits wait too.
    if (!images.empty() && !m_core.queueTables(images)) return;
    m_core.setBrowseStatus(m_counters, true);
}

void BrowseDriver::reportBrowser(const std::string& problem)
{
    const auto now = std::chrono::steady_clock::now();
    const bool first = m_reportedAt == std::chrono::steady_clock::time_point();
    if (!first && now - m_reportedAt < REPORT_EVERY) {
        ++m_untold;
        return;
    }
    const std::string& browser = m_core.settings().browser;
    if (m_untold > 0) {
        report("browser %s %s; %llu more such trouble(s) since the last report; the next visit starts it again",
               browser.c_str(), problem.c_str(), static_cast<unsigned long long>(m_untold));
    } else {
        report("browser %s %s; the next visit starts it again", browser.c_str(), problem.c_str());
    }
    m_reportedAt = now;
    m_untold = 0;
}

}  // namespace zub1sim
