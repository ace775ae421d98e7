// The desktop's resolution, for the size of the system font: what the desktop
// asks of every program (the Xft.dpi resource), else what the screen's physical
// size gives, else 96.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "driver/rounding.h"
#include "driver/x11/x11.h"

namespace qvo::drv::x11 {

namespace {

constexpr int kDefault = 96;
bool plausible(double dpi) { return dpi >= 24 && dpi <= 960; }

}  // namespace

int dpi_from_resources(const char* resources) {
  if (!resources) return 0;
  // One "name:\tvalue" a line, as xrdb stores them.
  for (std::string_view rest(resources); !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name != "Xft.dpi") continue;
    std::string value(line.substr(colon + 1));
    char* end = nullptr;
    double d = std::strtod(value.c_str(), &end);
    if (end != value.c_str() && plausible(d)) return int(round_nearest(d));
  }
  return 0;
}

int dpi() {
  State& s = st();
  if (!s.dpy) return kDefault;
  if (int d = dpi_from_resources(XResourceManagerString(s.dpy))) return d;
  int mm = DisplayHeightMM(s.dpy, s.screen), px = DisplayHeight(s.dpy, s.screen);
  if (mm > 0 && px > 0 && plausible(px * 25.4 / mm)) return int(round_nearest(px * 25.4 / mm));
  return kDefault;
}

}  // namespace qvo::drv::x11
