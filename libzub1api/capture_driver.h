// The live capture source of the library: ZUB1_CAPTURE names an interface
// that is captured on (libzub1api/capture/) from the first registration
// until the library stops. A live capture never waits for delivery: a
// table that finds the delivery queue full is dropped and counted, so that
// the packet loop keeps up with the interface. The status file is written
// every 5 s, since this source has no end.
#ifndef WQ5_LIBZUB1API_CAPTURE_DRIVER_H
#define WQ5_LIBZUB1API_CAPTURE_DRIVER_H

#include "libzub1api/capture/capture.h"
#include "libzub1api/simulator.h"

namespace zub1sim {

// The capture's settings from the library's.
capture::Options captureOptions(const Settings& settings);

class CaptureDriver {
public:
    explicit CaptureDriver(Simulator& core) : m_core(core) {}

    // Captures until the library stops.
    void run();

private:
    Simulator& m_core;
};

}  // namespace zub1sim

#endif
