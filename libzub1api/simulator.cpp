// The core of the collection library.
//
// Tables travel one way: a source (or ZUB1SIM_DeliverLine) converts its
// input once into finished table images and queues them; each delivery
// thread takes the oldest queued table, finds the filter for its
// protocol/service and calls that filter's callback with no lock held. A
// repeated replay keeps its images, and each delivery of one is a copy into
// a fresh block, made by the delivering thread; when nothing else is queued
// the delivery threads take the tables of an unpaced replay's later passes
// straight from the images. Delivery runs only while an
// application is registered, and not before the start delay after the
// registration that ended a time without any (and after the application's
// last filter definition), so that an application that
// re-registers gets every table queued behind the one that made it drop out.
//
// Unregistration closes the application under the lock (no callback of it
// starts any more) and then waits until every callback of it still running
// has returned, except those that are themselves waiting inside its
// unregistration: a callback that unregisters its own application must not
// wait for itself, and two that do so at once must not wait for each other.
#include "libzub1api/simulator.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <pthread.h>

#include <nlohmann/json.hpp>

#include "libzub1api/browse_driver.h"
#include "libzub1api/capture_driver.h"
#include "libzub1api/replay_driver.h"
#include "libzub1api/tablescript.h"

namespace zub1sim {
namespace {

// Tables the replay thread may queue ahead of delivery; it waits beyond, so
// that a long script is not held in memory all at once.
constexpr size_t REPLAY_QUEUE_LIMIT = 64;

// Tables given back are kept (filled with a pattern) for this many further
// frees before their memory goes back to malloc, so that handing back the
// same table twice is recognised even when malloc would reuse the address
// for the next table at once. AddressSanitizer has a quarantine of its own
// and reports any use of the given-back memory only if it is really freed.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t QUARANTINE_TABLES = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t QUARANTINE_TABLES = 0;
#else
constexpr size_t QUARANTINE_TABLES = 64;
#endif
#else
constexpr size_t QUARANTINE_TABLES = 64;
#endif

thread_local bool t_libraryThread = false;    // one of the simulator's own threads
thread_local ZUB_APPL_ID t_callbackAppl = 0;  // application whose callback runs here

long readSetting(const char* name, long min, long max, long fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < min || value > max) {
        report("%s=\"%s\" is not a number from %ld to %ld; using %ld", name, text, min, max, fallback);
        return fallback;
    }
    return value;
}

// A rate: a decimal number from 0 to 1000000.
double readRateSetting(const char* name, double fallback)
{
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !(value >= 0 && value <= 1e6)) {
        report("%s=\"%s\" is not a number from 0 to 1000000; using %g", name, text, fallback);
        return fallback;
    }
    return value;
}

std::string readTextSetting(const char* name)
{
    const char* text = std::getenv(name);
    return text == nullptr ? std::string() : std::string(text);
}

// One source at a time: a live capture before pages to visit before a file
// to replay; the others are said in one line and left out.
void chooseOneSource(Settings& settings)
{
    const bool capture = !settings.captureInterface.empty();
    const bool browse = !settings.browseList.empty();
    const bool replay = !settings.replayPath.empty();
    if (capture + browse + replay < 2) return;
    std::string names, chosen, left;
    if (capture) {
        names = "ZUB1_CAPTURE";
        chosen = "capturing on " + settings.captureInterface;
    }
    if (browse) {
        names += names.empty() ? "ZUB1_BROWSE" : (replay ? ", ZUB1_BROWSE" : " and ZUB1_BROWSE");
        if (chosen.empty()) {
            chosen = "browsing the pages of " + settings.browseList;
        } else {
            left += ", not browsing the pages of " + settings.browseList;
            settings.browseList.clear();
        }
    }
    if (replay) {
        names += " and ZUB1_REPLAY";
        left += ", not replaying " + settings.replayPath;
        settings.replayPath.clear();
    }
    report("%s are %s set; %s%s", names.c_str(), capture + browse + replay == 3 ? "all" : "both", chosen.c_str(),
           left.c_str());
}

