// The keyboard and pointer grab of the blank window and of popups.
#include <time.h>

#include <cstdio>

#include "driver/x11/x11.h"

namespace qvo::drv::x11 {
namespace {

constexpr unsigned kPointerMask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

bool try_grab(::Window on, bool owner_events, Cursor cursor) {
  State& s = st();
  if (XGrabKeyboard(s.dpy, on, False, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) return false;
  return XGrabPointer(s.dpy, on, owner_events, kPointerMask, GrabModeAsync, GrabModeAsync, None, cursor,
                      CurrentTime) == GrabSuccess;
}

bool input_held() {
  State& s = st();
  char keys[32];
  XQueryKeymap(s.dpy, keys);
  for (char k : keys) {
    if (k) return true;
  }
  ::Window root, child;
  int rx, ry, wx, wy;
  unsigned mask = 0;
  XQueryPointer(s.dpy, s.root, &root, &child, &rx, &ry, &wx, &wy, &mask);
  return mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask);
}

void release_all() {
  State& s = st();
  XUngrabPointer(s.dpy, CurrentTime);
  XUngrabKeyboard(s.dpy, CurrentTime);
  s.grab_window = 0;
  s.grab_on_root = false;
  s.draining = false;
  XFlush(s.dpy);
}

// How often the key map is read while draining, in case a release never
// reaches us (the keys were let go before the grab was taken).
constexpr uint64_t kDrainCheckMs = 250;

// The grab ends; keys or buttons still down stay with us until every one is
// released, however long that takes, so that neither they nor their repeats
// reach another program's window.
void end_grab() {
  State& s = st();
  s.grab_window = 0;
  s.grab_on_root = false;
  // Held once the grab is ours: a release before it is not missed.
  if (input_held() && try_grab(s.root, False, None) && input_held()) {
    s.draining = true;
    s.drain_until = now_ms() + kDrainCheckMs;
    XFlush(s.dpy);
  } else {
    release_all();
  }
}

// Takes the input for on, waiting up to a second for another client that
// holds it: it may well let go in a moment.
bool take(::Window on, bool owner_events, Cursor cursor) {
  uint64_t give_up = now_ms() + 1000;
  for (;;) {
    if (try_grab(on, owner_events, cursor)) return true;
    if (now_ms() >= give_up) return false;
    timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

// Another client kept the input: the grab goes back to whoever of ours had it.
void not_taken(bool blank) {
  State& s = st();
  if (blank && !s.said_input_held) {
    // Said once, until a show gets the input again.
    std::fprintf(stderr, "%s: another program holds the keyboard or the pointer; no show until it lets go\n",
                 program_invocation_short_name);
    s.said_input_held = true;
  }
  if (Win* old = find(s.grab_window)) {
    try_grab(s.grab_on_root ? s.root : old->xid, old->kind == WindowKind::Popup, None);
  } else {
    release_all();
  }
}

}  // namespace

bool grab(WindowId id) {
  State& s = st();
  Win* w = find(::Window(id));
  if (!w) return false;
  // Until the window is viewable the grab is taken on the root, which always is.
  bool on_root = !w->mapped;
  if (s.grab_window == w->xid && s.grab_on_root == on_root) return true;
  Cursor cursor = w->cursor_hidden && !on_root ? hidden_cursor() : None;
  // Pointer events over our other windows go to them while a menu is open.
  bool owner_events = w->kind == WindowKind::Popup;
  if (!take(on_root ? s.root : w->xid, owner_events, cursor)) {
    not_taken(w->kind == WindowKind::Blank);
    return false;
  }
  s.grab_window = w->xid;
  s.grab_on_root = on_root;
  s.draining = false;
  if (w->kind == WindowKind::Blank) s.said_input_held = false;
  return true;
}

bool grab_before_blank() {
  State& s = st();
  if (!take(s.root, False, None)) {
    not_taken(true);
    return false;
  }
  s.draining = false;
  s.said_input_held = false;
  return true;
}

void ungrab() {
  if (st().grab_window) end_grab();
}

void release_grab_of(::Window xid) {
  State& s = st();
  if (s.grab_window != xid) return;
  // A menu opened over the blank window hands the grab back to it.
  for (Win& w : s.windows) {
    if (w.xid != xid && w.mapped && (w.kind == WindowKind::Blank || w.kind == WindowKind::Popup)) {
      s.grab_window = 0;
      if (grab(w.xid)) return;
    }
  }
  end_grab();
}

void check_drain() {
  State& s = st();
  if (!s.draining) return;
  if (!input_held()) {
    release_all();
  } else {
    s.drain_until = now_ms() + kDrainCheckMs;
  }
}

}  // namespace qvo::drv::x11
