// Pages are held in arrival order; a multimap from (client, URL) finds the
// page a Referer names. A tick walks the held pages at most every 10 ms of
// capture time, so a busy capture does not pay the walk per packet.
#include "libzub1api/capture/pages.h"

#include <cctype>
#include <ctime>

#include "libzub1api/webpage.h"
#include "zub/zub1rt.h"

namespace zub1sim {
namespace capture {
namespace {

constexpr Micros TICK_EVERY = 10000;

bool opensPage(const Exchange& exchange)
{
    return !exchange.tls && exchange.method == "GET" && exchange.status == 200 &&
           mediaTypeOf(exchange.contentType) == "text/html";
}

// A capture time as the tables carry it: whole milliseconds; unknown
// before 1970 and from the year 10000 on, which a time stamp cannot show.
Millis millisOf(Micros time)
{
    constexpr Micros YEAR_10000 = 253402300800LL * 1000000;
    if (time == NO_TIME || time < 0 || time >= YEAR_10000) return std::nullopt;
    return time / 1000;
}

// An amount for a field of 32 bits: -1 when unknown (negative) or too large.
int32_t amount(int64_t value)
{
    return value < 0 || value > INT32_MAX ? UNKNOWN : static_cast<int32_t>(value);
}

// The client's product: the first product token of its User-Agent
// ("curl/8.5.0" of "curl/8.5.0"), printable and cut to fit the field with
// its terminator.
std::string productOf(const std::string& userAgent)
{
    std::string product;
    for (char c : userAgent) {
        if (c == ' ' || c == '\t') {
            if (product.empty()) continue;
            break;
        }
        product += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    }
    const size_t width = sizeof(ZUB_RESPONSE_TIME_DATA::textC);
    if (product.size() >= width) {
        size_t end = width - 1;
        while (end > 0 && (static_cast<unsigned char>(product[end]) & 0xC0) == 0x80) --end;
        product.resize(end);
    }
    return product;
}

// A number of the capture, wrapped so that it stays non-zero in `bits`.
uint64_t wrapped(uint64_t number, unsigned bits)
{
    const uint64_t limit = (uint64_t{1} << bits) - 1;
    return number == 0 ? 0 : (number - 1) % limit + 1;
}

}  // namespace

PageItem pageItem(const Exchange& exchange, uint64_t number)
{
    const int32_t send = spanMs(exchange.requestFirst, exchange.requestLast);
    const int32_t wait = spanMs(exchange.requestLast, exchange.responseFirst);
    const int32_t receive = exchange.responseFirst == NO_TIME ? -1 : spanMs(exchange.responseFirst, exchange.responseLast);
    int64_t total = 0;
    for (int32_t phase : {exchange.dnsMs, exchange.connectMs, exchange.sslMs, send, wait, receive}) {
        if (phase > 0) total += phase;
    }
    // Header values are the sender's bytes: what is no UTF-8 becomes U+FFFD.
    const std::string url = validUtf8(exchange.url);
    const std::string contentType = validUtf8(exchange.contentType);
    const std::string type = mediaTypeOf(contentType);
    const std::string method = validUtf8(exchange.method);
    const int32_t status = exchange.tls ? UNKNOWN : amount(exchange.status);
    std::string version = validUtf8(exchange.responseVersion);
    if (version.empty()) version = validUtf8(exchange.requestVersion);

    PageItem item;
    item.start = millisOf(exchange.start);
    item.secure = isSecureScheme(schemeOf(url));
    item.media = mediaKindOf(type);
    item.document = isDocument(type, status);
    Entry& e = item.entry;
    e.ulongValue = static_cast<uint32_t>(wrapped(number, 32));
    e.stampText = stampOf(item.start);
    e.intValue = amount(total);
    e.textA = fitted(exchange.server, sizeof(ZUB_RESPONSE_TIME_DATA::textA));
    e.textB = fitted(version, sizeof(ZUB_RESPONSE_TIME_DATA::textB));
    e.ushortA = exchange.serverPort;
    e.textC = productOf(exchange.userAgent);
    e.intMetric[0] = UNKNOWN;  // blocked: packets do not show it
    e.intMetric[1] = exchange.dnsMs;
    e.intMetric[2] = exchange.connectMs;
    e.intMetric[3] = exchange.sslMs;
    e.intMetric[4] = send;
    e.longMetric[0] = wait;
    e.longMetric[1] = receive;
    int32_t received = amount(exchange.receivedBytes);
    const int32_t headers = amount(exchange.responseHeaderBytes), body = amount(exchange.responseBodyBytes);
    if (received == UNKNOWN && headers != UNKNOWN && body != UNKNOWN && headers <= INT32_MAX - body) {
        received = headers + body;
    }
    e.longMetric[2] = received;
    e.url = printable(url);
    e.detailText1 = reference(contentType);
    e.detailText2 = reference(validUtf8(exchange.statusText));
    const std::string::size_type methodWidth = sizeof(ZUB_HTTP_DETAIL::httpText);
    if (item.media != nullptr) {
        e.rdType = item.media->code;
        e.view = View::MEDIA;
        e.mediaText = fitted(method, methodWidth);
        e.mediaInt[0] = status;
        e.mediaInt[1] = amount(exchange.contentBytes);
        e.mediaInt[2] = body;
        return item;
    }
    e.rdType = "HTTP";
    e.view = View::HTTP;
    e.detailText3 = reference(validUtf8(exchange.location));
    e.httpText = fitted(method, methodWidth);
    e.httpInt[0] = status;
    e.httpInt[1] = body;
    e.httpInt[2] = headers;
    e.httpInt[3] = amount(exchange.contentBytes);
    e.httpInt[4] = amount(exchange.requestHeaderBytes);
    e.httpInt[5] = e.httpInt[6] = e.httpInt[7] = UNKNOWN;  // not used
    e.httpInt[8] = amount(exchange.requestBodyBytes);
    e.httpInt[9] = e.httpInt[10] = UNKNOWN;  // DOMContentLoaded and load: packets do not show them
    e.httpInt[11] = UNKNOWN;                 // bytes saved by compression: nothing is decompressed
    return item;
}

PageBook::PageBook(int idleMs, const PageSink& sink, Counters& counters)
    : m_idle(static_cast<Micros>(idleMs) * 1000), m_sink(sink), m_counters(counters)
{
}

void PageBook::place(const std::shared_ptr<Exchange>& exchange, Micros now)
{
    if (m_pageOf.count(exchange.get()) != 0) return;
    Pages::iterator page = m_pages.end();
    if (opensPage(*exchange)) {
        page = m_pages.insert(m_pages.end(), Page{});
        page->joinKey = exchange->client + ' ' + exchange->url;
        m_open.emplace(page->joinKey, page);
    } else if (!exchange->referer.empty()) {
        // The newest page of the client with that URL.
        const auto range = m_open.equal_range(exchange->client + ' ' + exchange->referer);
        for (auto it = range.first; it != range.second; ++it) {
            if (page == m_pages.end() || it->second->items.front()->number > page->items.front()->number) {
                page = it->second;
            }
        }
    }
    if (page == m_pages.end()) page = m_pages.insert(m_pages.end(), Page{});
    page->items.push_back(exchange);
    page->lastJoin = now;
    m_pageOf.emplace(exchange.get(), page);
}

void PageBook::finished(const std::shared_ptr<Exchange>& exchange, Micros now)
{
    const auto found = m_pageOf.find(exchange.get());
    if (found == m_pageOf.end()) return;
    if (m_going && found->second->joinKey.empty() && ready(*found->second, now)) deliver(found->second);
}

bool PageBook::ready(const Page& page, Micros now) const
{
    for (const auto& item : page.items) {
        if (!item->done) return false;
    }
    return page.joinKey.empty() || now == NO_TIME || now - page.lastJoin >= m_idle;
}

void PageBook::tick(Micros now)
{
    if (m_lastTick != NO_TIME && now >= m_lastTick && now - m_lastTick < TICK_EVERY) return;
    m_lastTick = now;
    for (auto page = m_pages.begin(); page != m_pages.end() && m_going;) {
        const auto next = std::next(page);
        if (ready(*page, now)) deliver(page);
        page = next;
    }
}

void PageBook::flush()
{
    while (!m_pages.empty() && m_going) deliver(m_pages.begin());
}

void PageBook::deliver(Pages::iterator page)
{
    std::vector<PageItem> items;
    items.reserve(page->items.size());
    for (const auto& item : page->items) items.push_back(pageItem(*item, item->number));
    PageInfo info;
    // A page's start is its opening exchange's, else the earliest known; an
    // exchange on its own starts its page.
    info.start = items.front().start;
    if (!info.start) {
        for (const PageItem& item : items) {
            if (startsBefore(item.start, info.start)) info.start = item.start;
        }
    }
    std::vector<PageItem*> order;
    for (PageItem& item : items) order.push_back(&item);
    CapturedPage delivered;
    delivered.exchanges = items.size();
    pageTables(order, info, static_cast<uint16_t>(wrapped(++m_pageNumber, 16)), delivered.tables);
    for (const auto& item : page->items) {
        ++(item->tls ? m_counters.tlsConnections : m_counters.exchanges);
        m_pageOf.erase(item.get());
    }
    if (!page->joinKey.empty()) {
        const auto range = m_open.equal_range(page->joinKey);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == page) {
                m_open.erase(it);
                break;
            }
        }
    }
    m_pages.erase(page);
    if (!m_sink(delivered)) m_going = false;
}

}  // namespace capture
}  // namespace zub1sim