// Why a filter request does not fit this build's layout, or "" when it does.
std::string checkRequest(const ZUB_FILTER_REQUEST& request)
{
    char text[128];
    for (unsigned char byte : request.reserved) {
        if (byte != 0) return "bytes 16 to 67 of the request are not zero";
    }
#if UINTPTR_MAX > 0xffffffffu
    if (request.reserved64 != 0) {
        return "bytes 68 to 71 are not zero; this build takes the callback at offset 72";
    }
#endif
    if (request.level != ZUB_REQ_LEVEL) {
        std::snprintf(text, sizeof text, "level %u, expected %u", request.level, ZUB_REQ_LEVEL);
        return text;
    }
    switch (request.requestType) {
    case ZUB_REQ_DEFINE_FILTER:
        if (request.filterId != 0) return "a define request names a filter id";
        if (request.flags != ZUB_REQ_FLAG_CALLBACK) {
            std::snprintf(text, sizeof text, "flags 0x%x, expected 0x%x", request.flags,
                          ZUB_REQ_FLAG_CALLBACK);
            return text;
        }
        if (request.callback == nullptr) return "a define request without callback";
        return "";
    case ZUB_REQ_REMOVE_FILTER:
        if (request.filterId == 0) return "a remove request without filter id";
        if (request.flags != 0 || request.service != 0 || request.protocol != 0 ||
            request.callback != nullptr) {
            return "a remove request with flags, service, protocol or callback set";
        }
        return "";
    default:
        std::snprintf(text, sizeof text, "unknown request type %u", request.requestType);
        return text;
    }
}

// Replaces `path` as a whole: readers see the old status or the new one.
void writeStatusFile(const std::string& path, const ZUB1SIM_STATS& stats, const std::string& error,
                     const std::optional<capture::Counters>& capture, const std::optional<browse::Counters>& browse)
{
    nlohmann::json status = {
        {"tables", stats.tables},
        {"delivered", stats.delivered},
        {"freed", stats.freed},
        {"unmatched", stats.unmatched},
        {"invalid", stats.invalid},
        {"badFrees", stats.badFrees},
        {"registrations", stats.registrations},
        {"refusals", stats.refusals},
        {"unregistrations", stats.unregistrations},
        {"defineRequests", stats.defineRequests},
        {"filtersDefined", stats.filtersDefined},
        {"entries", stats.entries},
        {"skipped", stats.skipped},
    };
    if (!error.empty()) status["error"] = error;
    if (capture) {
        nlohmann::json counters;
        for (size_t i = 0; i < capture::COUNT_KINDS; ++i) {
            const auto kind = static_cast<capture::Count>(i);
            counters[capture::countName(kind)] = (*capture)[kind];
        }
        counters["memoryUsed"] = capture->memoryUsed;
        counters["memoryPeak"] = capture->memoryPeak;
        counters["memoryBudget"] = capture->memoryBudget;
        if (!capture->error.empty()) counters["error"] = capture->error;
        status["capture"] = std::move(counters);
    }
    if (browse) {
        nlohmann::json failed = nlohmann::json::object();
        for (size_t i = 1; i < browse::CAUSES; ++i) failed[browse::causeName(static_cast<browse::Cause>(i))] = browse->failed[i];
        nlohmann::json counters = {{"visits", browse->visits}, {"failed", std::move(failed)},
                                   {"browserRestarts", browse->browserRestarts}};
        if (!browse->error.empty()) counters["error"] = browse->error;
        status["browse"] = std::move(counters);
    }
    const std::string text = status.dump() + "\n";
    const std::string temp = path + ".tmp";
    FILE* file = std::fopen(temp.c_str(), "w");
    if (file == nullptr) {
        report("%s: cannot create: %s", temp.c_str(), std::strerror(errno));
        return;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int writeErrno = errno;
    if (std::fclose(file) != 0 || !written) {
        report("%s: cannot write: %s", temp.c_str(), std::strerror(written ? errno : writeErrno));
        std::remove(temp.c_str());
        return;
    }
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        report("%s: cannot rename to %s: %s", temp.c_str(), path.c_str(), std::strerror(errno));
        std::remove(temp.c_str());
    }
}

Simulator g_simulator;

// Registered at the first start of the threads, that is after the
// application's own static objects of that time exist: atexit handlers run
// in reverse order, so the threads are stopped before those objects go,
// and no callback reaches a torn-down application.
void shutdownAtExit() { g_simulator.shutdown(); }

}  // namespace

void report(const char* format, ...)
{
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "zub1api: %s\n", text);
}

