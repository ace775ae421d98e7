// The screen as the layer sees it: the primary monitor (RandR 1.5 monitors,
// else Xinerama, else the whole X screen), with the origin of the layer's
// coordinates at its top-left. The blank window still covers every monitor:
// its surface lies on the primary and the rest shows the surface's backdrop.
#include <algorithm>

#include "driver/x11/x11.h"
// After the table's names: Xlib's macros would spoil them.
#include <X11/extensions/Xinerama.h>

namespace qvo::drv::x11 {
namespace {

std::vector<Rect> read_monitors(int* primary) {
  State& s = st();
  std::vector<Rect> out;
  *primary = 0;
  if (s.randr_monitors) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(s.dpy, s.root, True, &n);
    for (int i = 0; i < n; i++) {
      if (m[i].width <= 0 || m[i].height <= 0) continue;
      if (m[i].primary) *primary = int(out.size());
      out.push_back(Rect{m[i].x, m[i].y, m[i].x + m[i].width, m[i].y + m[i].height});
    }
    if (m) XRRFreeMonitors(m);
  }
  // Xinerama when RandR knows less: a server with screens joined by Xinerama
  // may still offer RandR for its first screen only. The first head is the primary.
  int ev = 0, err = 0, n = 0;
  if (XineramaQueryExtension(s.dpy, &ev, &err) && XineramaIsActive(s.dpy)) {
    std::vector<Rect> heads;
    XineramaScreenInfo* info = XineramaQueryScreens(s.dpy, &n);
    for (int i = 0; i < n; i++) {
      if (info[i].width > 0 && info[i].height > 0)
        heads.push_back(Rect{info[i].x_org, info[i].y_org, info[i].x_org + info[i].width,
                             info[i].y_org + info[i].height});
    }
    if (info) XFree(info);
    if (heads.size() > out.size()) {
      out = std::move(heads);
      *primary = 0;
    }
  }
  // Clipped to the screen; a monitor wholly outside it is dropped.
  Rect screen{0, 0, s.screen_w, s.screen_h};
  int keep = 0;
  std::vector<Rect> clipped;
  for (size_t i = 0; i < out.size(); i++) {
    Rect r{std::max(out[i].left, 0), std::max(out[i].top, 0), std::min(out[i].right, screen.right),
           std::min(out[i].bottom, screen.bottom)};
    if (r.empty()) continue;
    if (int(i) == *primary) keep = int(clipped.size());
    clipped.push_back(r);
  }
  if (clipped.empty()) clipped.push_back(screen);
  *primary = keep;
  return clipped;
}

// Reads the layout; true when the layer's screen or the X screen changed.
bool read_layout() {
  State& s = st();
  int primary = 0;
  std::vector<Rect> monitors = read_monitors(&primary);
  const Rect& p = monitors[size_t(primary)];
  bool changed = p.left != s.origin_x || p.top != s.origin_y || p.right - p.left != s.primary_w ||
                 p.bottom - p.top != s.primary_h;
  s.origin_x = p.left;
  s.origin_y = p.top;
  s.primary_w = p.right - p.left;
  s.primary_h = p.bottom - p.top;
  s.monitors = std::move(monitors);
  return changed;
}

// The rectangles of the blank window outside its surface.
std::vector<XRectangle> around(const Win& w) {
  State& s = st();
  std::vector<XRectangle> out;
  auto add = [&](int l, int t, int r, int b) {
    l = std::max(l, 0), t = std::max(t, 0), r = std::min(r, s.screen_w), b = std::min(b, s.screen_h);
    if (r > l && b > t)
      out.push_back(XRectangle{short(l), short(t), static_cast<unsigned short>(r - l),
                               static_cast<unsigned short>(b - t)});
  };
  int l = w.surface_x, t = w.surface_y, r = l + w.width, b = t + w.height;
  add(0, 0, s.screen_w, t);
  add(0, b, s.screen_w, s.screen_h);
  add(0, t, l, b);
  add(r, t, s.screen_w, b);
  return out;
}

void layout_changed(bool resized) {
  State& s = st();
  int old_x = s.origin_x, old_y = s.origin_y;
  bool changed = read_layout() || resized;
  if (!changed) return;
  for (Win& w : s.windows) {
    if (w.kind == WindowKind::Blank) {
      place_blank(w);
    } else if ((w.kind == WindowKind::Normal || w.kind == WindowKind::Icon) &&
               (old_x != s.origin_x || old_y != s.origin_y)) {
      // The window stays where it is on the root; the layer's coordinates moved under it.
      w.x += old_x - s.origin_x;
      w.y += old_y - s.origin_y;
      Event e;
      e.kind = EventKind::Moved;
      e.window = w.xid;
      e.x = w.x;
      e.y = w.y;
      deliver(e);
    }
  }
  Event e;
  e.kind = EventKind::ScreenChanged;
  e.rect = Rect{-s.origin_x, -s.origin_y, s.screen_w - s.origin_x, s.screen_h - s.origin_y};
  deliver(e);
}

}  // namespace

