// Packet capture files of any bytes, read from memory the way a capture
// file is read: never a crash, and every table delivered builds into an area
// that keeps the promise of script_area.h.
#include <cstdint>
#include <cstdio>
#include <string>

#include "libzub1api/capture/capture.h"
#include "fuzz/script_area.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    FILE* file = fmemopen(&bytes[0], bytes.size(), "rb");
    if (file == nullptr) return 0;
    zub1sim::capture::Options options;
    options.pageIdleMs = 100;
    zub1sim::capture::Counters counters;
    const zub1sim::capture::PageSink sink = [](zub1sim::capture::CapturedPage& page) {
        for (const zub1sim::Table& table : page.tables) {
            zub1sim::TableImage image;
            std::string error;
            fuzzCheck(zub1sim::layOut(table, image, error));
            checkImage(image);
        }
        return true;
    };
    zub1sim::capture::readStream(file, "input", options, sink, counters);
    return 0;
}
