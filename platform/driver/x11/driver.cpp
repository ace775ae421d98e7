// The X11 driver: the connection, the clock, the event loop and the table.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/display_identity.h"
#include "driver/drivers.h"
#include "driver/x11/x11.h"

namespace qvo::drv::x11 {
namespace {

State g_state;

constexpr const char* kAtomNames[kAtomCount] = {
    "WM_PROTOCOLS",
    "WM_DELETE_WINDOW",
    "WM_TRANSIENT_FOR",
    "UTF8_STRING",
    "_NET_WM_NAME",
    "_NET_WM_ICON",
    "_NET_WM_PID",
    "_NET_WM_USER_TIME",
    "_NET_WM_DESKTOP",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_STATE",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_STATE_SKIP_PAGER",
    "_NET_WM_STATE_BELOW",
    "_NET_ACTIVE_WINDOW",
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_SUPPORTED",
    "_NET_WM_MOVERESIZE",
    "_MOTIF_WM_HINTS",
};

// ------------------------------------------------------------ errors

int on_error(::Display*, XErrorEvent* e) {
  State& s = st();
  if (s.trapping) {
    if (!s.trapped) s.trapped = e->error_code;
    return 0;
  }
  // A window or its pixmap can go away between our request and the server's
  // answer (the window manager, a destroyed popup): nothing to do about it.
  if (e->error_code == BadWindow || e->error_code == BadDrawable || e->error_code == BadMatch) return 0;
  char text[128];
  XGetErrorText(e->display, e->error_code, text, sizeof text);
  std::fprintf(stderr, "%s: X error: %s (request %d.%d)\n", program_invocation_short_name, text,
               e->request_code, e->minor_code);
  return 0;
}

int on_io_error(::Display* dpy) {
  std::fprintf(stderr, "%s: lost the connection to the X server %s\n", program_invocation_short_name,
               DisplayString(dpy));
  std::_Exit(1);
}

// ------------------------------------------------------------ events

// A pointer event on one of our windows, in the core's screen coordinates: the
// window's own coordinates from where the core has put it, whatever the window
// manager did with the frame.
void pointer(EventKind kind, ::Window xid, int x, int y, int x_root, int y_root, int button) {
  State& s = st();
  Event e;
  e.kind = kind;
  e.button = button;
  if (Win* w = find(xid); w && w->kind != WindowKind::Blank) {
    e.window = w->xid;
    e.x = w->x + x;
    e.y = w->y + y;
  } else if (w || (xid == s.root && s.grab_window)) {
    // The blank window spans every monitor; on the root while it is being mapped.
    e.window = w ? w->xid : s.grab_window;
    e.x = x_root - s.origin_x;
    e.y = y_root - s.origin_y;
  } else {
    return;
  }
  deliver(e);
}

void key(XKeyEvent& k) {
  State& s = st();
  s.last_time = k.time;
  if (s.draining) {
    // Swallowed: these belong to the show that has just ended.
    if (k.type == KeyRelease) check_drain();
    return;
  }
  ::Window xid = find(k.window) ? k.window : s.grab_window;
  if (!xid) return;
  char text[8];
  KeySym sym = NoSymbol;
  int n = XLookupString(&k, text, sizeof text, &sym, nullptr);
  Event e;
  e.kind = k.type == KeyPress ? EventKind::KeyDown : EventKind::KeyUp;
  e.window = xid;
  // The level the modifiers chose decides the keypad (Num Lock); for the rest the
  // unshifted symbol names the key, as 'A' names both a and A.
  e.vk = vk_from_keysym(sym);
  if (!e.vk) e.vk = vk_from_keysym(XLookupKeysym(&k, 0));
  if (e.kind == EventKind::KeyDown) {
    unsigned char c = n == 1 ? (unsigned char)text[0] : 0;
    e.ch = c && c != 0x7F ? c : sym == XK_Delete || sym == XK_KP_Delete ? 0 : char_from_keysym(sym);
  }
  deliver(e);
}

void focus_out(XFocusChangeEvent& f) {
  State& s = st();
  if (!find(f.window)) return;
  if (f.detail == NotifyInferior || f.detail == NotifyPointer || f.detail == NotifyVirtual ||
      f.detail == NotifyNonlinearVirtual)
    return;
  // Only a real move of the focus counts. A grab (ours, or another client's
  // menu or task switcher) moves no activation; a grab that goes on to give the
  // focus away shows as a move while grabbed.
  if (f.mode != NotifyNormal && f.mode != NotifyWhileGrabbed) return;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(s.dpy, &focus, &revert);
  if (ours(focus)) return;  // moved between our own windows
  Event e;
  e.kind = kFocusOutEvent;
  e.window = f.window;
  deliver(e);
}

void handle(XEvent& ev) {
  State& s = st();
  switch (ev.type) {
    case GenericEvent:
      if (ev.xcookie.extension == s.xi_opcode && XGetEventData(s.dpy, &ev.xcookie)) {
        handle_raw(&ev.xcookie);
        XFreeEventData(s.dpy, &ev.xcookie);
      }
      break;
    case Expose:
      // Mapping the blank window exposes all of it, while its first paint is
      // pushed whole anyway: answering that again would push the screen twice.
      if (Win* w = find(ev.xexpose.window); w && !(w->full_push && ev.xexpose.serial < w->full_push)) {
        Event e;
        e.kind = kExposeEvent;
        e.window = ev.xexpose.window;
        // In surface coordinates; the server itself fills what lies around the surface.
        int x = ev.xexpose.x - w->surface_x, y = ev.xexpose.y - w->surface_y;
        e.rect = Rect{std::max(x, 0), std::max(y, 0), std::min(x + ev.xexpose.width, w->width),
                      std::min(y + ev.xexpose.height, w->height)};
        if (!e.rect.empty()) deliver(e);
      }
      break;
    case KeyPress:
    case KeyRelease:
      key(ev.xkey);
      break;
    case ButtonPress:
    case ButtonRelease: {
      XButtonEvent& b = ev.xbutton;
      s.last_time = b.time;
      if (s.draining) {
        if (b.type == ButtonRelease) check_drain();
        break;
      }
      // Buttons 4 to 7 are the wheel: a turn is a press; its release means nothing.
      if (b.button < 1 || b.button > 7 || (b.button > 3 && b.type == ButtonRelease)) break;
      pointer(b.type == ButtonPress ? EventKind::ButtonDown : EventKind::ButtonUp, b.window, b.x, b.y,
              b.x_root, b.y_root, int(b.button));
      break;
    }
    case MotionNotify: {
      // Only the latest position matters: skip motions that directly follow.
      XEvent next;
      while (XEventsQueued(s.dpy, QueuedAlready) > 0 &&
             (XPeekEvent(s.dpy, &next), next.type == MotionNotify) &&
             next.xmotion.window == ev.xmotion.window)
        XNextEvent(s.dpy, &ev);
      XMotionEvent& m = ev.xmotion;
      if (!s.draining) pointer(EventKind::Motion, m.window, m.x, m.y, m.x_root, m.y_root, 0);
      break;
    }
    case FocusIn:
      if (find(ev.xfocus.window) && ev.xfocus.mode == NotifyNormal && ev.xfocus.detail != NotifyPointer) {
        Event e;
        e.kind = kFocusInEvent;
        e.window = ev.xfocus.window;
        deliver(e);
      }
      break;
    case FocusOut:
      focus_out(ev.xfocus);
      break;
    case ClientMessage:
      if (ev.xclient.message_type == atom(kWmProtocols) && ev.xclient.format == 32 &&
          ::Atom(ev.xclient.data.l[0]) == atom(kWmDeleteWindow) && find(ev.xclient.window)) {
        Event e;
        e.kind = EventKind::CloseRequest;
        e.window = ev.xclient.window;
        deliver(e);
      }
      break;
    case ConfigureNotify:
      if (!screen_event(ev)) configured(ev.xconfigure);
      break;
    case MappingNotify:
      XRefreshKeyboardMapping(&ev.xmapping);
      break;
    default:
      if (!handle_idle_alarm(ev) && !handle_saver(ev)) screen_event(ev);
      break;
  }
}

// The events Xlib has read already; this never touches the connection.
void handle_queued() {
  State& s = st();
  while (XEventsQueued(s.dpy, QueuedAlready) > 0) {
    XEvent ev;
    XNextEvent(s.dpy, &ev);
    handle(ev);
  }
}

// ------------------------------------------------------------ the table

// A true-colour visual, the default one when it is: 24 bits are taken as they
// are, 15, 16 and 30 bits are converted as they are shown.
bool pick_visual(State& s) {
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(s.dpy, &n);
  auto bpp_of = [&](int depth) {
    for (int i = 0; i < n; i++) {
      if (formats[i].depth == depth) return formats[i].bits_per_pixel;
    }
    return 0;
  };
  XVisualInfo want{};
  want.screen = s.screen;
  want.c_class = TrueColor;
  int count = 0;
  XVisualInfo* found = XGetVisualInfo(s.dpy, VisualScreenMask | VisualClassMask, &want, &count);
  Visual* def = DefaultVisual(s.dpy, s.screen);
  int best = -1, best_rank = 0;
  for (int i = 0; i < count; i++) {
    PixelFormat f;
    if (found[i].depth < 15 || !init_format(f, found[i], bpp_of(found[i].depth))) continue;
    int rank = found[i].visual == def ? 4 : f.identity ? 3 : found[i].depth >= 24 ? 2 : 1;
    if (rank > best_rank) best = i, best_rank = rank;
  }
  if (best >= 0) {
    init_format(s.format, found[best], bpp_of(found[best].depth));
    s.visual = found[best].visual;
  }
  if (found) XFree(found);
  if (formats) XFree(formats);
  if (!s.visual) return false;
  s.colormap = s.visual == def ? DefaultColormap(s.dpy, s.screen)
                               : XCreateColormap(s.dpy, s.root, s.visual, AllocNone);
  return true;
}

// ------------------------------------------------------------ the wait's sources

// In the order they have their turn after each poll: the connection, the
// session's bus, the active window's watch, the end of a drain, the core's wake.
void join_loop() {
  Loop& loop = st().loop;
  loop.start();
  loop.join({[] {
               return Watch{ConnectionNumber(st().dpy), POLLIN, activity_deadline()};
             },
             [](short revents) {
               if (revents) XEventsQueued(st().dpy, QueuedAfterReading);
               return false;
             }});
  loop.join({[] { return st().sink.watch ? st().sink.watch() : Watch{}; },
             [](short revents) {
               State& s = st();
               if (s.sink.serve && s.sink.serve(revents != 0)) s.delivered++;
               return false;
             }});
  loop.join({[] {
               pollfd p{-1, 0, 0};
               active_window_poll(&p);
               return Watch{p.fd, p.events, active_window_deadline()};
             },
             [](short revents) {
               st().watch_ready = revents != 0;
               return false;
             }});
  loop.join({[] {
               return Watch{-1, 0, st().draining ? st().drain_until : UINT64_MAX};
             },
             [](short) {
               State& s = st();
               if (s.draining && s.loop.now_ms() >= s.drain_until) check_drain();
               return false;
             }});
  loop.join({[] {
               return Watch{st().sink.wake_fd, POLLIN, UINT64_MAX};
             },
             [](short revents) { return revents != 0; }});
}

bool open(const Sink& sink) {
  State& s = st();
  if (s.dpy) return true;
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    std::fprintf(stderr, "%s: DISPLAY is not set, so there is no X display to open\n",
                 program_invocation_short_name);
    return false;
  }
  ::Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "%s: cannot open the X display %s\n", program_invocation_short_name, name);
    return false;
  }
  s.dpy = dpy;
  s.sink = sink;
  s.screen = DefaultScreen(dpy);
  s.root = RootWindow(dpy, s.screen);
  s.screen_w = DisplayWidth(dpy, s.screen);
  s.screen_h = DisplayHeight(dpy, s.screen);
  install_error_handlers();
  if (!pick_visual(s)) {
    std::fprintf(stderr, "%s: the X server %s offers no true-colour visual of 15 bits or more\n",
                 program_invocation_short_name, DisplayString(dpy));
    XCloseDisplay(dpy);
    s = State{};
    return false;
  }
  XInternAtoms(dpy, const_cast<char**>(kAtomNames), kAtomCount, False, s.atoms);

  Pixmap one = XCreatePixmap(dpy, s.root, 1, 1, unsigned(s.format.depth));
  XGCValues gv{};
  gv.graphics_exposures = False;
  s.gc = XCreateGC(dpy, one, GCGraphicsExposures, &gv);
  XFreePixmap(dpy, one);

  // Key repeat as Windows has it: presses without releases in between.
  Bool repeat_ok = False;
  XkbSetDetectableAutoRepeat(dpy, True, &repeat_ok);
  XSelectInput(dpy, s.root, StructureNotifyMask);

  init_screen();
  init_flush();
  init_activity();
  join_loop();
  XFlush(dpy);
  return true;
}

