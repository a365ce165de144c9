// Table scripts: one JSON object per line describing one table entry by
// entry, by the field names of zub/zub1rt.h. A line is parsed once into the
// typed table (libzub1api/table.h); the names live here and nowhere else.
#ifndef WQ5_LIBZUB1API_TABLESCRIPT_H
#define WQ5_LIBZUB1API_TABLESCRIPT_H

#include <string>

#include "libzub1api/table.h"

namespace zub1sim {

// Parses `line` (one JSON object: "filter", "entries", optional
// "entryCount") into `table`. Returns false with `error` saying what is
// wrong, in words fit to follow "file:line: ", for bad JSON, an unknown
// field, a value of the wrong type or out of range, an inline text longer
// than its field, HTTP and media fields in one entry, or an "entryCount"
// above the number of entries.
bool parseTableLine(const std::string& line, Table& table, std::string& error);

// The same, laid out as a finished image.
bool parseTableLine(const std::string& line, TableImage& image, std::string& error);

// True for the lines a script skips: empty, only blanks, or a comment whose
// first non-blank character is '#'.
bool isSkippedLine(const std::string& line);

}  // namespace zub1sim

#endif
