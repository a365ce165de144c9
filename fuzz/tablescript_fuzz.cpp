// Table scripts of any bytes, read as the simulator reads them: line by
// line, skipped lines left out. A line is either rejected with a reason or
// gives an area that keeps the promise of script_area.h.
#include <cstdint>
#include <string>

#include "fuzz/script_area.h"
#include "libzub1api/tablescript.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string script(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= script.size()) {
        size_t end = script.find('\n', start);
        if (end == std::string::npos)
            end = script.size();
        const std::string line = script.substr(start, end - start);
        start = end + 1;
        if (zub1sim::isSkippedLine(line))
            continue;
        zub1sim::TableImage image;
        std::string error;
        if (zub1sim::parseTableLine(line, image, error))
            checkImage(image);
        else
            fuzzCheck(!error.empty());
    }
    return 0;
}
