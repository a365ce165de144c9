// What the browser source counts, for the status file.
#ifndef WQ5_LIBZUB1API_BROWSE_COUNTERS_H
#define WQ5_LIBZUB1API_BROWSE_COUNTERS_H

#include <cstdint>
#include <string>

#include "libzub1api/browse/visit.h"

namespace zub1sim {
namespace browse {

struct Counters {
    uint64_t visits = 0;                // visits made, failed ones included
    uint64_t failed[CAUSES] = {};       // failed visits by cause (Cause::NONE unused)
    uint64_t browserRestarts = 0;       // browsers that crashed, hung or did not start
    std::string error;                  // why no visit can be made at all; empty when all is well
};

}  // namespace browse
}  // namespace zub1sim

#endif
