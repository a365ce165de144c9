// The one typed model of a response-time data table, and the only code that
// lays a table out as the block the library delivers (zub/zub1rt.h).
//
// Every source of tables (table scripts, HAR captures, packets) parses its
// input once, at its edge, into a `Table` of `Entry` values: numbers as
// numbers, texts as texts. `layOut` then writes the block: the 24-byte
// header, the 616-byte entries and behind them every text an entry refers
// to, each with its terminator, so that a read past any of them leaves the
// block. Nothing here knows a field by its name.
#ifndef WQ5_LIBZUB1API_TABLE_H
#define WQ5_LIBZUB1API_TABLE_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zub1sim {

// Which of the two overlaid detail views an entry fills: none leaves the
// area zero.
enum class View : uint8_t { NONE, HTTP, MEDIA };

// A text of an inline field of N bytes, held in the entry itself. A text
// longer than N keeps its length but only N bytes, so that the layout
// refuses it rather than lay out part of it.
template <size_t N>
class InlineText {
public:
    InlineText() = default;
    InlineText& operator=(const std::string& text)
    {
        assign(text.data(), text.size());
        return *this;
    }
    InlineText& operator=(const char* text)
    {
        assign(text, std::strlen(text));
        return *this;
    }
    void assign(const char* text, size_t size)
    {
        std::memcpy(m_bytes, text, size < N ? size : N);
        m_size = size;
    }
    const char* data() const { return m_bytes; }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::string str() const { return std::string(m_bytes, m_size < N ? m_size : N); }

private:
    char m_bytes[N] = {};
    size_t m_size = 0;
};

// One entry with the values of zub/zub1rt.h's fields. Inline texts are at
// most as long as their field (a text exactly as long fills it without a
// terminator) and held in the entry; a reference is null when unset, and
// "" is a reference to an empty text. The fields of the view not chosen are
// not laid out.
struct Entry {
    uint32_t registeredFlag = 1;
    InlineText<32> stampText;
    int32_t intValue = 0;
    uint32_t ulongValue = 0;
    InlineText<40> textA;
    uint16_t ushortA = 0;
    uint16_t ushortB = 0;
    InlineText<16> textB;
    InlineText<24> textC;
    int32_t intMetric[5] = {};    // intMetric1 .. intMetric5
    int32_t longMetric[3] = {};   // longMetric1 .. longMetric3
    InlineText<4> rdType;         // no terminator when full
    std::optional<std::string> url, detailText1, detailText2, detailText3;

    View view = View::NONE;
    // HTTP view
    std::optional<std::string> title;
    InlineText<32> httpText;
    int32_t httpEntryType = 0;
    int32_t httpInt[13] = {};  // httpInt0 .. httpInt12
    // Media view
    InlineText<32> mediaText;
    int32_t mediaInt[3] = {};  // mediaInt0 .. mediaInt2
};

// One table for the filter protocol/service. `entryCount` is what the
// header says; left unset it is the number of entries. Without entries the
// header's entry reference is null.
struct Table {
    uint16_t protocol = 0;
    uint16_t service = 0;
    std::vector<Entry> entries;
    std::optional<int32_t> entryCount;
};

struct AreaFree {
    void operator()(void* area) const { std::free(area); }
};
using AreaPtr = std::unique_ptr<void, AreaFree>;

// A table ready for delivery: one malloc'ed block of `size` bytes.
struct ScriptTable {
    uint16_t protocol = 0;
    uint16_t service = 0;
    AreaPtr area;
    size_t size = 0;
};

// A laid-out table, kept to be delivered as often as a replay repeats: the
// bytes of its block, laid out so that a copy of them is the finished
// table. On 64-bit builds a reference is an offset from the record that
// holds it, so the bytes are the table as they are. On 32-bit builds a
// reference is a pointer: `pointers` lists where the references stand, and
// each holds the offset of its target from the start of the block until a
// copy turns it into a pointer into that copy.
struct TableImage {
    uint16_t protocol = 0;
    uint16_t service = 0;
    AreaPtr area;
    size_t size = 0;
    std::vector<uint32_t> pointers;  // empty on 64-bit builds
};

// Lays `table` out into `image`. Returns false, with `error` saying why in
// words fit to follow "file:line: ", when an inline text is longer than its
// field (`error` names the field: "text too long for \"textA\" (41 bytes,
// room for 40)"), when the block would exceed 2 GiB, or when memory runs
// out; `image` is then left empty.
bool layOut(const Table& table, TableImage& image, std::string& error);

// A freshly malloc'ed copy of `image`, ready for delivery; its area is null
// when memory runs out.
ScriptTable copyImage(const TableImage& image);

// The same into `area`, a block of `image.size` bytes.
void copyImage(const TableImage& image, void* area);

// The image's own block as the table, without a copy (for an image that is
// delivered once); `image` is left empty.
ScriptTable takeImage(TableImage& image);

}  // namespace zub1sim

#endif
