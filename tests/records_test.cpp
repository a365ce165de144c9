// Whole records byte for byte (HTTP pages and objects, video and audio), the
// table walk, texts at their bounds and GUIDs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/handler_fixture.h"
#include "tests/support/table_builder.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace wq5test;
using zub1sim::Entry;
using zub1sim::Table;
using zub1sim::View;
typedef DataHandlerTestAccess Access;

// Page and object logging on; the fixture unsets every other WQ5_ variable first, so any setting
// not listed here is left unset.
const Settings HTTP_ON = {{"WQ5_LOG_HTTP", "Y"}, {"WQ5_LOG_HTTPOBJ", "Y"}};

// An entry with the common part of COMMON and type code `code`; a nonzero
// `httpType` makes it an HTTP entry of that type.
Entry makeEntry(const char* code, int httpType)
{
    Entry e;
    // COMMON shows how the stamp is written: the first four characters are skipped and the T
    // between date and time becomes the delimiter, giving 2024-03-05^12:34:56.
    e.stampText = "ABCD2024-03-05T12:34:56";
    e.textA = "client-a";
    e.textB = "srv-b";
    e.textC = "proxy-c";
    e.ulongValue = 4000000000u;
    e.intValue = -7;
    // The largest unsigned short. The record order differs from the field order: ushortA is
    // written after textB, and ushortB after textC.
    e.ushortA = 65535;
    e.ushortB = 8080;
    const int32_t ints[] = {1, 2, 3, 4, -5}, longs[] = {100, -200, 2147483647};
    std::copy(std::begin(ints), std::end(ints), e.intMetric);
    std::copy(std::begin(longs), std::end(longs), e.longMetric);
    e.rdType = code;
    if (httpType != 0) {
        e.view = View::HTTP;
        e.httpEntryType = httpType;
    }
    return e;
}
// Every column after the time, kept apart so TextBounds can pair it with shorter stamps.
const std::string COMMON_TAIL = "^-7^client-a^srv-b^65535^proxy-c^8080^1^2^3^4^-5^100^-200^2147483647^";
const std::string COMMON = "4000000000^2024-03-05^12:34:56" + COMMON_TAIL;

// A page with every HTTP field set; httpInt<k> holds 10 + k, httpInt0 99.
Entry makePage()
{
    Entry e = makeEntry("HTTP", 1);
    e.url = "http://www.example.com:8080/shop/cart.html?item=7#top";
    e.detailText1 = "GET";
    e.detailText2 = "200";
    e.detailText3 = "text/html";
    e.title = "Cart";
    e.httpText = "keep-alive";
    e.httpInt[0] = 99;
    // The distinct values 11 to 22 show the order in which the ints are written.
    for (int k = 1; k <= 12; ++k)
        e.httpInt[k] = 10 + k;
    return e;
}
// Read against makePage. The URL is written without its query and fragment. The ints go httpInt1
// to 4, then 8 to 12, then 7, 6 and 5. The URL is then split into host (without its port 8080),
// path, last path segment, query and fragment.
const std::string PAGE_TO_TITLE = "http://www.example.com:8080/shop/cart.html^GET^200^text/html^keep-alive^11^12^13^"
                                  "14^18^19^20^21^22^17^16^15^www.example.com^/shop/cart.html^cart.html^item=7^top^";

// An object http://h/<n> with httpInt0 n, its other fields empty.
Entry makeObject(int n)
{
    Entry e = makeEntry("HTTP", 2);
    e.httpInt[0] = n;
    e.url = "http://h/" + std::to_string(n);
    return e;
}

Entry makeMedia(const char* code, int int0, int int1 = 0, int int2 = 0)
{
    Entry e = makeEntry(code, 0);
    // Media entries carry three ints, written as the last three columns of a video record.
    e.view = View::MEDIA;
    e.mediaInt[0] = int0;
    e.mediaInt[1] = int1;
    e.mediaInt[2] = int2;
    return e;
}

// A record with the default delimiter.
std::string line(const std::string& tag, const std::string& guid, const std::string& columns,
                 const std::string& common = COMMON)
{
    // Each record is one line wrapped in its tag: a fixed head, the GUID, the common columns, then
    // the record's own columns with no trailing delimiter.
    return "<" + tag + ">v121^92^0^wq5coll^" + guid + "^" + common + columns + "</" + tag + ">\n";
}
std::string pageLine(const char* guid) { return line("hpage", guid, PAGE_TO_TITLE + "Cart^99"); }
std::string videoLine(const char* guid, const std::string& ints, const std::string& common = COMMON)
{
    // Empty media texts come out as N/A; the three ints close the record.
    return line("video", guid, "5^N/A^N/A^N/A^N/A^N/A^" + ints, common);
}
std::string objectLine(const std::string& n, const char* guid)
{
    // An object whose texts are empty: its detail texts, query, fragment and title are N/A and its
    // twelve ints 0. Host h, path /n and file n follow, and httpInt0 n ends it.
    return line("hobj", guid, "http://h/" + n + "^N/A^N/A^N/A^N/A^0^0^0^0^0^0^0^0^0^0^0^0^h^/" + n + "^" + n +
                                  "^N/A^N/A^N/A^" + n);
}

