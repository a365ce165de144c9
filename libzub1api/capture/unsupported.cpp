// The packet source of a build without libpcap and libtins.
#include "libzub1api/capture/capture.h"

namespace zub1sim {
namespace capture {
namespace {

void refuse(const std::string& name, const Options& options, Counters& counters)
{
    counters.error = "packet capture is not supported by this build";
    if (options.report) options.report(name + ": " + counters.error);
}

}  // namespace

bool supported() { return false; }

bool readFile(const std::string& path, const Options& options, const PageSink&, Counters& counters)
{
    refuse(path, options, counters);
    return true;
}

bool readStream(FILE*, const std::string& name, const Options& options, const PageSink&, Counters& counters)
{
    refuse(name, options, counters);
    return true;
}

void captureLive(const std::string& interface, const std::string&, const Options& options, const PageSink&,
                 const Progress& progress, const StopRequested&, Counters& counters)
{
    refuse(interface, options, counters);
    progress(counters);
}

}  // namespace capture
}  // namespace zub1sim
