// HTTP/2 of any bytes, both directions of one cleartext connection, read by
// the capture's HTTP/2 reader (frames of our own, header blocks through
// libnghttp2's inflater): never a crash, and every stream's exchange ends
// exactly once (fuzz/connection_streams.h). The client's preface is given,
// so that the input starts in the frames.
#include <cstdint>
#include <string>

#include "fuzz/connection_streams.h"
#include "libzub1api/capture/h2_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    wq5fuzz::CheckedEvents events;
    {
        zub1sim::capture::H2Reader reader(events, (size > 0 && data[0] & 0x80) != 0);
        reader.client(reinterpret_cast<const uint8_t*>(PREFACE.data()), PREFACE.size(), 1709646312000000);
        wq5fuzz::feedChunks(reader, data, size);
        reader.end();
    }
    events.done();
    return 0;
}
