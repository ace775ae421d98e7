// The drivers this build has, in the order the layer tries them when it starts:
// Wayland when a compositor answers at WAYLAND_DISPLAY's socket, X11 when
// DISPLAY is set, headless only when QVO_DRIVER names it. A driver joins by
// adding its entry to the list in drivers.cpp; nothing registers itself.
#pragma once

#include <span>
#include <string>

#include "kernel/driver.h"

namespace qvo::drv {

struct Entry {
  const char* name;
  // Whether its desktop is there to open; when not, *why says so, and *named
  // whether the environment named a desktop that is not there.
  bool (*available)(std::string* why, bool* named);
  std::string (*place)();  // the desktop it runs on, for the lines about it
  const Driver& (*driver)();
  const Sound& (*sound)();  // the device its runs play sound on
};

struct Choice {
  const Entry* entry = nullptr;  // null: nothing to run on, or QVO_DRIVER names no driver
  bool unknown = false;          // QVO_DRIVER names none of them
  // With an entry: what was named but passed over on the way to it (a stale
  // WAYLAND_DISPLAY), empty when nothing was; without: why there is none.
  std::string why;
};

std::span<const Entry> drivers();
const Entry* find_driver(std::string_view name);
// The one QVO_DRIVER names, else the first available.
Choice choose_driver();

// The drivers and sound devices there are.
const Driver& headless_driver();
const Sound& headless_sound();   // records what would have played, on the virtual clock
const Driver& x11_driver();      // only in a build with X11
const Driver& wayland_driver();  // only in a build with Wayland

}  // namespace qvo::drv
