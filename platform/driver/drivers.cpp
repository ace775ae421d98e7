#include "driver/drivers.h"

#include <cstdlib>

#include "driver/display_identity.h"
#include "sound/sound.h"

namespace qvo::drv {
namespace {

[[maybe_unused]] bool x11_available(std::string* why, bool* named) {
  const char* display = std::getenv("DISPLAY");
  *named = false;
  if (display && *display) return true;
  *why = "DISPLAY is not set";
  return false;
}
[[maybe_unused]] std::string x11_place() {
  const char* display = std::getenv("DISPLAY");
  return std::string("the X display ") + (display ? display : "");
}

// A Wayland session gets the native driver, which sees the whole desktop's
// input; Xwayland stays for whoever asks for x11, and for a WAYLAND_DISPLAY
// that no compositor answers at (a socket left by one that is gone, a variable
// kept by a terminal multiplexer from another session).
[[maybe_unused]] bool wayland_available(std::string* why, bool* named) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  *named = name && *name;
  if (!*named) {
    *why = "WAYLAND_DISPLAY is not set";
    return false;
  }
  std::string path = wayland_socket_path();
  if (path.empty()) {
    *why = "WAYLAND_DISPLAY names " + std::string(name) + " but XDG_RUNTIME_DIR, where it lies, is not set";
    return false;
  }
  std::string unanswered = wayland_unanswered(path);
  if (!unanswered.empty())
    *why = "no Wayland compositor answers at " + path + " (" + unanswered + "), which WAYLAND_DISPLAY names";
  return unanswered.empty();
}
[[maybe_unused]] std::string wayland_place() { return "the Wayland compositor at " + wayland_socket_path(); }

bool only_when_asked(std::string* why, bool* named) {
  *why = "it runs only when QVO_DRIVER names it";
  *named = false;
  return false;
}
std::string in_memory() { return "an in-memory screen"; }

constexpr Entry kDrivers[] = {
#if QVO_HAVE_WAYLAND
    {"wayland", wayland_available, wayland_place, wayland_driver, sound::machine_device},
#endif
#if QVO_HAVE_X11
    {"x11", x11_available, x11_place, x11_driver, sound::machine_device},
#endif
    {"headless", only_when_asked, in_memory, headless_driver, headless_sound},
};

}  // namespace

std::span<const Entry> drivers() { return kDrivers; }

const Entry* find_driver(std::string_view name) {
  for (const Entry& e : kDrivers) {
    if (name == e.name) return &e;
  }
  return nullptr;
}

Choice choose_driver() {
  Choice c;
  if (const char* choice = std::getenv("QVO_DRIVER"); choice && *choice) {
    c.entry = find_driver(choice);
    if (c.entry) return c;
    std::string names;
    for (const Entry& e : kDrivers) names += (names.empty() ? "" : " or ") + std::string(e.name);
    c.unknown = true;
    c.why = "unknown driver \"" + std::string(choice) + "\" in QVO_DRIVER (choose " + names + ")";
    return c;
  }
  // Every desktop's reason, for the line when none is there; the named ones'
  // alone when another is.
  std::string all, named;
  for (const Entry& e : kDrivers) {
    if (e.available == only_when_asked) continue;
    std::string why;
    bool was_named = false;
    if (e.available(&why, &was_named)) {
      c.entry = &e;
      if (!named.empty()) c.why = named + "; trying " + e.place() + " instead";
      return c;
    }
    all += (all.empty() ? "" : ", and ") + why;
    if (was_named) named += (named.empty() ? "" : "; ") + why;
  }
  c.why = all.empty() ? "this build has no desktop driver; set QVO_DRIVER=headless" : all;
  return c;
}

}  // namespace qvo::drv
