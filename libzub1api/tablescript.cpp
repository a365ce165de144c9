// Table script lines: JSON in, typed tables out.
//
// Every entry field is known by the name it has in zub/zub1rt.h, so the
// script can set exactly what the collector reads. Anything the layout
// cannot hold (an unknown name, a text longer than its field, a number
// outside its width, an entry mixing the HTTP and the media view) rejects
// the whole line: the collector must never see a table that the script did
// not describe.
#include "libzub1api/tablescript.h"

#include <climits>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "zub/zub1rt.h"

namespace zub1sim {
namespace {

using nlohmann::json;

enum class Kind { U32, I32, U16, Inline, Text };

// A field of the typed entry by its script name. `width` is an inline
// text's room in the layout; `view` the detail view the field belongs to.
// Numbers and references are reached through `at`, inline texts set
// through `setText`.
struct FieldDesc {
    const char* name;
    Kind kind;
    View view;
    size_t width;
    void* (*at)(Entry&);
    void (*setText)(Entry&, const std::string&);
};

constexpr const ZUB_RESPONSE_TIME_DATA* LAYOUT = nullptr;

#define FIELD(name, kind, view, width, member) \
    FieldDesc { name, Kind::kind, View::view, width, [](Entry& e) -> void* { return &e.member; }, nullptr }
#define NUMBER(kind, member, view) FIELD(#member, kind, view, 0, member)
#define INDEXED(name, kind, view, member) FIELD(name, kind, view, 0, member)
#define INLINE(member, view, width)                                                           \
    FieldDesc                                                                                 \
    {                                                                                         \
        #member, Kind::Inline, View::view, width, nullptr,                                    \
            [](Entry& e, const std::string& text) { e.member = text; }                        \
    }
#define TEXT(member, view) FIELD(#member, Text, view, 0, member)

// rdType is an inline text of four bytes: shorter codes are padded with NUL
// bytes, a four-character code has no terminator, as in the layout.
const FieldDesc ENTRY_FIELDS[] = {
    NUMBER(U32, registeredFlag, NONE),
    INLINE(stampText, NONE, sizeof LAYOUT->stampText),
    NUMBER(I32, intValue, NONE),
    NUMBER(U32, ulongValue, NONE),
    INLINE(textA, NONE, sizeof LAYOUT->textA),
    NUMBER(U16, ushortA, NONE),
    NUMBER(U16, ushortB, NONE),
    INLINE(textB, NONE, sizeof LAYOUT->textB),
    INLINE(textC, NONE, sizeof LAYOUT->textC),
    INDEXED("intMetric1", I32, NONE, intMetric[0]),
    INDEXED("intMetric2", I32, NONE, intMetric[1]),
    INDEXED("intMetric3", I32, NONE, intMetric[2]),
    INDEXED("intMetric4", I32, NONE, intMetric[3]),
    INDEXED("intMetric5", I32, NONE, intMetric[4]),
    INDEXED("longMetric1", I32, NONE, longMetric[0]),
    INDEXED("longMetric2", I32, NONE, longMetric[1]),
    INDEXED("longMetric3", I32, NONE, longMetric[2]),
    INLINE(rdType, NONE, sizeof LAYOUT->rdType),
    TEXT(url, NONE),
    TEXT(detailText1, NONE),
    TEXT(detailText2, NONE),
    TEXT(detailText3, NONE),
    TEXT(title, HTTP),
    INLINE(httpText, HTTP, sizeof LAYOUT->detail.view.http.httpText),
    NUMBER(I32, httpEntryType, HTTP),
    INDEXED("httpInt0", I32, HTTP, httpInt[0]),
    INDEXED("httpInt1", I32, HTTP, httpInt[1]),
    INDEXED("httpInt2", I32, HTTP, httpInt[2]),
    INDEXED("httpInt3", I32, HTTP, httpInt[3]),
    INDEXED("httpInt4", I32, HTTP, httpInt[4]),
    INDEXED("httpInt5", I32, HTTP, httpInt[5]),
    INDEXED("httpInt6", I32, HTTP, httpInt[6]),
    INDEXED("httpInt7", I32, HTTP, httpInt[7]),
    INDEXED("httpInt8", I32, HTTP, httpInt[8]),
    INDEXED("httpInt9", I32, HTTP, httpInt[9]),
    INDEXED("httpInt10", I32, HTTP, httpInt[10]),
    INDEXED("httpInt11", I32, HTTP, httpInt[11]),
    INDEXED("httpInt12", I32, HTTP, httpInt[12]),
    INLINE(mediaText, MEDIA, sizeof LAYOUT->detail.view.media.mediaText),
    INDEXED("mediaInt0", I32, MEDIA, mediaInt[0]),
    INDEXED("mediaInt1", I32, MEDIA, mediaInt[1]),
    INDEXED("mediaInt2", I32, MEDIA, mediaInt[2]),
};

#undef TEXT
#undef INLINE
#undef INDEXED
#undef NUMBER
#undef FIELD

const FieldDesc* findField(const std::string& name)
{
    for (const FieldDesc& field : ENTRY_FIELDS) {
        if (name == field.name) return &field;
    }
    return nullptr;
}

std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// A value as the messages quote it. dump() recurses once per level of
// nesting, so a value nested deeper than any field could want (a line of
// a hundred thousand '[') is named by its kind instead of overflowing the
// stack; the depth is measured level by level, without recursion.
std::string shown(const json& value)
{
    std::vector<const json*> level{&value};
    for (int depth = 0; depth < 32 && !level.empty(); ++depth) {
        std::vector<const json*> next;
        for (const json* v : level) {
            if (v->is_structured()) {
                for (const json& child : *v) next.push_back(&child);
            }
        }
        level.swap(next);
    }
    if (!level.empty()) return std::string("an ") + value.type_name() + " nested too deeply to show";
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Reads an integer in [min, max]. JSON fractions and integers beyond 64 bits
// are no integers here.
bool readInteger(const json& value, const std::string& name, long long min, long long max,
                 long long& out, std::string& error)
{
    if (value.is_number_unsigned()) {
        const auto u = value.get<unsigned long long>();
        if (u > static_cast<unsigned long long>(max)) {
            error = quoted(name) + " out of range: " + shown(value);
            return false;
        }
        out = static_cast<long long>(u);
        return true;
    }
    if (!value.is_number_integer()) {
        error = quoted(name) + " must be an integer, not " + shown(value);
        return false;
    }
    out = value.get<long long>();
    if (out < min || out > max) {
        error = quoted(name) + " out of range: " + shown(value);
        return false;
    }
    return true;
}

bool storeField(const FieldDesc& field, const json& value, Entry& entry, std::string& error)
{
    void* const at = field.at != nullptr ? field.at(entry) : nullptr;
    long long number = 0;
    switch (field.kind) {
    case Kind::U32:
        if (!readInteger(value, field.name, 0, UINT32_MAX, number, error)) return false;
        *static_cast<uint32_t*>(at) = static_cast<uint32_t>(number);
        return true;
    case Kind::I32:
        if (!readInteger(value, field.name, INT32_MIN, INT32_MAX, number, error)) return false;
        *static_cast<int32_t*>(at) = static_cast<int32_t>(number);
        return true;
    case Kind::U16:
        if (!readInteger(value, field.name, 0, UINT16_MAX, number, error)) return false;
        *static_cast<uint16_t*>(at) = static_cast<uint16_t>(number);
        return true;
    case Kind::Inline: {
        if (!value.is_string()) {
            error = quoted(field.name) + " must be a string, not " + shown(value);
            return false;
        }
        const std::string& text = value.get_ref<const std::string&>();
        // A text exactly as long as its field fills it without terminator.
        if (text.size() > field.width) {
            error = "text too long for " + quoted(field.name) + " (" + std::to_string(text.size()) +
                    " bytes, room for " + std::to_string(field.width) + ")";
            return false;
        }
        field.setText(entry, text);
        return true;
    }
    case Kind::Text:
        if (value.is_null()) return true;
        if (!value.is_string()) {
            error = quoted(field.name) + " must be a string or null, not " + shown(value);
            return false;
        }
        *static_cast<std::optional<std::string>*>(at) = value.get<std::string>();
        return true;
    }
    return false;
}

bool parseEntry(const json& value, size_t index, Entry& entry, std::string& error)
{
    const std::string where = " in entry " + std::to_string(index);
    if (!value.is_object()) {
        error = "entry " + std::to_string(index) + " must be an object";
        return false;
    }
    entry = Entry();
    const FieldDesc* httpField = nullptr;
    const FieldDesc* mediaField = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const FieldDesc* field = findField(it.key());
        if (field == nullptr) {
            error = "unknown field " + quoted(it.key()) + where;
            return false;
        }
        if (field->view == View::HTTP) httpField = field;
        if (field->view == View::MEDIA) mediaField = field;
        if (!storeField(*field, it.value(), entry, error)) {
            error += where;
            return false;
        }
    }
    if (httpField != nullptr && mediaField != nullptr) {
        error = "HTTP field " + quoted(httpField->name) + " and media field " +
                quoted(mediaField->name) + " both" + where;
        return false;
    }
    entry.view = httpField != nullptr ? View::HTTP : mediaField != nullptr ? View::MEDIA : View::NONE;
    return true;
}

bool parseFilter(const json& value, Table& table, std::string& error)
{
    long long protocol = 0;
    long long service = 0;
    if (!value.is_array() || value.size() != 2) {
        error = "\"filter\" must be [protocol, service], not " + shown(value);
        return false;
    }
    if (!readInteger(value[0], "filter protocol", 0, UINT16_MAX, protocol, error) ||
        !readInteger(value[1], "filter service", 0, UINT16_MAX, service, error)) {
        return false;
    }
    table.protocol = static_cast<uint16_t>(protocol);
    table.service = static_cast<uint16_t>(service);
    return true;
}

bool parseTable(const json& doc, Table& table, std::string& error)
{
    table = Table();
    if (!doc.is_object()) {
        error = "a table line must be a JSON object";
        return false;
    }
    bool haveFilter = false;
    for (auto it = doc.begin(); it != doc.end(); ++it) {
        const std::string& key = it.key();
        if (key == "filter") {
            if (!parseFilter(it.value(), table, error)) return false;
            haveFilter = true;
        } else if (key == "entryCount") {
            long long count = 0;
            if (!readInteger(it.value(), key, INT32_MIN, INT32_MAX, count, error)) return false;
            table.entryCount = static_cast<int32_t>(count);
        } else if (key == "entries") {
            if (!it.value().is_array()) {
                error = "\"entries\" must be an array";
                return false;
            }
            if (it.value().size() > static_cast<size_t>(INT32_MAX)) {
                error = "too many entries";
                return false;
            }
            table.entries.resize(it.value().size());
            for (size_t i = 0; i < table.entries.size(); ++i) {
                if (!parseEntry(it.value()[i], i, table.entries[i], error)) return false;
            }
        } else {
            error = "unknown field " + quoted(key);
            return false;
        }
    }
    if (!haveFilter) {
        error = "missing \"filter\"";
        return false;
    }
    if (table.entryCount && *table.entryCount > static_cast<long long>(table.entries.size())) {
        error = "entryCount " + std::to_string(*table.entryCount) + " exceeds the " +
                std::to_string(table.entries.size()) + " entries given";
        return false;
    }
    return true;
}

}  // namespace

bool isSkippedLine(const std::string& line)
{
    const size_t first = line.find_first_not_of(" \t\r\n");
    return first == std::string::npos || line[first] == '#';
}

bool parseTableLine(const std::string& line, Table& table, std::string& error)
{
    json doc;
    try {
        doc = json::parse(line);
    } catch (const json::exception& e) {
        error = std::string("invalid JSON: ") + e.what();
        return false;
    }
    return parseTable(doc, table, error);
}

bool parseTableLine(const std::string& line, TableImage& image, std::string& error)
{
    Table table;
    return parseTableLine(line, table, error) && layOut(table, image, error);
}

}  // namespace zub1sim
