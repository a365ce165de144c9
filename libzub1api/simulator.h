// The core of the collection library: applications, filters, the queue of
// tables waiting for delivery, the delivery threads, pacing, the counters
// and the status file. Tables come from one source at a time, each on a
// thread of its own: the replay driver (libzub1api/replay_driver.h: table
// scripts, HAR captures, packet capture files), the capture driver
// (libzub1api/capture_driver.h: a live interface) or the browse driver
// (libzub1api/browse_driver.h: pages loaded by a browser). A source never calls the
// application; it hands finished table images to the core through the
// calls under "For the sources".
//
// One lock (m_mutex) guards all of it. It is never held while a callback
// runs, while a file is read or written, or while a thread is joined.
#ifndef WQ5_LIBZUB1API_SIMULATOR_H
#define WQ5_LIBZUB1API_SIMULATOR_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "libzub1api/browse/counters.h"
#include "libzub1api/capture/counters.h"
#include "libzub1api/metrics.h"
#include "libzub1api/table.h"
#include "libzub1api/zub1sim.h"
#include "zub/zub1api.h"

namespace zub1sim {

// Writes "zub1api: <message>\n" to stderr in one piece.
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The ZUB1_* environment settings, read at the first registration.
struct Settings {
    std::string replayPath;        // ZUB1_REPLAY; empty: no script
    long loops = 1;                // ZUB1_LOOPS; 0: until stopped
    double rate = 0;               // ZUB1_RATE, tables per second; 0: unpaced
    int threads = 2;               // ZUB1_THREADS
    int startDelayMs = 200;        // ZUB1_START_DELAY_MS
    std::string statusFile;        // ZUB1_STATUS_FILE; empty: none
    long registerFailures = 0;     // ZUB1_REGISTER_FAILURES
    std::string captureInterface;  // ZUB1_CAPTURE; empty: no live capture
    // DNS for the dns phase, UDP 443 so that QUIC, which is not measured, is counted.
    std::string captureFilter = "tcp or (udp port 53) or (udp port 443)";  // ZUB1_CAPTURE_FILTER
    int pageIdleMs = 3000;         // ZUB1_PAGE_IDLE_MS
    int captureThreads = 1;        // ZUB1_CAPTURE_THREADS; default: the CPUs, at most 8
    long captureMemoryMb = 64;     // ZUB1_CAPTURE_MEMORY_MB
    std::string metricsFile;       // ZUB1_METRICS_FILE; empty: none
    int metricsIntervalS = 15;     // WQ5_METRICS_INTERVAL_S, shared with the collector
    std::string browseList;        // ZUB1_BROWSE; empty: no pages to visit
    long browseIntervalS = 300;    // ZUB1_BROWSE_INTERVAL_S
    long browseTimeoutS = 60;      // ZUB1_BROWSE_TIMEOUT_S
    std::string browser = "chromium";  // ZUB1_BROWSER
    std::string browserFlags;      // ZUB1_BROWSER_FLAGS, as written
    std::string tlsKeyLog;         // ZUB1_TLS_KEYLOG

    static Settings fromEnvironment();
};

// Spaces replayed tables ZUB1_RATE per second apart. A replay held up for
// more than a second (no application registered, a full queue) goes on at
// the rate from then on instead of catching up in a burst, so that the load
// stays steady.
class Pacer {
    using Clock = std::chrono::steady_clock;

public:
    explicit Pacer(double perSecond);
    bool paced() const { return m_interval > Clock::duration::zero(); }
    // When the next table is due; moves the schedule on by one table.
    Clock::time_point next();

private:
    Clock::duration m_interval;
    Clock::time_point m_due;
    bool m_started = false;
};

// What a pass of the replay file counts besides its tables; every pass
// after the first counts what the first did.
struct PassCounts {
    uint64_t invalid = 0;
    uint64_t entries = 0;
    uint64_t skipped = 0;
};

class Simulator {
public:
    Simulator() = default;
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    int registerApplication(ZUB_APPL_ID* id, const char* name);
    int defineFilter(ZUB_APPL_ID* id, const ZUB_FILTER_REQUEST* request);
    int freeResult(void* table);
    int unregisterApplication(ZUB_APPL_ID* id);