void close() {
  State& s = st();
  if (!s.dpy) return;
  ungrab();
  destroy_all_windows();
  release_flush();
  global_activity(false);
  if (s.hidden_cursor) XFreeCursor(s.dpy, s.hidden_cursor);
  XFreeGC(s.dpy, s.gc);
  if (s.colormap != DefaultColormap(s.dpy, s.screen)) XFreeColormap(s.dpy, s.colormap);
  XCloseDisplay(s.dpy);
  s = State{};
}

void screen_size(int* w, int* h) {
  *w = st().primary_w;
  *h = st().primary_h;
}

// The connection is read only when poll says it is readable, and flushed only
// when requests are waiting: an idle wait is one poll and nothing else.
void wait(uint64_t deadline) {
  State& s = st();
  s.delivered = 0;
  s.watch_ready = false;
  bool looked = false;
  for (;;) {
    handle_queued();
    active_window_process(s.watch_ready);
    s.watch_ready = false;
    poll_activity();
    if (s.delivered) return;
    if (now_ms() >= deadline) {
      // Once without waiting (a long paint looks for input): what the server
      // has sent is read, so that its word (the screen saver on) is heard now.
      pollfd x{ConnectionNumber(s.dpy), POLLIN, 0};
      if (looked || s.quiet_at == now_ms() || poll(&x, 1, 0) <= 0) return;
      XEventsQueued(s.dpy, QueuedAfterReading);
      looked = true;
      continue;
    }
    if (XNextRequest(s.dpy) != s.flushed_request) {
      XFlush(s.dpy);  // which reads what has come meanwhile, too
      s.flushed_request = XNextRequest(s.dpy);
      continue;
    }
    if (s.loop.poll(deadline)) {
      handle_queued();
      return;  // the core has something to do before anything else
    }
  }
}

