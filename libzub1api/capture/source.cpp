// Packets from capture files (capture/capfile.h) and live interfaces
// (libpcap) into the engine. Live interfaces are polled, so that the
// loop notices a stop request and the idle pages within 100 ms even when no
// packet comes; a capture that cannot start is tried again every 10 s.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libzub1api/capture/capture.h"
#include "libzub1api/capture/engine.h"
#include "libzub1api/capture/packet.h"
#include "libzub1api/capture/capfile.h"

namespace zub1sim {
namespace capture {
namespace {

// Loopback carries 65536-byte packets: a snapshot length of 65535 would cut
// every one of them and lose whole responses.
constexpr int SNAPLEN = 262144;
// A burst on loopback fills megabytes within milliseconds.
constexpr int KERNEL_BUFFER = 16 * 1024 * 1024;
// The kernel hands captured packets over in blocks, each once it is full or
// HANDOVER_MS old. Immediate mode would hand over every packet at once, but
// libpcap then divides the buffer into slots as large as the interface's
// largest packet: on loopback (65536 bytes) 16 MiB hold about 250 packets,
// and a burst of small ones overflows them (measured with ab on loopback at
// 2,000 requests/s: a fifth of the packets dropped by the kernel). Blocks
// hold packets at their own size, tens of thousands in the same buffer.
constexpr int HANDOVER_MS = 100;
constexpr int POLL_MS = 100;
constexpr auto PROGRESS_EVERY = std::chrono::seconds(5);
constexpr auto RETRY_EVERY = std::chrono::seconds(10);
constexpr auto REPORT_EVERY = std::chrono::seconds(60);

using Clock = std::chrono::steady_clock;

Micros microsOf(const timeval& time)
{
    return static_cast<Micros>(time.tv_sec) * 1000000 + static_cast<Micros>(time.tv_usec);
}

void say(const Options& options, const std::string& message)
{
    if (options.report) options.report(message);
}

std::string linkTypeText(int linkType)
{
    const char* name = pcap_datalink_val_to_name(linkType);
    std::string text = linkTypeProblem(linkType);
    if (name != nullptr) text.insert(text.find(' ', 10), std::string(" (") + name + ")");
    return text;
}

// Reports the first packet cut short by the snapshot length, once.
class SnapWatch {
public:
    SnapWatch(const std::string& name, const Options& options) : m_name(name), m_options(options) {}
    void check(uint64_t number, size_t captured, size_t length, uint32_t snapLength)
    {
        if (captured >= length || m_said) return;
        m_said = true;
        say(m_options, m_name + ": packet " + std::to_string(number) + " is cut to " + std::to_string(captured) +
                           " of its " + std::to_string(length) + " bytes by the snapshot length " +
                           std::to_string(snapLength) +
                           "; exchanges with cut packets cannot be measured: capture with -s 0");
    }

private:
    const std::string& m_name;
    const Options& m_options;
    bool m_said = false;
};

// What a capture file lost, in one line at its end.
void reportLosses(const std::string& name, const Options& options, const Counters& counters)
{
    const std::string lost = lossesSince(Counters(), counters);
    if (!lost.empty()) say(options, name + ": lost: " + lost);
}

// Reads a capture file to its end (or the first packet that cannot be
// read) into the engine.
void readCaptureFile(CaptureFile& reader, const std::string& name, const Options& options, Engine& engine,
                     Counters& counters)
{
    SnapWatch snap(name, options);
    std::vector<bool> refused;  // interfaces whose link type was reported
    uint64_t number = 0;
    CaptureFile::Record record;
    while (engine.going()) {
        const CaptureFile::Result result = reader.next(record);
        if (result == CaptureFile::Result::END) break;
        if (result == CaptureFile::Result::ERROR) {
            counters.error = name + (reader.recognised() ? ": packet " + std::to_string(number + 1) + ": "
                                                         : ": not a readable packet capture: ") +
                             reader.error();
            say(options, counters.error);
            break;
        }
        ++number;
        if (!readsLinkType(record.linkType)) {
            if (refused.size() <= record.interface) refused.resize(record.interface + 1, false);
            if (!refused[record.interface]) {
                refused[record.interface] = true;
                // In a pcapng file, the other interfaces are still read.
                const std::string where = reader.pcapng() ? ": interface " + std::to_string(record.interface) : "";
                const std::string problem = name + where + ": " + linkTypeText(record.linkType);
                if (!reader.pcapng()) counters.error = problem;
                say(options, problem);
            }
            continue;
        }
        snap.check(number, record.captured, record.length, record.snapLength);
        engine.packet(record.linkType, record.bytes, record.captured, record.length, record.time, reader.stable());
        if (reader.releaseDue()) {
            const uint8_t* held = engine.heldFrom();
            reader.release(held != nullptr ? held : record.bytes);
        }
    }
}

// Reads `reader` through a new engine; the engine is done with every
// packet when this returns.
bool readWhole(CaptureFile& reader, const std::string& name, const Options& options, const PageSink& sink,
               Counters& counters)
{
    Engine engine(options, sink);
    readCaptureFile(reader, name, options, engine, counters);
    engine.finish();
    const std::string problem = counters.error;
    counters = engine.counters();
    counters.error = problem;
    reportLosses(name, options, counters);
    return engine.going();
}

// Opens and starts a live capture; null with `problem` saying why.
pcap_t* openLive(const std::string& interface, const std::string& filter, std::string& problem)
{
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* pcap = pcap_create(interface.c_str(), error);
    if (pcap == nullptr) {
        problem = interface + ": cannot capture: " + error;
        return nullptr;
    }
    pcap_set_snaplen(pcap, SNAPLEN);
    pcap_set_buffer_size(pcap, KERNEL_BUFFER);
    pcap_set_timeout(pcap, HANDOVER_MS);
    const int activated = pcap_activate(pcap);
    if (activated < 0) {
        if (activated == PCAP_ERROR_PERM_DENIED) {
            problem = interface + ": no right to capture: needs root or the CAP_NET_RAW capability";
        } else if (activated == PCAP_ERROR_NO_SUCH_DEVICE) {
            problem = interface + ": cannot capture: no such interface";
        } else {
            // libpcap's own text names the cause; its status text would
            // only repeat it.
            const std::string cause = pcap_geterr(pcap);
            problem = interface + ": cannot capture: " + (cause.empty() ? pcap_statustostr(activated) : cause);
        }
        pcap_close(pcap);
        return nullptr;
    }
    bpf_program program;
    if (pcap_compile(pcap, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
        problem = interface + ": capture filter \"" + filter + "\" does not compile: " + pcap_geterr(pcap);
        pcap_close(pcap);
        return nullptr;
    }
    const int set = pcap_setfilter(pcap, &program);
    pcap_freecode(&program);
    if (set != 0) {
        problem = interface + ": capture filter \"" + filter + "\" cannot be set: " + pcap_geterr(pcap);
        pcap_close(pcap);
        return nullptr;
    }
    if (!readsLinkType(pcap_datalink(pcap))) {
        problem = interface + ": " + linkTypeText(pcap_datalink(pcap));
        pcap_close(pcap);
        return nullptr;
    }
    pcap_setnonblock(pcap, 1, error);
    return pcap;
}

struct LiveContext {
    Engine* engine;
    int linkType;
    SnapWatch* snap;
    uint32_t snapLength;
    uint64_t number;
};

void onLivePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes)
{
    auto* context = reinterpret_cast<LiveContext*>(user);
    ++context->number;
    context->snap->check(context->number, header->caplen, header->len, context->snapLength);
    context->engine->packet(context->linkType, bytes, header->caplen, header->len, microsOf(header->ts), false);
}

}  // namespace

bool supported() { return true; }

bool readFile(const std::string& path, const Options& options, const PageSink& sink, Counters& counters)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        counters.error = path + ": cannot open: " + std::strerror(errno);
        say(options, counters.error);
        return true;
    }
    // A regular file is mapped and read where it lies; anything else (a
    // pipe, a device) is read through a buffer.
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
        const auto size = static_cast<size_t>(status.st_size);
        void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped != MAP_FAILED) {
            close(fd);
            madvise(mapped, size, MADV_SEQUENTIAL);
            CaptureFile reader(static_cast<const uint8_t*>(mapped), size);
            const bool going = readWhole(reader, path, options, sink, counters);
            munmap(mapped, size);
            return going;
        }
    }
    FILE* file = fdopen(fd, "rb");
    if (file == nullptr) {
        counters.error = path + ": cannot open: " + std::strerror(errno);
        say(options, counters.error);
        close(fd);
        return true;
    }
    return readStream(file, path, options, sink, counters);
}

