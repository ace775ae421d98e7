#include "importer/screen.h"

#include <cstdlib>
#include <cstring>

// The driver's names first: X11's macros would take them.
#ifdef QVO_HAVE_WAYLAND
#include "driver/display_identity.h"
#include "driver/drivers.h"
#endif
#ifdef QVO_HAVE_XRANDR
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#endif

namespace qvoimport {
namespace {

[[maybe_unused]] Size clamp(int width, int height) {
  if (width < 1 || height < 1) return kFallbackSize;
  return Size{width > kMaxSide ? kMaxSide : width, height > kMaxSide ? kMaxSide : height};
}

#ifdef QVO_HAVE_WAYLAND
// The saver's own Wayland driver, opened from its module as the saver opens
// it, says what the saver would cover: the primary output, in pixels. Asked
// where the saver would run on it: a compositor answers at WAYLAND_DISPLAY and
// QVO_DRIVER does not send the saver to X11.
bool wayland_size(Size* size) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  const char* driver = std::getenv("QVO_DRIVER");
  if (!name || !*name || (driver && std::strcmp(driver, "x11") == 0)) return false;
  std::string socket = qvo::drv::wayland_socket_path();
  if (socket.empty() || !qvo::drv::wayland_unanswered(socket).empty()) return false;
  const qvo::drv::Driver& d = qvo::drv::wayland_driver();
  if (!d.open || !d.open(qvo::drv::Sink{})) return false;
  int width = 0, height = 0;
  if (d.screen_size) d.screen_size(&width, &height);
  if (d.close) d.close();
  *size = clamp(width, height);
  return true;
}
#endif

#ifdef QVO_HAVE_XRANDR
// A display that goes away mid-question is no reason to end the run.
int ignore_error(Display*, XErrorEvent*) { return 0; }

bool x11_size(Size* out) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  Display* display = XOpenDisplay(name);
  if (!display) return false;
  auto old_handler = XSetErrorHandler(ignore_error);
  int screen = DefaultScreen(display);
  Size size = clamp(DisplayWidth(display, screen), DisplayHeight(display, screen));
  int event_base, error_base, major = 0, minor = 0;
  // Monitors came with RandR 1.5.
  if (XRRQueryExtension(display, &event_base, &error_base) && XRRQueryVersion(display, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int count = 0;
    if (XRRMonitorInfo* monitors = XRRGetMonitors(display, RootWindow(display, screen), True, &count)) {
      for (int i = 0; i < count; ++i)
        if (monitors[i].primary) size = clamp(monitors[i].width, monitors[i].height);
      XRRFreeMonitors(monitors);
    }
  }
  XSetErrorHandler(old_handler);
  XCloseDisplay(display);
  *out = size;
  return true;
}
#endif

}  // namespace

Size default_size() {
  Size size = kFallbackSize;
#ifdef QVO_HAVE_WAYLAND
  if (wayland_size(&size)) return size;
#endif
#ifdef QVO_HAVE_XRANDR
  if (x11_size(&size)) return size;
#endif
  return size;
}

}  // namespace qvoimport