Settings Settings::fromEnvironment()
{
    Settings settings;
    settings.replayPath = readTextSetting("ZUB1_REPLAY");
    settings.statusFile = readTextSetting("ZUB1_STATUS_FILE");
    settings.threads = static_cast<int>(readSetting("ZUB1_THREADS", 1, 64, settings.threads));
    settings.startDelayMs =
        static_cast<int>(readSetting("ZUB1_START_DELAY_MS", 0, 3600000, settings.startDelayMs));
    settings.registerFailures = readSetting("ZUB1_REGISTER_FAILURES", 0, LONG_MAX, 0);
    settings.loops = readSetting("ZUB1_LOOPS", 0, LONG_MAX, settings.loops);
    settings.rate = readRateSetting("ZUB1_RATE", settings.rate);
    settings.captureInterface = readTextSetting("ZUB1_CAPTURE");
    const std::string filter = readTextSetting("ZUB1_CAPTURE_FILTER");
    if (!filter.empty()) settings.captureFilter = filter;
    settings.pageIdleMs = static_cast<int>(readSetting("ZUB1_PAGE_IDLE_MS", 0, 3600000, settings.pageIdleMs));
    // One worker per CPU by default; beyond 8 the one reading thread and the
    // sequencer are the limit, not the workers.
    const long cpus = std::max(1L, std::min(8L, static_cast<long>(std::thread::hardware_concurrency())));
    settings.captureThreads = static_cast<int>(readSetting("ZUB1_CAPTURE_THREADS", 1, 8, cpus));
    settings.captureMemoryMb = readSetting("ZUB1_CAPTURE_MEMORY_MB", 1, 1048576, settings.captureMemoryMb);
    settings.tlsKeyLog = readTextSetting("ZUB1_TLS_KEYLOG");
    settings.metricsFile = readTextSetting("ZUB1_METRICS_FILE");
    std::string problem;
    settings.metricsIntervalS = wq5metrics::parseInterval(std::getenv(wq5metrics::INTERVAL_SETTING), &problem);
    if (!problem.empty() && !settings.metricsFile.empty()) report("%s", problem.c_str());
    settings.browseList = readTextSetting("ZUB1_BROWSE");
    settings.browseIntervalS = readSetting("ZUB1_BROWSE_INTERVAL_S", 1, 86400, settings.browseIntervalS);
    settings.browseTimeoutS = readSetting("ZUB1_BROWSE_TIMEOUT_S", 1, 3600, settings.browseTimeoutS);
    const std::string browser = readTextSetting("ZUB1_BROWSER");
    if (!browser.empty()) settings.browser = browser;
    settings.browserFlags = readTextSetting("ZUB1_BROWSER_FLAGS");
    chooseOneSource(settings);
    return settings;
}

Simulator& simulator() { return g_simulator; }

Simulator::~Simulator()
{
    shutdown();
    for (auto& held : m_delivered) std::free(held.first);
    for (void* area : m_quarantine) std::free(area);
}

int Simulator::registerApplication(ZUB_APPL_ID* id, const char* name)
{
    if (id == nullptr) {
        report("ZUB1_RegisterApplication: null id pointer");
        return ZUB1SIM_RC_BAD_ARGUMENT;
    }
    std::optional<StatusWrite> status;
    {
        Lock lock(m_mutex);
        if (m_resetting || m_shutdown) {
            lock.unlock();
            report("ZUB1_RegisterApplication: refused while the library resets or ends");
            return ZUB1SIM_RC_BUSY;
        }
        if (!m_settingsRead) {
            m_settings = Settings::fromEnvironment();
            m_settingsRead = true;
            m_refusalsLeft = m_settings.registerFailures;
            // Its first write waits for this lock, so that it shows the
            // registration under way.
            if (!m_settings.metricsFile.empty() && !m_metricsFile) {
                m_metricsFile.reset(new MetricsFile([this] { return metricsSnapshot(); }, m_settings.metricsFile,
                                                    m_settings.metricsIntervalS));
            }
        }
        if (m_refusalsLeft > 0) {
            const long left = --m_refusalsLeft;
            ++m_stats.refusals;
            lock.unlock();
            report("ZUB1_RegisterApplication: refused as ZUB1_REGISTER_FAILURES asks (%ld more)", left);
            return ZUB1SIM_RC_REFUSED;
        }
        if (!m_started) startLocked();
        if (!m_started) return ZUB1SIM_RC_INTERNAL;

        while (m_nextApplId == 0 || m_appls.count(m_nextApplId) != 0) ++m_nextApplId;
        auto appl = std::make_shared<Application>();
        appl->id = m_nextApplId++;
        appl->name = name == nullptr ? "" : name;
        m_appls.emplace(appl->id, appl);
        if (m_openAppls++ == 0) {
            m_resumeAt = std::chrono::steady_clock::now() +
                         std::chrono::milliseconds(m_settings.startDelayMs);
            m_resumed = false;
        }
        ++m_stats.registrations;
        *id = appl->id;
        m_workCv.notify_all();
        status = progressLocked();
    }
    writeStatus(status);
    return 0;
}

