// Packets from libpcap into the tracker: capture files read to their end,
// live interfaces polled so that the loop notices a stop request and the
// idle pages within 100 ms even when no packet comes.
#include "libzub1api/capture/capture.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <pcap/pcap.h>
#include <poll.h>

#include "libzub1api/capture/tracker.h"

namespace zub1sim {
namespace capture {
namespace {

// Loopback carries 65536-byte packets: a snapshot length of 65535 would cut
// every one of them and lose whole responses.
constexpr int SNAPLEN = 262144;
// With the default kernel buffer a single multi-megabyte transfer on
// loopback already drops packets.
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

Micros microsOf(const timeval& time)
{
    return static_cast<Micros>(time.tv_sec) * 1000000 + static_cast<Micros>(time.tv_usec);
}

void fail(const std::string& message, const Options& options, Counters& counters)
{
    counters.error = message;
    if (options.report) options.report(message);
}

std::string linkTypeProblem(int linkType)
{
    const char* name = pcap_datalink_val_to_name(linkType);
    return "link type " + std::to_string(linkType) + " (" + (name ? name : "unknown") +
           ") is not read: Ethernet, Linux cooked, loopback and raw IP are";
}

struct LiveContext {
    Tracker* tracker;
    int linkType;
};

void onLivePacket(u_char* user, const pcap_pkthdr* header, const u_char* bytes)
{
    auto* context = reinterpret_cast<LiveContext*>(user);
    context->tracker->packet(context->linkType, bytes, header->caplen, microsOf(header->ts));
}

}  // namespace

bool supported() { return true; }

bool readFile(const std::string& path, const Options& options, const PageSink& sink, Counters& counters)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        fail(path + ": cannot open: " + std::strerror(errno), options, counters);
        return true;
    }
    return readStream(file, path, options, sink, counters);
}

bool readStream(FILE* file, const std::string& name, const Options& options, const PageSink& sink,
                Counters& counters)
{
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* pcap = pcap_fopen_offline_with_tstamp_precision(file, PCAP_TSTAMP_PRECISION_MICRO, error);
    if (pcap == nullptr) {
        std::fclose(file);
        fail(name + ": not a readable packet capture: " + error, options, counters);
        return true;
    }
    const int linkType = pcap_datalink(pcap);
    if (!readsLinkType(linkType)) {
        fail(name + ": " + linkTypeProblem(linkType), options, counters);
        pcap_close(pcap);
        return true;
    }
    Tracker tracker(options, sink, counters);
    uint64_t number = 0;
    pcap_pkthdr* header = nullptr;
    const u_char* bytes = nullptr;
    while (tracker.going()) {
        const int rc = pcap_next_ex(pcap, &header, &bytes);
        if (rc == PCAP_ERROR_BREAK) break;  // the end of the file
        if (rc != 1) {
            fail(name + ": packet " + std::to_string(number + 1) + ": " + pcap_geterr(pcap), options, counters);
            break;
        }
        ++number;
        tracker.packet(linkType, bytes, header->caplen, microsOf(header->ts));
    }
    tracker.finish();
    pcap_close(pcap);  // closes `file` too
    return tracker.going();
}

void captureLive(const std::string& interface, const std::string& filter, const Options& options,
                 const PageSink& sink, const Progress& progress, const StopRequested& stop, Counters& counters)
{
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t* pcap = pcap_create(interface.c_str(), error);
    if (pcap == nullptr) {
        fail(interface + ": cannot capture: " + error, options, counters);
        progress(counters);
        return;
    }
    pcap_set_snaplen(pcap, SNAPLEN);
    pcap_set_buffer_size(pcap, KERNEL_BUFFER);
    pcap_set_timeout(pcap, HANDOVER_MS);
    const int activated = pcap_activate(pcap);
    if (activated < 0) {
        if (activated == PCAP_ERROR_PERM_DENIED) {
            fail(interface + ": no right to capture: needs root or the CAP_NET_RAW capability", options, counters);
        } else {
            fail(interface + ": cannot capture: " + pcap_statustostr(activated) + " (" + pcap_geterr(pcap) + ")",
                 options, counters);
        }
        pcap_close(pcap);
        progress(counters);
        return;
    }
    bpf_program program;
    if (pcap_compile(pcap, &program, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(pcap, &program) != 0) {
        fail(interface + ": capture filter \"" + filter + "\": " + pcap_geterr(pcap), options, counters);
        pcap_close(pcap);
        progress(counters);
        return;
    }
    pcap_freecode(&program);
    pcap_setnonblock(pcap, 1, error);

    if (!readsLinkType(pcap_datalink(pcap))) {
        fail(interface + ": " + linkTypeProblem(pcap_datalink(pcap)), options, counters);
        pcap_close(pcap);
        progress(counters);
        return;
    }
    Tracker tracker(options, sink, counters);
    LiveContext context{&tracker, pcap_datalink(pcap)};
    pollfd wait{pcap_get_selectable_fd(pcap), POLLIN, 0};
    auto nextProgress = std::chrono::steady_clock::now() + PROGRESS_EVERY;
    const auto takeStats = [&] {
        pcap_stat stats{};
        if (pcap_stats(pcap, &stats) == 0) {
            counters.kernelDrops = stats.ps_drop;
            counters.interfaceDrops = stats.ps_ifdrop;
        }
    };
    while (tracker.going() && !stop()) {
        if (wait.fd >= 0) poll(&wait, 1, POLL_MS);
        if (pcap_dispatch(pcap, -1, onLivePacket, reinterpret_cast<u_char*>(&context)) < 0) {
            fail(interface + ": capture ends: " + pcap_geterr(pcap), options, counters);
            break;
        }
        // Every packet captured before now - HANDOVER_MS has been handed
        // over: the pages' idle time is judged at that moment, so that a
        // packet still in the kernel's block cannot miss its page.
        const auto handedOver = std::chrono::system_clock::now().time_since_epoch() -
                                std::chrono::milliseconds(HANDOVER_MS);
        tracker.tick(std::chrono::duration_cast<std::chrono::microseconds>(handedOver).count());
        if (std::chrono::steady_clock::now() >= nextProgress) {
            nextProgress += PROGRESS_EVERY;
            takeStats();
            if (!progress(counters)) break;
        }
    }
    takeStats();
    tracker.finish();
    pcap_close(pcap);
    progress(counters);
}

}  // namespace capture
}  // namespace zub1sim
