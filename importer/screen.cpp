/*
 * Asks the X server how large the photos should be, starting from the whole X screen and narrowing
 * to the primary monitor where RandR can name one. No display name or no connection gives
 * kFallbackSize. A build without QVO_HAVE_XRANDR has only that fallback.
 */
#include "importer/screen.h"

#ifdef QVO_HAVE_XRANDR
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>
#endif

namespace qvoimport {

#ifdef QVO_HAVE_XRANDR
namespace {

// A display that goes away mid-question is no reason to end the run.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// A side below 1 discards both for the fallback; a side above kMaxSide is cut on its own, so the
// proportions may change.
Size clamp(int width, int height) {
  if (width < 1 || height < 1) return kFallbackSize;
  return Size{width > kMaxSide ? kMaxSide : width, height > kMaxSide ? kMaxSide : height};
}

}  // namespace

Size default_size() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return kFallbackSize;
  Display* display = XOpenDisplay(name);
  if (!display) return kFallbackSize;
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
  // Xlib keeps one error handler for the whole process, so the caller's is put back.
  XSetErrorHandler(old_handler);
  XCloseDisplay(display);
  return size;
}
#else
Size default_size() { return kFallbackSize; }
#endif

}  // namespace qvoimport
