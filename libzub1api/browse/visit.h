// One visit of a page as the browser reports it over the DevTools protocol,
// and the visit turned into tables.
//
// `VisitRecord` takes the events of the Network and Page domains as they
// arrive and keeps, per request, what the record needs, as typed values:
// the JSON of an event is read here and nowhere else. A redirect ends one
// request and begins the next under the same request id, so that every hop
// becomes an entry of its own, as in a HAR capture. `visitTables` then maps
// the visit into one HTTP table (the main document as the page entry, every
// other request as an object, in start order) plus one table per media
// response, with the fields in the meaning the HAR replay gives them
// (libzub1api/webpage.h).
#ifndef WQ5_LIBZUB1API_BROWSE_VISIT_H
#define WQ5_LIBZUB1API_BROWSE_VISIT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "libzub1api/table.h"

namespace zub1sim {
namespace browse {

// Why a visit failed. A visit fails when its main document could not be
// loaded, or when it did not finish within ZUB1_BROWSE_TIMEOUT_S; a page
// that answers with an error status is a measurement, not a failure.
enum class Cause : uint8_t {
    NONE,
    DNS,          // the name does not resolve
    REFUSED,      // the connection was refused
    TLS,          // a certificate the browser refuses, or a failed TLS handshake
    TIMEOUT,      // not loaded and quiet within the timeout
    OTHER,        // any other network error (reset, closed, aborted ...)
    BROWSER,      // the browser crashed, hung or did not start
};
constexpr size_t CAUSES = 7;  // NONE included

// The cause's name in the status file ("dns", "refused" ...); "" for NONE.
const char* causeName(Cause cause);

// The cause of a Chromium network error text ("net::ERR_NAME_NOT_RESOLVED").
Cause causeOfError(const std::string& errorText);

// "h2" -> "HTTP/2", "http/1.1" -> "HTTP/1.1", "h3" -> "HTTP/3"; anything
// else as Chromium wrote it, in upper case.
std::string httpVersionOf(const std::string& protocol);

// The browser's product ("Chrome/156.0.8078.129") for a field of `width`
// bytes: whole, or with as many parts of its version as fit.
std::string productText(const std::string& product, size_t width);

// Chromium's ResourceTiming: milliseconds after `requestTime` (seconds of
// the monotonic clock); -1 where a phase did not happen.
struct Timing {
    double requestTime = -1;
    double dnsStart = -1, dnsEnd = -1;
    double connectStart = -1, connectEnd = -1;
    double sslStart = -1, sslEnd = -1;
    double sendStart = -1, sendEnd = -1;
    double receiveHeadersStart = -1, receiveHeadersEnd = -1;
};

// One request (one hop of a redirect chain). Times are seconds of the
// browser's monotonic clock, -1 when unknown.
struct Request {
    std::string id;
    std::string url;
    std::string method;
    std::string frameId;
    bool document = false;    // a navigation of a frame (resource type Document)
    double issued = -1;       // requestWillBeSent
    double wallIssued = -1;   // the same, seconds since the epoch
    int64_t requestBodyBytes = 0;  // -1: there is a body of unknown size

    bool responded = false;
    int32_t status = 0;
    std::string statusText;
    std::string contentType;  // the Content-Type header, else the MIME type
    bool contentEncoded = false;
    std::string location;     // the Location header
    std::string protocol;     // "h2", "http/1.1" ...
    std::string remoteAddress;
    int32_t remotePort = -1;
    bool fromCache = false;
    bool hasTiming = false;
    Timing timing;
    double responseAt = -1;   // responseReceived
    int64_t headerBytes = -1;  // bytes received up to the headers' end

    int64_t decodedBytes = 0;   // dataReceived
    int64_t encodedBytes = -1;  // loadingFinished: everything received
    double ended = -1;          // loadingFinished, loadingFailed or the next hop
    bool failed = false;
    std::string errorText;
};

class VisitRecord {
public:
    // `mainFrame` is the frame the page is loaded into (the target's id).
    explicit VisitRecord(std::string mainFrame);

    // One event of the page's session: its method and params. Events of
    // other methods, and events that name no request known, are passed over.
    void onEvent(const std::string& method, const nlohmann::json& params);

    // Page.navigate answered with an error text (no request may exist).
    void navigationFailed(const std::string& errorText);

    // Every request in the order it began (redirect hops in their order).
    const std::vector<Request>& requests() const { return m_requests; }
    // The main frame's document: the last hop of its first navigation; null
    // while none has begun.
    const Request* mainDocument() const;
    // The main document failed (or the navigation did): nothing more comes.
    bool documentFailed() const;
    const std::string& navigationError() const { return m_navigationError; }
    bool loaded() const { return m_load >= 0; }
    double domContentLoadedAt() const { return m_domContentLoaded; }
    double loadAt() const { return m_load; }
    // Requests begun and not yet ended.
    size_t inFlight() const { return m_inFlight; }
    // Bumped by every request that begins or ends.
    uint64_t changes() const { return m_changes; }

private:
    Request* current(const nlohmann::json& params);
    void begin(const nlohmann::json& params);
    void respond(Request& request, const nlohmann::json& response, double at);
    void end(Request& request, double at);

    std::string m_mainFrame;
    std::vector<Request> m_requests;
    std::unordered_map<std::string, size_t> m_current;  // request id -> its latest hop
    std::string m_documentId;  // request id of the main frame's first navigation
    std::string m_navigationError;
    double m_domContentLoaded = -1;
    double m_load = -1;
    size_t m_inFlight = 0;
    uint64_t m_changes = 0;
};

// What the mapping needs besides the events.
struct VisitContext {
    std::string url;             // as the list names it
    std::string product;         // Browser.getVersion's product
    std::string title;           // the document's title once loaded
    uint16_t page = 0;           // the visit's number, for every entry
    uint32_t firstEntry = 1;     // the number of the visit's first entry
    double startedAt = -1;       // the browser's clock when the visit navigated
    double wallStartedAt = -1;   // the same, seconds since the epoch
    double endedAt = -1;         // the browser's clock when the visit ended
    bool timedOut = false;
};

struct VisitSummary {
    Cause cause = Cause::NONE;
    std::string error;    // the error text behind the cause, if any
    uint64_t requests = 0;  // requests seen
    uint64_t skipped = 0;   // of those, no network request (data:, blob: ...)
    uint32_t entries = 0;   // table entries made
};

// Appends the visit's tables to `tables`: one HTTP table, then a table per
// media response. A visit whose main document never began still gets its
// page entry, with the URL and status 0.
VisitSummary visitTables(const VisitRecord& visit, const VisitContext& context, std::vector<Table>& tables);

}  // namespace browse
}  // namespace zub1sim

#endif
