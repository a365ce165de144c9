// TLS records of any bytes, both directions of one connection, read with a
// key log by the capture's TLS reader (the handshake, decryption through
// libcrypto, turns, the HTTP/1.x and HTTP/2 readers of what is decrypted):
// never a crash, and every exchange ends exactly once
// (fuzz/connection_streams.h).
//
// Input: two bytes of length (big-endian), that many bytes of key log, then
// the connection's chunks. The seeds are real sessions with their keys, so
// that mutations reach the protected records.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/connection_streams.h"
#include "libzub1api/capture/keylog.h"
#include "libzub1api/capture/tls_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const size_t keysSize = std::min<size_t>(static_cast<size_t>(data[0]) << 8 | data[1], size - 2);
    static const std::string path = "/tmp/tls_fuzz." + std::to_string(getpid()) + ".keys";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(data + 2, 1, keysSize, file);
    std::fclose(file);
    zub1sim::capture::KeyLog keys(path, [](const std::string&) {});
    keys.refresh();
    std::remove(path.c_str());

    wq5fuzz::CheckedEvents events;
    {
        zub1sim::capture::TlsReader::Setup setup;
        setup.keys = &keys;
        setup.server = "10.0.0.2";
        zub1sim::capture::TlsReader reader(events, setup, 1709646312000000);
        wq5fuzz::feedChunks(reader, data + 2 + keysSize, size - 2 - keysSize);
        reader.end();
    }
    events.done();
    return 0;
}
