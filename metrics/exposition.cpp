/*
 * Writes the Prometheus text exposition into one growing string. The free functions escape texts
 * and format numbers. Exposition appends family headers, plain samples and histogram series, each
 * through its private name() helper, which writes the metric name and its braced labels. Lines are
 * appended strictly in call order and nothing reorders them, so a caller must call family() before
 * that family's samples.
 */
#include "metrics/exposition.h"

#include <charconv>
#include <cmath>

namespace wq5metrics {

namespace {

void appendNumber(std::string& out, uint64_t value)
{
    // The largest uint64_t has 20 decimal digits, so 24 bytes always hold the result and to_chars
    // cannot fail here.
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, static_cast<size_t>(result.ptr - digits));
}

// Backslash and line feed are always escaped; a double quote only when `quotes` is set, which
// holds for label values but not for HELP texts.
void appendEscaped(std::string& out, std::string_view text, bool quotes)
{
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '"' && quotes)
            out += "\\\"";
        else
            out += c;
    }
}

void appendLabel(std::string& out, const Label& label, bool first)
{
    // Every label after the first is preceded by a comma, which gives a{x="1",y="2"}.
    if (!first)
        out += ',';
    out += label.name;
    out += "=\"";
    appendEscaped(out, label.value, true);
    out += '"';
}

}  // namespace

std::string escapeLabelValue(std::string_view value)
{
    std::string out;
    appendEscaped(out, value, true);
    return out;
}

std::string escapeHelp(std::string_view help)
{
    std::string out;
    appendEscaped(out, help, false);
    return out;
}

std::string formatValue(double value)
{
    // to_chars would write "nan" or "inf", which the format does not accept, so these values are
    // written by hand.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    char text[32];
    // to_chars without a format writes the shortest text that reads back as the same double; 32
    // bytes hold any such text.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string formatThousandths(uint64_t thousandths)
{
    std::string out;
    appendNumber(out, thousandths / 1000);
    uint64_t rest = thousandths % 1000;
    if (rest != 0) {
        // The remainder is written as exactly three digits and its trailing zeros are then
        // dropped. For 1230 that gives "1" and "230", then ".23", so "1.23". For 5 it gives
        // "0.005". For 12000 the remainder is 0, so no point is written and the result is "12".
        char fraction[4] = {static_cast<char>('0' + rest / 100), static_cast<char>('0' + rest / 10 % 10),
                            static_cast<char>('0' + rest % 10), '\0'};
        size_t length = 3;
        // This loop stops because the remainder is non-zero here, so at least one of the three
        // digits is not '0'.
        while (fraction[length - 1] == '0')
            --length;
        out += '.';
        out.append(fraction, length);
    }
    return out;
}

void Exposition::family(const char* name, const char* type, std::string_view help)
{
    m_text += "# HELP ";
    m_text += name;
    m_text += ' ';
    appendEscaped(m_text, help, false);
    m_text += "\n# TYPE ";
    m_text += name;
    m_text += ' ';
    m_text += type;
    m_text += '\n';
}

void Exposition::name(const char* base, const char* suffix, std::initializer_list<Label> labels, const Label* extra)
{
    m_text += base;
    m_text += suffix;
    // With no labels and no `le`, the bare name is written, without "{}".
    if (labels.size() == 0 && extra == nullptr)
        return;
    m_text += '{';
    bool first = true;
    for (const Label& label : labels) {
        appendLabel(m_text, label, first);
        first = false;
    }
    if (extra != nullptr)
        appendLabel(m_text, *extra, first);
    m_text += '}';
}

void Exposition::sample(const char* name, std::initializer_list<Label> labels, uint64_t value)
{
    this->name(name, "", labels, nullptr);
    m_text += ' ';
    appendNumber(m_text, value);
    m_text += '\n';
}

void Exposition::sample(const char* name, std::initializer_list<Label> labels, double value)
{
    sampleText(name, labels, formatValue(value));
}

void Exposition::sampleText(const char* name, std::initializer_list<Label> labels, std::string_view value)
{
    this->name(name, "", labels, nullptr);
    m_text += ' ';
    m_text += value;
    m_text += '\n';
}

void Exposition::histogram(const char* base, std::initializer_list<Label> labels, const HistogramBounds& bounds,
                           const uint64_t* counts, std::string_view sum)
{
    uint64_t cumulative = 0;
    // This reads bounds.count + 1 counts, the last one for +Inf. With bounds {"1","5"} and counts
    // {1,2,3}, it writes buckets le="1" 1, le="5" 3 and le="+Inf" 6.
    for (size_t i = 0; i <= bounds.count; ++i) {
        cumulative += counts[i];
        const Label le{"le", i < bounds.count ? std::string_view(bounds.le[i]) : std::string_view("+Inf")};
        name(base, "_bucket", labels, &le);
        m_text += ' ';
        appendNumber(m_text, cumulative);
        m_text += '\n';
    }
    name(base, "_sum", labels, nullptr);
    m_text += ' ';
    m_text += sum;
    m_text += '\n';
    // The total count is the final cumulative value, the same number as the +Inf bucket.
    name(base, "_count", labels, nullptr);
    m_text += ' ';
    appendNumber(m_text, cumulative);
    m_text += '\n';
}

}  // namespace wq5metrics