void Simulator::startLocked()
{
    m_stop = false;
    m_sourceDone = m_settings.replayPath.empty() && m_settings.captureInterface.empty() && m_settings.browseList.empty();
    try {
        for (int i = 0; i < m_settings.threads; ++i) m_workers.emplace_back(&Simulator::workerLoop, this);
    } catch (const std::system_error& e) {
        report("cannot start a delivery thread: %s", e.what());
    }
    if (m_workers.empty()) return;
    if (!m_sourceDone) {
        try {
            m_sourceThread = std::thread(&Simulator::runSource, this);
        } catch (const std::system_error& e) {
            const std::string& source = !m_settings.captureInterface.empty() ? m_settings.captureInterface
                                        : !m_settings.browseList.empty()     ? m_settings.browseList
                                                                             : m_settings.replayPath;
            report("%s: cannot start the source's thread: %s", source.c_str(), e.what());
            m_sourceDone = true;
        }
    }
    m_started = true;
    if (!m_atexitInstalled) {
        m_atexitInstalled = true;
        std::atexit(shutdownAtExit);
    }
}

// The source of this run, on its own thread: a live capture, pages to
// visit or a replay.
void Simulator::runSource()
{
    t_libraryThread = true;
    pthread_setname_np(pthread_self(), "zub1-source");  // as top -H and ps -L show it
    if (!m_settings.captureInterface.empty()) {
        CaptureDriver(*this).run();
    } else if (!m_settings.browseList.empty()) {
        BrowseDriver(*this).run();
    } else {
        ReplayDriver(*this).run();
    }
}

int Simulator::defineFilter(ZUB_APPL_ID* id, const ZUB_FILTER_REQUEST* request)
{
    if (id == nullptr || request == nullptr) {
        report("ZUB1_DefineFilter: null id or request pointer");
        return ZUB1SIM_RC_BAD_ARGUMENT;
    }
    const std::string problem = checkRequest(*request);
    if (!problem.empty()) {
        report("ZUB1_DefineFilter: %s", problem.c_str());
        return ZUB1SIM_RC_BAD_REQUEST;
    }
    Lock lock(m_mutex);
    const auto found = m_appls.find(*id);
    if (found == m_appls.end() || found->second->closing) {
        const ZUB_APPL_ID unknown = *id;
        lock.unlock();
        report("ZUB1_DefineFilter: unknown application id <%u>", unknown);
        return ZUB1SIM_RC_UNKNOWN_APPL;
    }
    const std::shared_ptr<Application>& appl = found->second;
    if (request->requestType == ZUB_REQ_DEFINE_FILTER) {
        ++m_stats.defineRequests;
        // Delivery starts (or resumes) only a start delay after the last
        // definition, not after the registration alone: an application
        // defines its filters one after the other, and on a busy machine
        // the whole series can take longer than the delay.
        const auto settled = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_settings.startDelayMs);
        if (settled > m_resumeAt) {
            m_resumeAt = settled;
            m_resumed = false;
        }
        // Defining the same protocol/service again replaces the callback.
        for (Filter& filter : m_filters) {
            if (filter.appl == appl && filter.protocol == request->protocol &&
                filter.service == request->service) {
                filter.callback = request->callback;
                return 0;
            }
        }
        if (m_nextFilterId == 0) ++m_nextFilterId;
        m_filters.push_back(
            Filter{m_nextFilterId++, appl, request->protocol, request->service, request->callback});
        return 0;
    }
    for (auto it = m_filters.begin(); it != m_filters.end(); ++it) {
        if (it->appl == appl && it->filterId == request->filterId) {
            m_filters.erase(it);
            return 0;
        }
    }
    const uint32_t filterId = request->filterId;
    lock.unlock();
    report("ZUB1_DefineFilter: application <%u> has no filter <%u>", *id, filterId);
    return ZUB1SIM_RC_UNKNOWN_FILTER;
}

int Simulator::freeResult(void* table)
{
    std::optional<StatusWrite> status;
    bool held = false;
    void* freed = nullptr;  // the memory that goes back to malloc now
    {
        Lock lock(m_mutex);
        const auto found = m_delivered.find(table);
        if (found != m_delivered.end()) {
            held = true;
            const size_t size = found->second.size;
            if (found->second.generation == m_generation) {
                ++m_stats.freed;
                ++m_version;
            }
            m_delivered.erase(found);
            freed = quarantineLocked(table, size);
        } else {
            ++m_stats.badFrees;
            ++m_version;
        }
        status = progressLocked();
    }
    if (!held) {
        report("ZUB1_FreeResponseTimeResult: <%p> is not a delivered table, or was given back already",
               table);
    }
    std::free(freed);
    writeStatus(status);
    return held ? 0 : ZUB1SIM_RC_NOT_DELIVERED;
}

