// The browser source's pure parts and its process handling, without a
// browser: ZUB1_BROWSER_FLAGS split into words, the DevTools messages cut
// at their NUL bytes, error texts and protocols named, a visit written
// event by event as Chromium reports it mapped into tables (every expected
// value worked out by hand from the events), and stand-in "browsers" that
// are missing, exit at once or hang. Real pages in real Chromium are
// tests/browse_pages_test.py's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "libzub1api/browse/browser.h"
#include "libzub1api/browse/flags.h"
#include "libzub1api/browse/session.h"
#include "libzub1api/browse/visit.h"
#include "libzub1api/zub1sim.h"
#include "tests/support/process.h"
#include "tests/support/stderr_capture.h"
#include "zub/zub1api.h"

namespace {

using namespace zub1sim;
using namespace zub1sim::browse;
using nlohmann::json;
using wq5test::TempDir;

// Wraps each word in brackets, so an empty word and a word holding spaces stay visible in a
// comparison: {"kept", "", "a b"} gives "[kept][][a b]".
std::string joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) text += "[" + word + "]";
    return text;
}

// The rows expect a word to end only at unquoted whitespace, with quoted and unquoted pieces next
// to each other joined into one word: "a'b c'd" gives the single word "ab cd".
TEST(BrowseFlagsTest, SplitLikeAShellWithoutRunningOne)
{
    struct Row {
        const char* text;
        // Each expected word is bracketed as joined() writes it, so "" means no words and "[][]"
        // means two empty ones.
        const char* words;  // each word in brackets; null: refused
    };
    const Row rows[] = {
        {"", ""},
        {"  \t\n ", ""},
        {"--a --b", "[--a][--b]"},
        {"  --a\t\t--b  \n", "[--a][--b]"},
        {"--host-resolver-rules=\"MAP *.test 127.0.0.1\"", "[--host-resolver-rules=MAP *.test 127.0.0.1]"},
        {"'--x=a b' c", "[--x=a b][c]"},
        {"a'b c'd", "[ab cd]"},
        {"\"\" ''", "[][]"},
        {"a\\ b", "[a b]"},
        {"\"a\\\"b\\\\c\\$d\\`e\\nf\"", "[a\"b\\c$d`e\\nf]"},  // in double quotes \n is no escape
        {"'a\\b'", "[a\\b]"},                                  // in single quotes nothing is
        {"$HOME ~ *", "[$HOME][~][*]"},                         // nothing is expanded
        {"a\\\nb", "[ab]"},                                     // a backslash-newline joins
        {"\"a\\\nb\"", "[ab]"},
        {"--user-agent=\"x y\"'z'", "[--user-agent=x yz]"},
        {"\"unterminated", nullptr},
        {"'unterminated", nullptr},
        {"ends\\", nullptr},
    };
    // The vector starts holding "kept", so each row also checks that splitWords appends to it
    // instead of replacing it.
    for (const Row& row : rows) {
        std::vector<std::string> words = {"kept"};
        std::string error;
        const bool ok = splitWords(row.text, words, error);
        if (row.words == nullptr) {
            EXPECT_FALSE(ok) << row.text;
            EXPECT_FALSE(error.empty()) << row.text;
            // A refused text must leave the vector as it was, with no partial words from before
            // the error, and must still fill `error`.
            EXPECT_EQ(words, std::vector<std::string>{"kept"}) << row.text;
            continue;
        }
        EXPECT_TRUE(ok) << row.text << ": " << error;
        // The seeded word comes first, so a good row expects "[kept]" followed by its own words.
        EXPECT_EQ(joined(words), std::string("[kept]") + row.words) << row.text;
    }
}

