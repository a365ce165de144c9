// One line of a table script turned into a finished result area, once,
// and copied for every delivery.
#ifndef WQ5_LIBZUB1API_TABLESCRIPT_H
#define WQ5_LIBZUB1API_TABLESCRIPT_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zub1sim {

struct AreaFree {
    void operator()(void* area) const { std::free(area); }
};
using AreaPtr = std::unique_ptr<void, AreaFree>;

// A table ready for delivery: one malloc'ed block holding the table header,
// the entries and then every text the entries refer to, so that a read past
// any of them leaves the block.
struct ScriptTable {
    uint16_t protocol = 0;
    uint16_t service = 0;
    AreaPtr area;
    size_t size = 0;
};

// A table converted once, kept to be delivered as often as the replay
// repeats: the bytes of its block, laid out so that a copy of them is the
// finished table. On 64-bit builds a reference is an offset from the record
// that holds it, so the bytes are the table as they are. On 32-bit builds a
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

// Parses `line` (one JSON object: "filter", "entries", optional
// "entryCount") and builds its table. On success returns true and fills
// `image`; otherwise returns false with `error` saying what is wrong, in
// words fit to follow "file:line: ".
bool parseTableLine(const std::string& line, TableImage& image, std::string& error);

// The same for a table already in JSON form (what one script line holds):
// HAR captures are turned into such objects and built by the same rules.
bool buildTable(const nlohmann::json& doc, TableImage& image, std::string& error);

// A freshly malloc'ed copy of `image`, ready for delivery; its area is null
// when memory runs out.
ScriptTable copyImage(const TableImage& image);

// The same into `area`, a block of `image.size` bytes.
void copyImage(const TableImage& image, void* area);

// The image's own block as the table, without a copy (for an image that is
// delivered once); `image` is left empty.
ScriptTable takeImage(TableImage& image);

// True for the lines a script skips: empty, only blanks, or a comment whose
// first non-blank character is '#'.
bool isSkippedLine(const std::string& line);

}  // namespace zub1sim

#endif