// Holds a given-back table back from malloc, filled with a pattern so that
// a reader that keeps using it sees garbage, not data; returns the table
// whose time is up (or, without a quarantine, `area` itself), to be freed
// once the lock is released. The pattern is written under the lock: once
// the table is in the quarantine, another thread may be the one to free it.
void* Simulator::quarantineLocked(void* area, size_t size)
{
    if (QUARANTINE_TABLES == 0) return area;
    std::memset(area, 0xA5, size);
    m_quarantine.push_back(area);
    if (m_quarantine.size() <= QUARANTINE_TABLES) return nullptr;
    void* oldest = m_quarantine.front();
    m_quarantine.pop_front();
    return oldest;
}

int Simulator::unregisterApplication(ZUB_APPL_ID* id)
{
    if (id == nullptr) {
        report("ZUB1_UnregisterApplication: null id pointer");
        return ZUB1SIM_RC_BAD_ARGUMENT;
    }
    Lock lock(m_mutex);
    const auto found = m_appls.find(*id);
    if (found == m_appls.end()) {
        const ZUB_APPL_ID unknown = *id;
        lock.unlock();
        report("ZUB1_UnregisterApplication: unknown application id <%u>", unknown);
        return ZUB1SIM_RC_UNKNOWN_APPL;
    }
    const std::shared_ptr<Application> appl = found->second;
    if (!appl->closing) {
        appl->closing = true;
        for (auto it = m_filters.begin(); it != m_filters.end();) {
            it = it->appl == appl ? m_filters.erase(it) : it + 1;
        }
        --m_openAppls;
        ++m_stats.unregistrations;
    }
    const bool inOwnCallback = t_callbackAppl == appl->id;
    ++appl->waiters;
    if (inOwnCallback) ++appl->waitersInCallback;
    m_applCv.notify_all();
    m_applCv.wait(lock, [&] { return appl->running <= appl->waitersInCallback; });
    if (inOwnCallback) --appl->waitersInCallback;
    if (--appl->waiters == 0) m_appls.erase(appl->id);
    return 0;
}

void Simulator::workerLoop()
{
    t_libraryThread = true;
    pthread_setname_np(pthread_self(), "zub1-deliver");
    try {
        Lock lock(m_mutex);
        while (!m_stop) {
            if ((m_queue.empty() && !m_kept.active) || m_openAppls == 0 || m_held) {
                m_workCv.wait(lock);
                continue;
            }
            // The clock is read until the start delay has passed once, not
            // for every table.
            if (!m_resumed) {
                if (std::chrono::steady_clock::now() < m_resumeAt) {
                    m_workCv.wait_until(lock, m_resumeAt);
                    continue;
                }
                m_resumed = true;
            }
            Queued table;
            if (m_queue.empty()) {
                table = takeKeptLocked();
            } else {
                table = std::move(m_queue.front());
                m_queue.pop_front();
                // The replay thread, waiting for room, is woken when half
                // the queue is free, so that it queues many tables at a time.
                if (m_queue.size() == REPLAY_QUEUE_LIMIT / 2) m_spaceCv.notify_one();
                // A queue that stays long wants another delivery thread.
                if (m_queue.size() >= REPLAY_QUEUE_LIMIT / 2) m_workCv.notify_one();
            }
            const Filter* filter = findFilterLocked(table.protocol, table.service);
            if (filter == nullptr) {
                ++m_stats.unmatched;
                ++m_version;
                std::optional<StatusWrite> status = progressLocked();
                lock.unlock();
                table.area.reset();
                writeStatus(status);
                lock.lock();
                continue;
            }
            // A kept image is copied into a block of its own here, on the
            // thread that delivers and gives it back, where malloc reuses
            // the memory it freed last. The block is allocated under the
            // lock, so that it is known as delivered before anything else
            // can happen to it, and filled once the lock is released.
            size_t size = table.size;
            void* area = table.area.release();
            if (table.image != nullptr) {
                size = table.image->size;
                area = std::malloc(size);
            }
            if (area == nullptr) {
                ++m_stats.invalid;
                ++m_version;
                lock.unlock();
                report("out of memory for a table of %zu bytes", size);
                lock.lock();
                continue;
            }
            const std::shared_ptr<Application> appl = filter->appl;
            const ZUB_CALLBACK callback = filter->callback;
            m_delivered.emplace(area, Delivered{m_generation, size});
            ++m_stats.delivered;
            ++m_version;
            ++appl->running;
            ++m_callbacksRunning;
            lock.unlock();
            if (table.image != nullptr) copyImage(*table.image, area);

            t_callbackAppl = appl->id;
            try {
                callback(area);
            } catch (...) {
                report("a callback of application <%u> threw an exception", appl->id);
            }
            t_callbackAppl = 0;

            lock.lock();
            --appl->running;
            --m_callbacksRunning;
            m_applCv.notify_all();
            std::optional<StatusWrite> status = progressLocked();
            if (status) {
                lock.unlock();
                writeStatus(status);
                lock.lock();
            }
        }
    } catch (const std::exception& e) {
        report("a delivery thread ends: %s", e.what());
    }
}