// By the rows, DNS covers name and resolution errors and the DNS timeout, TLS covers certificate
// and SSL errors, and both timeouts map to TIMEOUT. A reset, an empty response, or text that is
// not a net:: error falls to OTHER.
TEST(BrowseNamesTest, ErrorsProtocolsAndProducts)
{
    const std::pair<const char*, Cause> causes[] = {
        {"net::ERR_NAME_NOT_RESOLVED", Cause::DNS},      {"net::ERR_NAME_RESOLUTION_FAILED", Cause::DNS},
        {"net::ERR_DNS_TIMED_OUT", Cause::DNS},          {"net::ERR_CONNECTION_REFUSED", Cause::REFUSED},
        {"net::ERR_CERT_AUTHORITY_INVALID", Cause::TLS}, {"net::ERR_SSL_PROTOCOL_ERROR", Cause::TLS},
        {"net::ERR_BAD_SSL_CLIENT_AUTH_CERT", Cause::TLS}, {"net::ERR_CONNECTION_TIMED_OUT", Cause::TIMEOUT},
        {"net::ERR_TIMED_OUT", Cause::TIMEOUT},          {"net::ERR_CONNECTION_RESET", Cause::OTHER},
        {"net::ERR_EMPTY_RESPONSE", Cause::OTHER},       {"Cannot navigate to invalid URL", Cause::OTHER},
    };
    for (const auto& row : causes) EXPECT_EQ(causeOfError(row.first), row.second) << row.first;

    // By the rows, "h3-29" and "http/2+quic/46" both count as HTTP/3, "H2" matches "h2" regardless
    // of case, and an empty protocol stays empty.
    const std::pair<const char*, const char*> versions[] = {
        {"h2", "HTTP/2"},   {"http/1.1", "HTTP/1.1"}, {"http/1.0", "HTTP/1.0"}, {"h3", "HTTP/3"},
        {"h3-29", "HTTP/3"}, {"http/2+quic/46", "HTTP/3"}, {"", ""},           {"H2", "HTTP/2"},
    };
    for (const auto& row : versions) EXPECT_EQ(httpVersionOf(row.first), row.second) << row.first;

    // The client column holds 23 bytes and its terminator.
    const std::pair<const char*, const char*> products[] = {
        {"Chrome/156.0.8078.129", "Chrome/156.0.8078.129"},
        {"HeadlessChrome/156.0.8078.129", "HeadlessChrome/156.0"},
        {"12345678901234567890123", "12345678901234567890123"},
        {"ABrowserWithAVeryLongName/1.2", "ABrowserWithAVeryLongNa"},
    };
    // Under the limit of 24, the 23-byte product and "Chrome/156.0.8078.129" (21 bytes) fit whole.
    // "HeadlessChrome/156.0.8078" would already be 25 bytes, so the expected text drops whole
    // version parts down to 20 bytes instead of stopping mid-number. The long name has no room for
    // any version and is cut at 23 bytes.
    for (const auto& row : products) EXPECT_EQ(productText(row.first, 24), row.second) << row.first;
}

// Four NUL terminators give four messages. The pair of NULs in a row gives the empty third one.
TEST(BrowseMessagesTest, CutAtNulBytesWhateverTheChunks)
{
    const std::string stream = std::string("{\"id\":1}") + '\0' + "{\"method\":\"a\"}" + '\0' + '\0' + "{\"id\":2}" + '\0';
    const std::vector<std::string> expected = {"{\"id\":1}", "{\"method\":\"a\"}", "", "{\"id\":2}"};
    // Chunks of 1, 3, 7 and all at once put the NULs at different places within each append, so
    // the messages must not depend on how the stream's reads are split.
    for (size_t chunk : {1, 3, 7, 1000}) {
        MessageSplitter splitter(1000);
        std::vector<std::string> got;
        std::string message;
        for (size_t at = 0; at < stream.size(); at += chunk) {
            // The min() keeps the last chunk inside the stream. Draining after every append checks
            // that a message comes out as soon as its NUL arrives.
            ASSERT_TRUE(splitter.append(stream.data() + at, std::min(chunk, stream.size() - at)));
            while (splitter.next(message)) got.push_back(message);
        }
        EXPECT_EQ(got, expected) << "chunks of " << chunk;
    }
    // Eight pending bytes with no NUL are still within a limit of 8. The ninth makes the
    // unfinished message too long, so append refuses it.
    MessageSplitter small(8);
    EXPECT_TRUE(small.append("12345678", 8));
    EXPECT_FALSE(small.append("9", 1)) << "a message beyond the limit";

    // With a limit of 4, "cdefgh" comes out as "cdef" and "gh". The empty line between the two
    // newlines is kept, and "x" has no newline, so only flush() hands it over. The 12 is the full
    // length of the text.
    LineSplitter lines(4);
    std::vector<std::string> got;
    const auto keep = [&got](const std::string& line) { got.push_back(line); };
    lines.append("ab\ncdefgh\n\nx", 12, keep);
    lines.flush(keep);
    EXPECT_EQ(got, (std::vector<std::string>{"ab", "cdef", "gh", "", "x"}));
}

