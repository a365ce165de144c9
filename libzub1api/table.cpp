// Laying a typed table out as the delivered block.
//
// The block is sized first (header, entries, then every text behind them
// in entry order, each entry's texts in the order detailText1..3, title,
// url), allocated once and zeroed, so that every byte no field covers is 0
// as the layout's gaps want it.
#include "libzub1api/table.h"

#include <climits>
#include <cstring>

#include "zub/zub1rt.h"

namespace zub1sim {
namespace {

constexpr size_t HEADER = sizeof(ZUB_RESPONSE_TIME_DATA_TABLE);

template <typename T>
void put(char* at, T value)
{
    std::memcpy(at, &value, sizeof value);
}

// The reference fields an entry lays out, in the order their texts follow
// the entries.
struct RefField {
    const std::string* text;
    size_t offset;  // of the reference within the entry
};

size_t refFields(const Entry& e, RefField (&fields)[5])
{
    size_t count = 0;
    const auto add = [&](const std::optional<std::string>& text, size_t offset) {
        if (text) fields[count++] = RefField{&*text, offset};
    };
    add(e.detailText1, offsetof(ZUB_RESPONSE_TIME_DATA, detail.detailText1));
    add(e.detailText2, offsetof(ZUB_RESPONSE_TIME_DATA, detail.detailText2));
    add(e.detailText3, offsetof(ZUB_RESPONSE_TIME_DATA, detail.detailText3));
    if (e.view == View::HTTP) add(e.title, offsetof(ZUB_RESPONSE_TIME_DATA, detail.view.http.title));
    add(e.url, offsetof(ZUB_RESPONSE_TIME_DATA, detail.url));
    return count;
}

// Why an inline text does not fit its field, or "" when it does.
template <size_t N>
std::string tooLong(const char* name, const InlineText<N>& text, size_t width)
{
    if (text.size() <= width) return "";
    return std::string("text too long for \"") + name + "\" (" + std::to_string(text.size()) +
           " bytes, room for " + std::to_string(width) + ")";
}

std::string inlineProblem(const Entry& e)
{
    const ZUB_RESPONSE_TIME_DATA* const layout = nullptr;
    std::string problem;
    const auto check = [&](const char* name, const auto& text, size_t width) {
        if (problem.empty()) problem = tooLong(name, text, width);
    };
    check("stampText", e.stampText, sizeof layout->stampText);
    check("textA", e.textA, sizeof layout->textA);
    check("textB", e.textB, sizeof layout->textB);
    check("textC", e.textC, sizeof layout->textC);
    check("rdType", e.rdType, sizeof layout->rdType);
    if (e.view == View::HTTP) check("httpText", e.httpText, sizeof layout->detail.view.http.httpText);
    if (e.view == View::MEDIA) check("mediaText", e.mediaText, sizeof layout->detail.view.media.mediaText);
    return problem;
}

template <size_t N>
void putText(char (&field)[N], const InlineText<N>& text)
{
    std::memcpy(field, text.data(), text.size());  // checked to fit; the rest is already 0
}

// The fixed fields of `e` into the zeroed entry at `at`.
void putEntry(const Entry& e, ZUB_RESPONSE_TIME_DATA& out)
{
    out.registeredFlag = e.registeredFlag;
    putText(out.stampText, e.stampText);
    out.intValue = e.intValue;
    out.ulongValue = e.ulongValue;
    putText(out.textA, e.textA);
    out.ushortA = e.ushortA;
    out.ushortB = e.ushortB;
    putText(out.textB, e.textB);
    putText(out.textC, e.textC);
    out.intMetric1 = e.intMetric[0];
    out.intMetric2 = e.intMetric[1];
    out.intMetric3 = e.intMetric[2];
    out.intMetric4 = e.intMetric[3];
    out.intMetric5 = e.intMetric[4];
    out.longMetric1 = e.longMetric[0];
    out.longMetric2 = e.longMetric[1];
    out.longMetric3 = e.longMetric[2];
    std::memcpy(out.rdType, e.rdType.data(), e.rdType.size());
    if (e.view == View::HTTP) {
        ZUB_HTTP_DETAIL& h = out.detail.view.http;
        putText(h.httpText, e.httpText);
        h.httpEntryType = e.httpEntryType;
        int32_t* const ints[] = {&h.httpInt0, &h.httpInt1, &h.httpInt2, &h.httpInt3, &h.httpInt4,
                                 &h.httpInt5, &h.httpInt6, &h.httpInt7, &h.httpInt8, &h.httpInt9,
                                 &h.httpInt10, &h.httpInt11, &h.httpInt12};
        for (size_t i = 0; i < 13; ++i) *ints[i] = e.httpInt[i];
    } else if (e.view == View::MEDIA) {
        ZUB_MEDIA_DETAIL& m = out.detail.view.media;
        putText(m.mediaText, e.mediaText);
        m.mediaInt0 = e.mediaInt[0];
        m.mediaInt1 = e.mediaInt[1];
        m.mediaInt2 = e.mediaInt[2];
    }
}

// Sets the reference at `at` (a byte offset in the image, within the record
// that starts at `record`) to the byte at offset `target`: as the finished
// table holds it on 64-bit builds, as the offset from the start that a copy
// turns into a pointer on 32-bit ones.
void setRef(TableImage& image, size_t record, size_t at, size_t target)
{
    char* base = static_cast<char*>(image.area.get());
#if ZUB_REF_IS_OFFSET
    put(base + at, static_cast<ZUB_REF>(target - record));
#else
    (void)record;
    put(base + at, static_cast<uint32_t>(target));
    image.pointers.push_back(static_cast<uint32_t>(at));
#endif
}

// Turns the offsets that an image holds at its reference positions into
// pointers into `base`, a copy of the image (32-bit builds only).
void relocate(const TableImage& image, char* base)
{
    for (const uint32_t at : image.pointers) {
        uint32_t offset;
        std::memcpy(&offset, base + at, sizeof offset);
        char* const target = base + offset;
        std::memcpy(base + at, &target, sizeof target);
    }
}

}  // namespace

bool layOut(const Table& table, TableImage& image, std::string& error)
{
    image = TableImage();
    size_t size = HEADER;
    for (size_t i = 0; i < table.entries.size(); ++i) {
        const Entry& e = table.entries[i];
        const std::string problem = inlineProblem(e);
        if (!problem.empty()) {
            error = problem + " in entry " + std::to_string(i);
            return false;
        }
        RefField refs[5];
        const size_t count = refFields(e, refs);
        size += ZUB_ENTRY_SIZE;
        for (size_t r = 0; r < count; ++r) size += refs[r].text->size() + 1;
        if (size > static_cast<size_t>(INT32_MAX)) break;
    }
    if (size > static_cast<size_t>(INT32_MAX)) {
        error = "table too large (" + std::to_string(size) + " bytes)";
        return false;
    }
    image.area.reset(std::calloc(1, size));
    if (!image.area) {
        error = "out of memory for a table of " + std::to_string(size) + " bytes";
        return false;
    }
    image.protocol = table.protocol;
    image.service = table.service;
    image.size = size;
    char* base = static_cast<char*>(image.area.get());

    const size_t entries = table.entries.size();
    put(base + offsetof(ZUB_RESPONSE_TIME_DATA_TABLE, entryCount),
        table.entryCount ? *table.entryCount : static_cast<int32_t>(entries));
    if (entries != 0) setRef(image, 0, offsetof(ZUB_RESPONSE_TIME_DATA_TABLE, entries), HEADER);
    size_t textAt = HEADER + entries * ZUB_ENTRY_SIZE;
    for (size_t i = 0; i < entries; ++i) {
        const Entry& e = table.entries[i];
        const size_t at = HEADER + i * ZUB_ENTRY_SIZE;
        ZUB_RESPONSE_TIME_DATA entry;
        std::memset(&entry, 0, sizeof entry);
        putEntry(e, entry);
        std::memcpy(base + at, &entry, sizeof entry);
        RefField refs[5];
        const size_t count = refFields(e, refs);
        for (size_t r = 0; r < count; ++r) {
            const std::string& text = *refs[r].text;
            std::memcpy(base + textAt, text.data(), text.size());  // the terminator is already 0
            setRef(image, at, at + refs[r].offset, textAt);
            textAt += text.size() + 1;
        }
    }
    return true;
}

ScriptTable copyImage(const TableImage& image)
{
    ScriptTable table;
    table.protocol = image.protocol;
    table.service = image.service;
    table.area.reset(std::malloc(image.size));
    if (!table.area) return table;
    copyImage(image, table.area.get());
    table.size = image.size;
    return table;
}

void copyImage(const TableImage& image, void* area)
{
    std::memcpy(area, image.area.get(), image.size);
    relocate(image, static_cast<char*>(area));
}

ScriptTable takeImage(TableImage& image)
{
    relocate(image, static_cast<char*>(image.area.get()));
    ScriptTable table;
    table.protocol = image.protocol;
    table.service = image.service;
    table.area = std::move(image.area);
    table.size = image.size;
    image = TableImage();
    return table;
}

}  // namespace zub1sim
