/*
 * Renders a MetricsSnapshot into Prometheus text and writes it to a file on a timer. renderMetrics
 * takes the table counts from the library's stats and the packet-capture and browser counters from
 * the snapshot, using all-zero counters for a source that has not reported yet. Small helpers each
 * declare a family and then add its samples under it. MetricsFile owns a PeriodicWriter whose
 * thread calls write(); each call takes a fresh snapshot through the callback, replaces the file,
 * and sends success or failure to a ReportLimiter that decides what reaches stderr.
 */
#include "libzub1api/metrics.h"

#include <chrono>
#include <cstring>

#include "libzub1api/simulator.h"
#include "metrics/exposition.h"

namespace zub1sim {

namespace {

using capture::Count;

// One sample of a family that counts a capture counter under a cause.
struct Cause {
    // The value of the "cause" label on this sample.
    const char* cause;
    // Index into capture::Counters whose value becomes the sample.
    Count count;
};

// Declares the family once, then adds one sample per entry of `list` in the given order, so every
// sample of one cause-split counter sits under a single family header.
void causes(wq5metrics::Exposition& out, const char* name, const char* help, const capture::Counters& counters,
            std::initializer_list<Cause> list)
{
    out.family(name, "counter", help);
    for (const Cause& c : list) out.sample(name, {{"cause", c.cause}}, counters[c.count]);
}

// A family with a single unlabelled sample; gauge below does the same with the gauge type.
void counter(wq5metrics::Exposition& out, const char* name, const char* help, uint64_t value)
{
    out.family(name, "counter", help);
    out.sample(name, {}, value);
}

void gauge(wq5metrics::Exposition& out, const char* name, const char* help, uint64_t value)
{
    out.family(name, "gauge", help);
    out.sample(name, {}, value);
}

}  // namespace

std::string renderMetrics(const MetricsSnapshot& snapshot)
{
    const ZUB1SIM_STATS& s = snapshot.stats;
    // Before a packet source reports, its counters are all 0.
    const capture::Counters c = snapshot.capture ? *snapshot.capture : capture::Counters();
    wq5metrics::Exposition out;

    counter(out, "zub1_tables_queued_total", "Tables queued for delivery.", s.tables);
    counter(out, "zub1_tables_delivered_total", "Tables handed to an application's callback.", s.delivered);
    counter(out, "zub1_tables_given_back_total", "Delivered tables given back by the application.", s.freed);
    // Built by hand rather than with causes(), because its samples come from two places: unmatched
    // and invalid from the library's stats, delivery_full from the capture counters.
    out.family("zub1_tables_dropped_total", "counter",
               "Tables not delivered, by cause: unmatched (no filter for them), delivery_full (a live capture's "
               "delivery queue was full), invalid (a table script line or a capture that could not be read).");
    out.sample("zub1_tables_dropped_total", {{"cause", "unmatched"}}, s.unmatched);
    out.sample("zub1_tables_dropped_total", {{"cause", "delivery_full"}}, c[capture::TABLES_DROPPED]);
    out.sample("zub1_tables_dropped_total", {{"cause", "invalid"}}, s.invalid);
    // A gauge because the queue depth falls as well as rises.
    gauge(out, "zub1_delivery_queue_tables", "Tables waiting for delivery now.", snapshot.queued);
    counter(out, "zub1_entries_total", "Entries of replayed browser captures and packet exchanges, every pass.",
            s.entries);
    counter(out, "zub1_entries_skipped_total", "Of those, the ones that are no network traffic or have no URL.",
            s.skipped);

    counter(out, "zub1_packets_total", "Packets the capture read.", c[capture::PACKETS]);
    counter(out, "zub1_bytes_total", "Bytes of the packets the capture read, as captured.", c[capture::BYTES]);
    counter(out, "zub1_exchanges_total", "HTTP exchanges the capture delivered.", c[capture::EXCHANGES]);
    counter(out, "zub1_tls_connections_total", "TLS connections the capture saw (a ClientHello read), decrypted or not.",
            c[capture::TLS_CONNECTIONS]);
    counter(out, "zub1_tls_turns_total",
            "Turns of TLS connections read without keys (a client flight and the server's answer), delivered.",
            c[capture::TLS_TURNS]);
    counter(out, "zub1_tls_decrypted_total", "TLS connections decrypted with the key log (ZUB1_TLS_KEYLOG).",
            c[capture::TLS_DECRYPTED]);
    // All four causes read the same capture counters; the help text says they are counted in
    // turns, not connections.
    causes(out, "zub1_tls_not_decrypted_total",
           "TLS connections not decrypted, by cause: no_keys (no key log, or the session is not in it), unsupported "
           "(a version or cipher suite that is not decrypted), auth_failed (a record failed its authentication tag), "
           "no_handshake (the handshake was not read whole). They are measured by turns.",
           c,
           {{"no_keys", capture::TLS_NO_KEYS},
            {"unsupported", capture::TLS_UNSUPPORTED},
            {"auth_failed", capture::TLS_AUTH_FAILED},
            {"no_handshake", capture::TLS_NO_HANDSHAKE}});
    counter(out, "zub1_http2_failed_total",
            "HTTP/2 connections given up: a frame or header block that cannot be read.", c[capture::HTTP2_FAILED]);
    counter(out, "zub1_quic_packets_total", "UDP packets to or from port 443 (QUIC), counted, not measured.",
            c[capture::QUIC_PACKETS]);
    // kernel and interface come from the live interface's drop counts; snaplen counts packets cut
    // by the snapshot length.
    causes(out, "zub1_packets_lost_total",
           "Packets lost or cut short, by cause: kernel and interface (dropped before the capture saw them, live "
           "only), snaplen (cut by the snapshot length).",
           c, {{"kernel", capture::KERNEL_DROPS}, {"interface", capture::INTERFACE_DROPS}, {"snaplen", capture::SNAP_CUT}});
    causes(out, "zub1_exchanges_lost_total",
           "Exchanges seen but not delivered, by cause: incomplete (bytes of them missed), connection_cut (their "
           "connection was cut by the capture's bounds), delivery_full (their table was dropped, live only).",
           c,
           {{"incomplete", capture::INCOMPLETE},
            {"connection_cut", capture::EXCHANGES_CUT},
            {"delivery_full", capture::EXCHANGES_DROPPED}});
    causes(out, "zub1_connections_lost_total",
           "Connections not read to their end, by cause: cut (by the bounds: connections, memory, waiting requests), "
           "unparsed (their bytes were no HTTP/1.x, HTTP/2 or TLS).",
           c, {{"cut", capture::CONNECTIONS_CUT}, {"unparsed", capture::UNPARSED}});
    causes(out, "zub1_bytes_lost_total",
           "Bytes the capture dropped, by cause: out_of_order (waiting for a gap beyond the bound).", c,
           {{"out_of_order", capture::BYTES_CUT}});
    counter(out, "zub1_connections_expired_total", "Connections ended by 60 s without a packet.", c[capture::EXPIRED]);
    counter(out, "zub1_pages_cut_total", "Pages delivered early, at 500 objects or 60 s old (not a loss).",
            c[capture::PAGES_CUT]);
    // The three memory values are gauges because the capture's usage goes down as connections end.
    gauge(out, "zub1_capture_memory_bytes", "Bytes the capture holds now, drawn from its budget.", c.memoryUsed);
    gauge(out, "zub1_capture_memory_peak_bytes", "The most bytes the capture ever held.", c.memoryPeak);
    gauge(out, "zub1_capture_memory_budget_bytes", "The capture's memory budget (ZUB1_CAPTURE_MEMORY_MB).",
          c.memoryBudget);

    // Like the capture counters, zeros until the browser source reports.
    const browse::Counters b = snapshot.browse ? *snapshot.browse : browse::Counters();
    counter(out, "zub1_browse_visits_total", "Page visits the browser source made, failed ones included.", b.visits);
    out.family("zub1_browse_visits_failed_total", "counter",
               "Visits whose page could not be loaded, by cause: dns, refused, tls, timeout, other, browser (the "
               "browser itself failed; no record is written for such a visit).");
    // Starts at cause 1, so the cause numbered 0 gets no sample; each cause from 1 up to
    // browse::CAUSES - 1 gets one, labelled by causeName.
    for (size_t cause = 1; cause < browse::CAUSES; ++cause)
        out.sample("zub1_browse_visits_failed_total", {{"cause", browse::causeName(static_cast<browse::Cause>(cause))}},
                   b.failed[cause]);
    counter(out, "zub1_browser_restarts_total", "Browsers that crashed, hung or did not start.", b.browserRestarts);

    // 1 only when a source is set and none of the replay, capture or browser errors is non-empty.
    // For example, sourceSet true with a capture error text gives 0.
    const bool up = snapshot.sourceSet && snapshot.sourceError.empty() && c.error.empty() && b.error.empty();
    gauge(out, "zub1_source_up",
          "1 while the source (ZUB1_REPLAY, ZUB1_CAPTURE or ZUB1_BROWSE) works, 0 when none is set or it reported "
          "an error.",
          up ? 1 : 0);
    return out.text();
}

// The writer is passed a lambda that captures `this`, so its thread calls write() on this object
// for as long as the writer runs.
MetricsFile::MetricsFile(std::function<MetricsSnapshot()> snapshot, const std::string& path, int intervalS)
    : m_snapshot(std::move(snapshot)), m_path(path), m_limiter(), m_writer(intervalS, [this] { write(); }, "zub1-metrics")
{
    if (!m_writer.running()) report("%s: no thread to write the metrics file; written at the end only", path.c_str());
}

// Each write renders a new snapshot, so the file always shows the counters of the moment it was
// written.
void MetricsFile::write()
{
    std::string step;
    // A return of 0 means the file was replaced; otherwise it is an errno value, and `step` names
    // the step that failed.
    const int error = wq5metrics::replaceFile(m_path, renderMetrics(m_snapshot()), &step);
    if (error == 0) {
        // The limiter returns true here only when this success follows reported failures, so a
        // recovery is announced once.
        if (m_limiter.success()) report("%s: metrics file written again", m_path.c_str());
        return;
    }
    // Steady-clock seconds make the once-a-minute throttle immune to wall-clock changes.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (m_limiter.failure(now))
        report("%s: cannot write the metrics file (%s): %s", m_path.c_str(), step.c_str(), std::strerror(error));
}

}  // namespace zub1sim