// A paced loop's sleep, once a frame. It watches the connection and the
// active window's, as the floor of any X client's frame is one poll: what comes
// is read at once, handled at the next look, and the sleep goes on to its time.
// Ended on its time, both have been read up to now, so the look that follows
// in the same millisecond asks neither again.
void wait_past(uint64_t t) {
  State& s = st();
  pollfd p[2] = {{ConnectionNumber(s.dpy), POLLIN, 0}, {-1, 0, 0}};
  active_window_poll(&p[1]);
  while (s.loop.sleep_past(t, p, 2)) {
    if (p[0].revents) XEventsQueued(s.dpy, QueuedAfterReading);
    if (p[1].revents) active_window_process(true);
    active_window_poll(&p[1]);  // -1 once its server has gone
  }
  s.quiet_at = s.loop.now_ms();
  if (s.active_watch.c) s.active_watch.last_read = s.quiet_at;
}

// One frame of a 60 Hz output: what the shown tiles of a dissolve are paced to.
uint64_t frame_ms() { return 16; }

uint32_t clock_start() {
  // timeGetTime counts from when the system started, as on Windows.
  return uint32_t(st().loop.origin_ms());
}

int64_t calendar() { return int64_t(::time(nullptr)); }

// The display as the lock names it: what XOpenDisplay connects to, or has.
const char* display_identity() {
  State& s = st();
  const char* name = s.dpy ? DisplayString(s.dpy) : std::getenv("DISPLAY");
  s.identity = x11_display_identity(name ? name : "");
  return s.identity.c_str();
}

