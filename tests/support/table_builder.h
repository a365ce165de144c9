// Response-time data tables for tests: described as typed values
// (zub1sim::Table, libzub1api/table.h) and laid out by the collection
// library's own writer, so that the collector gets the block the library
// would deliver.
#ifndef WQ5_TESTS_TABLE_BUILDER_H
#define WQ5_TESTS_TABLE_BUILDER_H

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "libzub1api/table.h"
#include "zub/zub1rt.h"

namespace wq5test {

// A laid-out table, its references relocated (they are pointers on 32-bit
// builds). Reach into it with zubEntry and zubText.
using TablePtr = std::unique_ptr<ZUB_RESPONSE_TIME_DATA_TABLE, zub1sim::AreaFree>;

// Throws when the writer refuses the table (an inline text longer than its
// field), so that the test fails rather than run on another table.
inline TablePtr laidOut(const zub1sim::Table& table)
{
    zub1sim::TableImage image;
    std::string error;
    if (!zub1sim::layOut(table, image, error))
        throw std::invalid_argument("table not laid out: " + error);
    return TablePtr(static_cast<ZUB_RESPONSE_TIME_DATA_TABLE*>(zub1sim::takeImage(image).area.release()));
}

// A table of `entries` whose header counts them.
inline zub1sim::Table tableOf(std::vector<zub1sim::Entry> entries)
{
    zub1sim::Table table;
    table.entries = std::move(entries);
    return table;
}

}  // namespace wq5test

#endif
