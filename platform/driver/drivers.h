// The drivers this build has, in the order the layer tries them when it starts:
// Wayland when WAYLAND_DISPLAY is set, X11 when DISPLAY is set, headless only
// when QVO_DRIVER names it. A driver joins by adding its entry to the list in
// drivers.cpp; nothing registers itself.
#pragma once

#include <span>
#include <string>

#include "kernel/driver.h"

namespace qvo::drv {

struct Entry {
  const char* name;
  bool (*available)();  // whether its desktop is there to open
  const Driver& (*driver)();
  const Sound& (*sound)();  // the device its runs play sound on
};

std::span<const Entry> drivers();
const Entry* find_driver(std::string_view name);
// The one to use: the one QVO_DRIVER names (null and *error set when it names
// none of them), else the first available; when none is, the last desktop
// driver, whose open then says why it cannot; null without an error in a build
// that has no desktop driver.
const Entry* choose_driver(std::string* error);

// The drivers and sound devices there are.
const Driver& headless_driver();
const Sound& headless_sound();   // records what would have played, on the virtual clock
const Driver& x11_driver();      // only in a build with X11
const Driver& wayland_driver();  // only in a build with Wayland

}  // namespace qvo::drv
