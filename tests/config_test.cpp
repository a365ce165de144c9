// Settings read from the environment: defaults, parsing rules and the one
// correction the collector reports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/moq.h"
#include "src/mcfg.h"
#include "tests/support/trace_capture.h"

namespace {

// Checks how Config reads its settings from the environment. Each row of the table clears every
// variable in SETTINGS, sets its own, builds a Config under a trace capture, and compares a
// pipe-joined rendering of its getters with the expected string. The same run checks the detail
// line giving the delimiter and sub char, and the correction message for the sample percentage. A
// second test checks that the constructor traces its entry and exit only when the flow class is in
// the mask. Clearing SETTINGS before each row keeps one row's variables from reaching the next.
const char* const SETTINGS[] = {"WQ5_COLLECTOR_ID",   "WQ5_LOG_DIR",        "WQ5_LOG_KEEPDAYS",  "WQ5_LOG_SAMPLE_PERCENTAGE",
                                "WQ5_LOG_MAX_SIZE_MB", "WQ5_LOG_HTTP",      "WQ5_LOG_HTTPOBJ",   "WQ5_LOG_HTTPS",
                                "WQ5_LOG_MS_VIDEO",    "WQ5_LOG_MS_AUDIO",  "WQ5_LOG_REAL_VIDEO", "WQ5_LOG_REAL_AUDIO",
                                "WQ5_LOG_QUICKTIME",   "WQ5_FIELD_DELIMITER", "WQ5_SUB_CHAR"};

// Name ("<host>": this machine's), log directory, keep days, percent, max
// size, the switches (HTTP, objects, secure HTTP, MS video and audio, Real
// video and audio, QuickTime), delimiter, substitute.
std::string settingsOf(const Config& c)
{
    // The buffer starts zeroed and gethostname gets one byte less, so the name stays terminated
    // even if it is cut short.
    char host[256] = {0};
    gethostname(host, sizeof(host) - 1);
    // A name equal to this machine's host name is shown as "<host>", so the expected strings hold
    // on any machine.
    std::string s = (c.getName() == host ? "<host>" : c.getName()) + "|" + c.getLogDir() + "|" +
                    std::to_string(c.getKeepDays()) + "|" + std::to_string(c.getLogPercent()) + "|" +
                    std::to_string(c.getLogMaxSize()) + "|";
    // One Y or N per switch in this fixed order, e.g. "YNYNYNNN" means HTTP, secure HTTP and MS
    // audio are on.
    for (bool on : {c.logHttp(), c.logHttpObj(), c.logHttpSecure(), c.logMSVideo(), c.logMSAudio(), c.logRealVideo(),
                    c.logRealAudio(), c.logQuickTime()})
        s += on ? 'Y' : 'N';
    return s + "|" + c.getDelimiter() + "|" + c.getSubChar();
}

// Host name, "log", 7 keep days, 100 percent, max size 0, every switch off, '^' as delimiter and
// '_' as sub char.
const std::string DEFAULTS = "<host>|log|7|100|0|NNNNNNNN|^|_";

const struct {
    const char* title;
    std::vector<std::pair<const char*, const char*>> env;
    std::string settings;
    std::string message;  // the one error line expected, if any
} CASES[] = {
    {"nothing set", {}, DEFAULTS, ""},
    {"empty collector id takes the host name", {{"WQ5_COLLECTOR_ID", ""}}, DEFAULTS, ""},
    {"collector id", {{"WQ5_COLLECTOR_ID", "probe-7"}}, "probe-7|log|7|100|0|NNNNNNNN|^|_", ""},
    {"log dir as is", {{"WQ5_LOG_DIR", "/var/x y"}}, "<host>|/var/x y|7|100|0|NNNNNNNN|^|_", ""},
    {"empty log dir takes the default", {{"WQ5_LOG_DIR", ""}}, DEFAULTS, ""},
    {"percent above 100", {{"WQ5_LOG_SAMPLE_PERCENTAGE", "150"}}, DEFAULTS,
     "WQ5_LOG_SAMPLE_PERCENTAGE value of 150 corrected to 100"},
    {"percent below 0", {{"WQ5_LOG_SAMPLE_PERCENTAGE", "-5"}}, DEFAULTS,
     "WQ5_LOG_SAMPLE_PERCENTAGE value of -5 corrected to 100"},
    {"percent too large for an int", {{"WQ5_LOG_SAMPLE_PERCENTAGE", "99999999999"}}, DEFAULTS,
     "WQ5_LOG_SAMPLE_PERCENTAGE value of 2147483647 corrected to 100"},
    {"percent 0 stays", {{"WQ5_LOG_SAMPLE_PERCENTAGE", "0"}}, "<host>|log|7|0|0|NNNNNNNN|^|_", ""},
    {"percent not a number", {{"WQ5_LOG_SAMPLE_PERCENTAGE", "abc"}}, "<host>|log|7|0|0|NNNNNNNN|^|_", ""},
    {"percent with a sign after it", {{"WQ5_LOG_SAMPLE_PERCENTAGE", "50%"}}, "<host>|log|7|50|0|NNNNNNNN|^|_", ""},
    {"percent 100 stays", {{"WQ5_LOG_SAMPLE_PERCENTAGE", "100"}}, DEFAULTS, ""},
    {"keep days negative", {{"WQ5_LOG_KEEPDAYS", "-1"}}, "<host>|log|-1|100|0|NNNNNNNN|^|_", ""},
    {"keep days not a number", {{"WQ5_LOG_KEEPDAYS", "x3"}}, "<host>|log|0|100|0|NNNNNNNN|^|_", ""},
    {"keep days too large for an int: held, not wrapped", {{"WQ5_LOG_KEEPDAYS", "4294967297"}},
     "<host>|log|2147483647|100|0|NNNNNNNN|^|_", ""},
    {"max size leading digits", {{"WQ5_LOG_MAX_SIZE_MB", "12MB"}}, "<host>|log|7|100|12|NNNNNNNN|^|_", ""},
    {"switches: y, Yes, Y count; no, N, 1, true, on do not",
     {{"WQ5_LOG_HTTP", "y"}, {"WQ5_LOG_HTTPOBJ", "no"}, {"WQ5_LOG_HTTPS", "Yes"}, {"WQ5_LOG_MS_VIDEO", "1"},
      {"WQ5_LOG_MS_AUDIO", "Y"}, {"WQ5_LOG_REAL_VIDEO", "true"}, {"WQ5_LOG_REAL_AUDIO", "on"},
      {"WQ5_LOG_QUICKTIME", "N"}},
     "<host>|log|7|100|0|YNYNYNNN|^|_", ""},
    {"every switch on",
     {{"WQ5_LOG_HTTP", "Y"}, {"WQ5_LOG_HTTPOBJ", "Y"}, {"WQ5_LOG_HTTPS", "Y"}, {"WQ5_LOG_MS_VIDEO", "Y"},
      {"WQ5_LOG_MS_AUDIO", "Y"}, {"WQ5_LOG_REAL_VIDEO", "Y"}, {"WQ5_LOG_REAL_AUDIO", "Y"}, {"WQ5_LOG_QUICKTIME", "Y"}},
     "<host>|log|7|100|0|YYYYYYYY|^|_", ""},
    {"delimiter and sub char: first character only", {{"WQ5_FIELD_DELIMITER", "|;"}, {"WQ5_SUB_CHAR", "-+"}},
     "<host>|log|7|100|0|NNNNNNNN|||-", ""},
    {"empty delimiter and sub char take their defaults", {{"WQ5_FIELD_DELIMITER", ""}, {"WQ5_SUB_CHAR", ""}},
     DEFAULTS, ""},
};

TEST(ConfigTest, SettingsTable)
{
    for (const auto& c : CASES) {
        SCOPED_TRACE(c.title);
        for (const char* name : SETTINGS)
            unsetenv(name);
        for (const auto& kv : c.env)
            setenv(kv.first, kv.second, 1);
        // Error and detail classes, so both the delimiter line and any correction message are
        // captured.
        TraceCapture trace(TRC_ERROR | TRC_DETAIL);
        Config config;
        EXPECT_EQ(c.settings, settingsOf(config));
        EXPECT_EQ(config.getVersion() + " " + config.getLogSuffix(), "v121 wq5");
        // The last three characters are delimiter, '|', sub char: for "…|||-" they are "||-",
        // giving detail[0] '|' and detail[2] '-'.
        const std::string detail = c.settings.substr(c.settings.size() - 3);
        EXPECT_EQ(trace.count(std::string("delimiter <") + detail[0] + "> sub char <" + detail[2] + ">"), 1);
        // Exactly one correction in rows with a message, none in the others.
        EXPECT_EQ(trace.count("corrected to 100"), c.message.empty() ? 0 : 1);
        EXPECT_TRUE(c.message.empty() || trace.count(c.message) == 1) << c.message;
    }
    // Cleared again so later tests start from an environment without these settings.
    for (const char* name : SETTINGS)
        unsetenv(name);
}

TEST(ConfigTest, FlowEventsOnlyWithFlowClass)
{
    for (const int mask : {TRC_FLOW, TRC_ERROR | TRC_INFO}) {
        TraceCapture trace(mask);
        Config config;
        // The environment is left clear by the table test, so nothing is corrected and the error
        // and info classes see no line.
        const int flow = mask == TRC_FLOW ? 1 : 0;
        EXPECT_EQ(trace.lines().size(), 2u * flow);
        // With the flow class the two lines are the constructor's entry and exit, one each.
        EXPECT_EQ(trace.count("> Config::Config") + trace.count("< Config::Config"), 2 * flow);
    }
}

}  // namespace
