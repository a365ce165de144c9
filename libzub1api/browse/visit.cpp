/*
 * Turns the DevTools events of one page visit into typed request records, and those records into
 * table entries. VisitRecord::onEvent sorts each Network or Page event to begin, respond or end.
 * The request id is mapped to the index of its latest hop, so a redirect closes the old hop and
 * appends a new one. It also tracks the in-flight count, a change counter, the main document's id
 * and the first load timestamps. Once the events are in, visitTables makes one item per network
 * request with makeItem and passes them all to pageTables.
 */
#include "libzub1api/browse/visit.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "libzub1api/json_values.h"
#include "libzub1api/webpage.h"
#include "zub/zub1rt.h"

namespace zub1sim {
namespace browse {
namespace {

using nlohmann::json;

// ---- reading events (json_values.h): a value of the wrong type is an absent one

double numberOf(const json& object, const char* key, double fallback = -1)
{
    // A missing key or a non-numeric value gives `fallback`, by default -1, which is the "unknown"
    // value the Request fields use.
    const json& value = child(object, key);
    return value.is_number() ? value.get<double>() : fallback;
}

std::string lowered(std::string text)
{
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values,
    // which it does not accept.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A response header by its name in any case; HTTP/2 sends them in lower
// case, HTTP/1.1 as the server wrote them.
std::string headerOf(const json& headers, const std::string& name)
{
    // Only the header keys are lowered, so `name` must be passed in lower case. The first
    // string-valued match wins, and non-string values are skipped.
    if (!headers.is_object()) return "";
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        if (lowered(it.key()) == name && it->is_string()) return it->get<std::string>();
    }
    return "";
}

bool startsWith(const std::string& text, const char* prefix)
{
    // A text shorter than the prefix compares unequal, so it gives false.
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// ---- mapping

bool isNetworkScheme(const std::string& scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
}

// Milliseconds as a column holds them: rounded, -1 when unknown or beyond
// 32 bits.
int32_t millis(double ms)
{
    // `!(ms >= 0)` rejects NaN as well as negatives such as -1. llround rounds halves away from
    // zero, so 12.5 becomes 13.
    if (!(ms >= 0) || ms > INT32_MAX) return UNKNOWN;
    return static_cast<int32_t>(std::llround(ms));
}

int32_t amount(int64_t bytes)
{
    return bytes < 0 || bytes > INT32_MAX ? UNKNOWN : static_cast<int32_t>(bytes);
}

Millis wallMillis(double seconds)
{
    // Epoch seconds to milliseconds: 2.5 gives 2500. Zero, negatives, NaN and values above 1e12
    // seconds give no start at all.
    if (!(seconds > 0) || seconds > 1e12) return std::nullopt;
    return static_cast<int64_t>(std::llround(seconds * 1000));
}

// The phases of a request in the meaning of a HAR capture's timings, in
// milliseconds, -1 where the browser reports none. Each phase starts where
// the one before it ended, so that the small gaps between Chromium's marks
// land in the next phase and the known phases add up to the whole time.
struct Phases {
    double blocked = -1, dns = -1, connect = -1, ssl = -1, send = -1, wait = -1, receive = -1;
    double total = -1;
};

Phases phasesOf(const Request& r, double visitEnd)
{
    Phases p;
    const Timing& t = r.timing;
    // Without a usable timing object, only a total is produced: the time from issue to the end, or
    // to the visit's end if the request never ended.
    if (!r.hasTiming || t.requestTime <= 0 || r.issued < 0) {
        // Nothing measured but how long it took: a request that failed
        // before any answer, or one served from a cache.
        const double end = r.ended >= 0 ? r.ended : visitEnd;
        if (r.issued >= 0 && end >= r.issued) p.total = (end - r.issued) * 1000;
        return p;
    }
    // Chromium's marks are millisecond offsets from requestTime, and `issued` is on the same
    // monotonic clock. Both are scaled to milliseconds so they can be compared.
    const double base = t.requestTime * 1000;
    const auto at = [base](double offset) { return base + offset; };
    double cursor = r.issued * 1000;
    // `until` never returns a negative span, and the cursor only moves forward, so a mark earlier
    // than the cursor adds 0. Example: issued 10.000 s, requestTime 10.002, dns 1–5, connect 5–20,
    // send 21–21.5, headers at 80, ended 10.150. That gives blocked 3, dns 4, connect 15, send
    // 1.5, wait 58.5 and receive 68, totalling 150.
    const auto until = [&cursor](double mark) {
        const double span = std::max(0.0, mark - cursor);
        cursor = std::max(cursor, mark);
        return span;
    };
    // Blocked runs up to the earliest of dnsStart, connectStart and sendStart, whichever are
    // present.
    double first = -1;
    for (double mark : {t.dnsStart, t.connectStart, t.sendStart}) {
        if (mark >= 0 && (first < 0 || mark < first)) first = mark;
    }
    if (first >= 0) p.blocked = until(at(first));
    if (t.dnsStart >= 0 && t.dnsEnd >= 0) p.dns = until(at(t.dnsEnd));
    if (t.connectStart >= 0 && t.connectEnd >= 0) p.connect = until(at(t.connectEnd));
    // SSL is measured on its own and does not move the cursor. Chromium's ssl marks lie inside the
    // connect span, and the total below leaves ssl out.
    if (t.sslStart >= 0 && t.sslEnd >= 0) p.ssl = std::max(0.0, t.sslEnd - t.sslStart);
    if (t.sendStart >= 0 && t.sendEnd >= 0) p.send = until(at(t.sendEnd));
    double firstByte = -1;
    // The first byte is taken from receiveHeadersStart, else receiveHeadersEnd, else the
    // responseReceived timestamp.
    if (t.receiveHeadersStart >= 0) {
        firstByte = at(t.receiveHeadersStart);
    } else if (t.receiveHeadersEnd >= 0) {
        firstByte = at(t.receiveHeadersEnd);
    } else if (r.responseAt >= 0) {
        firstByte = r.responseAt * 1000;
    }
    if (firstByte >= 0) p.wait = until(firstByte);
    if (firstByte >= 0 && r.ended >= 0) p.receive = until(r.ended * 1000);
    // The total is the sum of the known phases, excluding ssl.
    p.total = 0;
    for (double phase : {p.blocked, p.dns, p.connect, p.send, p.wait, p.receive}) {
        if (phase >= 0) p.total += phase;
    }
    return p;
}

// The response body as it came over the wire: its decoded bytes unless a
// Content-Encoding changed them, else what was received after the headers.
int64_t bodyBytesOf(const Request& r)
{
    // A request without a response has no body size, so it gives -1.
    if (!r.responded) return -1;
    if (!r.contentEncoded) return r.decodedBytes;
    // For an encoded response, the body is everything received minus the headers: 5300 received
    // with 300 header bytes gives 5000. Missing or inconsistent counts give -1.
    if (r.encodedBytes < 0 || r.headerBytes < 0 || r.encodedBytes < r.headerBytes) return -1;
    return r.encodedBytes - r.headerBytes;
}

// Everything received for the request. Chromium's own total leaves the
// headers out for some requests (images among them), so the headers and
// the body are counted too and the larger taken.
int64_t bytesReceivedOf(const Request& r, int64_t body)
{
    // If neither the encoded total nor the header-plus-body sum is known, both are -1 and so is
    // the result.
    int64_t parts = -1;
    if (r.headerBytes >= 0 && body >= 0) parts = r.headerBytes + body;
    return std::max(r.encodedBytes, parts);
}

PageItem makeItem(const Request& r, const VisitContext& context, uint32_t number, double visitEnd)
{
    const std::string scheme = schemeOf(r.url);
    const std::string type = mediaTypeOf(r.contentType);
    const Phases phases = phasesOf(r, visitEnd);
    const int64_t body = bodyBytesOf(r);

    PageItem item;
    item.start = wallMillis(r.wallIssued);
    item.secure = isSecureScheme(scheme);
    // A media kind is given only to responded requests, and a non-null kind sends the item down
    // the media branch below.
    item.media = r.responded ? mediaKindOf(type) : nullptr;
    Entry& e = item.entry;
    e.ulongValue = number;
    stampInto(e.stampText, item.start);
    e.intValue = millis(phases.total);
    fitInto(e.textA, r.remoteAddress);
    fitInto(e.textB, httpVersionOf(r.protocol));
    // The response's port is used when it lies in range. Otherwise the port is derived from the
    // URL and its scheme.
    e.ushortA = r.remotePort >= 0 && r.remotePort <= 65535 ? static_cast<uint16_t>(r.remotePort) : portOf(r.url, scheme);
    fitInto(e.textC, productText(context.product, TEXT_C));
    e.intMetric[0] = millis(phases.blocked);
    e.intMetric[1] = millis(phases.dns);
    e.intMetric[2] = millis(phases.connect);
    e.intMetric[3] = millis(phases.ssl);
    e.intMetric[4] = millis(phases.send);
    e.longMetric[0] = millis(phases.wait);
    e.longMetric[1] = millis(phases.receive);
    e.longMetric[2] = amount(bytesReceivedOf(r, body));
    e.url = printable(r.url);
    e.detailText1 = reference(r.contentType);
    e.detailText2 = reference(r.statusText);
    const int32_t content = r.responded ? amount(r.decodedBytes) : UNKNOWN;
    // Media entries carry method, status, content and body sizes only, and return before any of
    // the HTTP fields are set.
    if (item.media != nullptr) {
        e.rdType = item.media->code;
        e.view = View::MEDIA;
        fitInto(e.mediaText, r.method);
        e.mediaInt[0] = r.status;
        e.mediaInt[1] = content;
        e.mediaInt[2] = amount(body);
        return item;
    }
    e.rdType = "HTTP";
    e.view = View::HTTP;
    e.detailText3 = reference(r.location);
    fitInto(e.httpText, r.method);
    e.httpInt[0] = r.status;
    e.httpInt[1] = amount(body);
    e.httpInt[2] = r.responded ? amount(r.headerBytes) : UNKNOWN;
    e.httpInt[3] = content;
    e.httpInt[4] = UNKNOWN;  // the request's header bytes: not reported
    e.httpInt[5] = UNKNOWN;  // not used
    e.httpInt[6] = UNKNOWN;
    e.httpInt[7] = UNKNOWN;
    e.httpInt[8] = amount(r.requestBodyBytes);
    e.httpInt[9] = UNKNOWN;  // page timings, for the page entry only
    e.httpInt[10] = UNKNOWN;
    // Bytes saved by compression: none without a Content-Encoding.
    e.httpInt[11] = UNKNOWN;
    // The compression saving is decoded minus body, floored at 0, for encoded responses; it is 0
    // when there is no encoding. It stays UNKNOWN while the body is unknown, and for unanswered,
    // unfinished or failed requests.
    if (r.responded && r.ended >= 0 && !r.failed) {
        e.httpInt[11] = r.contentEncoded ? (body >= 0 ? amount(std::max<int64_t>(0, r.decodedBytes - body)) : UNKNOWN) : 0;
    }
    return item;
}

// The page entry of a visit whose main document never began: the URL, how
// long the browser tried, status 0.
PageItem unloadedItem(const VisitContext& context, uint32_t number)
{
    // The request built here has no response and no timing. phasesOf therefore takes its fallback
    // path and gives endedAt minus startedAt, and the status stays 0.
    Request r;
    r.url = context.url;
    r.method = "GET";
    r.issued = context.startedAt;
    r.wallIssued = context.wallStartedAt;
    r.ended = context.endedAt;
    r.requestBodyBytes = 0;
    PageItem item = makeItem(r, context, number, context.endedAt);
    item.document = true;
    return item;
}

}  // namespace

const char* causeName(Cause cause)
{
    switch (cause) {
    case Cause::NONE: return "";
    case Cause::DNS: return "dns";
    case Cause::REFUSED: return "refused";
    case Cause::TLS: return "tls";
    case Cause::TIMEOUT: return "timeout";
    case Cause::OTHER: return "other";
    case Cause::BROWSER: return "browser";
    }
    return "";
}

Cause causeOfError(const std::string& errorText)
{
    // Only the text after the first "ERR_" is matched. A text without "ERR_" counts as OTHER.
    const size_t at = errorText.find("ERR_");
    if (at == std::string::npos) return Cause::OTHER;
    const std::string code = errorText.substr(at + 4);
    if (startsWith(code, "NAME_NOT_RESOLVED") || startsWith(code, "NAME_RESOLUTION_FAILED") ||
        startsWith(code, "DNS_")) {
        return Cause::DNS;
    }
    if (startsWith(code, "CONNECTION_REFUSED")) return Cause::REFUSED;
    // TLS errors are matched by a CERT_ or SSL_ prefix, or by an "_SSL_" anywhere in the code.
    if (startsWith(code, "CERT_") || startsWith(code, "SSL_") || code.find("_SSL_") != std::string::npos) {
        return Cause::TLS;
    }
    if (startsWith(code, "TIMED_OUT") || startsWith(code, "CONNECTION_TIMED_OUT")) return Cause::TIMEOUT;
    return Cause::OTHER;
}

std::string httpVersionOf(const std::string& protocol)
{
    // Matching is done on the lowered text, but the fallback upper-cases the original as written:
    // "http/1.1" gives "HTTP/1.1".
    const std::string p = lowered(protocol);
    if (p == "h2") return "HTTP/2";
    if (p == "h3" || startsWith(p, "h3-") || p.find("quic") != std::string::npos) return "HTTP/3";
    std::string upper = protocol;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::string productText(const std::string& product, size_t width)
{
    // The product is kept whole only when it is strictly shorter than `width`.
    if (product.size() < width) return product;
    // "HeadlessChrome/156.0.8078.129" in 24 bytes: "HeadlessChrome/156.0".
    const size_t slash = product.find('/');
    size_t cut = std::string::npos;
    if (slash != std::string::npos) {
        // The cut goes at the last dot after the slash that lies before `width`. For example,
        // "Chrome/1.2.3" at width 10 has dots at 8 and 10, so it becomes "Chrome/1".
        for (size_t dot = product.find('.', slash); dot != std::string::npos && dot < width; dot = product.find('.', dot + 1)) {
            cut = dot;
        }
    }
    if (cut != std::string::npos) return product.substr(0, cut);
    // With no slash, or no dot before `width`, the text is fitted by `fitted` instead.
    return fitted(product, width);
}

VisitRecord::VisitRecord(std::string mainFrame) : m_mainFrame(std::move(mainFrame)) {}

Request* VisitRecord::current(const json& params)
{
    // The returned pointer points into m_requests, so it becomes invalid once begin appends and
    // the vector grows.
    const auto found = m_current.find(textOf(params, "requestId"));
    return found == m_current.end() ? nullptr : &m_requests[found->second];
}

void VisitRecord::onEvent(const std::string& method, const json& params)
{
    if (method == "Network.requestWillBeSent") {
        begin(params);
    } else if (method == "Network.responseReceived") {
        if (Request* r = current(params)) respond(*r, child(params, "response"), numberOf(params, "timestamp"));
    } else if (method == "Network.dataReceived") {
        // A dataReceived event without a numeric dataLength adds 0, not -1.
        if (Request* r = current(params)) r->decodedBytes += static_cast<int64_t>(numberOf(params, "dataLength", 0));
    } else if (method == "Network.loadingFinished") {
        if (Request* r = current(params)) {
            r->encodedBytes = static_cast<int64_t>(numberOf(params, "encodedDataLength"));
            end(*r, numberOf(params, "timestamp"));
        }
    } else if (method == "Network.loadingFailed") {
        if (Request* r = current(params)) {
            r->failed = true;
            r->errorText = textOf(params, "errorText");
            end(*r, numberOf(params, "timestamp"));
        }
    } else if (method == "Network.requestServedFromCache") {
        if (Request* r = current(params)) r->fromCache = true;
    } else if (method == "Page.domContentEventFired") {
        // Only the first DOMContentLoaded and load events are kept. Later ones, such as those from
        // subframes or reloads, are ignored.
        if (m_domContentLoaded < 0) m_domContentLoaded = numberOf(params, "timestamp");
    } else if (method == "Page.loadEventFired") {
        if (m_load < 0) m_load = numberOf(params, "timestamp");
    }
}

void VisitRecord::begin(const json& params)
{
    const std::string id = textOf(params, "requestId");
    // An event without a request id creates nothing.
    if (id.empty()) return;
    const double at = numberOf(params, "timestamp");
    // A redirect: the hop before ends with the redirect's response, and the
    // next hop begins under the same id.
    const json& redirect = child(params, "redirectResponse");
    // The previous hop is ended at the new hop's timestamp. This happens before push_back, while
    // its pointer is still valid.
    if (Request* previous = current(params)) {
        if (redirect.is_object()) respond(*previous, redirect, at);
        end(*previous, at);
    }
    const json& request = child(params, "request");
    Request r;
    r.id = id;
    r.url = textOf(request, "url");
    // A data: URL holds its whole content and makes no entry: only its
    // start is kept.
    if (r.url.size() > 256 && !isNetworkScheme(schemeOf(r.url))) r.url.resize(256);
    r.method = textOf(request, "method");
    r.frameId = textOf(params, "frameId");
    r.document = textOf(params, "type") == "Document";
    r.issued = at;
    r.wallIssued = numberOf(params, "wallTime");
    if (child(request, "hasPostData").is_boolean() && child(request, "hasPostData").get<bool>()) {
        const json& data = child(request, "postData");
        // A body flagged but not sent as a string is recorded as -1, meaning it exists but its
        // size is unknown.
        r.requestBodyBytes = data.is_string() ? static_cast<int64_t>(data.get<std::string>().size()) : -1;
    }
    // Only the first Document request of the main frame sets the document id. Later navigations do
    // not replace it.
    if (m_documentId.empty() && r.document && r.frameId == m_mainFrame) m_documentId = id;
    // The id now maps to the new hop, while the earlier hops stay in the vector in order.
    m_current[id] = m_requests.size();
    m_requests.push_back(std::move(r));
    ++m_inFlight;
    ++m_changes;
}

void VisitRecord::respond(Request& r, const json& response, double at)
{
    r.responded = true;
    r.responseAt = at;
    r.status = static_cast<int32_t>(numberOf(response, "status", 0));
    r.statusText = textOf(response, "statusText");
    const json& headers = child(response, "headers");
    r.contentType = headerOf(headers, "content-type");
    // With no Content-Type header, the response's mimeType is used.
    if (r.contentType.empty()) r.contentType = textOf(response, "mimeType");
    const std::string encoding = lowered(headerOf(headers, "content-encoding"));
    // A Content-Encoding of "identity" counts as no encoding.
    r.contentEncoded = !encoding.empty() && encoding != "identity";
    r.location = headerOf(headers, "location");
    r.protocol = textOf(response, "protocol");
    r.remoteAddress = textOf(response, "remoteIPAddress");
    // An IPv6 address reported in brackets is stored without them.
    if (r.remoteAddress.size() >= 2 && r.remoteAddress.front() == '[' && r.remoteAddress.back() == ']') {
        r.remoteAddress = r.remoteAddress.substr(1, r.remoteAddress.size() - 2);
    }
    r.remotePort = static_cast<int32_t>(numberOf(response, "remotePort"));
    for (const char* key : {"fromDiskCache", "fromPrefetchCache", "fromServiceWorker"}) {
        const json& flag = child(response, key);
        if (flag.is_boolean() && flag.get<bool>()) r.fromCache = true;
    }
    // The response's encodedDataLength at this point counts the bytes up to the end of the
    // headers.
    r.headerBytes = static_cast<int64_t>(numberOf(response, "encodedDataLength"));
    const json& timing = child(response, "timing");
    r.hasTiming = timing.is_object();
    if (r.hasTiming) {
        Timing& t = r.timing;
        t.requestTime = numberOf(timing, "requestTime");
        t.dnsStart = numberOf(timing, "dnsStart");
        t.dnsEnd = numberOf(timing, "dnsEnd");
        t.connectStart = numberOf(timing, "connectStart");
        t.connectEnd = numberOf(timing, "connectEnd");
        t.sslStart = numberOf(timing, "sslStart");
        t.sslEnd = numberOf(timing, "sslEnd");
        t.sendStart = numberOf(timing, "sendStart");
        t.sendEnd = numberOf(timing, "sendEnd");
        t.receiveHeadersStart = numberOf(timing, "receiveHeadersStart");
        t.receiveHeadersEnd = numberOf(timing, "receiveHeadersEnd");
    }
}

void VisitRecord::end(Request& r, double at)
{
    // Ending is idempotent, so a redirect followed by loadingFinished lowers the in-flight count
    // only once per hop.
    if (r.ended >= 0) return;
    r.ended = at;
    --m_inFlight;
    ++m_changes;
}

void VisitRecord::navigationFailed(const std::string& errorText)
{
    // Only the first navigation error is kept.
    if (m_navigationError.empty()) m_navigationError = errorText;
}

const Request* VisitRecord::mainDocument() const
{
    if (m_documentId.empty()) return nullptr;
    // at() cannot throw here, because begin stores the id in m_current in the same step that sets
    // m_documentId.
    return &m_requests[m_current.at(m_documentId)];
}

bool VisitRecord::documentFailed() const
{
    const Request* document = mainDocument();
    return !m_navigationError.empty() || (document != nullptr && document->failed);
}

VisitSummary visitTables(const VisitRecord& visit, const VisitContext& context, std::vector<Table>& tables)
{
    VisitSummary summary;
    const Request* document = visit.mainDocument();
    // The cause comes from the document's own failure first, then the navigation error, then the
    // timeout.
    if (document != nullptr && document->failed) {
        summary.cause = causeOfError(document->errorText);
        summary.error = document->errorText;
    } else if (!visit.navigationError().empty()) {
        summary.cause = causeOfError(visit.navigationError());
        summary.error = visit.navigationError();
    } else if (context.timedOut) {
        summary.cause = Cause::TIMEOUT;
    }

    std::vector<PageItem> items;
    items.reserve(visit.requests().size() + 1);
    uint32_t number = context.firstEntry;
    const auto next = [&number] {
        const uint32_t n = number++;
        // Entry numbers skip 0 after wrapping, so 0xFFFFFFFF is followed by 1.
        if (number == 0) number = 1;  // wraps to 1, never 0
        return n;
    };
    const Request* firstHop = nullptr;
    // With no main document, a placeholder page entry goes first so the visit still has one.
    if (document == nullptr) items.push_back(unloadedItem(context, next()));
    for (const Request& r : visit.requests()) {
        ++summary.requests;
        // Non-network requests such as data: or blob: are counted, but make no entry and take no
        // number.
        if (!isNetworkScheme(schemeOf(r.url))) {
            ++summary.skipped;
            continue;
        }
        // The first request sharing the document's id is the first hop of its redirect chain. The
        // page's start and its load times are measured from it, while the document flag marks only
        // the last hop.
        if (firstHop == nullptr && document != nullptr && r.id == document->id) firstHop = &r;
        items.push_back(makeItem(r, context, next(), context.endedAt));
        items.back().document = &r == document;
    }
    summary.entries = static_cast<uint32_t>(items.size());

    PageInfo page;
    page.title = context.title;
    const double start = firstHop != nullptr ? firstHop->issued : context.startedAt;
    page.start = wallMillis(firstHop != nullptr ? firstHop->wallIssued : context.wallStartedAt);
    // Each page timing is set only when a start is known and the event came no earlier than it.
    if (start >= 0 && visit.domContentLoadedAt() >= start) {
        page.onContentLoad = millis((visit.domContentLoadedAt() - start) * 1000);
    }
    if (start >= 0 && visit.loadAt() >= start) page.onLoad = millis((visit.loadAt() - start) * 1000);
    // The pointers stay valid because `items` is not resized after this point.
    std::vector<PageItem*> pointers;
    pointers.reserve(items.size());
    for (PageItem& item : items) pointers.push_back(&item);
    pageTables(pointers, page, context.page, tables);
    return summary;
}

}  // namespace browse
}  // namespace zub1sim