TEST(BrowseArgumentsTest, NoSandboxOnlyAsRootAndTheOperatorsFlagsLast)
{
    // Each fixed flag must appear exactly once whether or not the process runs as root. Only
    // --no-sandbox depends on `root`.
    for (bool root : {false, true}) {
        const std::vector<std::string> args = browserArguments("chromium", "/tmp/p", root, {"--x", "--y=1 2"});
        // The check guarantees the last-three slice below stays in range: the program, three fixed
        // flags and the three closing words make seven.
        ASSERT_GE(args.size(), 6u);
        EXPECT_EQ(args[0], "chromium");
        EXPECT_EQ(std::count(args.begin(), args.end(), "--headless=new"), 1);
        EXPECT_EQ(std::count(args.begin(), args.end(), "--remote-debugging-pipe"), 1);
        EXPECT_EQ(std::count(args.begin(), args.end(), "--user-data-dir=/tmp/p"), 1);
        EXPECT_EQ(std::count(args.begin(), args.end(), "--no-sandbox"), root ? 1 : 0);
        // The operator's flags come after the library's own and before about:blank, unsplit:
        // "--y=1 2" stays one argument.
        EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
                  (std::vector<std::string>{"--x", "--y=1 2", "about:blank"}));
    }
}

// ---- a visit, event by event

json event(const char* method, json params) { return {{"method", method}, {"params", std::move(params)}}; }

// Builds the params of a requestWillBeSent. The wall time is tied to the monotonic one as
// 1700000000.0 + (at − 1000.0), so a request at 1000.050 has wall time 1700000000.050, the instant
// the page entry's stamp shows. The default frame F1 is the one the visits are built for.
json sent(const char* id, const char* url, double at, const char* type = "Other", const char* frame = "F1")
{
    return event("Network.requestWillBeSent", {{"requestId", id},
                                               {"type", type},
                                               {"frameId", frame},
                                               {"timestamp", at},
                                               {"wallTime", 1700000000.0 + (at - 1000.0)},
                                               {"request", {{"url", url}, {"method", "GET"}}}});
}

json response(int status, const char* protocol, json headers, int headerBytes, json timing)
{
    return {{"status", status},       {"statusText", status == 200 && std::string(protocol) == "http/1.1" ? "OK" : ""},
            {"protocol", protocol},   {"mimeType", "text/plain"},
            {"headers", headers},     {"remoteIPAddress", "127.0.0.1"},
            {"remotePort", 8443},     {"encodedDataLength", headerBytes},
            {"timing", timing}};
}

json received(const char* id, double at, json r)
{
    return event("Network.responseReceived", {{"requestId", id}, {"timestamp", at}, {"response", std::move(r)}});
}

json data(const char* id, int bytes) { return event("Network.dataReceived", {{"requestId", id}, {"dataLength", bytes}}); }

json finished(const char* id, double at, int bytes)
{
    return event("Network.loadingFinished", {{"requestId", id}, {"timestamp", at}, {"encodedDataLength", bytes}});
}

json failed(const char* id, double at, const char* error)
{
    return event("Network.loadingFailed", {{"requestId", id}, {"timestamp", at}, {"errorText", error}});
}

// The fields of an entry that a visit fills, in one line.
std::string row(const Entry& e)
{
    // Prints the measured fields in the order of the expected strings. A media entry keeps some
    // values in mediaInt and lacks others, which print as -9, so a row read with the wrong layout
    // does not match.
    char text[512];
    const bool media = e.view == View::MEDIA;
    std::snprintf(text, sizeof text, "%s #%u %d | %d %d %d %d %d %d %d = %d | rx %d body %d head %d content %d saved %d req %d | %s %s:%u %s | +%d page %u",
                  e.url.value_or("-").c_str(), e.ulongValue, media ? e.mediaInt[0] : e.httpInt[0], e.intMetric[0],
                  e.intMetric[1], e.intMetric[2], e.intMetric[3], e.intMetric[4], e.longMetric[0], e.longMetric[1],
                  e.intValue, e.longMetric[2], media ? e.mediaInt[2] : e.httpInt[1], media ? -9 : e.httpInt[2],
                  media ? e.mediaInt[1] : e.httpInt[3], media ? -9 : e.httpInt[11], media ? -9 : e.httpInt[8],
                  e.textB.str().c_str(), e.textA.str().c_str(), e.ushortA, e.detailText1.value_or("-").c_str(),
                  media ? -9 : e.httpInt[12], e.ushortB);
    return text;
}