void init_screen() {
  State& s = st();
  int ev = 0, err = 0, major = 0, minor = 0;
  if (XRRQueryExtension(s.dpy, &ev, &err) && XRRQueryVersion(s.dpy, &major, &minor)) {
    s.randr_event = ev;
    s.randr_monitors = major > 1 || (major == 1 && minor >= 5);
    XRRSelectInput(s.dpy, s.root,
                   RRScreenChangeNotifyMask |
                       (major > 1 || minor >= 2 ? RRCrtcChangeNotifyMask | RROutputChangeNotifyMask : 0));
  }
  read_layout();
}

bool screen_event(XEvent& ev) {
  State& s = st();
  bool root_configured = ev.type == ConfigureNotify && ev.xconfigure.window == s.root;
  bool randr = s.randr_event >= 0 &&
               (ev.type == s.randr_event + RRScreenChangeNotify || ev.type == s.randr_event + RRNotify);
  if (!root_configured && !randr) return false;
  if (ev.type == s.randr_event + RRScreenChangeNotify) XRRUpdateConfiguration(&ev);
  // The root's own size: with Xinerama, RandR and the root's events may speak
  // of the first screen only.
  ::Window root = 0;
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  if (!XGetGeometry(s.dpy, s.root, &root, &x, &y, &w, &h, &border, &depth)) return true;
  bool resized = int(w) != s.screen_w || int(h) != s.screen_h;
  s.screen_w = int(w);
  s.screen_h = int(h);
  layout_changed(resized);
  return true;
}

void place_blank(Win& w) {
  State& s = st();
  w.surface_x = w.x + s.origin_x;
  w.surface_y = w.y + s.origin_y;
  XMoveResizeWindow(s.dpy, w.xid, 0, 0, unsigned(std::max(s.screen_w, 1)), unsigned(std::max(s.screen_h, 1)));
  if (!w.mapped) return;
  std::vector<XRectangle> rects = around(w);
  for (const XRectangle& r : rects) XClearArea(s.dpy, w.xid, r.x, r.y, r.width, r.height, False);
  // The surface is where it was not before: shown again whole.
  Event e;
  e.kind = kExposeEvent;
  e.window = w.xid;
  e.rect = Rect{0, 0, w.width, w.height};
  deliver(e);
}

void show_backdrop(Win& w) {
  if (!w.surface || w.kind != WindowKind::Blank || w.surface->backdrop == w.backdrop_shown) return;
  State& s = st();
  w.backdrop_shown = w.surface->backdrop;
  XSetWindowBackground(s.dpy, w.xid, pixel_of(w.backdrop_shown));
  for (const XRectangle& r : around(w)) XClearArea(s.dpy, w.xid, r.x, r.y, r.width, r.height, False);
}

}  // namespace qvo::drv::x11
