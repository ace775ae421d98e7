// The X11 driver against a real X server, through its table only; another
// client (the test's own second connection) acts as the rest of the desktop.
// The fixture the driver's cases share.
#pragma once

// The driver's names first: Xlib's macros (Expose, FocusIn, FocusOut) would spoil them.
// clang-format off
#include <gtest/gtest.h>
#include "driver/drivers.h"
#include "kernel/driver.h"
#include "session/session.h"
namespace qvo::e2e {
constexpr auto kExpose = qvo::drv::EventKind::Expose;
constexpr auto kFocusIn = qvo::drv::EventKind::FocusIn;
constexpr auto kFocusOut = qvo::drv::EventKind::FocusOut;
}  // namespace qvo::e2e
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
// clang-format on
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "xserver.h"

namespace qvo::e2e {

using qvo::drv::Driver;
using qvo::drv::Event;
using qvo::drv::EventKind;
using qvo::drv::Rect;
using qvo::drv::Surface;
using qvo::drv::WindowDesc;
using qvo::drv::WindowId;
using qvo::drv::WindowKind;

// Message numbers the driver reports for other programs' activity.
constexpr uint16_t kKeyDown = 0x0100, kMouseMove = 0x0200, kLButtonDown = 0x0201, kRButtonDown = 0x0204,
                   kMButtonDown = 0x0207;

inline std::vector<Event> g_events;
inline void collect(const Event& e) { g_events.push_back(e); }

class X11Driver : public testing::Test {
 protected:
  void SetUp() override { start(qvo::e2e::default_options()); }

  void start(const qvo::e2e::ServerOptions& options) {
    server_ = std::make_unique<qvo::e2e::XServer>(options);
    ASSERT_TRUE(server_->ok()) << server_->error();
    d = &qvo::drv::x11_driver();
    ASSERT_NE(d, nullptr);
    g_events.clear();
    ASSERT_TRUE(d->open(run_sink()));
    other = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(other, nullptr);
    root = DefaultRootWindow(other);
  }

  // The events to g_events, and what the server's idle counter shows judged by
  // the session, as in a run.
  qvo::drv::Sink run_sink() {
    qvo::drv::Sink sink;
    sink.event = collect;
    sink.idle = qvo::session::idle;
    sink.idle_times = qvo::session::idle_times;
    qvo::session::attach(*d, sink);
    return sink;
  }

  void TearDown() override {
    if (d) d->close();
    if (other) XCloseDisplay(other);
    other = nullptr;
    surfaces_.clear();
    server_.reset();
  }

  // Runs the driver's loop until an event satisfies `want`, or a few seconds pass.
  const Event* pump_until(const std::function<bool(const Event&)>& want, int timeout_ms = 3000) {
    uint64_t end = d->now_ms() + uint64_t(timeout_ms);
    size_t seen = 0;
    while (d->now_ms() < end) {
      for (; seen < g_events.size(); seen++) {
        if (want(g_events[seen])) return &g_events[seen];
      }
      XFlush(other);
      d->wait(std::min(end, d->now_ms() + 20));
    }
    for (; seen < g_events.size(); seen++) {
      if (want(g_events[seen])) return &g_events[seen];
    }
    return nullptr;
  }
  void pump(int ms) {
    pump_until([](const Event&) { return false; }, ms);
  }
  const Event* pump_for(EventKind kind, WindowId w = 0, int timeout_ms = 3000) {
    return pump_until([=](const Event& e) { return e.kind == kind && (!w || e.window == w); }, timeout_ms);
  }
  size_t count(EventKind kind, uint16_t message = 0) const {
    size_t n = 0;
    for (const Event& e : g_events) n += e.kind == kind && (!message || e.message == message);
    return n;
  }

  Surface& surface(int w, int h, uint32_t colour) {
    surfaces_.push_back(std::make_unique<Surface>());
    Surface& s = *surfaces_.back();
    s.resize(w, h);
    std::fill(s.pixels.begin(), s.pixels.end(), colour);
    return s;
  }

  // A show's blank window over the surface, the size of it, not yet made.
  static WindowDesc blank(Surface& s) {
    WindowDesc desc;
    desc.kind = WindowKind::Blank;
    desc.width = s.width, desc.height = s.height;
    desc.surface = &s;
    return desc;
  }

  // A shown window whose surface is on the screen.
  WindowId shown(WindowKind kind, int x, int y, int w, int h, uint32_t colour, WindowId owner = 0) {
    WindowDesc desc;
    desc.kind = kind;
    desc.x = x, desc.y = y, desc.width = w, desc.height = h;
    desc.title = "Pixavell Scrn";
    desc.transient_for = owner;
    desc.surface = &surface(w, h, colour);
    WindowId id = d->create_window(desc);
    EXPECT_NE(id, 0u);
    d->show_window(id, true);
    EXPECT_NE(pump_for(kExpose, id), nullptr);
    desc.surface->add_damage(Rect{0, 0, w, h});
    d->flush(id, *desc.surface);
    return id;
  }

  // Where the window really is on the root, whatever a window manager did.
  void origin(WindowId id, int* x, int* y) {
    Window child;
    XTranslateCoordinates(other, Window(id), root, 0, 0, x, y, &child);
  }