TEST(BrowseVisitTest, EveryRequestOnePhasedEntryOfThePage)
{
    // The record is built for frame F1. I1 runs in frame F2 and is still expected in the page's
    // table.
    VisitRecord visit("F1");
    const json tlsTiming = {{"requestTime", 1000.002}, {"dnsStart", 0},   {"dnsEnd", 1},     {"connectStart", 1},
                            {"connectEnd", 21},        {"sslStart", 5},   {"sslEnd", 21},    {"sendStart", 22},
                            {"sendEnd", 23},           {"receiveHeadersStart", 40}, {"receiveHeadersEnd", 41}};
    // A reused connection reports its dns, connect and ssl marks as -1, and the entry then prints
    // -1 for those phases.
    const json reused = {{"requestTime", 1000.051}, {"dnsStart", -1}, {"dnsEnd", -1},  {"connectStart", -1},
                         {"connectEnd", -1},        {"sslStart", -1}, {"sslEnd", -1},  {"sendStart", 1},
                         {"sendEnd", 2},            {"receiveHeadersStart", 45}, {"receiveHeadersEnd", 46}};
    const json plainTiming = {{"requestTime", 1000.131}, {"dnsStart", 0},  {"dnsEnd", 4},   {"connectStart", 4},
                              {"connectEnd", 10},        {"sendStart", 10}, {"sendEnd", 11}, {"receiveHeadersStart", 60}};
    // The document: a redirect hop, then the page under the same id.
    visit.onEvent("Network.requestWillBeSent", sent("L1", "https://shop.test/start", 1000.000, "Document")["params"]);
    // The hop reuses id L1. The 301 rides on the second requestWillBeSent as redirectResponse, and
    // it becomes its own entry with the first URL.
    json hop = sent("L1", "https://shop.test/", 1000.050, "Document")["params"];
    hop["redirectResponse"] = response(301, "h2", {{"location", "/"}, {"content-type", "text/html"}}, 80, tlsTiming);
    visit.onEvent("Network.requestWillBeSent", hop);
    // An HTTP/1.1 stylesheet, compressed, from another server over IPv6.
    json css = response(200, "http/1.1", {{"Content-Type", "text/css"}, {"Content-Encoding", "gzip"}}, 200, plainTiming);
    // The brackets are not kept: the expected address is "::1" with port 80.
    css["remoteIPAddress"] = "[::1]";
    css["remotePort"] = 80;
    // A video, a data: URL, an iframe's document, and a POST that never ends.
    json poll = sent("P1", "https://shop.test/poll", 1000.500, "Fetch");
    poll["params"]["request"]["method"] = "POST";
    poll["params"]["request"]["hasPostData"] = true;
    // The 7-byte body is what the poll's entry shows as "req 7".
    poll["params"]["request"]["postData"] = "{\"a\":1}";
    json pollAnswer = response(200, "h2", json::object(), 50, {{"requestTime", 1000.500}, {"sendStart", 0}, {"sendEnd", 2}, {"receiveHeadersStart", 90}});
    pollAnswer["mimeType"] = "application/json";
    const json events[] = {
        received("L1", 1000.100, response(200, "h2", {{"content-type", "text/html; charset=utf-8"}}, 120, reused)),
        data("L1", 1000), finished("L1", 1000.120, 1129),
        sent("O1", "http://cdn.test/a.css", 1000.130, "Stylesheet"), received("O1", 1000.200, css), data("O1", 3000),
        finished("O1", 1000.210, 1400), event("Page.domContentEventFired", {{"timestamp", 1000.150}}),
        sent("M1", "https://shop.test/clip.mp4", 1000.300, "Media"),
        received("M1", 1000.350, response(206, "h2", {{"content-type", "video/mp4"}}, 90, {{"requestTime", 1000.301}, {"sendStart", 0}, {"sendEnd", 1}, {"receiveHeadersStart", 40}})),
        data("M1", 5000), finished("M1", 1000.400, 5099),
        sent("X1", "data:image/png;base64,AAAA", 1000.310, "Image"), finished("X1", 1000.311, 0),
        sent("I1", "https://ads.test/frame", 1000.320, "Document", "F2"), failed("I1", 1000.330, "net::ERR_CONNECTION_REFUSED"),
        event("Page.loadEventFired", {{"timestamp", 1000.450}}),
        poll, received("P1", 1000.600, pollAnswer),
        finished("nobody", 1000.700, 5),  // a request not seen: passed over
    };
    for (const json& e : events) visit.onEvent(e["method"], e["params"]);
    EXPECT_TRUE(visit.loaded());
    EXPECT_FALSE(visit.documentFailed());
    EXPECT_EQ(visit.inFlight(), 1u) << "the POST";
    ASSERT_NE(visit.mainDocument(), nullptr);
    EXPECT_EQ(visit.mainDocument()->url, "https://shop.test/");

    VisitContext context;
    context.url = "https://shop.test/start";
    context.product = "HeadlessChrome/156.0.8078.129";
    context.title = "Shop";
    context.page = 7;
    context.firstEntry = 41;
    context.startedAt = 999.990;
    context.wallStartedAt = 1699999999.990;
    context.endedAt = 1001.0;
    // With timedOut set, the summary's cause is TIMEOUT even though the document itself loaded.
    context.timedOut = true;  // the POST never ended
    std::vector<Table> tables;
    const VisitSummary summary = visitTables(visit, context, tables);
    EXPECT_EQ(summary.cause, Cause::TIMEOUT);
    // There are seven requests: the hop and the page under L1, plus O1, M1, X1, I1 and P1. The
    // data: URL is counted but skipped, which leaves six entries, five in the page table and one
    // in the media table.
    EXPECT_EQ(summary.requests, 7u);
    EXPECT_EQ(summary.skipped, 1u) << "the data: URL";
    EXPECT_EQ(summary.entries, 6u);

    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].protocol, 0);
    // The service comes from the context URL's https scheme. The entries' own port comes from each
    // response.
    EXPECT_EQ(tables[0].service, 443);
    // Phases: blocked dns connect ssl send wait receive = total, each from
    // the marks above in milliseconds; the first hop is 2+1+20+2+17+8 = 50.
    const std::vector<std::string> expected = {
        "https://shop.test/ #42 200 | 2 -1 -1 -1 1 43 24 = 70 | rx 1129 body 1000 head 120 content 1000 saved 0 req 0 | HTTP/2 127.0.0.1:8443 text/html; charset=utf-8 | +50 page 7",
        "https://shop.test/start #41 301 | 2 1 20 16 2 17 8 = 50 | rx 80 body 0 head 80 content 0 saved 0 req 0 | HTTP/2 127.0.0.1:8443 text/html | +0 page 7",
        "http://cdn.test/a.css #43 200 | 1 4 6 -1 1 49 19 = 80 | rx 1400 body 1200 head 200 content 3000 saved 1800 req 0 | HTTP/1.1 ::1:80 text/css | +130 page 7",
        "https://ads.test/frame #45 0 | -1 -1 -1 -1 -1 -1 -1 = 10 | rx -1 body -1 head -1 content -1 saved -1 req 0 |  :443 - | +320 page 7",
        "https://shop.test/poll #46 200 | 0 -1 -1 -1 2 88 -1 = 90 | rx 50 body 0 head 50 content 0 saved -1 req 7 | HTTP/2 127.0.0.1:8443 application/json | +500 page 7",
    };
    std::vector<std::string> got;
    for (const Entry& e : tables[0].entries) got.push_back(row(e));
    EXPECT_EQ(got, expected);
    const Entry& page = tables[0].entries[0];
    EXPECT_EQ(page.httpEntryType, 1);
    EXPECT_EQ(page.title.value_or(""), "Shop");
    // DOMContentLoaded fired at 1000.150 and the first request began at 1000.000, giving 150 ms.
    // The load event at 1000.450 gives 450.
    EXPECT_EQ(page.httpInt[9], 150) << "DOMContentLoaded after the page's start";
    EXPECT_EQ(page.httpInt[10], 450) << "load";
    // The 29-byte product is cut as productText cuts it for the client column.
    EXPECT_EQ(page.textC.str(), "HeadlessChrome/156.0");
    // The .050 is the page request's wallTime, 1700000000.050.
    EXPECT_EQ(page.stampText.str(), "Tue 2023-11-14 22:13:20.050 UTC");
    EXPECT_EQ(tables[0].entries[1].detailText3.value_or(""), "/") << "the redirect's target";
    // Only the page entry has type 1 and a load time. Every other entry of the page table has type
    // 2 and load -1.
    for (size_t i = 1; i < tables[0].entries.size(); ++i) {
        EXPECT_EQ(tables[0].entries[i].httpEntryType, 2) << i;
        EXPECT_EQ(tables[0].entries[i].httpInt[10], -1) << i;
    }
    // The video: a media table of its own, after the page's.
    EXPECT_EQ(tables[1].protocol, 3);
    ASSERT_EQ(tables[1].entries.size(), 1u);
    // The video sent at 1000.301, 1 ms late. Send is 1 ms, wait 40 − 1 = 39, and receive runs from
    // 1000.341 to 1000.400, 59 ms, for a total of 100.
    EXPECT_EQ(row(tables[1].entries[0]),
              "https://shop.test/clip.mp4 #44 206 | 1 -1 -1 -1 1 39 59 = 100 | rx 5099 body 5000 head -9 content 5000 saved -9 req -9 | HTTP/2 127.0.0.1:8443 video/mp4 | +-9 page 7");
    EXPECT_EQ(tables[1].entries[0].detailText3.value_or(""), "Shop") << "the page's title";
}

