#include "libzub1api/replay_driver.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "libzub1api/capture/capture.h"
#include "libzub1api/capture_driver.h"
#include "libzub1api/har.h"
#include "libzub1api/tablescript.h"

namespace zub1sim {
namespace {

// Tables of a packet capture queued at once.
constexpr size_t GROUP = 16;

}  // namespace

void ReplayDriver::run()
{
    const std::string& path = m_core.settings().replayPath;
    bool finished = true;
    try {
        finished = replay(path);
    } catch (const std::exception& e) {
        report("%s: replay ends: %s", path.c_str(), e.what());
    }
    if (finished) m_core.sourceDone();  // else stopped by a reset or the process end
}

// A pass that queues no table ends the repetition, since none would ever
// come of it. Returns false when stopped.
bool ReplayDriver::replay(const std::string& path)
{
    std::string start(4096, '\0');
    std::string problem;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            problem = std::string("cannot open: ") + std::strerror(errno);
        } else {
            // A directory opens, but its first read fails.
            errno = 0;
            in.read(&start[0], static_cast<std::streamsize>(start.size()));
            start.resize(static_cast<size_t>(in.gcount()));
            if (in.bad()) problem = std::string("cannot read: ") + std::strerror(errno != 0 ? errno : EIO);
            else if (start.empty()) problem = "empty";
        }
    }
    if (!problem.empty()) {
        // Said once and kept for the status file.
        report("%s: %s", path.c_str(), problem.c_str());
        m_core.setReplayError(problem);
        return true;
    }
    const bool packets = capture::looksLikePacketCapture(start);
    std::optional<HarReplay> har;
    if (!packets && looksLikeHar(start)) {
        std::ifstream in(path, std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::string error = in.bad() ? std::string("read error: ") + std::strerror(errno) : "";
        har.emplace();
        if (!error.empty() || !convertHar(content, *har, error)) {
            report("%s: not a HAR capture: %s", path.c_str(), error.c_str());
            m_core.countInvalid();
            return true;
        }
        for (const std::string& problem : har->problems) report("%s: %s", path.c_str(), problem.c_str());
    }

    const Settings& settings = m_core.settings();
    Pacer pacer(settings.rate);
    const bool repeated = settings.loops != 1;
    uint64_t queued = 0;
    const TableSink queueFirst = [&](TableImage& image) {
        const bool going = repeated ? m_core.queueKept(m_core.keep(image), pacer) : m_core.queueTable(image, pacer);
        if (going) ++queued;
        return going;
    };
    PassCounts counts;
    bool goOn = true;
    if (packets && !repeated && !pacer.paced()) {
        // Queued in groups: a busy capture delivers tables faster than
        // waking a delivery thread for each would allow.
        std::vector<TableImage> group;
        const TableSink grouped = [&](TableImage& image) {
            group.push_back(std::move(image));
            ++queued;
            return group.size() < GROUP || m_core.queueTables(group);
        };
        goOn = convertPackets(path, grouped, counts) && (group.empty() || m_core.queueTables(group));
    } else if (packets) {
        goOn = convertPackets(path, queueFirst, counts);
    } else if (har) {
        const PassCounts captured{0, har->entries, har->skipped};
        m_core.addPassCounts(captured);
        counts.entries += captured.entries;
        counts.skipped += captured.skipped;
        goOn = convertTables(path, har->tables, queueFirst, counts);
    } else {
        goOn = convertScript(path, queueFirst, counts);
    }
    har.reset();
    if (repeated) {
        uint64_t bytes = 0;
        for (const TableImage& image : m_core.kept()) bytes += image.size;
        m_core.setImageBytes(bytes);
    }
    if (goOn && queued == 0) {
        if (repeated) report("%s: nothing to replay; not repeated", path.c_str());
        return true;
    }
    if (!goOn || !repeated) return goOn || !m_core.stopping();
    if (!pacer.paced()) {
        // The delivery threads take the later passes straight from the
        // images whenever the queue is empty; the last table of the last
        // pass ends the replay.
        m_core.repeatKept(settings.loops, counts);
        return true;
    }
    for (long pass = 1; settings.loops == 0 || pass < settings.loops; ++pass) {
        // Each pass counts what the file holds, as the first did.
        m_core.addPassCounts(counts);
        for (const TableImage& image : m_core.kept()) {
            if (!m_core.queueKept(image, pacer)) return !m_core.stopping();
        }
    }
    return true;
}

// Converts a table script line by line. Invalid lines are reported and
// counted. False when the replay is to end: stopped, or the script could
// not be read.
bool ReplayDriver::convertScript(const std::string& path, const TableSink& sink, PassCounts& counts)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        report("%s: cannot open: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string line;
    unsigned long lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (isSkippedLine(line)) continue;
        TableImage image;
        std::string error;
        if (!parseTableLine(line, image, error)) {
            report("%s:%lu: %s", path.c_str(), lineNo, error.c_str());
            m_core.countInvalid();
            ++counts.invalid;
            continue;
        }
        if (!sink(image)) return false;
    }
    if (in.bad()) {
        report("%s:%lu: read error: %s", path.c_str(), lineNo + 1, std::strerror(errno));
        return false;
    }
    return true;
}

// Lays out typed tables (a HAR capture's, or a page of a packet capture).
// False when stopped.
bool ReplayDriver::convertTables(const std::string& path, const std::vector<Table>& tables, const TableSink& sink,
                                 PassCounts& counts)
{
    size_t index = 0;
    for (const Table& table : tables) {
        ++index;
        TableImage image;
        std::string error;
        // Fails only when memory runs out, or for a value the mapping
        // should not have let through.
        if (!layOut(table, image, error)) {
            report("%s: table %zu: %s", path.c_str(), index, error.c_str());
            m_core.countInvalid();
            ++counts.invalid;
            continue;
        }
        if (!sink(image)) return false;
    }
    return true;
}

// Converts a packet capture file (libzub1api/capture/), page by page as it
// is read. False when stopped.
bool ReplayDriver::convertPackets(const std::string& path, const TableSink& sink, PassCounts& counts)
{
    capture::Options options = captureOptions(m_core.settings());
    capture::Counters captured;
    bool stopped = false;
    const capture::PageSink pages = [&](capture::CapturedPage& page) {
        const PassCounts entries{0, page.exchanges, 0};
        m_core.addPassCounts(entries);
        counts.entries += page.exchanges;
        stopped = !convertTables(path, page.tables, sink, counts);
        return !stopped;
    };
    capture::readFile(path, options, pages, captured);
    // Every pass shows the counters of this one reading.
    m_core.setCaptureStatus(captured, false);
    if (captured[capture::PACKETS] == 0 && !captured.error.empty()) {
        m_core.countInvalid();
        ++counts.invalid;
    }
    return !stopped;
}

}  // namespace zub1sim