    int reset();
    void getStats(ZUB1SIM_STATS* stats);
    int waitIdle(int timeoutMs);
    int deliverLine(const char* line);
    int getFilters(ZUB1SIM_FILTER* filters, int capacity);
    void holdDelivery(bool hold);

    // Stops and joins the threads for good (process exit, library unload).
    void shutdown();

    // ---- For the sources, on their own thread.

    // The settings of this run.
    const Settings& settings() const { return m_settings; }
    // True once the source is to end (a reset, the process end).
    bool stopping();
    // Queues a table of its own once it is due and the queue has room;
    // false when the library stops first.
    bool queueTable(TableImage& image, Pacer& pacer);
    // Queues tables of their own, all at once (one lock, one wake-up of the
    // delivery threads for them all) once the queue has room; `images` is
    // left empty. False when the library stops first.
    bool queueTables(std::vector<TableImage>& images);
    // Keeps an image for the later passes of a replay (until the next
    // reset) and queues it like queueTable.
    bool queueKept(const TableImage& image, Pacer& pacer);
    // Keeps an image for the later passes without queueing it.
    const TableImage& keep(TableImage& image);
    // The kept images, in the order they were kept.
    const std::deque<TableImage>& kept() const { return m_images; }
    // Queues a table without waiting: false, and the table is the caller's
    // to count as dropped, when the queue holds LIVE_QUEUE_LIMIT tables.
    bool offerTable(TableImage& image);
    // The later passes of an unpaced replay are taken by the delivery
    // threads straight from the kept images, `loops` passes in all (0: no
    // end), each counting `counts`.
    void repeatKept(long loops, const PassCounts& counts);
    void addPassCounts(const PassCounts& counts);
    void countInvalid();
    void setImageBytes(uint64_t bytes);
    // The replay file gave nothing: why, for the status file.
    void setReplayError(const std::string& problem);
    // The packet source's counters, for the status file; `writeNow` writes
    // it at once (a live capture, which has no end).
    void setCaptureStatus(const capture::Counters& counters, bool writeNow);
    // The browser source's counters, for the status file; `writeNow` writes
    // it at once (the source has no end).
    void setBrowseStatus(const browse::Counters& counters, bool writeNow);
    // Waits until `deadline`; false when the library stops first.
    bool sleepUntil(std::chrono::steady_clock::time_point deadline);
    // The source has given everything it will give.
    void sourceDone();

    // Tables a live capture may have waiting for delivery.
    static constexpr size_t LIVE_QUEUE_LIMIT = 4096;

private:
    struct Application {
        ZUB_APPL_ID id = 0;
        std::string name;
        bool closing = false;       // unregistration begun: no new callbacks
        int running = 0;            // callbacks of it in progress
        int waiters = 0;            // threads inside its unregistration
        int waitersInCallback = 0;  // of those, the ones inside its own callback
    };
    struct Filter {
        uint32_t filterId;
        std::shared_ptr<Application> appl;
        uint16_t protocol;
        uint16_t service;
        ZUB_CALLBACK callback;
    };
    struct Delivered {
        uint64_t generation;  // tables of before a reset are taken back uncounted
        size_t size;
    };
    struct StatusWrite {
        std::string path;
        ZUB1SIM_STATS stats;
        std::string error;  // why the replay file gave nothing; empty: it did
        uint64_t version;
        std::optional<capture::Counters> capture;  // for packet sources
        std::optional<browse::Counters> browse;    // for the browser source
    };
    using Lock = std::unique_lock<std::mutex>;

    // A table waiting for delivery: a block of its own, or a kept image
    // that is copied into a fresh block when its turn comes.
    struct Queued {
        uint16_t protocol = 0;
        uint16_t service = 0;
        AreaPtr area;  // null for a kept image
        size_t size = 0;
        const TableImage* image = nullptr;  // null for a block of its own
    };
    // The passes after the first of an unpaced replay: the delivery threads
    // take their tables straight from the kept images whenever the queue
    // is empty, so that no thread hands them over one by one.
    struct KeptPasses {
        bool active = false;
        long pass = 0;    // passes begun, the first included
        long loops = 0;   // ZUB1_LOOPS; 0: no end
        size_t next = 0;  // the image to take next
        PassCounts counts;
    };

