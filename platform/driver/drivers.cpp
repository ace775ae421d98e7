#include "driver/drivers.h"

#include <sys/stat.h>

#include <cstdlib>

#include "sound/sound.h"

namespace qvo::drv {
namespace {

bool set(const char* variable) {
  const char* v = std::getenv(variable);
  return v && *v;
}

[[maybe_unused]] bool x11_available() { return set("DISPLAY"); }

// A Wayland session gets the native driver, which sees the whole desktop's
// input; Xwayland stays for whoever asks for x11, and for a WAYLAND_DISPLAY
// that names no compositor.
[[maybe_unused]] bool wayland_available() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  std::string path = name;
  if (path[0] != '/') {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return false;
    path = std::string(dir) + "/" + path;
  }
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}
bool only_when_asked() { return false; }

constexpr Entry kDrivers[] = {
#if QVO_HAVE_WAYLAND
    {"wayland", wayland_available, wayland_driver, sound::machine_device},
#endif
#if QVO_HAVE_X11
    {"x11", x11_available, x11_driver, sound::machine_device},
#endif
    {"headless", only_when_asked, headless_driver, headless_sound},
};

}  // namespace

std::span<const Entry> drivers() { return kDrivers; }

const Entry* find_driver(std::string_view name) {
  for (const Entry& e : kDrivers) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

const Entry* choose_driver(std::string* error) {
  if (const char* choice = std::getenv("QVO_DRIVER"); choice && *choice) {
    if (const Entry* e = find_driver(choice)) return e;
    std::string names;
    for (const Entry& e : kDrivers) names += (names.empty() ? "" : " or ") + std::string(e.name);
    *error = "unknown driver \"" + std::string(choice) + "\" in QVO_DRIVER (choose " + names + ")";
    return nullptr;
  }
  for (const Entry& e : kDrivers) {
    if (e.available()) return &e;
  }
  // Nothing to open: the desktop driver tried last says why, as it would when set.
  const Entry* last = nullptr;
  for (const Entry& e : kDrivers) {
    if (e.available != only_when_asked) last = &e;
  }
  return last;  // null in a build without a desktop driver
}

}  // namespace qvo::drv