// Visits whose main document never loaded: one page entry with status 0,
// how long the browser tried, and the cause.
TEST(BrowseVisitTest, FailedVisitsAreStatusZeroPageEntriesWithTheirCause)
{
    struct Row {
        const char* what;
        const char* error;  // loadingFailed of the document; null: none
        const char* navigation;  // Page.navigate's error; null: none
        bool request;       // the document's request began
        bool timedOut;
        Cause cause;
        int total;          // ms
    };
    // Each failure ends 5 ms after the request at 1000.000. The timeout runs to endedAt, 1003.0 −
    // 1000.0 = 3000 ms. With no request at all, the time is measured from startedAt: 1003.0 −
    // 999.990 = 3010 ms.
    const Row rows[] = {
        {"name", "net::ERR_NAME_NOT_RESOLVED", nullptr, true, false, Cause::DNS, 5},
        {"refused", "net::ERR_CONNECTION_REFUSED", nullptr, true, false, Cause::REFUSED, 5},
        {"certificate", "net::ERR_CERT_AUTHORITY_INVALID", nullptr, true, false, Cause::TLS, 5},
        {"no answer", nullptr, nullptr, true, true, Cause::TIMEOUT, 3000},
        {"no request", nullptr, "Cannot navigate to invalid URL", false, false, Cause::OTHER, 3010},
    };
    for (const Row& r : rows) {
        VisitRecord visit("F1");
        if (r.request) visit.onEvent("Network.requestWillBeSent", sent("L1", "http://a.test:8080/x", 1000.0, "Document")["params"]);
        if (r.error != nullptr) visit.onEvent("Network.loadingFailed", failed("L1", 1000.005, r.error)["params"]);
        if (r.navigation != nullptr) visit.navigationFailed(r.navigation);
        EXPECT_EQ(visit.documentFailed(), r.error != nullptr || r.navigation != nullptr) << r.what;
        VisitContext context;
        context.url = "http://a.test:8080/x";
        context.product = "Chrome/1";
        context.page = 1;
        context.startedAt = 999.990;
        context.wallStartedAt = 1699999999.990;
        context.endedAt = 1003.0;
        context.timedOut = r.timedOut;
        std::vector<Table> tables;
        const VisitSummary summary = visitTables(visit, context, tables);
        EXPECT_EQ(summary.cause, r.cause) << r.what;
        ASSERT_EQ(tables.size(), 1u) << r.what;
        // The service comes from the http scheme, while ushortA keeps the URL's own port, 8080.
        EXPECT_EQ(tables[0].service, 80) << r.what;
        ASSERT_EQ(tables[0].entries.size(), 1u) << r.what;
        const Entry& e = tables[0].entries[0];
        EXPECT_EQ(e.httpEntryType, 1) << r.what;
        EXPECT_EQ(e.httpInt[0], 0) << r.what;
        EXPECT_EQ(e.intValue, r.total) << r.what;
        EXPECT_EQ(e.ushortA, 8080) << r.what;
        EXPECT_EQ(e.url.value_or(""), "http://a.test:8080/x") << r.what;
        for (int32_t phase : {e.intMetric[1], e.intMetric[2], e.longMetric[0], e.longMetric[1]}) EXPECT_EQ(phase, -1) << r.what;
    }
}

