// The packet source of a build without libpcap, libtins or http-parser.
#include "libzub1api/capture/capture.h"

namespace zub1sim {
namespace capture {
namespace {

// Sets the build's refusal as counters.error and, only when options.report is set, passes it on
// prefixed with the source's name.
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
    // Nothing is read; the refusal shows only in counters.error, while the return value stays
    // true.
    return true;
}

bool readStream(FILE* file, const std::string& name, const Options& options, const PageSink&, Counters& counters)
{
    // The stream handed in is still closed, so it does not stay open; a null file never reaches
    // fclose.
    if (file != nullptr) std::fclose(file);
    refuse(name, options, counters);
    return true;
}

void captureLive(const std::string& interface, const std::string&, const Options& options, const PageSink&,
                 const Progress& progress, const StopRequested&, Counters& counters)
{
    refuse(interface, options, counters);
    // One progress call lets the caller see the error; its result is ignored.
    progress(counters);
}

}  // namespace capture
}  // namespace zub1sim
