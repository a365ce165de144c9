// The plotting library that wq5report puts whole into every HTML page, and
// its licence text. The build embeds both from the files that the CMake
// variables WQ5_CHART_JS and WQ5_CHART_JS_LICENSE name (by default Debian's
// libjs-chart.js), so a page never fetches anything when it is viewed.
#ifndef WQ5_TOOLS_WQ5REPORT_ASSETS_H
#define WQ5_TOOLS_WQ5REPORT_ASSETS_H

#include <cstddef>

namespace wq5report {

extern const char CHART_JS[];
extern const size_t CHART_JS_SIZE;
extern const char CHART_JS_LICENSE[];
extern const size_t CHART_JS_LICENSE_SIZE;

}  // namespace wq5report

#endif
