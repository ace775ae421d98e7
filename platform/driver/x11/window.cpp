// Top-level windows: one X window each, with the properties a window manager
// reads. The core draws every frame itself, so no window is decorated.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/utf8.h"
#include "driver/x11/x11.h"

namespace qvo::drv::x11 {
namespace {

constexpr long kInputMask = ExposureMask | KeyPressMask | KeyReleaseMask | ButtonPressMask |
                            ButtonReleaseMask | PointerMotionMask | FocusChangeMask | StructureNotifyMask;
// The icon wants motion only while a button is down on it, or while its menu is
// open and tracks the pointer; a pointer passing over it wakes nobody.
constexpr long kIconMask = (kInputMask & ~PointerMotionMask) | ButtonMotionMask;

void select_icon_motion() {
  State& s = st();
  bool menu = std::any_of(s.windows.begin(), s.windows.end(),
                          [](const Win& w) { return w.kind == WindowKind::Popup && w.mapped; });
  for (const Win& w : s.windows) {
    if (w.kind == WindowKind::Icon) XSelectInput(s.dpy, w.xid, menu ? kInputMask : kIconMask);
  }
}

void set_atoms(::Window xid, Atom_ property, std::initializer_list<::Atom> values) {
  std::vector<long> list(values.begin(), values.end());
  XChangeProperty(st().dpy, xid, atom(property), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
}

void set_cardinal(::Window xid, Atom_ property, long value) {
  XChangeProperty(st().dpy, xid, atom(property), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
}

void set_size_hints(const Win& w) {
  XSizeHints* hints = XAllocSizeHints();
  hints->flags = USPosition | USSize | PPosition | PSize | PMinSize | PMaxSize;
  hints->x = w.x + st().origin_x;
  hints->y = w.y + st().origin_y;
  hints->width = hints->min_width = hints->max_width = w.width;
  hints->height = hints->min_height = hints->max_height = w.height;
  XSetWMNormalHints(st().dpy, w.xid, hints);
  XFree(hints);
}

// The text in Latin-1, or nothing when it has a character beyond it.
std::optional<std::string> latin1_of(std::string_view utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = uint8_t(utf8[i]);
    if (c < 0x80)
      out += char(c);
    else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size())
      out += char((c & 0x03) << 6 | (uint8_t(utf8[++i]) & 0x3F));
    else
      return std::nullopt;
  }
  return out;
}

void set_class(::Window xid) {
  // The program's name as the instance, capitalised as the class: qvosaver, Qvosaver.
  std::string name = program_invocation_short_name;
  std::string cls = name;
  if (!cls.empty()) cls[0] = char(std::toupper(static_cast<unsigned char>(cls[0])));
  XClassHint hint;
  hint.res_name = name.data();
  hint.res_class = cls.data();
  XSetClassHint(st().dpy, xid, &hint);
}

void set_pid(::Window xid) {
  set_cardinal(xid, kNetWmPid, long(getpid()));
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) {
    XTextProperty tp;
    char* list[] = {host};
    if (XStringListToTextProperty(list, 1, &tp)) {
      XSetWMClientMachine(st().dpy, xid, &tp);
      XFree(tp.value);
    }
  }
}

void set_no_decorations(::Window xid) {
  // Motif hints: flags = decorations, decorations = none.
  long hints[5] = {2, 0, 0, 0, 0};
  XChangeProperty(st().dpy, xid, atom(kMotifWmHints), atom(kMotifWmHints), 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 5);
}

// A 32-bit property of the root window: empty when it is not set, or not of this type.
std::vector<unsigned long> root_property(::Atom name, ::Atom type, long most) {
  State& s = st();
  ::Atom got = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> values;
  if (XGetWindowProperty(s.dpy, s.root, name, 0, most, False, type, &got, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    const auto* list = reinterpret_cast<const unsigned long*>(data);
    values.assign(list, list + count);
  }
  if (data) XFree(data);
  return values;
}

// The check window a window manager names is there; a stale name from one that
// has gone is not a window manager.
bool window_manager_running() {
  trap_errors();
  std::vector<unsigned long> check = root_property(atom(kNetSupportingWmCheck), XA_WINDOW, 1);
  XWindowAttributes attrs;
  bool running = check.size() == 1 && check[0] && XGetWindowAttributes(st().dpy, check[0], &attrs);
  untrap_errors();
  return running;
}

// The window manager names _NET_WM_MOVERESIZE among what it supports.
bool window_manager_moves() {
  if (!window_manager_running()) return false;
  trap_errors();
  std::vector<unsigned long> supported = root_property(atom(kNetSupported), XA_ATOM, 4096);
  untrap_errors();
  return std::find(supported.begin(), supported.end(), atom(kNetWmMoveresize)) != supported.end();
}

void focus(Win& w) {
  State& s = st();
  if (w.kind == WindowKind::Normal && window_manager_running()) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w.xid;
    ev.xclient.message_type = atom(kNetActiveWindow);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 1;  // from an application
    ev.xclient.data.l[1] = long(s.last_time);
    XSendEvent(s.dpy, s.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    return;
  }
  XRaiseWindow(s.dpy, w.xid);
  XSetInputFocus(s.dpy, w.xid, RevertToParent, CurrentTime);
}

// Another client holds a grab and did not let go: for the core, as if it had
// taken the focus.
void lost_focus(::Window xid) {
  Event e;
  e.kind = kFocusOutEvent;
  e.window = xid;
  deliver(e);
}

// The blank window took the focus from whoever had it; they get it back.
void give_focus_back(const Win& w) {
  State& s = st();
  if (w.kind != WindowKind::Blank) return;
  if (!s.focus_before_blank) return;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(s.dpy, &focus, &revert);
  if (focus == w.xid || focus == None || focus == PointerRoot || focus == s.root)
    XSetInputFocus(s.dpy, s.focus_before_blank, RevertToPointerRoot, CurrentTime);
  s.focus_before_blank = 0;
}

}  // namespace

WindowId create_window(const WindowDesc& d) {
  State& s = st();
  // Nothing of a show appears, not even an unmapped window, until the input is ours.
  if (d.kind == WindowKind::Blank && !grab_before_blank()) return 0;
  Win w;
  w.kind = d.kind;
  w.x = d.x;
  w.y = d.y;
  w.width = std::max(d.width, 1);
  w.height = std::max(d.height, 1);
  bool override = d.kind == WindowKind::Popup || d.kind == WindowKind::Blank;

  w.surface = d.surface;
  XSetWindowAttributes a{};
  a.background_pixmap = None;  // the surface is all there is to show; no flash of a background
  // Around its surface the blank window shows the backdrop, which the server fills.
  a.background_pixel = pixel_of(d.surface ? d.surface->backdrop : 0);
  w.backdrop_shown = d.surface ? d.surface->backdrop : 0;
  a.border_pixel = 0;
  a.colormap = s.colormap;
  a.bit_gravity = NorthWestGravity;
  a.event_mask = d.kind == WindowKind::Icon ? kIconMask : kInputMask;
  a.override_redirect = override;
  a.save_under = d.kind == WindowKind::Popup;
  int x = w.x + s.origin_x, y = w.y + s.origin_y, width = w.width, height = w.height;
  if (d.kind == WindowKind::Blank) {
    x = y = 0;
    width = s.screen_w, height = s.screen_h;
    w.surface_x = w.x + s.origin_x;
    w.surface_y = w.y + s.origin_y;
  }
  w.xid = XCreateWindow(s.dpy, s.root, x, y, unsigned(width), unsigned(height), 0, s.format.depth,
                        InputOutput, s.visual,
                        (d.kind == WindowKind::Blank ? CWBackPixel : CWBackPixmap) | CWBorderPixel |
                            CWColormap | CWBitGravity | CWEventMask | CWOverrideRedirect | CWSaveUnder,
                        &a);
  if (d.kind == WindowKind::Blank) {
    // The grab on the root is the blank window's now; grab() moves it onto the window once viewable.
    s.grab_window = w.xid;
    s.grab_on_root = true;
  }
  if (!w.xid) return 0;

  set_class(w.xid);
  set_pid(w.xid);
  set_size_hints(w);
  set_no_decorations(w.xid);
  ::Atom protocols[] = {atom(kWmDeleteWindow)};
  XSetWMProtocols(s.dpy, w.xid, protocols, 1);

  XWMHints* hints = XAllocWMHints();
  hints->flags = InputHint | StateHint;
  hints->input = d.kind != WindowKind::Icon;
  hints->initial_state = NormalState;
  XSetWMHints(s.dpy, w.xid, hints);
  XFree(hints);

  switch (d.kind) {
    case WindowKind::Normal:
      set_atoms(w.xid, kNetWmWindowType,
                {atom(d.transient_for ? kNetWmWindowTypeDialog : kNetWmWindowTypeNormal)});
      break;
    case WindowKind::Icon:
      // A desktop icon: in the desktop layer under every window, on every
      // desktop, in no task bar, never focused when it appears.
      set_atoms(w.xid, kNetWmWindowType, {atom(kNetWmWindowTypeDesktop)});
      set_atoms(w.xid, kNetWmState,
                {atom(kNetWmStateSkipTaskbar), atom(kNetWmStateSkipPager), atom(kNetWmStateBelow)});
      set_cardinal(w.xid, kNetWmDesktop, 0xFFFFFFFFl);
      set_cardinal(w.xid, kNetWmUserTime, 0);
      break;
    case WindowKind::Popup:
      set_atoms(w.xid, kNetWmWindowType, {atom(kNetWmWindowTypePopupMenu)});
      break;
    case WindowKind::Blank:
      break;
  }
  if (d.transient_for) XSetTransientForHint(s.dpy, w.xid, ::Window(d.transient_for));
  s.windows.push_back(w);
  set_title(w.xid, d.title);
  return w.xid;
}

void destroy_window(WindowId id) {
  State& s = st();
  Win* w = find(::Window(id));
  if (!w) return;
  release_grab_of(w->xid);
  Win gone = *w;
  XDestroyWindow(s.dpy, w->xid);
  give_focus_back(gone);
  s.windows.erase(s.windows.begin() + (w - s.windows.data()));
  if (gone.kind == WindowKind::Popup && gone.mapped) select_icon_motion();
  if (gone.kind == WindowKind::Blank) release_flush();  // the window that grew the ring
  XFlush(s.dpy);
}

void destroy_all_windows() {
  while (!st().windows.empty()) destroy_window(st().windows.back().xid);
}

void set_title(WindowId id, const char* title) {
  State& s = st();
  Win* w = find(::Window(id));
  if (!w) return;
  // WM_NAME in Latin-1 where the title fits it, else in UTF-8 as window
  // managers read it today; written directly, as Xlib's text conversion would
  // first load its whole locale database.
  std::string utf8 = to_utf8(title);
  std::optional<std::string> latin1 = latin1_of(utf8);
  const std::string& name = latin1 ? *latin1 : utf8;
  ::Atom type = latin1 ? XA_STRING : atom(kUtf8String);
  for (::Atom property : {::Atom(XA_WM_NAME), ::Atom(XA_WM_ICON_NAME)})
    XChangeProperty(s.dpy, w->xid, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(name.data()), int(name.size()));
  XChangeProperty(s.dpy, w->xid, atom(kNetWmName), atom(kUtf8String), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(utf8.data()), int(utf8.size()));
}

void set_icon(WindowId id, const uint32_t* argb, int width, int height) {
  Win* w = find(::Window(id));
  if (!w || !argb || width <= 0 || height <= 0) return;
  // Format-32 properties travel as longs on the client side.
  std::vector<long> data(2 + size_t(width) * size_t(height));
  data[0] = width;
  data[1] = height;
  for (size_t i = 0; i < size_t(width) * size_t(height); i++) data[2 + i] = long(argb[i]);
  XChangeProperty(st().dpy, w->xid, atom(kNetWmIcon), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(data.data()), int(data.size()));
}

void show_window(WindowId id, bool visible) {
  State& s = st();
  Win* w = find(::Window(id));
  if (!w || w->mapped == visible) return;
  ::Window xid = w->xid;
  if (!visible) {
    release_grab_of(xid);
    w->mapped = false;
    XUnmapWindow(s.dpy, xid);
    give_focus_back(*w);
    if (w->kind == WindowKind::Popup) select_icon_motion();
    XFlush(s.dpy);
    return;
  }
  switch (w->kind) {
    case WindowKind::Blank:
      // The keyboard is ours before the window appears, so that no key pressed
      // as it comes up reaches a window underneath. Without it there is no show.
      if (!grab(xid)) {
        lost_focus(xid);
        return;
      }
      w = find(xid);
      w->mapped = true;
      XMapRaised(s.dpy, xid);
      if (s.grab_window == xid) grab(xid);  // from the root to the window, now that it is viewable
      if (!s.focus_before_blank) {
        int revert = 0;
        XGetInputFocus(s.dpy, &s.focus_before_blank, &revert);
        if (ours(s.focus_before_blank)) s.focus_before_blank = 0;
      }
      XSetInputFocus(s.dpy, xid, RevertToParent, CurrentTime);
      break;
    case WindowKind::Popup:
      w->mapped = true;
      select_icon_motion();
      XMapRaised(s.dpy, xid);
      if (!grab(xid)) lost_focus(xid);  // a menu that cannot have the keyboard closes
      break;
    case WindowKind::Icon:
    case WindowKind::Normal:
      if (w->kind == WindowKind::Normal && w->activate_on_map)
        set_cardinal(xid, kNetWmUserTime, long(s.last_time));
      w->mapped = true;
      XMapWindow(s.dpy, xid);
      if (w->activate_on_map && !window_manager_running()) focus(*w);
      w->activate_on_map = false;
      break;
  }
  XFlush(s.dpy);
}

void move_window(WindowId id, int x, int y, int width, int height) {
  State& s = st();
  Win* w = find(::Window(id));
  if (!w) return;
  w->x = x;
  w->y = y;
  w->width = std::max(width, 1);
  w->height = std::max(height, 1);
  if (w->kind == WindowKind::Blank) {
    place_blank(*w);
    return;
  }
  set_size_hints(*w);
  w->move_serial = NextRequest(s.dpy);
  XMoveResizeWindow(s.dpy, w->xid, x + s.origin_x, y + s.origin_y, unsigned(w->width), unsigned(w->height));
}

void configured(const XConfigureEvent& c) {
  State& s = st();
  Win* w = find(c.window);
  // Override-redirect windows are where we put them; the others where the window
  // manager put them, once it has answered our last move.
  if (!w || (w->kind != WindowKind::Normal && w->kind != WindowKind::Icon) || c.serial < w->move_serial)
    return;
  int x = c.x, y = c.y;
  if (!c.send_event) {
    // Relative to a frame's parent: where that is on the root.
    ::Window child = 0;
    if (!XTranslateCoordinates(s.dpy, c.window, s.root, 0, 0, &x, &y, &child)) return;
  }
  x -= s.origin_x;
  y -= s.origin_y;
  if (x == w->x && y == w->y) return;
  w->x = x;
  w->y = y;
  Event e;
  e.kind = EventKind::Moved;
  e.window = w->xid;
  e.x = x;
  e.y = y;
  deliver(e);
}

void restack(const WindowId* ids, int count) {
  // Ordinary windows only: the icon stays in the desktop layer, popups and the
  // blank window were raised above everything when they were mapped.
  std::vector<::Window>& last = st().stacked;
  std::vector<::Window> top_first;
  for (int i = count - 1; i >= 0; i--) {
    Win* w = find(::Window(ids[i]));
    if (w && w->mapped && w->kind == WindowKind::Normal) top_first.push_back(w->xid);
  }
  if (top_first == last) return;
  last = top_first;
  if (top_first.size() > 1) XRestackWindows(st().dpy, top_first.data(), int(top_first.size()));
}

void activate(WindowId id) {
  Win* w = find(::Window(id));
  if (!w || w->kind == WindowKind::Icon) return;  // the icon never takes the focus
  if (!w->mapped) {
    w->activate_on_map = true;
    return;
  }
  focus(*w);
  XFlush(st().dpy);
}

bool begin_move(WindowId id) {
  State& s = st();
  Win* w = find(::Window(id));
  if (!w || !w->mapped || w->kind != WindowKind::Normal || !window_manager_moves()) return false;
  ::Window root = 0, child = 0;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned buttons = 0;
  if (!XQueryPointer(s.dpy, s.root, &root, &child, &x, &y, &wx, &wy, &buttons) || !(buttons & Button1Mask))
    return false;  // the button is up already: nothing left to drag
  // The press gave us the pointer; the window manager needs it for the move.
  XUngrabPointer(s.dpy, s.last_time);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w->xid;
  ev.xclient.message_type = atom(kNetWmMoveresize);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = x;
  ev.xclient.data.l[1] = y;
  ev.xclient.data.l[2] = 8;  // move
  ev.xclient.data.l[3] = 1;  // with the left button
  ev.xclient.data.l[4] = 1;  // from an application
  XSendEvent(s.dpy, s.root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(s.dpy);
  return true;
}

void set_cursor_visible(WindowId id, bool visible) {
  State& s = st();
  Win* w = find(::Window(id));
  if (!w) return;
  w->cursor_hidden = !visible;
  if (visible) {
    XUndefineCursor(s.dpy, w->xid);
  } else {
    XDefineCursor(s.dpy, w->xid, hidden_cursor());
  }
  if (s.grab_window == w->xid && !s.grab_on_root) {
    XChangeActivePointerGrab(s.dpy, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                             visible ? None : hidden_cursor(), CurrentTime);
  }
  XFlush(s.dpy);
}

}  // namespace qvo::drv::x11
