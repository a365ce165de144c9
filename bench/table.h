// The benchmark's tables in memory: described as typed values
// (zub1sim::Table, libzub1api/table.h) and laid out by the collection
// library's own writer, as the library delivers them.
#ifndef WQ5_BENCH_TABLE_H
#define WQ5_BENCH_TABLE_H

#include <memory>
#include <stdexcept>
#include <string>

#include "libzub1api/table.h"
#include "zub/zub1rt.h"

namespace wq5bench {

// A laid-out table, its references relocated (they are pointers on 32-bit
// builds). Reach into it with zubEntry and zubText.
using TablePtr = std::unique_ptr<ZUB_RESPONSE_TIME_DATA_TABLE, zub1sim::AreaFree>;

// Throws when the writer refuses the table.
inline TablePtr laidOut(const zub1sim::Table& table)
{
    zub1sim::TableImage image;
    std::string error;
    if (!zub1sim::layOut(table, image, error))
        throw std::invalid_argument("wq5bench: table not laid out: " + error);
    return TablePtr(static_cast<ZUB_RESPONSE_TIME_DATA_TABLE*>(zub1sim::takeImage(image).area.release()));
}

}  // namespace wq5bench

#endif
