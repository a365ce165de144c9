// Records made on several threads at once. Through the handler: every record
// reaches the log whole, none is lost, objects keep their page's GUID and
// sampling decision, and a sampler shared by threads keeps its exact count.
// Through the writer under a tiny size limit, several records under one
// lock: every record lands whole and exactly once across hundreds of
// rollovers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/mdwriter.h"
#include "tests/support/handler_fixture.h"
#include "tests/support/table_builder.h"

namespace {

using namespace wq5test;

const int HTTP_THREADS = 3, TABLES = 150, OBJECTS = 3;

// Thread t sends TABLES tables of a page http://s<t>/p<k> and its objects
// http://s<t>/p<k>/o<i>, or (the last two threads) of two video or audio entries.
void sendTables(DataHandler& handler, int t)
{
    const char* code = t < HTTP_THREADS ? "HTTP" : t == HTTP_THREADS ? "MSVD" : "MSAU";
    const auto process = t < HTTP_THREADS ? &DataHandler::processHttp
                                          : t == HTTP_THREADS ? &DataHandler::processVideo : &DataHandler::processAudio;
    for (int k = 0; k < TABLES; ++k) {
        const std::string page = "http://s" + std::to_string(t) + "/p" + std::to_string(k);
        zub1sim::Table table;
        table.entries.resize(t < HTTP_THREADS ? 1 + OBJECTS : 2);
        for (size_t i = 0; i < table.entries.size(); ++i) {
            zub1sim::Entry& e = table.entries[i];
            e.rdType = code;
            e.view = zub1sim::View::HTTP;  // media entries too, whose records leave this view unread
            e.httpEntryType = i == 0 ? 1 : 2;
            e.url = i == 0 ? page : page + "/o" + std::to_string(i);
        }
        (handler.*process)(laidOut(table).get());
    }
}

TEST(ConcurrentRecords, EveryRecordWholeNoneLostObjectsWithTheirPage)
{
    // At 50 % exactly every second page and media entry offered passes, whichever thread offers it.
    HandlerFixture fixture({{"WQ5_LOG_HTTP", "Y"}, {"WQ5_LOG_HTTPOBJ", "Y"}, {"WQ5_LOG_SAMPLE_PERCENTAGE", "50"}});
    std::vector<std::thread> threads;
    for (int t = 0; t < HTTP_THREADS + 2; ++t)
        threads.emplace_back(sendTables, std::ref(fixture.handler()), t);
    for (std::thread& t : threads)
        t.join();

    std::map<std::string, int> perTag;
    std::map<std::string, std::string> pageGuid;                    // page URL -> GUID of its record
    std::map<std::string, std::multiset<std::string>> objectGuids;  // page URL -> GUIDs of its objects
    std::set<std::string> ownGuids;                                  // of pages and media records
    for (const std::string& line : lines(fixture.log())) {
        const std::string tag = line.substr(1, line.find('>') - 1), footer = "</" + tag + ">\n";
        ASSERT_TRUE(line[0] == '<' && line.size() > 2 * footer.size() &&
                    line.compare(line.size() - footer.size(), footer.size(), footer) == 0) << "not whole: " << line;
        std::vector<std::string> columns;
        std::istringstream body(line.substr(tag.size() + 2, line.size() - tag.size() - 2 - footer.size()));
        for (std::string column; std::getline(body, column, '^');)
            columns.push_back(column);
        ASSERT_EQ(tag[0] == 'h' ? 46u : 31u, columns.size()) << line;
        ++perTag[tag];
        const std::string &guid = columns[4], &url = columns[22];
        if (tag == "hobj")
            objectGuids[url.substr(0, url.rfind('/'))].insert(guid);
        else
            EXPECT_TRUE(ownGuids.insert(guid).second) << "GUID " << guid << " carried by two records";
        if (tag == "hpage")
            pageGuid[url] = guid;
    }
    const int pages = HTTP_THREADS * TABLES / 2;
    EXPECT_EQ((std::map<std::string, int>{{"audio", TABLES}, {"hobj", pages * OBJECTS}, {"hpage", pages},
                                          {"video", TABLES}}),
              perTag);
    EXPECT_EQ(pageGuid.size(), objectGuids.size()) << "objects without their page, or pages without their objects";
    for (const auto& page : objectGuids)
        EXPECT_EQ(size_t(OBJECTS), page.second.count(pageGuid[page.first])) << "objects of " << page.first;
}

TEST(ConcurrentRecords, SharedSamplerKeepsItsExactCount)
{
    SampleControl sampler(50, 2, true);
    std::atomic<int> passed{0};
    std::vector<std::thread> threads(4);
    for (std::thread& t : threads)
        t = std::thread([&] {
            for (int i = 0; i < 1000; ++i) {
                passed += sampler.checkSampling();
                (void)sampler.logSamplesActive();  // read while other threads decide
            }
        });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(2000, passed.load());
}

TEST(ConcurrentRecords, WriterRollsOverWithEveryRecordWholeAndOnce)
{
    const int WRITERS = 4, RECORDS = 400, LIMIT = 256;
    const auto record = [](int t, int n) {  // padded so that records straddle the limit at every offset
        return "<rec t=" + std::to_string(t) + " n=" + std::to_string(n) + " pad=" +
               std::string(n % 97, static_cast<char>('a' + t)) + ">\n";
    };
    TempDir dir;
    {
        DataWriter writer(dir.path, "wq5", 7, 0);
        writer.setMaxSizeBytes(LIMIT);
        std::vector<std::thread> threads;
        for (int t = 0; t < WRITERS; ++t)
            threads.emplace_back([&, t] {
                struct : RecordFailures {
                    void failed(size_t index, bool, int error) override { ADD_FAILURE() << index << ": " << error; }
                } failures;
                // Thread t writes its records t + 1 at a time under one lock.
                for (int n = 0; n < RECORDS; n += t + 1) {
                    std::vector<std::string> batch;
                    std::vector<struct iovec> pieces;
                    for (int k = n; k < std::min(RECORDS, n + t + 1); ++k)
                        batch.push_back(record(t, k));
                    for (std::string& r : batch)
                        pieces.push_back({&r[0], r.size()});
                    DataWriterLock lock(writer);
                    lock.writeRecords(pieces.data(), pieces.size(), failures);
                }
            });
        for (std::thread& t : threads)
            t.join();
    }
    std::multiset<std::string> expected, found;
    for (int t = 0; t < WRITERS; ++t)
        for (int n = 0; n < RECORDS; ++n)
            expected.insert(record(t, n));
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path)) {
        const std::string text = readFile(entry.path());
        ++files;
        EXPECT_LE(text.size(), LIMIT + record(0, 387).size()) << entry.path() << ": beyond one record";
        for (const std::string& line : lines(text))
            found.insert(line);
    }
    EXPECT_GT(files, 200) << "the limit should have rolled the file hundreds of times";
    EXPECT_EQ(expected, found) << "records torn, lost or written twice";
}

}  // namespace