Pacer::Pacer(double perSecond)
    : m_interval(perSecond > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perSecond))
                               : Clock::duration::zero())
{
}

Pacer::Clock::time_point Pacer::next()
{
    const Clock::time_point now = Clock::now();
    if (!m_started || now - m_due > std::chrono::seconds(1)) m_due = now;
    m_started = true;
    const Clock::time_point due = m_due;
    m_due += m_interval;
    return due;
}

bool Simulator::stopping()
{
    Lock lock(m_mutex);
    return m_stop;
}

bool Simulator::queueTable(TableImage& image, Pacer& pacer)
{
    const size_t size = image.size;
    ScriptTable table = takeImage(image);
    return queueReplayed(Queued{table.protocol, table.service, std::move(table.area), size, nullptr}, pacer);
}

bool Simulator::queueTables(std::vector<TableImage>& images)
{
    Lock lock(m_mutex);
    // A group larger than the queue goes in once the queue is empty.
    m_spaceCv.wait(lock, [&] { return m_stop || m_queue.size() + images.size() <= REPLAY_QUEUE_LIMIT || m_queue.empty(); });
    if (m_stop) return false;
    for (TableImage& image : images) {
        const size_t size = image.size;
        ScriptTable table = takeImage(image);
        m_queue.push_back(Queued{table.protocol, table.service, std::move(table.area), size, nullptr});
    }
    m_stats.tables += images.size();
    ++m_version;
    images.clear();
    lock.unlock();
    // One delivery thread takes the whole group; another is woken only
    // when the queue keeps growing (see workerLoop), so that two threads do
    // not take turns at the application's locks for tables one could
    // deliver alone.
    m_workCv.notify_one();
    return true;
}

const TableImage& Simulator::keep(TableImage& image)
{
    // Only the source adds, and a reset clears only with it joined: the
    // deque is not changed under anyone's feet.
    m_images.push_back(std::move(image));
    return m_images.back();
}

bool Simulator::queueKept(const TableImage& image, Pacer& pacer)
{
    return queueReplayed(Queued{image.protocol, image.service, nullptr, 0, &image}, pacer);
}

bool Simulator::offerTable(TableImage& image)
{
    Lock lock(m_mutex);
    if (m_stop || m_queue.size() >= LIVE_QUEUE_LIMIT) return false;
    const size_t size = image.size;
    ScriptTable table = takeImage(image);
    enqueueLocked(Queued{table.protocol, table.service, std::move(table.area), size, nullptr});
    return true;
}

void Simulator::repeatKept(long loops, const PassCounts& counts)
{
    Lock lock(m_mutex);
    m_kept = KeptPasses{true, 1, loops, 0, counts};
    m_workCv.notify_all();
}

void Simulator::addPassCounts(const PassCounts& counts)
{
    Lock lock(m_mutex);
    addPassCountsLocked(counts);
}

void Simulator::setImageBytes(uint64_t bytes)
{
    Lock lock(m_mutex);
    m_stats.imageBytes = bytes;
}

void Simulator::setReplayError(const std::string& problem)
{
    // No counter changes, so the version is moved on by hand to get the
    // status written: whoever waits for it learns at once that nothing
    // comes.
    Lock lock(m_mutex);
    m_replayError = problem;
    ++m_version;
}

void Simulator::setCaptureStatus(const capture::Counters& counters, bool writeNow)
{
    std::optional<StatusWrite> status;
    {
        Lock lock(m_mutex);
        m_captureStatus = counters;
        ++m_version;
        if (writeNow && !m_settings.statusFile.empty()) status = statusLocked();
    }
    writeStatus(status);
}

void Simulator::setBrowseStatus(const browse::Counters& counters, bool writeNow)
{
    std::optional<StatusWrite> status;
    {
        Lock lock(m_mutex);
        m_browseStatus = counters;
        ++m_version;
        if (writeNow && !m_settings.statusFile.empty()) status = statusLocked();
    }
    writeStatus(status);
}

bool Simulator::sleepUntil(std::chrono::steady_clock::time_point deadline)
{
    // m_spaceCv is woken by every stop (takeThreadsLocked).
    Lock lock(m_mutex);
    m_spaceCv.wait_until(lock, deadline, [&] { return m_stop; });
    return !m_stop;
}