    void startLocked();
    void workerLoop();
    void runSource();
    bool queueReplayed(Queued table, Pacer& pacer);
    void addPassCountsLocked(const PassCounts& counts);
    Queued takeKeptLocked();
    void enqueueLocked(Queued table);
    const Filter* findFilterLocked(uint16_t protocol, uint16_t service) const;
    bool idleLocked() const;
    std::optional<StatusWrite> progressLocked();
    StatusWrite statusLocked() const;
    void writeStatus(const std::optional<StatusWrite>& write);
    ZUB1SIM_STATS statsLocked() const;
    MetricsSnapshot metricsSnapshot();
    // Writes the last metrics file and ends its thread, if there is one.
    // Called without the lock.
    void stopMetrics();
    std::vector<std::thread> takeThreadsLocked();
    void* quarantineLocked(void* area, size_t size);

    std::mutex m_mutex;
    std::condition_variable m_workCv;   // workers: queue, registrations, stop
    std::condition_variable m_spaceCv;  // the source: room in the queue, stop
    std::condition_variable m_applCv;   // unregistrations: callbacks ending
    std::condition_variable m_idleCv;   // ZUB1SIM_WaitIdle

    Settings m_settings;
    bool m_settingsRead = false;
    long m_refusalsLeft = 0;
    bool m_started = false;      // threads started since the last reset
    bool m_sourceDone = false;   // the source has given everything
    bool m_stop = false;         // threads are to end (reset, shutdown)
    bool m_resetting = false;
    bool m_shutdown = false;
    bool m_atexitInstalled = false;
    bool m_held = false;         // ZUB1SIM_HoldDelivery

    std::map<ZUB_APPL_ID, std::shared_ptr<Application>> m_appls;
    int m_openAppls = 0;  // registered and not closing
    ZUB_APPL_ID m_nextApplId = 1;
    std::vector<Filter> m_filters;  // definition order
    uint32_t m_nextFilterId = 1;

    std::deque<Queued> m_queue;
    // The replay file's tables, converted once and kept for its later
    // passes. Only the source adds to it (a deque, so that queued
    // references stay valid), and only a reset, with every thread joined,
    // clears it.
    std::deque<TableImage> m_images;
    KeptPasses m_kept;
    std::chrono::steady_clock::time_point m_resumeAt;  // delivery waits until then
    bool m_resumed = false;                            // m_resumeAt has passed
    std::unordered_map<void*, Delivered> m_delivered;  // handed out, not given back
    int m_callbacksRunning = 0;                        // of every application
    std::deque<void*> m_quarantine;                    // given back, not yet freed
    uint64_t m_generation = 1;
    uint64_t m_deliverLineCalls = 0;

    ZUB1SIM_STATS m_stats{};
    std::string m_replayError;                       // the replay file was missing, unreadable or empty
    std::optional<capture::Counters> m_captureStatus;  // the packet source's counters, once it runs
    std::optional<browse::Counters> m_browseStatus;    // the browser source's counters, once it runs
    uint64_t m_version = 0;        // bumped by every change of the table counters
    uint64_t m_statusQueued = 0;   // version whose status write has been started
    uint64_t m_statusWritten = 0;  // version whose status write has ended

    std::mutex m_statusMutex;           // serialises status file writes
    uint64_t m_statusFileVersion = 0;   // guarded by m_statusMutex

    std::vector<std::thread> m_workers;
    std::thread m_sourceThread;
    // With ZUB1_METRICS_FILE, from the first registration until a reset or
    // the end; set and taken under the lock, stopped outside it.
    std::unique_ptr<MetricsFile> m_metricsFile;
};

// The process-wide simulator behind the C entry points.
Simulator& simulator();

}  // namespace zub1sim

#endif