// ---- stand-ins for the browser

std::string script(const TempDir& dir, const std::string& name, const std::string& body)
{
    // The path is the script's location in the temporary directory. Mode 0755 lets runVisit
    // execute it as a browser.
    const std::string path = dir / name;
    wq5test::writeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

// True once `pid` is gone or a zombie of someone else (init reaps the
// helpers a browser leaves when it is killed).
bool ended(pid_t pid)
{
    // In /proc/<pid>/stat the state letter follows the ") " that ends the command name. rfind
    // finds the last ')', so a ')' inside the name does no harm. An unreadable file means the
    // process is gone.
    const std::string stat = wq5test::readFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat.compare(close + 2, 1, "Z") == 0);
}

TEST(BrowseProcessTest, BrowsersThatFailAreToldKilledAndReaped)
{
    TempDir dir;
    const std::string childFile = dir / "child.pid";
    struct Row {
        std::string browser;
        bool stop;            // the library stops as the visit begins
        BrowserFate fate;
        const char* problem;  // part of the words
    };
    // Answers nothing, and leaves a helper of its own behind.
    const std::string hangs = script(dir, "hangs", "sleep 600 &\necho $! > " + childFile + "\nexec sleep 600\n");
    const Row rows[] = {
        {dir / "missing", false, BrowserFate::NOT_STARTED, "No such file or directory"},
        {script(dir, "exits", "echo starting >&2\nexit 3\n"), false, BrowserFate::CRASHED, "exit status 3"},
        {hangs, false, BrowserFate::HUNG, "did not answer Browser.getVersion (killed by signal 9)"},
        // Stopping is not waited out as a hang: the visit ends, stopped.
        {hangs, true, BrowserFate::WELL, ""},
    };
    for (const Row& r : rows) {
        std::vector<std::string> output;
        VisitOptions options;
        options.url = "http://a.test/";
        options.browser = r.browser;
        options.profileParent = dir.path;
        options.timeout = std::chrono::seconds(5);
        // When stopping, the 10-minute answer limit rules out a hang verdict, so only the stop can
        // end the visit quickly.
        options.answer = r.stop ? std::chrono::minutes(10) : std::chrono::milliseconds(300);
        options.stopping = [&r] { return r.stop; };
        options.outputLine = [&output](const std::string& line) { output.push_back(line); };
        const VisitRun run = runVisit(options);
        EXPECT_EQ(run.fate, r.fate) << r.browser;
        EXPECT_NE(run.problem.find(r.problem), std::string::npos) << r.browser << ": " << run.problem;
        EXPECT_FALSE(run.measured) << r.browser;
        EXPECT_EQ(run.stopped, r.stop) << r.browser;
        EXPECT_TRUE(run.profileProblem.empty()) << run.profileProblem;
        int status = 0;
        // waitpid(-1) failing with ECHILD means the test process has no child left, whether
        // running or unreaped, so runVisit reaped every browser it started.
        EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << r.browser << ": a child is left";
        EXPECT_EQ(errno, ECHILD) << r.browser;
        if (r.fate == BrowserFate::CRASHED) {
            // The script's stderr reaches outputLine one line at a time.
            EXPECT_EQ(output, std::vector<std::string>{"starting"}) << "its stderr, line by line";
        }
    }
    // Both hanging rows write the pid file, so this is the helper of whichever run came last. It
    // was left to init and must end within 10 s, not after its 600 s sleep.
    const std::string child = wq5test::readFile(childFile);
    ASSERT_FALSE(child.empty()) << "the hanging browser's helper";
    const pid_t helper = static_cast<pid_t>(std::stol(child));
    EXPECT_TRUE(wq5test::waitFor(dir.path, [helper] { return ended(helper); }, std::chrono::seconds(10)))
        << "the helper " << helper << " of the killed browser still runs";
    // Every profile directory went with its visit.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        // rfind(prefix, 0) == 0 is a starts-with test, so no directory named zub1-browse.* may
        // remain.
        EXPECT_NE(entry.path().filename().string().rfind("zub1-browse.", 0), 0u) << entry.path();
    }
}

