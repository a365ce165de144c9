// Pages are held in arrival order; a multimap from (client, URL) finds the
// page a Referer names. A tick walks the held pages at most every 10 ms of
// capture time, so a busy capture does not pay the walk per packet.
#include "libzub1api/capture/pages.h"

#include <algorithm>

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

// The key of the pages a client's exchange may join.
size_t joinHash(const std::string& client, const std::string& url)
{
    const size_t a = std::hash<std::string_view>()(client);
    return (a ^ (a >> 17)) * 0x9E3779B97F4A7C15ull ^ std::hash<std::string_view>()(url);
}

// A number of the capture, wrapped so that it stays non-zero in `bits`.
uint64_t wrapped(uint64_t number, unsigned bits)
{
    const uint64_t limit = (uint64_t{1} << bits) - 1;
    return number == 0 ? 0 : (number - 1) % limit + 1;
}

}  // namespace

PageItem pageItem(Exchange& exchange, uint64_t number)
{
    const int32_t send = spanMs(exchange.requestFirst, exchange.requestLast);
    const int32_t wait = spanMs(exchange.requestLast, exchange.responseFirst);
    const int32_t receive = exchange.responseFirst == NO_TIME ? -1 : spanMs(exchange.responseFirst, exchange.responseLast);
    int64_t total = 0;
    for (int32_t phase : {exchange.dnsMs, exchange.connectMs, exchange.sslMs, send, wait, receive}) {
        if (phase > 0) total += phase;
    }
    // Header values are the sender's bytes: what is no UTF-8 becomes
    // U+FFFD. The exchange is done with: its texts are moved, not copied.
    std::string url = std::move(exchange.url);
    makeValidUtf8(url);
    std::string contentType = std::move(exchange.contentType);
    makeValidUtf8(contentType);
    const std::string type = mediaTypeOf(contentType);
    std::string method = std::move(exchange.method);
    makeValidUtf8(method);
    const int32_t status = exchange.tls ? UNKNOWN : amount(exchange.status);
    std::string version = std::move(exchange.responseVersion.empty() ? exchange.requestVersion : exchange.responseVersion);
    makeValidUtf8(version);

    PageItem item;
    item.start = millisOf(exchange.start);
    item.secure = isSecureUrl(url);
    item.media = mediaKindOf(type);
    item.document = isDocument(type, status);
    Entry& e = item.entry;
    e.ulongValue = static_cast<uint32_t>(wrapped(number, 32));
    stampInto(e.stampText, item.start);
    e.intValue = amount(total);
    fitInto(e.textA, exchange.server);
    fitInto(e.textB, version);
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
    makePrintable(url);
    e.url = std::move(url);
    e.detailText1 = reference(std::move(contentType));
    makeValidUtf8(exchange.statusText);
    e.detailText2 = reference(std::move(exchange.statusText));
    if (item.media != nullptr) {
        e.rdType = item.media->code;
        e.view = View::MEDIA;
        fitInto(e.mediaText, method);
        e.mediaInt[0] = status;
        e.mediaInt[1] = amount(exchange.contentBytes);
        e.mediaInt[2] = body;
        return item;
    }
    e.rdType = "HTTP";
    e.view = View::HTTP;
    makeValidUtf8(exchange.location);
    e.detailText3 = reference(std::move(exchange.location));
    fitInto(e.httpText, method);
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

PageBook::PageBook(int idleMs, const PageSink& sink, Tally& tally, Pool& pool)
    : m_idle(static_cast<Micros>(idleMs) * 1000), m_sink(sink), m_tally(tally), m_pool(pool)
{
}

PageBook::Pages::iterator PageBook::open(const Exchange* opener, Micros now)
{
    const Pages::iterator page = m_pages.emplace(m_pages.end());
    page->self = page;
    page->sequence = ++m_sequence;
    page->opened = now;
    page->memory.attach(m_pool);
    page->idleAt = m_byLastJoin.end();
    if (opener != nullptr) {
        page->joins = true;
        page->open = true;
        page->joinHash = joinHash(opener->client, opener->url);
        m_open.emplace(page->joinHash, page);
    }
    return page;
}

void PageBook::join(Pages::iterator page, const std::shared_ptr<Exchange>& exchange, Micros now)
{
    page->items.push_back(Item{exchange, false});
    page->lastJoin = now;
    page->memory.set(sizeof(HeldPage) + page->items.capacity() * sizeof(Item));
    exchange->page = &*page;
    if (!page->joins) return;
    // The list stays in the order of the last joins; capture time rarely
    // goes back, so the page's place is nearly always the end.
    ByLastJoin::iterator at = m_byLastJoin.end();
    while (at != m_byLastJoin.begin() && (*std::prev(at))->lastJoin > now && std::prev(at) != page->idleAt) --at;
    if (page->idleAt == m_byLastJoin.end()) {
        page->idleAt = m_byLastJoin.insert(at, &*page);
    } else if (at != page->idleAt) {
        m_byLastJoin.splice(at, m_byLastJoin, page->idleAt);
    }
}

void PageBook::place(const std::shared_ptr<Exchange>& exchange, Micros now)
{
    if (exchange->page != nullptr) return;
    Pages::iterator page = m_pages.end();
    if (opensPage(*exchange)) {
        page = open(exchange.get(), now);
    } else if (!exchange->referer.empty()) {
        // The newest page of the client with that URL.
        const auto range = m_open.equal_range(joinHash(exchange->client, exchange->referer));
        for (auto it = range.first; it != range.second; ++it) {
            const Exchange& opener = *it->second->items.front().exchange;
            if (opener.client != exchange->client || opener.url != exchange->referer) continue;
            if (page == m_pages.end() || opener.number > page->items.front().exchange->number) page = it->second;
        }
    }
    if (page == m_pages.end()) page = open(nullptr, now);
    join(page, exchange, now);
    if (page->joins && page->items.size() > MAX_OBJECTS) close(page);
}

void PageBook::finished(const std::shared_ptr<Exchange>& exchange, Micros now)
{
    // Nothing of it is read any more: what it holds is the pages'.
    exchange->memory.attach(m_pool);
    if (exchange->page == nullptr) {
        // Lost before it found a place.
        count(*exchange);
        return;
    }
    const Pages::iterator page = exchange->page->self;
    for (Item& item : page->items) {
        if (item.exchange == exchange) item.done = true;
    }
    if (m_going && !page->open && ready(*page, now)) deliver(page);
}

bool PageBook::ready(const HeldPage& page, Micros now) const
{
    for (const Item& item : page.items) {
        if (!item.done) return false;
    }
    return !page.open || now == NO_TIME || now - page.lastJoin >= m_idle;
}

void PageBook::tick(Micros now)
{
    if (m_lastTick != NO_TIME && now >= m_lastTick && now - m_lastTick < TICK_EVERY) return;
    m_lastTick = now;
    // Pages that have grown too old go first, as they stand (pages are
    // held in the order they were opened).
    for (auto page = m_pages.begin(); m_going && page != m_pages.end() && now - page->opened >= MAX_AGE;) {
        const auto next = std::next(page);
        if (page->joins) deliverAsItStands(page, now);
        page = next;
    }
    // The pages idle long enough, delivered in the order they were opened.
    std::vector<HeldPage*> due;
    for (auto it = m_byLastJoin.begin(); it != m_byLastJoin.end() && now - (*it)->lastJoin >= m_idle; ++it) {
        if (ready(**it, now)) due.push_back(*it);
    }
    std::sort(due.begin(), due.end(), [](const HeldPage* a, const HeldPage* b) { return a->sequence < b->sequence; });
    for (HeldPage* page : due) {
        if (!m_going) break;
        deliver(page->self);
    }
}

void PageBook::flush()
{
    while (!m_pages.empty() && m_going) deliver(m_pages.begin());
}

void PageBook::keepWithinBudget(Micros now)
{
    const Budget& budget = m_pool.budget();
    for (auto page = m_pages.begin(); m_going && page != m_pages.end() && budget.mustCut(m_pool);) {
        const auto next = std::next(page);
        if (page->joins) deliverAsItStands(page, now);
        page = next;
    }
}

// A page full of objects takes no more: later exchanges naming it go on
// alone. It is delivered as soon as its own are done, without waiting for
// the idle time, since nothing can join it any more.
void PageBook::close(Pages::iterator page)
{
    m_tally.add(PAGES_CUT);
    forgetJoins(page);
}

// A page delivered early: its exchanges not yet done go on alone.
void PageBook::deliverAsItStands(Pages::iterator page, Micros now)
{
    if (page->open) m_tally.add(PAGES_CUT);  // a full one is counted already
    std::vector<Item> done;
    for (Item& item : page->items) {
        if (item.done) {
            done.push_back(std::move(item));
            continue;
        }
        item.exchange->page = nullptr;
        join(open(nullptr, now), item.exchange, now);
    }
    page->items.swap(done);
    deliver(page);
}

void PageBook::count(const Exchange& exchange)
{
    switch (exchange.fate) {
    case Exchange::Fate::RECORD:
        m_tally.add(exchange.tls ? TLS_TURNS : EXCHANGES);
        break;
    case Exchange::Fate::INCOMPLETE:
        m_tally.add(INCOMPLETE);
        break;
    case Exchange::Fate::CUT:
        m_tally.add(EXCHANGES_CUT);
        break;
    }
}

void PageBook::deliver(Pages::iterator page)
{
    std::vector<PageItem> items;
    items.reserve(page->items.size());
    for (const Item& item : page->items) {
        Exchange& exchange = *item.exchange;
        count(exchange);
        if (exchange.fate == Exchange::Fate::RECORD) items.push_back(pageItem(exchange, exchange.number));
    }
    forget(page);
    if (items.empty()) return;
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
    order.reserve(items.size());
    for (PageItem& item : items) order.push_back(&item);
    CapturedPage delivered;
    delivered.exchanges = items.size();
    pageTables(order, info, static_cast<uint16_t>(wrapped(++m_pageNumber, 16)), delivered.tables);
    if (!m_sink(delivered)) m_going = false;
    m_tally.add(TABLES_DROPPED, delivered.tablesDropped);
    m_tally.add(EXCHANGES_DROPPED, delivered.exchangesDropped);
}

// The page takes no more joins.
void PageBook::forgetJoins(Pages::iterator page)
{
    if (!page->open) return;
    page->open = false;
    const auto range = m_open.equal_range(page->joinHash);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == page) {
            m_open.erase(it);
            break;
        }
    }
}

// Takes a page out of every index.
void PageBook::forget(Pages::iterator page)
{
    for (const Item& item : page->items) item.exchange->page = nullptr;
    if (page->joins) {
        forgetJoins(page);
        if (page->idleAt != m_byLastJoin.end()) m_byLastJoin.erase(page->idleAt);
    }
    m_pages.erase(page);
}

}  // namespace capture
}  // namespace zub1sim
