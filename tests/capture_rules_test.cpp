// How the capture groups exchanges into pages and fills their fields,
// one scenario per client in one capture written byte by byte
// (tests/support/packet_craft.h); each expected grouping and size follows
// from the packets by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/packet_craft.h"

namespace {

using namespace wq5test;
// How exchanges are grouped and filled, one scenario per client (and
// site), all in one capture: each row names an entry ("url status
// content/body sizes") and every entry of the table it landed in.
TEST(CaptureRulesTest, PagesJoinOnlyByTheirRulesAndFieldsFollowTheHeaders)
{
    TempDir dir;
    PacketFile out;
    uint16_t port = 42000;
    const auto connection = [&](int client, const std::string& server = "10.0.2.1") {
        return Tcp{out, port++, 80, "10.0.1." + std::to_string(client), server};
    };
    const auto referer = [](const std::string& url) { return "Referer: " + url + "\r\n"; };
    const std::string html1 = httpOk("text/html", "1"), html2 = httpOk("text/html", "22"), css = httpOk("text/css", "c");
    // Two open pages of one client with the same URL: the newer is joined.
    Tcp a1 = connection(1), a2 = connection(1);
    a1.open(0), a1.client(2, httpGet("/", "", "a.example")), a1.server(5, html1);
    a2.open(100), a2.client(102, httpGet("/", "", "a.example")), a2.server(105, html2);
    a1.client(200, httpGet("/a.css", referer("http://a.example/"), "a.example")), a1.server(205, css);
    // A Content-Encoding leaves the content size unknown.
    Tcp b = connection(2);
    b.open(0), b.client(2, httpGet("/z.js", "", "b.example"));
    b.server(5, httpOk("application/javascript", "0123456789", "Content-Encoding: gzip\r\n"));
    // Only a GET answered 200 with text/html opens a page.
    Tcp c = connection(3);
    c.open(0), c.client(2, "POST /form HTTP/1.1\r\nHost: c.example\r\nContent-Length: 1\r\n\r\nx"), c.server(5, html2);
    c.client(10, httpGet("/c.css", referer("http://c.example/form"), "c.example")), c.server(15, css);
    Tcp d = connection(4);
    d.open(0), d.client(2, httpGet("/", "", "d.example"));
    d.server(5, "HTTP/1.1 203 Non-Authoritative Information\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\n22");
    d.client(10, httpGet("/d.css", referer("http://d.example/"), "d.example")), d.server(15, css);
    Tcp d2 = connection(5);
    d2.open(0), d2.client(2, httpGet("/", "", "d2.example"));
    d2.server(5, "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\n22");
    d2.client(10, httpGet("/d.css", referer("http://d2.example/"), "d2.example")), d2.server(15, css);
    // The Referer must be the page's URL exactly (its query too), and the
    // client the page's.
    Tcp e = connection(6);
    e.open(0), e.client(2, httpGet("/", "", "e.example")), e.server(5, html2);
    e.client(10, httpGet("/e1.css", referer("http://e.example/?x"), "e.example")), e.server(12, css);
    e.client(20, httpGet("/e2.css", referer("http://e.example"), "e.example")), e.server(22, css);
    e.client(30, httpGet("/e3.css", referer("http://e.example/"), "e.example")), e.server(32, css);
    Tcp f = connection(7);
    f.open(40), f.client(42, httpGet("/f.css", referer("http://e.example/"), "e.example")), f.server(45, css);
    Tcp j = connection(11);
    j.open(0), j.client(2, httpGet("/?q=1", "", "j.example")), j.server(5, html1);
    j.client(10, httpGet("/j.css", referer("http://j.example/?q=1"), "j.example")), j.server(12, css);
    // A server name with '/' in it is no name: the address stands for it.
    Tcp g{out, port++, 443, "10.0.1.8", "10.0.2.8"};
    g.open(0), g.client(2, clientHello("g.example/evil")), g.server(4, tlsRecord(22, "srv")), g.close(6);
    // Pipelined answers go to the requests in order.
    Tcp h = connection(9);
    h.open(0), h.client(2, httpGet("/p1", "", "h.example") + httpGet("/p2", "", "h.example") + httpGet("/p3", "", "h.example"));
    h.server(5, httpOk("text/plain", "1") + "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\nnf" +
                    "HTTP/1.1 302 Found\r\nLocation: /p1\r\nContent-Length: 3\r\n\r\nmov");
    // A chunked body ends at its terminating chunk (after the trailer).
    const std::string chunks[] = {"4\r\nabcd\r\n", "6;ext=1\r\nefghij\r\n", "0\r\nX-Trailer: y\r\n\r\n"};
    Tcp i = connection(10);
    i.open(0), i.client(2, httpGet("/chunked", "", "i.example"));
    i.server(10, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks[0]);
    i.server(20, chunks[1]), i.server(30, chunks[2]);
    i.client(40, httpGet("/after", "", "i.example")), i.server(45, httpOk("text/plain", "ok"));
    out.writePcap(dir / "rules.pcap", 1);

    const Replayed got = replayPackets(dir.path, dir / "rules.pcap");
    const auto name = [](const Got& entry) {
        return entry.url + " " + std::to_string(entry.status) + " " + std::to_string(entry.contentSize) + "/" +
               std::to_string(entry.bodySize);
    };
    const int chunkedBody = static_cast<int>(chunks[0].size() + chunks[1].size() + chunks[2].size());
    const std::string chunked = "http://i.example/chunked 200 10/" + std::to_string(chunkedBody);
    const struct {
        std::string entry;
        std::vector<std::string> table;  // sorted
    } rows[] = {
        {"http://a.example/ 200 1/1", {"http://a.example/ 200 1/1"}},
        {"http://a.example/a.css 200 1/1", {"http://a.example/ 200 2/2", "http://a.example/a.css 200 1/1"}},
        {"http://b.example/z.js 200 -1/10", {"http://b.example/z.js 200 -1/10"}},
        {"http://c.example/form 200 2/2", {"http://c.example/form 200 2/2"}},
        {"http://c.example/c.css 200 1/1", {"http://c.example/c.css 200 1/1"}},
        {"http://d.example/ 203 2/2", {"http://d.example/ 203 2/2"}},
        {"http://d.example/d.css 200 1/1", {"http://d.example/d.css 200 1/1"}},
        {"http://d2.example/ 404 2/2", {"http://d2.example/ 404 2/2"}},
        {"http://d2.example/d.css 200 1/1", {"http://d2.example/d.css 200 1/1"}},
        {"http://e.example/ 200 2/2", {"http://e.example/ 200 2/2", "http://e.example/e3.css 200 1/1"}},
        {"http://e.example/e1.css 200 1/1", {"http://e.example/e1.css 200 1/1"}},
        {"http://e.example/e2.css 200 1/1", {"http://e.example/e2.css 200 1/1"}},
        {"http://e.example/f.css 200 1/1", {"http://e.example/f.css 200 1/1"}},
        {"http://j.example/?q=1 200 1/1", {"http://j.example/?q=1 200 1/1", "http://j.example/j.css 200 1/1"}},
        {"http://j.example/j.css 200 1/1", {"http://j.example/?q=1 200 1/1", "http://j.example/j.css 200 1/1"}},
        {"https://10.0.2.8:443/ -1 -1/-1", {"https://10.0.2.8:443/ -1 -1/-1"}},
        {"http://h.example/p1 200 1/1", {"http://h.example/p1 200 1/1"}},
        {"http://h.example/p2 404 2/2", {"http://h.example/p2 404 2/2"}},
        {"http://h.example/p3 302 3/3", {"http://h.example/p3 302 3/3"}},
        {chunked, {chunked}},
        {"http://i.example/after 200 2/2", {"http://i.example/after 200 2/2"}},
    };
    std::string all;
    for (const Got& entry : got.entries) all += "  " + name(entry) + "\n";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        const auto found = std::find_if(got.entries.begin(), got.entries.end(), [&](const Got& entry) { return name(entry) == row.entry; });
        ASSERT_NE(found, got.entries.end()) << "entries:\n" << all;
        std::vector<std::string> table;
        for (const Got& entry : got.entries) {
            if (entry.table == found->table) table.push_back(name(entry));
        }
        std::sort(table.begin(), table.end());
        EXPECT_EQ(table, row.table);
    }
    EXPECT_EQ(got.entries.size(), std::size(rows) + 2) << all;  // the newer page of a.example, e3.css
    const std::vector<const Got*> chunkedEntry = got.byUrl("http://i.example/chunked");
    ASSERT_EQ(chunkedEntry.size(), 1u);
    EXPECT_EQ(chunkedEntry[0]->receive, 20);  // from its first byte to its terminating chunk
}


}  // namespace