  // Another client's window mapped over the rectangle of the root, then taken
  // away: the union of the parts of `id` reported as exposed, once it is `want`
  // or the pump gave up waiting for it.
  Rect exposed_by_cover(WindowId id, int x, int y, int w, int h, const Rect& want) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    Window cover = XCreateWindow(other, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                                 CopyFromParent, CWOverrideRedirect, &a);
    XMapRaised(other, cover);
    XSync(other, False);
    pump(100);
    g_events.clear();
    XDestroyWindow(other, cover);
    XSync(other, False);
    Rect got{1 << 20, 1 << 20, -(1 << 20), -(1 << 20)};
    pump_until([&](const Event& e) {
      if (e.kind == kExpose && e.window == id) {
        got = Rect{std::min(got.left, e.rect.left), std::min(got.top, e.rect.top),
                   std::max(got.right, e.rect.right), std::max(got.bottom, e.rect.bottom)};
      }
      return got.left == want.left && got.top == want.top && got.right == want.right &&
             got.bottom == want.bottom;
    });
    return got;
  }

  // Flushing sends without waiting: the server shows the pixels a moment later.
  uint32_t shown_pixel(int x, int y, uint32_t want) {
    uint32_t p = root_pixel(x, y);
    for (int i = 0; i < 100 && p != want; i++) {
      usleep(10000);
      p = root_pixel(x, y);
    }
    return p;
  }
  uint32_t root_pixel(int x, int y) {
    XImage* img = XGetImage(other, root, x, y, 1, 1, AllPlanes, ZPixmap);
    uint32_t p = uint32_t(XGetPixel(img, 0, 0)) & 0xFFFFFF;
    XDestroyImage(img);
    return p;
  }

  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(other, 0, x, y, CurrentTime);
    XSync(other, False);
  }
  void click(unsigned button) {
    XTestFakeButtonEvent(other, button, True, CurrentTime);
    XTestFakeButtonEvent(other, button, False, CurrentTime);
    XSync(other, False);
  }
  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(other, XKeysymToKeycode(other, sym), down, CurrentTime);
    XSync(other, False);
  }
  void tap(KeySym sym) {
    key(sym, true);
    key(sym, false);
  }

  // A window of another client that takes keys, focused.
  Window client_window(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.event_mask = KeyPressMask | KeyReleaseMask | ExposureMask | StructureNotifyMask;
    a.background_pixel = 0x00FF00;
    Window win = XCreateWindow(other, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWEventMask | CWBackPixel, &a);
    XMapRaised(other, win);
    XEvent ev;
    XWindowEvent(other, win, StructureNotifyMask, &ev);
    while (ev.type != MapNotify) XWindowEvent(other, win, StructureNotifyMask, &ev);
    // A window manager frames and places it first.
    for (int i = 0; qvo::e2e::under_window_manager() && i < 200; i++) {
      Window r, parent = 0, *children = nullptr;
      unsigned n = 0;
      if (XQueryTree(other, win, &r, &parent, &children, &n) && children) XFree(children);
      if (parent != root) break;
      usleep(10000);
    }
    // Focused for good: a window manager may still be busy with the new window.
    for (int i = 0; i < 100; i++) {
      XSetInputFocus(other, win, RevertToParent, CurrentTime);
      Window f;
      int revert;
      XGetInputFocus(other, &f, &revert);
      if (f == win) break;
      usleep(10000);
    }
    return win;
  }
  // Whether the cursor on the screen has a pixel one can see.
  bool cursor_visible() {
    XSync(other, False);
    XFixesCursorImage* c = XFixesGetCursorImage(other);
    if (!c) return false;
    bool seen = false;
    for (int i = 0; i < c->width * c->height; i++) seen |= (c->pixels[i] >> 24) != 0;
    XFree(c);
    return seen;
  }
  int client_keys(Window win) {
    XSync(other, False);
    int n = 0;
    XEvent ev;
    while (XCheckWindowEvent(other, win, KeyPressMask | KeyReleaseMask, &ev)) n++;
    return n;
  }

  std::string property_string(WindowId id, const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::string value;
    if (XGetWindowProperty(other, Window(id), XInternAtom(other, name, False), 0, 1024, False,
                           AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data)
      value.assign(reinterpret_cast<char*>(data), n * size_t(format / 8));
    if (data) XFree(data);
    return value;
  }
  std::vector<long> property_longs(WindowId id, const char* name) {
    Atom type;
    int format;
    unsigned long n, after;
    unsigned char* data = nullptr;
    std::vector<long> value;
    if (XGetWindowProperty(other, Window(id), XInternAtom(other, name, False), 0, 1 << 20, False,
                           AnyPropertyType, &type, &format, &n, &after, &data) == Success &&
        data && format == 32)
      value.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + n);
    if (data) XFree(data);
    return value;
  }

  const Driver* d = nullptr;
  Display* other = nullptr;
  Window root = 0;
  std::unique_ptr<qvo::e2e::XServer> server_;

  std::vector<std::unique_ptr<Surface>> surfaces_;
};

}  // namespace qvo::e2e