void Simulator::sourceDone()
{
    std::optional<StatusWrite> status;
    {
        Lock lock(m_mutex);
        if (m_stop) return;
        if (!m_kept.active) m_sourceDone = true;
        status = progressLocked();
    }
    writeStatus(status);
}

void Simulator::addPassCountsLocked(const PassCounts& counts)
{
    m_stats.invalid += counts.invalid;
    m_stats.entries += counts.entries;
    m_stats.skipped += counts.skipped;
    ++m_version;
}

// The next table of the later passes that the delivery threads take
// themselves; each pass counts what the first did, and the end of the
// last one ends the replay.
Simulator::Queued Simulator::takeKeptLocked()
{
    if (m_kept.next == 0) {
        ++m_kept.pass;
        addPassCountsLocked(m_kept.counts);
    }
    const TableImage& image = m_images[m_kept.next];
    if (++m_kept.next == m_images.size()) {
        m_kept.next = 0;
        if (m_kept.loops != 0 && m_kept.pass >= m_kept.loops) {
            m_kept.active = false;
            m_sourceDone = true;
        }
    }
    ++m_stats.tables;
    ++m_version;
    return Queued{image.protocol, image.service, nullptr, 0, &image};
}

// Queues a replayed table when it is due and the queue has room; false when
// stopped first.
bool Simulator::queueReplayed(Queued table, Pacer& pacer)
{
    Lock lock(m_mutex);
    if (pacer.paced()) m_spaceCv.wait_until(lock, pacer.next(), [&] { return m_stop; });
    m_spaceCv.wait(lock, [&] { return m_stop || m_queue.size() < REPLAY_QUEUE_LIMIT; });
    if (m_stop) return false;
    enqueueLocked(std::move(table));
    return true;
}

void Simulator::countInvalid()
{
    Lock lock(m_mutex);
    ++m_stats.invalid;
    ++m_version;
}

void Simulator::enqueueLocked(Queued table)
{
    m_queue.push_back(std::move(table));
    ++m_stats.tables;
    ++m_version;
    m_workCv.notify_one();
}

const Simulator::Filter* Simulator::findFilterLocked(uint16_t protocol, uint16_t service) const
{
    for (const Filter& filter : m_filters) {
        if (filter.protocol == protocol && filter.service == service) return &filter;
    }
    return nullptr;
}

bool Simulator::idleLocked() const
{
    // A callback may still run after it gave its table back; idle waits for
    // it to return, so that a waiter sees everything the callback did.
    return m_started && m_sourceDone && m_queue.empty() && m_stats.delivered == m_stats.freed &&
           m_callbacksRunning == 0;
}

// Called after every change that may have made the simulator idle: wakes
// the waiters and, with a status file, hands out the status to write once
// the lock is released.
std::optional<Simulator::StatusWrite> Simulator::progressLocked()
{
    if (!idleLocked()) return std::nullopt;
    m_idleCv.notify_all();
    if (m_settings.statusFile.empty() || m_statusQueued >= m_version) return std::nullopt;
    m_statusQueued = m_version;
    return statusLocked();
}

Simulator::StatusWrite Simulator::statusLocked() const
{
    return StatusWrite{m_settings.statusFile, statsLocked(), m_replayError, m_version, m_captureStatus, m_browseStatus};
}

void Simulator::writeStatus(const std::optional<StatusWrite>& write)
{
    if (!write) return;
    {
        // Two idle moments in quick succession may race here; the older
        // status must not overwrite the newer one.
        std::lock_guard<std::mutex> guard(m_statusMutex);
        if (write->version > m_statusFileVersion) {
            writeStatusFile(write->path, write->stats, write->error, write->capture, write->browse);
            m_statusFileVersion = write->version;
        }
    }
    Lock lock(m_mutex);
    if (write->version > m_statusWritten) m_statusWritten = write->version;
    m_idleCv.notify_all();
}

MetricsSnapshot Simulator::metricsSnapshot()
{
    Lock lock(m_mutex);
    MetricsSnapshot snapshot;
    snapshot.stats = statsLocked();
    snapshot.capture = m_captureStatus;
    snapshot.browse = m_browseStatus;
    snapshot.queued = m_queue.size();
    snapshot.sourceSet =
        !m_settings.replayPath.empty() || !m_settings.captureInterface.empty() || !m_settings.browseList.empty();
    snapshot.sourceError = m_replayError;
    return snapshot;
}

void Simulator::stopMetrics()
{
    std::unique_ptr<MetricsFile> file;
    {
        Lock lock(m_mutex);
        file = std::move(m_metricsFile);
    }
    if (file) file->stop();
}

