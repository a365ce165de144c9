/*
 * Runs a live capture on the interface named in the settings and hands each captured page's tables
 * to the core. The sink lays out every table, counts the ones that fail, and offers the rest
 * without waiting; a refused offer adds to the page's dropped table and exchange counts. The sink,
 * progress and stop callbacks all follow the core's stopping flag. An exception derived from
 * std::exception is only reported, so sourceDone runs whether the capture returns or throws one.
 */
#include "libzub1api/capture_driver.h"

#include <exception>

namespace zub1sim {

capture::Options captureOptions(const Settings& settings)
{
    capture::Options options;
    options.pageIdleMs = settings.pageIdleMs;
    options.threads = settings.captureThreads;
    // The cast comes before the shift, so megabytes become bytes in size_t: 256 gives 268435456.
    options.memoryBytes = static_cast<size_t>(settings.captureMemoryMb) << 20;
    options.keyLog = settings.tlsKeyLog;
    options.report = [](const std::string& problem) { report("%s", problem.c_str()); };
    return options;
}

void CaptureDriver::run()
{
    const Settings& settings = m_core.settings();
    const capture::Options options = captureOptions(settings);
    const std::string& interface = settings.captureInterface;
    // On the capture's sequencer thread: each table is offered, never
    // waited for.
    const capture::PageSink sink = [&](capture::CapturedPage& page) {
        // A page's exchanges are counted before its tables are offered, so those in dropped tables
        // are counted too.
        const PassCounts entries{0, page.exchanges, 0};
        m_core.addPassCounts(entries);
        size_t index = 0;
        for (const Table& table : page.tables) {
            ++index;
            TableImage image;
            std::string error;
            if (!layOut(table, image, error)) {
                report("%s: table %zu: %s", interface.c_str(), index, error.c_str());
                m_core.countInvalid();
                continue;
            }
            if (!m_core.offerTable(image)) {
                ++page.tablesDropped;
                page.exchangesDropped += table.entries.size();
            }
        }
        return !m_core.stopping();
    };
    const capture::Progress progress = [&](const capture::Counters& counters) {
        m_core.setCaptureStatus(counters, true);
        return !m_core.stopping();
    };
    const capture::StopRequested stop = [&] { return m_core.stopping(); };
    capture::Counters counters;
    try {
        capture::captureLive(interface, settings.captureFilter, options, sink, progress, stop, counters);
    } catch (const std::exception& e) {
        report("%s: capture ends: %s", interface.c_str(), e.what());
    }
    m_core.sourceDone();
}

}  // namespace zub1sim