const Driver kDriver = [] {
  Driver d;
  d.name = "x11";
  d.open = open;
  d.close = close;
  d.screen_size = screen_size;
  d.dpi = dpi;
  d.create_window = create_window;
  d.destroy_window = destroy_window;
  d.set_title = set_title;
  d.set_icon = set_icon;
  d.show_window = show_window;
  d.move_window = move_window;
  d.restack = restack;
  d.activate = activate;
  d.begin_move = begin_move;
  d.flush = flush;
  d.fills = true;
  d.wait = wait;
  d.wait_past = wait_past;
  d.frame_ms = frame_ms;
  d.now_ms = now_ms;
  d.clock_start = clock_start;
  d.calendar = calendar;
  d.grab = grab;
  d.ungrab = ungrab;
  d.set_cursor_visible = set_cursor_visible;
  d.global_activity = global_activity;
  d.display_identity = display_identity;
  return d;
}();

}  // namespace

// Made when the show first hides the pointer: Xlib would load its cursor
// library for it, which the idle icon never needs.
Cursor hidden_cursor() {
  State& s = st();
  if (!s.hidden_cursor) {
    Pixmap empty = XCreatePixmap(s.dpy, s.root, 1, 1, 1);
    XColor black{};
    s.hidden_cursor = XCreatePixmapCursor(s.dpy, empty, empty, &black, &black, 0, 0);
    XFreePixmap(s.dpy, empty);
  }
  return s.hidden_cursor;
}

State& st() { return g_state; }
::Atom atom(Atom_ a) { return g_state.atoms[a]; }
uint64_t now_ms() { return g_state.loop.now_ms(); }

Win* find(::Window xid) {
  if (!xid) return nullptr;
  for (Win& w : g_state.windows) {
    if (w.xid == xid) return &w;
  }
  return nullptr;
}

bool ours(::Window xid) { return find(xid) != nullptr; }

void deliver(const Event& e) {
  if (g_state.sink.event) g_state.sink.event(e);
  g_state.delivered++;
}

void install_error_handlers() {
  XSetErrorHandler(on_error);
  XSetIOErrorHandler(on_io_error);
}

void trap_errors() {
  XSync(g_state.dpy, False);
  g_state.trapping = true;
  g_state.trapped = 0;
}

int untrap_errors() {
  XSync(g_state.dpy, False);
  g_state.trapping = false;
  return g_state.trapped;
}

}  // namespace qvo::drv::x11

const qvo::drv::Driver& qvo::drv::x11_driver() { return qvo::drv::x11::kDriver; }