TEST(HttpRecords, PagesAndObjectsBySwitchAndSampling)
{
    // tables: P page, O object (numbered from 1 in order), | the next table;
    // records: P@g page record, On@g record of object n, with GUID g.
    const struct { const char* what; Settings settings; const char* tables, *records; int lastGuid; } rows[] = {
        {"both on: a page and its three objects share its GUID", HTTP_ON, "POOO", "P@0 O1@0 O2@0 O3@0", 0},
        {"page switch off: objects carry the unwritten page's GUID, the next page moves it on",
         {{"WQ5_LOG_HTTP", "N"}, {"WQ5_LOG_HTTPOBJ", "Y"}}, "POOO|PO", "O1@0 O2@0 O3@0 O4@1", 1},
        {"only secure HTTP on: nothing written, every page makes a GUID", {{"WQ5_LOG_HTTPS", "Y"}}, "POP", "", 1},
        {"objects before any page share the GUID the first one made", HTTP_ON, "OO|O", "O1@0 O2@0 O3@0", 0},
        {"50 %: objects follow their page; one heading a table follows the latest page",
         {{"WQ5_LOG_HTTP", "Y"}, {"WQ5_LOG_HTTPOBJ", "Y"}, {"WQ5_LOG_SAMPLE_PERCENTAGE", "50"}}, "POPO|OPO",
         "P@0 O1@0 P@2 O4@2", 2},
    };
    // A new fixture per row restarts the GUID counter at 0 and every sampler.
    for (const auto& r : rows) {
        HandlerFixture fixture(r.settings);
        std::istringstream tables(r.tables);
        // Objects are numbered across tables, so each one matches its On in the records string.
        int object = 0;
        // Each |-separated part is its own processHttp call, so the rows show what the handler
        // carries from one table to the next.
        for (std::string table; std::getline(tables, table, '|');) {
            Table t;
            for (char kind : table)
                t.entries.push_back(kind == 'P' ? makePage() : makeObject(++object));
            fixture.handler().processHttp(laidOut(t).get());
        }
        std::string expected;
        std::istringstream records(r.records);
        for (std::string t; records >> t;) {
            const char* guid = GUID[t.back() - '0'];
            // For O12@0, the substring from 1 of length find('@') - 1 = 2 is 12.
            expected += t[0] == 'P' ? pageLine(guid) : objectLine(t.substr(1, t.find('@') - 1), guid);
        }
        EXPECT_EQ(expected, fixture.log()) << r.what;
        // A GUID is made even when nothing is written, as the secure-HTTP row shows with two
        // unwritten pages.
        EXPECT_EQ(GUID[r.lastGuid], Access::lastGuid(fixture.handler())) << r.what;
    }
}

TEST(HttpRecords, TitleColumn)
{
    // Only exactly NO_TITLE_FOUND, a missing title or an empty title become N/A; a longer or
    // shorter text is written as it stands.
    const struct { const char* title, *column; } rows[] = {{"Cart", "Cart"}, {"NO_TITLE_FOUND", "N/A"},
        {nullptr, "N/A"}, {"", "N/A"}, {"NO_TITLE_FOUND!", "NO_TITLE_FOUND!"}, {"NO_TITLE", "NO_TITLE"}};
    for (const auto& r : rows) {
        HandlerFixture fixture(HTTP_ON);
        Entry page = makePage();
        if (r.title == nullptr)
            page.title.reset();
        else
            page.title = r.title;
        fixture.handler().processHttp(laidOut(tableOf({page})).get());
        EXPECT_EQ(line("hpage", GUID[0], PAGE_TO_TITLE + r.column + "^99"), fixture.log())
            << "title <" << (r.title != nullptr ? r.title : "null") << ">";
    }
}

