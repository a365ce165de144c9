// Pages are held in arrival order; a multimap from (client, URL) finds the
// page a Referer names. A tick walks the held pages at most every 10 ms of
// capture time, so a busy capture does not pay the walk per packet.
#include "libzub1api/capture/pages.h"

#include <cctype>
#include <ctime>

#include "zub/zub1rt.h"

namespace zub1sim {
namespace capture {
namespace {

using nlohmann::json;

constexpr Micros TICK_EVERY = 10000;

std::string mediaType(const std::string& contentType)
{
    std::string type = contentType.substr(0, contentType.find(';'));
    const size_t first = type.find_first_not_of(" \t");
    const size_t last = type.find_last_not_of(" \t");
    type = first == std::string::npos ? "" : type.substr(first, last - first + 1);
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return type;
}

bool opensPage(const Exchange& exchange)
{
    return !exchange.tls && exchange.method == "GET" && exchange.status == 200 &&
           mediaType(exchange.contentType) == "text/html";
}

// "2024-03-05T13:45:12.345Z"; "" when unknown.
std::string isoTime(Micros time)
{
    if (time == NO_TIME || time < 0) return "";
    const time_t seconds = static_cast<time_t>(time / 1000000);
    struct tm parts;
    if (gmtime_r(&seconds, &parts) == nullptr) return "";
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(time / 1000 % 1000));
    return text;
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

json harEntry(const Exchange& exchange)
{
    const int32_t send = spanMs(exchange.requestFirst, exchange.requestLast);
    const int32_t wait = spanMs(exchange.requestLast, exchange.responseFirst);
    const int32_t receive = exchange.responseFirst == NO_TIME ? -1 : spanMs(exchange.responseFirst, exchange.responseLast);
    int64_t total = 0;
    for (int32_t phase : {exchange.dnsMs, exchange.connectMs, exchange.sslMs, send, wait, receive}) {
        if (phase > 0) total += phase;
    }
    json request = {{"method", exchange.method},
                    {"url", exchange.url},
                    {"httpVersion", exchange.requestVersion},
                    {"headersSize", exchange.requestHeaderBytes},
                    {"bodySize", exchange.requestBodyBytes}};
    json response = {{"httpVersion", exchange.responseVersion},
                     {"headersSize", exchange.responseHeaderBytes},
                     {"bodySize", exchange.responseBodyBytes},
                     {"_transferSize", exchange.receivedBytes},
                     {"redirectURL", exchange.location},
                     {"content", {{"size", exchange.contentBytes}, {"mimeType", exchange.contentType}}}};
    if (!exchange.tls) {
        response["status"] = exchange.status;
        response["statusText"] = exchange.statusText;
    }
    return {{"startedDateTime", isoTime(exchange.start)},
            {"time", total},
            {"serverIPAddress", exchange.server},
            {"request", std::move(request)},
            {"response", std::move(response)},
            {"timings",
             {{"blocked", -1},
              {"dns", exchange.dnsMs},
              {"connect", exchange.connectMs},
              {"ssl", exchange.sslMs},
              {"send", send},
              {"wait", wait},
              {"receive", receive}}}};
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
    json entries = json::array();
    for (const auto& item : page->items) {
        entries.push_back(harEntry(*item));
        if (!page->joinKey.empty()) entries.back()["pageref"] = "page";
    }
    json log = {{"version", "1.2"}, {"creator", {{"name", "zub1api"}}}, {"entries", std::move(entries)}};
    if (!page->joinKey.empty()) {
        log["pages"] = json::array({{{"id", "page"}, {"startedDateTime", isoTime(page->items.front()->start)}}});
    }
    HarReplay replay;
    std::string error;
    // Header values are the sender's bytes: what is no UTF-8 becomes U+FFFD
    // rather than stopping the conversion.
    const bool converted =
        convertHar(json{{"log", std::move(log)}}.dump(-1, ' ', false, json::error_handler_t::replace), replay, error);
    const uint64_t pageNumber = wrapped(++m_pageNumber, 16);
    // The mapping numbers entries within this page and takes the port from
    // the URL; the capture's own numbers and the real port replace them.
    for (json& table : replay.tables) {
        for (json& entry : table["entries"]) {
            const uint64_t index = entry.value("ulongValue", uint64_t{0});
            if (index == 0 || index > page->items.size()) continue;
            const Exchange& exchange = *page->items[index - 1];
            entry["ulongValue"] = wrapped(exchange.number, 32);
            entry["ushortA"] = exchange.serverPort;
            entry["ushortB"] = pageNumber;
            entry["textC"] = productOf(exchange.userAgent);
        }
    }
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
    if (converted && !m_sink(replay)) m_going = false;
}

}  // namespace capture
}  // namespace zub1sim