ZUB1SIM_STATS Simulator::statsLocked() const
{
    ZUB1SIM_STATS stats = m_stats;
    stats.filtersDefined = m_filters.size();
    return stats;
}

std::vector<std::thread> Simulator::takeThreadsLocked()
{
    std::vector<std::thread> threads = std::move(m_workers);
    m_workers.clear();
    if (m_sourceThread.joinable()) threads.push_back(std::move(m_sourceThread));
    m_workCv.notify_all();
    m_spaceCv.notify_all();
    return threads;
}

int Simulator::reset()
{
    std::vector<std::thread> threads;
    {
        Lock lock(m_mutex);
        const char* refusal = nullptr;
        if (t_libraryThread) refusal = "called on a library thread";
        else if (!m_appls.empty()) refusal = "an application is still registered";
        else if (m_resetting || m_shutdown) refusal = "the library resets or ends already";
        if (refusal != nullptr) {
            lock.unlock();
            report("ZUB1SIM_Reset: refused: %s", refusal);
            return -1;
        }
        m_resetting = true;
        m_stop = true;
        threads = takeThreadsLocked();
    }
    for (std::thread& thread : threads) thread.join();
    // The last file of this run, with its counts; the next registration
    // reads the settings again.
    stopMetrics();
    std::deque<Queued> dropped;
    {
        Lock lock(m_mutex);
        dropped.swap(m_queue);
        m_kept = KeptPasses();
        m_images.clear();
        m_filters.clear();
        m_stats = ZUB1SIM_STATS{};
        m_replayError.clear();
        m_captureStatus.reset();
        m_browseStatus.reset();
        ++m_generation;
        ++m_version;
        m_deliverLineCalls = 0;
        m_settingsRead = false;
        m_started = false;
        m_sourceDone = false;
        m_stop = false;
        m_held = false;
        m_resetting = false;
    }
    return 0;
}

void Simulator::shutdown()
{
    std::vector<std::thread> threads;
    {
        Lock lock(m_mutex);
        m_shutdown = true;
        m_stop = true;
        threads = takeThreadsLocked();
    }
    for (std::thread& thread : threads) {
        // exit() called from inside a callback cannot wait for its own thread.
        if (thread.get_id() == std::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
    // The final file, once no table moves any more.
    stopMetrics();
}

void Simulator::getStats(ZUB1SIM_STATS* stats)
{
    if (stats == nullptr) return;
    Lock lock(m_mutex);
    *stats = statsLocked();
}

int Simulator::waitIdle(int timeoutMs)
{
    if (t_libraryThread) {
        report("ZUB1SIM_WaitIdle: called on a library thread, which the wait would block");
        return -1;
    }
    Lock lock(m_mutex);
    const auto done = [&] {
        return idleLocked() && (m_settings.statusFile.empty() || m_statusWritten >= m_version);
    };
    if (timeoutMs < 0) {
        m_idleCv.wait(lock, done);
        return 0;
    }
    return m_idleCv.wait_for(lock, std::chrono::milliseconds(timeoutMs), done) ? 0 : -1;
}

int Simulator::deliverLine(const char* line)
{
    uint64_t call = 0;
    {
        Lock lock(m_mutex);
        call = ++m_deliverLineCalls;
    }
    TableImage image;
    std::string error = "null line";
    const bool valid = line != nullptr && parseTableLine(line, image, error);
    if (!valid) report("ZUB1SIM_DeliverLine:%llu: %s", static_cast<unsigned long long>(call), error.c_str());
    std::optional<StatusWrite> status;
    {
        Lock lock(m_mutex);
        if (valid) {
            const size_t size = image.size;
            enqueueLocked(Queued{image.protocol, image.service, takeImage(image).area, size, nullptr});
            return 0;
        }
        ++m_stats.invalid;
        ++m_version;
        status = progressLocked();
    }
    writeStatus(status);
    return -1;
}

void Simulator::holdDelivery(bool hold)
{
    Lock lock(m_mutex);
    m_held = hold;
    m_workCv.notify_all();
}

int Simulator::getFilters(ZUB1SIM_FILTER* filters, int capacity)
{
    Lock lock(m_mutex);
    const int count = static_cast<int>(m_filters.size());
    for (int i = 0; filters != nullptr && i < capacity && i < count; ++i) {
        const Filter& filter = m_filters[static_cast<size_t>(i)];
        filters[i] = ZUB1SIM_FILTER{filter.appl->id, filter.filterId, filter.protocol, filter.service,
                                    filter.callback};
    }
    return count;
}

}  // namespace zub1sim