TEST(HttpRecords, DelimiterInDetailTextsIsSubstitutedInPlaceBeforeTheTitleTest)
{
    // With _ as delimiter and - as its substitute, every detail text changes. The title becomes
    // NO-TITLE-FOUND before the title test and so is written as text. The missing detailText2 and
    // empty detailText3 both come out N/A. In the slash row the title has no slash to replace, so
    // it still matches and is written as N/A.
    const struct { const char* delimiter, *sub, *urlAfter, *record; } rows[] = {
        {"_", "-", "http://h/my-page.html?a-b=1#x-y",
         "<hpage>v121_92_0_wq5coll_1a2b4d000000123400000000wq5coll_"
         "4000000000_2024-03-05_12:34:56_-7_a_b/c_srv-b_65535_proxy-c_8080_1_2_3_4_-5_100_-200_2147483647_"
         "http://h/my-page.html_GET-X/Y_N/A_N/A_gz-ip_11_12_13_14_18_19_20_21_22_17_16_15_"
         "h_/my-page.html_my-page.html_a-b=1_x-y_NO-TITLE-FOUND_99</hpage>\n"},
        // The URL loses its "//" and so its host; "N/A" keeps its "/".
        {"/", "_", "http:__h_my_page.html?a_b=1#x_y",
         "<hpage>v121/92/0/wq5coll/1a2b4d000000123400000000wq5coll/"
         "4000000000/2024-03-05/12:34:56/-7/a_b/c/srv-b/65535/proxy-c/8080/1/2/3/4/-5/100/-200/2147483647/"
         "http:__h_my_page.html/GET_X_Y/N/A/N/A/gz_ip/11/12/13/14/18/19/20/21/22/17/16/15/"
         "N/A/__h_my_page.html/__h_my_page.html/a_b=1/x_y/N/A/99</hpage>\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string("delimiter ") + r.delimiter);
        HandlerFixture fixture({{"WQ5_LOG_HTTP", "Y"}, {"WQ5_FIELD_DELIMITER", r.delimiter}, {"WQ5_SUB_CHAR", r.sub}});
        Entry e = makePage();
        e.textA = "a_b/c";  // a common text: never substituted
        e.url = "http://h/my_page.html?a_b=1#x_y";
        e.detailText1 = "GET_X/Y";
        e.detailText2.reset();
        e.detailText3 = "";
        e.title = "NO_TITLE_FOUND";
        e.httpText = "gz_ip";
        const TablePtr table = laidOut(tableOf({e}));
        // The URL pointer is taken from the laid-out table before processing, so the later check
        // reads the very bytes the handler rewrote in place.
        const ZUB_RESPONSE_TIME_DATA* laid = zubEntry(table.get(), 0);
        const char* url = zubText(laid, laid->detail.url);
        TraceCapture trace(TRC_DETAIL);
        fixture.handler().processHttp(table.get());
        EXPECT_EQ(r.record, fixture.log());
        EXPECT_STREQ(r.urlAfter, url);
        EXPECT_EQ(1, trace.count("    url <http://h/my_page.html?a_b=1#x_y>")) << "traced before the substitution";
    }
}

TEST(MediaRecords, FiftyPercentCountsEveryEntryOfTheTable)
{
    HandlerFixture fixture({{"WQ5_LOG_SAMPLE_PERCENTAGE", "50"}, {"WQ5_LOG_HTTP", "Y"}});
    Table t;
    for (int i = 0; i < 4; ++i)
        t.entries.push_back(makeMedia("MSVD", i));
    t.entries[2].registeredFlag = 0;  // only the first entry's flag counts
    const TablePtr videos = laidOut(t);
    // Entries 0 and 2 pass and are written with GUIDs 0 and 1; entries 1 and 3 are dropped.
    fixture.handler().processVideo(videos.get());
    fixture.handler().processAudio(videos.get());  // video entries in an audio table: passed over
    // The sampler passes entries 0 and 2 again, which are no video entries now.
    t.entries[0].rdType = t.entries[2].rdType = "HTTP";
    // If the sampler counted only video entries, entry 1 would pass here and be written; the empty
    // output shows the count includes every entry.
    fixture.handler().processVideo(laidOut(t).get());
    // The HTTP page sampler has not moved: its first page passes.
    fixture.handler().processHttp(laidOut(tableOf({makePage()})).get());
    // Each video record takes a GUID, so the page gets GUID 2.
    EXPECT_EQ(videoLine(GUID[0], "0^0^0") + videoLine(GUID[1], "2^0^0") + pageLine(GUID[2]), fixture.log());
}

TEST(TableWalk, TablesWithNothingToWalkWriteNothingAndMoveNoSampler)
{
    // disconnects counts registrationsLost over all three process calls. An unregistered first
    // entry reports once per call, even at count 0, while a table with no entry area reports none.
    const struct { const char* what; int32_t count; bool entries; uint32_t firstFlag; int disconnects; } rows[] = {
        {"first entry unregistered, later ones valid", 2, true, 0, 3}, {"negative count", -1, true, 1, 0},
        {"most negative count", INT32_MIN, true, 1, 0}, {"zero count", 0, true, 1, 0},
        {"zero count, first entry unregistered: the flag is read first", 0, true, 0, 3},
        {"no entry area", 2, false, 0, 0}};
    const auto all = {&DataHandler::processHttp, &DataHandler::processVideo, &DataHandler::processAudio};
    for (const auto& r : rows) {
        HandlerFixture fixture({{"WQ5_LOG_HTTP", "Y"}, {"WQ5_LOG_SAMPLE_PERCENTAGE", "50"}});
        Table t;
        if (r.entries) {  // without entries, no entry area and so no flag
            t.entries = {makePage(), makeMedia("MSVD", 1)};
            t.entries[0].registeredFlag = r.firstFlag;
        }
        t.entryCount = r.count;
        const TablePtr table = laidOut(t);
        TraceCapture trace(TRC_DETAIL);
        for (auto process : all)
            (fixture.handler().*process)(table.get());
        std::string decisions;  // a sampler that has counted nothing passes one record, then drops one
        for (int kind = 0; kind < 6; ++kind)
            decisions += Access::sampler(fixture.handler(), kind / 2).checkSampling() ? 'K' : '-';
        // Joining the log and the last GUID checks that both are empty in one comparison.
        EXPECT_EQ("", fixture.log() + Access::lastGuid(fixture.handler())) << r.what << ": no record, no GUID";
        EXPECT_EQ(r.disconnects, fixture.registrationsLost()) << r.what;
        EXPECT_EQ("K-K-K-", decisions) << r.what;
    }
    // Null tables; a log that cannot be opened.
    HandlerFixture fixture(HTTP_ON);
    // Removing the empty log directory makes opening the log fail; rmdir succeeds only because
    // nothing has been written yet.
    ASSERT_EQ(0, rmdir(fixture.logDir().c_str()));
    const TablePtr table = laidOut(tableOf({makePage(), makePage(), makeMedia("MSVD", 1)}));
    TraceCapture trace(TRC_ERROR);
    // Each process call first gets a null table, which adds no failed open, then the real one.
    for (auto process : all) {
        (fixture.handler().*process)(nullptr);
        (fixture.handler().*process)(table.get());
    }
    // Three failed opens: two pages from processHttp and the video from processVideo; processAudio
    // finds no audio entry.
    EXPECT_EQ(3, trace.count("Failed to open log file.")) << "each record tells, the walk goes on";
    // GUIDs 0 to 2 were made for the three records, though none reached the log.
    EXPECT_EQ(GUID[2], Access::lastGuid(fixture.handler()));
}

TEST(TextBounds, TextsFillingTheirFieldOrShortStampsAreReadWithinThem)
{
    HandlerFixture fixture(HTTP_ON);
    Entry full = makePage();
    full.stampText = "ABCD2024-03-05T12:34:56.7890123X";  // all 32 characters, no NUL
    // Each text fills its field exactly, as the stamp does, so the handler must stop at the
    // field's end rather than at a NUL.
    full.textA = std::string(40, 'A');
    full.textB = std::string(16, 'B');
    full.textC = std::string(24, 'C');
    // Full texts holding the delimiter, each followed by a number whose bytes are all the delimiter.
    full.httpText = "^" + std::string(30, 'h') + "^";
    // 0x5E5E5E5E is four '^' bytes. It is written as the decimal 1583242846, untouched by
    // substitution.
    full.httpInt[0] = 0x5E5E5E5E;
    Entry video = makeMedia("MSVD", 0x5E5E5E5E);
    // The media text fills the sixth column, where videoLine has its last N/A.
    video.mediaText = "^" + std::string(30, 'm') + "^";
    Table t = tableOf({full, video});
    // Short stamps: 16 characters give the date and the first digit of the time. 8 characters give
    // only 2024 with an empty time, and an empty stamp leaves both columns empty.
    const char* const stamps[][2] = {{"ABCD2024-03-05T1", "2024-03-05^1"}, {"ABCD2024", "2024^"}, {"", "^"}};
    for (int i = 2; i < 5; ++i) {
        t.entries.push_back(makeEntry("MSVD", 0));
        t.entries.back().stampText = stamps[i - 2][0];
    }
    const TablePtr table = laidOut(t);
    // processHttp writes only the page; the video call then writes the other four entries with
    // GUIDs 1 to 4.
    fixture.handler().processHttp(table.get());
    fixture.handler().processVideo(table.get());

    std::string page = PAGE_TO_TITLE + "Cart^1583242846";
    // Each ^ in the full httpText is written as _.
    page.replace(page.find("keep-alive"), 10, "_" + std::string(30, 'h') + "_");
    std::string expected = line("hpage", GUID[0], page,
                                "4000000000^2024-03-05^12:34:56^-7^" + std::string(40, 'A') + "^" +
                                    std::string(16, 'B') + "^65535^" + std::string(24, 'C') +
                                    "^8080^1^2^3^4^-5^100^-200^2147483647^") +
                           line("video", GUID[1], "5^N/A^N/A^N/A^N/A^_" + std::string(30, 'm') + "_^1583242846^0^0");
    for (int i = 2; i < 5; ++i)
        expected += videoLine(GUID[i], "0^0^0", "4000000000^" + std::string(stamps[i - 2][1]) + COMMON_TAIL);
    EXPECT_EQ(expected, fixture.log());
}

TEST(TextBounds, RecordsAroundAndBeyondTheBufferAreWrittenWhole)
{
    // Records of `length` bytes, reached through detailText1.
    const struct { std::string tag; size_t length; } rows[] = {
        {"video", 32767}, {"video", 32768}, {"video", 32769}, {"hobj", 32768}, {"hobj", 90000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tag + " record of " + std::to_string(r.length) + " bytes");
        HandlerFixture fixture(HTTP_ON);
        const bool video = r.tag == "video";
        const std::string head = "<" + r.tag + ">v121^92^0^wq5coll^" + GUID[0] + "^" + COMMON +
                                 (video ? "5^N/A^" : "http://h/1^");
        const std::string tail = (video ? "^N/A^N/A^N/A^1^2^3</video>\n"
                                        : "^N/A^N/A^N/A^0^0^0^0^0^0^0^0^0^0^0^0^h^/1^1^N/A^N/A^N/A^1</hobj>\n");
        // The pad makes head + pad + tail exactly `length` bytes; head and tail are far shorter
        // than the smallest length, so the size stays positive.
        const std::string pad(r.length - head.size() - tail.size(), 'x');
        Entry e = video ? makeMedia("MSVD", 1, 2, 3) : makeObject(1);
        e.detailText1 = pad;
        const TablePtr table = laidOut(tableOf({e}));
        TraceCapture trace(TRC_ERROR);
        video ? fixture.handler().processVideo(table.get()) : fixture.handler().processHttp(table.get());
        EXPECT_EQ(head + pad + tail, fixture.log());
        // No error trace: a record longer than 32768 bytes is still written in one piece.
        EXPECT_TRUE(trace.lines().empty());
    }
}

TEST(Guid, MadeOfItsPartsCutAfter64CharactersCounterWraps)
{
    // 64 characters: the 24 of the fixed parts and 40 of the 100-character name.
    const std::string cut = "1a2b4d000000123400000000" + std::string(40, 'n');
    const struct { unsigned long pid; time_t time; int random; uint32_t counter; std::string name;
                   const char* calls; std::vector<std::string> guids; } rows[] = {  // calls: n generateGuid, l getGuid
        {6699, 1291845632, 4660, 0, "wq5coll", "nnl", {GUID[0], GUID[1], GUID[1]}},
        {16, 32, 48, 0, "x", "llnl", {"10203000000000x", "10203000000000x", "10203000000001x", "10203000000001x"}},
        {1, 2, 3, 0xFFFFFFFEu, "c", "nnnn", {"123fffffffec", "123ffffffffc", "12300000000c", "12300000001c"}},
        {6699, 1291845632, 4660, 0, std::string(100, 'n'), "nl", {cut, cut}}};
    // The parts are lowercase hex without padding, then the counter as eight hex digits, then the
    // name. Pid 6699 is 1a2b, time 1291845632 is 4d000000 and random 4660 is 1234. getGuid returns
    // the latest GUID, making one when none exists, and the counter wraps from ffffffff to
    // 00000000.
    for (const auto& r : rows) {
        HandlerFixture fixture;
        DataHandler& handler = fixture.handler();
        Access::fixGuid(handler, r.pid, r.time, r.random, r.counter, r.name);
        std::vector<std::string> guids;
        for (const char* call = r.calls; *call != '\0'; ++call)
            guids.push_back(*call == 'n' ? handler.generateGuid() : handler.getGuid());
        EXPECT_EQ(r.guids, guids) << "name " << r.name.substr(0, 10) << ", calls " << r.calls;
    }
}

}  // namespace
