// The process-wide filter manager: owns the registration with the collection
// library, the filters, the settings and the data handler, and receives the
// library's tables through three plain callback functions.
//
// Threads: the control thread creates the singleton and calls connect();
// the library's threads call the callbacks; the main thread destroys the
// singleton after the control thread has ended.
#ifndef WQ5_MFMGR_H
#define WQ5_MFMGR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "src/mcfg.h"
#include "src/mdhandler.h"
#include "src/mfilter.h"
#include "src/mmetrics.h"
#include "src/umutex.h"
#include "zub/zub1rt.h"

// Callbacks handed to the library; each passes its table to the manager.
void gotHttpPage(void* table);
void gotVideo(void* table);
void gotAudio(void* table);

class FilterManager {
public:
    // The singleton, created on first use. Called by the control thread
    // only (creation is not locked); the callbacks never call it.
    static FilterManager* instance();
    // Destroys the singleton, if any: unregisters, waits until no callback
    // is running inside the collector, deletes the data handler. Callbacks
    // that arrive afterwards give their tables straight back.
    static void destroyInstance();
    // The singleton when it exists, else null; never creates it. Safe to
    // call from any thread.
    static FilterManager* existing() { return m_mgr.load(); }

    bool isConnected() const { return m_applId.load() != 0; }

    // Registers (when not registered) and defines every filter. Returns the
    // registration status; 0 on success.
    int connect();
    // Drops the registration; the control loop registers again later.
    // Returns the library's unregistration status, 0 when not registered.
    int disconnect();

    // The new filter, appended to the list, or null when it cannot be made.
    Filter* createFilter(unsigned short proto, unsigned short serv, void (*callback)(void*));
    int define(Filter& filter);
    // Removing filters one by one is part of the library's interface;
    // nothing calls it, since unregistration ends them all.
    int undefine(Filter& filter);
    void defineAll();
    void undefineAll();

    Config* getConfig() { return &m_config; }

    // The kinds of table, one per callback.
    enum class TableKind { Http, Video, Audio };
    // Hands the table to the data handler's operation for its kind, then
    // gives it back to the library, also when the handler throws.
    void process(TableKind kind, ZUB_RESPONSE_TIME_DATA_TABLE* table);

private:
    FilterManager();
    ~FilterManager();
    FilterManager(const FilterManager&) = delete;
    FilterManager& operator=(const FilterManager&) = delete;

    void init();

    // Atomic because isConnected() and disconnect() read it without the
    // lock while the control thread writes it.
    std::atomic<uint32_t> m_applId;
    // The manager alone holds the filters: nothing shares them.
    std::vector<std::unique_ptr<Filter>> m_filters;
    Config m_config;
    // With WQ5_METRICS_FILE only; outlives the handler, which counts into it.
    std::unique_ptr<CollectorMetrics> m_metrics;
    std::unique_ptr<DataHandler> m_dataHandler;
    std::unique_ptr<MetricsFile> m_metricsFile;
    mutex m_mutex;

    // Read by the callbacks on the library's threads while the main thread
    // may clear it in destroyInstance.
    static std::atomic<FilterManager*> m_mgr;
};

#endif