bool readStream(FILE* file, const std::string& name, const Options& options, const PageSink& sink,
                Counters& counters)
{
    CaptureFile reader(file);
    const bool going = readWhole(reader, name, options, sink, counters);
    std::fclose(file);
    return going;
}

void captureLive(const std::string& interface, const std::string& filter, const Options& options,
                 const PageSink& sink, const Progress& progress, const StopRequested& stop, Counters& counters)
{
    Options live = options;
    live.keyLogGrows = true;
    Engine engine(live, sink);
    std::string problem;
    const auto update = [&] {
        const Counters now = engine.counters();
        counters = now;
        counters.error = problem;
    };
    auto nextProgress = Clock::now() + PROGRESS_EVERY;
    auto nextLossLine = Clock::now() + REPORT_EVERY;
    Counters lastMinute;
    Clock::time_point lastFailureSaid;
    bool failing = false;
    bool going = true;
    // Called about every 100 ms: status every 5 s, losses every minute.
    const auto periodic = [&] {
        const auto now = Clock::now();
        if (now >= nextLossLine) {
            nextLossLine = now + REPORT_EVERY;
            update();
            const std::string lost = lossesSince(lastMinute, counters);
            if (!lost.empty()) say(options, interface + ": in the last minute: " + lost);
            lastMinute = counters;
        }
        if (now >= nextProgress) {
            nextProgress = now + PROGRESS_EVERY;
            update();
            if (!progress(counters)) going = false;
        }
    };
    uint64_t dropsBefore = 0, ifDropsBefore = 0;  // of the captures before this one
    while (going && engine.going() && !stop()) {
        std::string why;
        pcap_t* pcap = openLive(interface, filter, why);
        if (pcap == nullptr) {
            // Said once, then at most once a minute while it goes on.
            const auto now = Clock::now();
            if (!failing || now - lastFailureSaid >= REPORT_EVERY || why != problem) {
                say(options, why);
                lastFailureSaid = now;
            }
            failing = true;
            problem = why;
            update();
            if (!progress(counters)) break;
            nextProgress = now + PROGRESS_EVERY;
            for (auto retry = now + RETRY_EVERY; going && Clock::now() < retry && !stop();) {
                std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
                periodic();
            }
            continue;
        }
        if (failing) say(options, interface + ": capturing now");
        failing = false;
        problem.clear();
        SnapWatch snap(interface, options);
        LiveContext context{&engine, pcap_datalink(pcap), &snap, static_cast<uint32_t>(SNAPLEN), 0};
        pollfd wait{pcap_get_selectable_fd(pcap), POLLIN, 0};
        pcap_stat stats{};
        const auto takeStats = [&] {
            if (pcap_stats(pcap, &stats) == 0) {
                engine.readerTally().set(KERNEL_DROPS, dropsBefore + stats.ps_drop);
                engine.readerTally().set(INTERFACE_DROPS, ifDropsBefore + stats.ps_ifdrop);
            }
        };
        while (going && engine.going() && !stop()) {
            if (wait.fd >= 0) poll(&wait, 1, POLL_MS);
            if (pcap_dispatch(pcap, -1, onLivePacket, reinterpret_cast<u_char*>(&context)) < 0) {
                problem = interface + ": capture ends: " + pcap_geterr(pcap);
                say(options, problem);
                failing = true;
                lastFailureSaid = Clock::now();
                break;
            }
            // Every packet captured before now - HANDOVER_MS has been handed
            // over: the pages' idle time is judged at that moment, so that a
            // packet still in the kernel's block cannot miss its page.
            const auto handedOver = std::chrono::system_clock::now().time_since_epoch() -
                                    std::chrono::milliseconds(HANDOVER_MS);
            engine.refreshKeys();
            engine.clock(std::chrono::duration_cast<std::chrono::microseconds>(handedOver).count());
            engine.flush();
            takeStats();
            periodic();
        }
        takeStats();
        dropsBefore += stats.ps_drop;
        ifDropsBefore += stats.ps_ifdrop;
        pcap_close(pcap);
        if (failing) {
            update();
            if (!progress(counters)) break;
        }
    }
    engine.finish();
    update();
    progress(counters);
}

}  // namespace capture
}  // namespace zub1sim