// ---- the library's settings, through its calls

// The library's lines in `text` (the trace may go to stderr too).
std::vector<std::string> libraryLines(const std::string& text)
{
    std::vector<std::string> lines;
    // The last line counts even without a trailing newline. Only lines that begin with the 9 bytes
    // "zub1api: " are kept.
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, 9, "zub1api: ") == 0) lines.push_back(text.substr(at, end - at));
    }
    return lines;
}

// One source at a time, said in one line, and lists or flags that cannot
// be used said too; the library goes on in every case.
TEST(BrowseSettingsTest, OneSourceAtATimeAndUnusableSettingsAreTold)
{
    TempDir dir;
    const std::string missing = dir / "missing.txt", comments = dir / "comments.txt", one = dir / "one.txt";
    const std::string replay = dir / "replay.jsonl", status = dir / "status.json";
    wq5test::writeFile(comments, "# nothing but\n\n  # comments and\nftp://a.test/\n");
    wq5test::writeFile(one, "http://a.test/\n");
    struct Row {
        std::vector<std::pair<const char*, std::string>> env;
        const char* waitFor;         // in the status file
        std::vector<std::string> lines;  // the first lines on stderr
    };
    // The rows expect capture to win over browse and browse over replay. The line names the source
    // in use and every one set aside.
    const Row rows[] = {
        {{{"ZUB1_BROWSE", missing}, {"ZUB1_REPLAY", replay}},
         "\"error\":\"cannot open: No such file or directory\"",
         {"zub1api: ZUB1_BROWSE and ZUB1_REPLAY are both set; browsing the pages of " + missing + ", not replaying " + replay,
          "zub1api: " + missing + ": cannot open: No such file or directory"}},
        {{{"ZUB1_CAPTURE", "nosuch0"}, {"ZUB1_BROWSE", missing}},
         "\"error\"",
         {"zub1api: ZUB1_CAPTURE and ZUB1_BROWSE are both set; capturing on nosuch0, not browsing the pages of " + missing}},
        {{{"ZUB1_CAPTURE", "nosuch0"}, {"ZUB1_BROWSE", missing}, {"ZUB1_REPLAY", replay}},
         "\"error\"",
         {"zub1api: ZUB1_CAPTURE, ZUB1_BROWSE and ZUB1_REPLAY are all set; capturing on nosuch0, not browsing the "
          "pages of " + missing + ", not replaying " + replay}},
        {{{"ZUB1_BROWSE", comments}},
         "\"error\":\"no URL to visit\"",
         {"zub1api: " + comments + ":4: not an http or https URL; skipped", "zub1api: " + comments + ": no URL to visit"}},
        {{{"ZUB1_BROWSE", one}, {"ZUB1_BROWSER", "false"}, {"ZUB1_BROWSER_FLAGS", "--a \"--b"}},
         "\"browserRestarts\":1",
         {"zub1api: ZUB1_BROWSER_FLAGS: unterminated double quote; the browser is started without them",
          "zub1api: browser false ended before it answered Browser.getVersion (exit status 1); the next visit starts "
          "it again"}},
    };
    for (const Row& row : rows) {
        // Resetting and unsetting every variable keeps one row's settings from carrying into the
        // next. Removing the status file keeps waitFor from matching the previous row's text.
        ASSERT_EQ(ZUB1SIM_Reset(), 0);
        for (const char* name : {"ZUB1_REPLAY", "ZUB1_CAPTURE", "ZUB1_BROWSE", "ZUB1_BROWSER", "ZUB1_BROWSER_FLAGS"})
            unsetenv(name);
        for (const auto& setting : row.env) setenv(setting.first, setting.second.c_str(), 1);
        setenv("ZUB1_STATUS_FILE", status.c_str(), 1);
        std::remove(status.c_str());
        std::string errors;
        {
            // The capture is scoped, so stderr is back to normal before the comparison, and the
            // library has been unregistered before capture.text() is read.
            wq5test::StderrCapture capture(dir / "stderr.txt");
            ZUB_APPL_ID appl = 0;
            ASSERT_EQ(ZUB1_RegisterApplication(&appl, "browsetest", 0, 0), 0);
            EXPECT_TRUE(wq5test::waitFor(dir.path, [&] { return wq5test::readFile(status).find(row.waitFor) != std::string::npos; }))
                << row.waitFor << " in " << wq5test::readFile(status);
            EXPECT_EQ(ZUB1_UnregisterApplication(&appl), 0);
            errors = capture.text();
        }
        std::vector<std::string> lines = libraryLines(errors);
        // Only as many lines as the row expects are compared. If the library printed fewer, the
        // shorter vector makes the check fail.
        lines.resize(std::min(lines.size(), row.lines.size()));
        EXPECT_EQ(lines, row.lines) << errors;
    }
    // The cleanup leaves no setting or state behind for the tests that run after this one.
    ASSERT_EQ(ZUB1SIM_Reset(), 0);
    for (const char* name : {"ZUB1_REPLAY", "ZUB1_CAPTURE", "ZUB1_BROWSE", "ZUB1_BROWSER", "ZUB1_BROWSER_FLAGS",
                             "ZUB1_STATUS_FILE"})
        unsetenv(name);
}

}  // namespace
