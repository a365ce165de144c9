// Sampling: from the configured percentage to factor and mode, the fixed
// pattern a sampler keeps, and the three samplers counting apart.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/handler_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

using wq5test::HandlerFixture;
typedef DataHandlerTestAccess Access;

// The next `n` decisions of `sampler` (K passes, - dropped); logSamplesActive
// must repeat each one.
std::string pattern(SampleControl& sampler, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        const bool passed = sampler.checkSampling();
        EXPECT_EQ(passed, sampler.logSamplesActive()) << "after record " << i + 1;
        out += passed ? 'K' : '-';
    }
    return out;
}

TEST(Sampling, EachPercentageGivesItsFactorModeTraceAndPattern)
{
    // Every threshold and the value just below it. Skip mode drops the last
    // of every `factor` records, keep mode passes only the first; 100 % and
    // 0 (which stands for 100 and is not traced) pass every record.
    const struct { int percent, factor; bool skip; } rows[] = {
        {100, 100, true}, {99, 100, true}, {98, 50, true}, {97, 34, true}, {96, 25, true}, {95, 20, true},
        {94, 10, true},   {90, 10, true},  {89, 7, true},  {85, 7, true},  {84, 5, true},  {80, 5, true},
        {79, 4, true},    {70, 4, true},   {69, 3, true},  {60, 3, true},  {59, 2, true},  {45, 2, true},
        {44, 3, false},   {30, 3, false},  {29, 4, false}, {25, 4, false}, {24, 5, false}, {20, 5, false},
        {19, 6, false},   {15, 6, false},  {14, 10, false}, {10, 10, false}, {9, 14, false}, {7, 14, false},
        {6, 16, false},   {5, 20, false},  {4, 25, false}, {3, 33, false}, {2, 50, false}, {1, 100, false},
        {0, 0, false}};
    for (const auto& r : rows) {
        TraceCapture trace(TRC_DETAIL);
        HandlerFixture fixture(wq5test::Settings{{"WQ5_LOG_SAMPLE_PERCENTAGE", std::to_string(r.percent)}});
        const std::string expected = "log pct = " + std::to_string(r.percent) + " factor = " +
                                     std::to_string(r.factor) + " skipMode = " + (r.skip ? "true" : "false");
        std::set<std::string> traced;  // of every handler built: the manager's own and the fixture's
        for (const std::string& line : trace.lines())
            if (line.find("log pct = ") != std::string::npos)
                traced.insert(line.substr(line.find("log pct = "), line.size() - line.find("log pct = ") - 1));
        EXPECT_EQ(r.percent == 0 ? std::set<std::string>() : std::set<std::string>{expected}, traced);
        std::string decisions;
        for (int i = 0; i < 250; ++i)
            decisions += r.percent % 100 == 0 || (r.skip ? i % r.factor != r.factor - 1 : i % r.factor == 0) ? 'K' : '-';
        SampleControl& sampler = Access::sampler(fixture.handler(), 1);
        EXPECT_TRUE(sampler.logSamplesActive()) << r.percent << " %, before the first record";
        EXPECT_EQ(decisions, pattern(sampler, decisions.size())) << r.percent << " %";
    }
}

TEST(SampleControl, TheThreeSamplersCountApart)
{
    HandlerFixture fixture(wq5test::Settings{{"WQ5_LOG_SAMPLE_PERCENTAGE", "60"}});  // K K -
    SampleControl& http = Access::sampler(fixture.handler(), 0);
    SampleControl& video = Access::sampler(fixture.handler(), 1);
    SampleControl& audio = Access::sampler(fixture.handler(), 2);
    EXPECT_EQ("KK-K", pattern(video, 4));
    EXPECT_EQ("KK", pattern(audio, 2));
    EXPECT_EQ("KK-KK", pattern(http, 5));
    EXPECT_EQ("K-", pattern(video, 2));
    EXPECT_EQ("-K", pattern(audio, 2));
    EXPECT_EQ("-", pattern(http, 1));
}

}  // namespace
