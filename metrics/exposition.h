// The Prometheus text exposition format (version 0.0.4), as node_exporter's
// textfile collector reads it: every family with its # HELP and # TYPE
// lines, then its samples, one a line. Texts are escaped here; callers
// pass names that are already valid metric and label names.
//
// Used by the collector, the collection library and the shipper; depends
// on the standard library alone.
#ifndef WQ5_METRICS_EXPOSITION_H
#define WQ5_METRICS_EXPOSITION_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace wq5metrics {

// One label of a sample; `value` is escaped when written.
struct Label {
    const char* name;
    std::string_view value;
};

// The bucket bounds of a histogram: each bound's `le` text as written
// ("0.005", "1", ...), ascending. The +Inf bucket is always added.
struct HistogramBounds {
    const char* const* le;
    size_t count;
};

// Builds the text of one exposition, family by family.
class Exposition {
public:
    Exposition() { m_text.reserve(4096); }

    // Starts a family: "# HELP <name> <help>" and "# TYPE <name> <type>";
    // `type` is "counter", "gauge" or "histogram". Every sample that follows
    // belongs to it until the next family.
    void family(const char* name, const char* type, std::string_view help);

    // "<name>{labels} <value>"; an empty label list writes no braces.
    void sample(const char* name, std::initializer_list<Label> labels, uint64_t value);
    void sample(const char* name, std::initializer_list<Label> labels, double value);
    // The same with a value already written as text (for an exact decimal
    // such as a sum of milliseconds in seconds).
    void sampleText(const char* name, std::initializer_list<Label> labels, std::string_view value);

    // The samples of one histogram series: the buckets (given one count
    // per bucket, `bounds.count + 1` of them with the +Inf one last; they
    // are written cumulative), then <base>_sum with `sum` as text and
    // <base>_count. `labels` go before `le` on every line.
    void histogram(const char* base, std::initializer_list<Label> labels, const HistogramBounds& bounds,
                   const uint64_t* counts, std::string_view sum);

    const std::string& text() const { return m_text; }

private:
    void name(const char* base, const char* suffix, std::initializer_list<Label> labels, const Label* extra);

    std::string m_text;
};

// A label value with backslash, double quote and line feed escaped.
std::string escapeLabelValue(std::string_view value);
// A HELP text with backslash and line feed escaped.
std::string escapeHelp(std::string_view help);
// A sample value: the shortest text that reads back as the same double;
// "+Inf", "-Inf" and "NaN" for those.
std::string formatValue(double value);
// `thousandths` / 1000 as an exact decimal text ("1.234", "0.005", "12").
std::string formatThousandths(uint64_t thousandths);

}  // namespace wq5metrics

#endif
