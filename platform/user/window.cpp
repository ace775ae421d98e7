// Window classes, windows, their geometry, showing, z-order and activation.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "session/session.h"
#include "user/wm.h"

namespace qvo::user {

// One State serves the whole run: user_end replaces it with a fresh one, so nothing here carries
// over to the next program.
State& state() { return runtime().get<State>(); }

// Lists hold handles, not pointers, and callers look each one up here and test for null, because a
// message handler may have destroyed the window meanwhile.
Window* window(HWND h) { return handle_get<Window>(Kind::Window, h); }

namespace {

// A null name matches no class, so CreateWindow with a null class name fails instead of crashing.
bool same_name(const std::string& a, LPCSTR b) { return b && strcasecmp(a.c_str(), b) == 0; }

// The pointer leads into the classes vector and a later RegisterClass may move it. CreateWindow
// therefore copies what it needs before it sends WM_CREATE.
Class* find_class(LPCSTR name) {
  for (Class& c : state().classes) {
    if (same_name(c.name, name)) return &c;
  }
  return nullptr;
}

int width(const RECT& r) { return r.right - r.left; }
int height(const RECT& r) { return r.bottom - r.top; }

// Such a window becomes a show in sync_now. On a 1920x1080 screen a popup of 0,0,1920,1080
// qualifies, and one ending at 1919 does not.
bool covers_screen(const Window& w) {
  RECT s = screen_rect();
  return !w.parent && (w.style & WS_POPUP) && w.rect.left <= s.left && w.rect.top <= s.top &&
         w.rect.right >= s.right && w.rect.bottom >= s.bottom;
}

void remove_from(std::vector<HWND>& v, HWND h) { v.erase(std::remove(v.begin(), v.end(), h), v.end()); }

// Compares with the old rectangle before overwriting it, then brings the driver up to date, and
// sends the messages last, so a handler already sees the new geometry. Callers set iconic and
// maximized beforehand, since both the driver window's kind and WM_SIZE are worked out from them.
void place(Window& w, RECT r) {
  bool moved = r.left != w.rect.left || r.top != w.rect.top;
  bool sized = width(r) != width(w.rect) || height(r) != height(w.rect);
  w.rect = r;
  if (sized) invalidate_all(w, true);
  // A child has no driver window of its own; it is drawn on its top-level window's surface.
  if (!w.parent) sync_driver_window(w);
  if (moved) send(w.hwnd, WM_MOVE, 0, 0);
  if (sized) {
    RECT c = client_in_window(w);
    // wParam is 1 for an icon, 2 for maximised and 0 otherwise; lParam carries the size of the
    // client area, not of the whole window.
    send(w.hwnd, WM_SIZE, w.iconic ? 1 : w.maximized ? 2 : 0, MAKELPARAM(WORD(width(c)), WORD(height(c))));
  }
}

}  // namespace

// ------------------------------------------------------------ geometry

RECT screen_rect() {
  int w = 0, h = 0;
  display().screen_size(&w, &h);
  return RECT{0, 0, w, h};
}

// A captioned top-level window of 400x300, with the caption scaled to 18, gives 2,20,398,298: a
// client area of 396x278.
RECT client_in_window(const Window& w) {
  RECT r{0, 0, width(w.rect), height(w.rect)};
  if (w.iconic || w.maximized) return r;  // a maximised window's frame lies outside the screen
  int frame = 0, caption = 0;
  // WS_CAPTION is WS_BORDER and WS_DLGFRAME together, so both bits must be set; either one alone
  // falls through to the thin frame below.
  if ((w.style & WS_CAPTION) == WS_CAPTION) {
    frame = w.parent ? 1 : 2;
    caption = gdi::system_font_scale(18);
  } else if (w.style & (WS_BORDER | WS_DLGFRAME)) {
    frame = 1;
  }
  r.left += frame;
  r.top += frame + caption;
  // A window smaller than its own frame gets an empty client area, never a negative one: 10 high
  // with a caption gives top 20 and bottom 20.
  r.right = std::max(r.left, r.right - frame);
  r.bottom = std::max(r.top, r.bottom - frame);
  return r;
}

// Returns null when given null or when a parent on the way up is gone.
Window* toplevel_of(Window* w) {
  while (w && w->parent) w = window(w->parent);
  return w;
}

// Climbs to the top-level window, adding each child's place in its parent and the offset of that
// parent's client area. A frameless child at 10,10 in a captioned window with offset 2,20 gives
// 12,30. The top-level window's own screen position stays out of the sum, as the surface starts at
// its corner.
POINT client_origin_on_surface(const Window& w) {
  RECT c = client_in_window(w);
  POINT p{c.left, c.top};
  const Window* cur = &w;
  while (cur->parent) {
    const Window* parent = window(cur->parent);
    if (!parent) break;
    RECT pc = client_in_window(*parent);
    p.x += cur->rect.left + pc.left;
    p.y += cur->rect.top + pc.top;
    cur = parent;
  }
  return p;
}

HWND window_at(POINT s) {
  State& st = state();
  // The list runs bottom first, so walking it backwards meets the topmost window first.
  for (auto it = st.toplevels.rbegin(); it != st.toplevels.rend(); ++it) {
    Window* w = window(*it);
    if (!w || !w->visible || s.x < w->rect.left || s.x >= w->rect.right || s.y < w->rect.top ||
        s.y >= w->rect.bottom)
      continue;
    // Descend into the children under the point.
    Window* hit = w;
    for (;;) {
      POINT origin = client_origin_on_surface(*hit);
      Window* top = toplevel_of(hit);
      // The point in the client coordinates of hit, which is what the children's rectangles use.
      // With the window at 100,50 and its client offset 2,20, the screen point 115,85 becomes
      // 13,15.
      int cx = s.x - top->rect.left - origin.x, cy = s.y - top->rect.top - origin.y;
      Window* next = nullptr;
      for (auto c = hit->children.rbegin(); c != hit->children.rend(); ++c) {
        Window* child = window(*c);
        if (child && child->visible && cx >= child->rect.left && cx < child->rect.right &&
            cy >= child->rect.top && cy < child->rect.bottom) {
          next = child;
          break;
        }
      }
      if (!next) break;
      hit = next;
    }
    // The first top-level window under the point settles the search, even when none of its
    // children is hit.
    return hit->hwnd;
  }
  return 0;
}

// ------------------------------------------------------------ the driver's window

namespace {

// Whether a show covers the screen, for the session: a blank window the driver shows.
void note_show() {
  bool on = false;
  for (HWND h : state().toplevels) {
    if (const Window* w = window(h); w && w->visible && w->drvId && w->kind == drv::WindowKind::Blank)
      on = true;
  }
  // Worked out afresh from the whole list each time, so no count of open shows has to be kept in
  // step.
  session::show(on);
}

// Makes the driver's window agree with the Window: hides, creates, recreates or moves it as
// needed.
void sync_now(Window& w) {
  const drv::Driver& d = display();
  if (!w.visible) {
    // The driver window is hidden but kept, so the next showing can reuse it along with its
    // surface.
    if (w.drvId) d.show_window(w.drvId, false);
    return;
  }
  // The order decides: an icon stays an icon even if its style and size would make it a show.
  drv::WindowKind kind = w.iconic                 ? drv::WindowKind::Icon
                         : w.hwnd == state().menu ? drv::WindowKind::Popup
                         : covers_screen(w)       ? drv::WindowKind::Blank
                                                  : drv::WindowKind::Normal;
  // The kind is given to the driver only at creation, so a change, such as from normal to icon,
  // needs a new window. Clearing drvId sends the code below into the creating branch.
  if (w.drvId && kind != w.kind) {
    d.destroy_window(w.drvId);
    w.drvId = 0;
  }
  if (!w.surface) w.surface = std::make_unique<drv::Surface>();
  // After a resize the whole picture has to be drawn again, both the client area and the frame.
  if (w.surface->width != width(w.rect) || w.surface->height != height(w.rect)) {
    w.surface->resize(width(w.rect), height(w.rect));
    invalidate_all(w, true);
    w.needFrame = true;
  }
  if (!w.drvId) {
    // Remembered for the comparison on the next call, and read by note_show and user_end_step to
    // find shows.
    w.kind = kind;
    drv::WindowDesc desc;
    desc.kind = kind;
    desc.x = w.rect.left;
    desc.y = w.rect.top;
    desc.width = width(w.rect);
    desc.height = height(w.rect);
    desc.title = w.title.c_str();
    if (Window* owner = window(w.owner); owner && owner->drvId) desc.transient_for = owner->drvId;
    desc.surface = w.surface.get();
    w.drvId = d.create_window(desc);
    if (const gdi::Icon* icon = gdi::icon(w.icon))
      d.set_icon(w.drvId, icon->argb.data(), icon->width, icon->height);
    // The grab is tried before the window is shown. On failure visible goes back to false, so
    // note_show does not count this window as a show.
    if (kind == drv::WindowKind::Blank && !d.grab(w.drvId)) {
      // Another program holds the input: the window stays hidden, and the loss
      // reaches it as a loss of the activation once it has been activated.
      w.visible = false;
      drv::Event lost;
      lost.kind = drv::EventKind::FocusOut;
      lost.window = w.drvId;
      state().events.push_back(lost);
      return;
    }
    d.show_window(w.drvId, true);
    // A new driver window has no place yet in the program's z-order, so the full order is handed
    // over again.
    restack();
    if (kind == drv::WindowKind::Blank) {
      // It lies under the pointer wherever that is: ask for its cursor now.
      state().cursorWindow = w.hwnd;
      send(w.hwnd, WM_SETCURSOR, w.hwnd, MAKELPARAM(1, WM_MOUSEMOVE));
    }
    // The flag belongs to the Window and outlives a recreated driver window, so it has to be
    // applied again here.
    if (w.cursorHidden) d.set_cursor_visible(w.drvId, false);
  } else {
    d.move_window(w.drvId, w.rect.left, w.rect.top, width(w.rect), height(w.rect));
    d.show_window(w.drvId, true);
  }
}

}  // namespace

// note_show stands outside sync_now so that it also runs after that function's early returns, for
// a hidden window or a failed grab.
void sync_driver_window(Window& w) {
  sync_now(w);
  note_show();
}

void window_moved(drv::WindowId id, POINT at) {
  for (HWND h : state().toplevels) {
    Window* w = window(h);
    if (!w || w->drvId != id) continue;
    // A report of the place already on record, such as the echo of the program's own move, sends
    // no WM_MOVE.
    if (at.x == w->rect.left && at.y == w->rect.top) return;
    // Only the layer's belief moves; the driver's window is already there.
    w->rect = RECT{at.x, at.y, at.x + width(w->rect), at.y + height(w->rect)};
    send(h, WM_MOVE, 0, 0);
    return;
  }
}

void screen_changed(RECT all) {
  State& st = state();
  if (st.menu) close_menu();
  RECT s = screen_rect();
  // A copy, because place sends messages and a handler may create or destroy windows, which
  // changes the list.
  std::vector<HWND> tops = st.toplevels;
  for (HWND h : tops) {
    Window* w = window(h);
    if (!w || !w->visible || w->kind == drv::WindowKind::Blank) continue;
    RECT r = w->iconic ? icon_slot(*w) : w->rect;
    bool inside = r.left >= all.left && r.top >= all.top && r.right <= all.right && r.bottom <= all.bottom;
    if (!w->iconic && !inside) {
      // A window the monitors no longer hold whole comes back onto the screen.
      int x = std::clamp<int>(r.left, s.left, std::max<int>(s.left, s.right - width(r)));
      // The inner max keeps the upper bound from falling below the lower, which std::clamp
      // requires. On a 1080 high screen a window 600 high at 900 moves to 480; one 1200 high goes
      // to 0. The size stays as it was.
      int y = std::clamp<int>(r.top, s.top, std::max<int>(s.top, s.bottom - height(r)));
      r = RECT{x, y, x + width(r), y + height(r)};
    }
    if (r.left != w->rect.left || r.top != w->rect.top) place(*w, r);
  }
}

// Hands the driver the program's z-order, bottom first, without hidden windows or those that have
// no driver window.
void restack() {
  std::vector<drv::WindowId> ids;
  for (HWND h : state().toplevels) {
    Window* w = window(h);
    if (w && w->visible && w->drvId) ids.push_back(w->drvId);
  }
  driver().restack(ids.data(), int(ids.size()));
}

// ------------------------------------------------------------ activation

void set_focus(HWND h) {
  State& st = state();
  if (st.focus == h) return;
  HWND old = st.focus;
  // Stored before the messages go out, so GetFocus inside either handler already answers with the
  // new window. The old window hears first, and each message names the other window.
  st.focus = h;
  if (old) send(old, WM_KILLFOCUS, h, 0);
  if (h) send(h, WM_SETFOCUS, old, 0);
}

// Ignores children and handles that are gone. The sequence is fixed: the old window is told, then
// each top-level window if the program was inactive, then the new window; after that the focus is
// settled and the driver asked.
void activate(HWND top) {
  State& st = state();
  Window* w = window(top);
  if (!w || w->parent) return;
  // Another window taking the activation cancels an open menu, as WM_CANCELMODE
  // does: the menu would otherwise keep the pointer and the keys.
  if (st.menu && top != st.menu) close_menu();
  if (st.active == top && st.appActive) return;
  HWND old = st.active;
  st.active = top;
  if (old && old != top) send(old, WM_ACTIVATE, WA_INACTIVE, top);
  if (!st.appActive) {
    st.appActive = true;
    std::vector<HWND> tops = st.toplevels;
    for (HWND t : tops) send(t, WM_ACTIVATEAPP, 1, 0);
  }
  send(top, WM_ACTIVATE, WA_ACTIVE, old);
  // The WM_ACTIVATE handler may already have put the focus inside this window, and then it stays
  // there.
  if (!st.focus || toplevel_of(window(st.focus)) != w) {
    // Back where it was when the program lost the activation, if that is still there.
    Window* last = window(w->lastFocus);
    // The remembered window must still exist, belong to this top-level window, and be visible and
    // enabled; otherwise the top-level window takes the focus itself.
    set_focus(last && toplevel_of(last) == w && last->visible && last->enabled ? w->lastFocus : top);
  }
  if (w->drvId) driver().activate(w->drvId);
}

void deactivate_app() {
  State& st = state();
  if (!st.appActive && !st.active) return;
  HWND old = st.active;
  // Has to come before set_focus(0), which wipes the value; activate reads lastFocus when the
  // program comes back.
  if (Window* a = window(old)) a->lastFocus = st.focus;
  st.active = 0;
  st.appActive = false;
  set_focus(0);
  if (old) send(old, WM_ACTIVATE, WA_INACTIVE, 0);
  std::vector<HWND> tops = st.toplevels;
  for (HWND t : tops) send(t, WM_ACTIVATEAPP, 0, 0);
}

// Calls the procedure on the spot, past the queue and the hooks. The handler may destroy windows,
// so a Window pointer held across this call needs a fresh lookup.
LRESULT send(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = window(h);
  if (!w || !w->proc) return 0;
  return w->proc(h, msg, wParam, lParam);
}

}  // namespace qvo::user

using namespace qvo;
using namespace qvo::user;

// ------------------------------------------------------------ classes

BOOL RegisterClass(const WNDCLASS* wc) {
  // CreateWindow calls the procedure without testing it, so a class without one is refused here.
  // Names given as integer resources are refused too.
  if (!wc || !wc->lpszClassName || !wc->lpfnWndProc || IS_INTRESOURCE(wc->lpszClassName)) return FALSE;
  State& st = state();
  for (const Class& c : st.classes) {
    // Names differing only in case count as the same class, as they do in find_class.
    if (strcasecmp(c.name.c_str(), wc->lpszClassName) == 0) return FALSE;
  }
  Class c;
  c.name = wc->lpszClassName;
  c.wc = *wc;
  // The caller's strings need not outlive this call. The name lives on in c.name, and the menu
  // name is dropped.
  c.wc.lpszClassName = nullptr;
  c.wc.lpszMenuName = nullptr;
  st.classes.push_back(std::move(c));
  return TRUE;
}

BOOL UnregisterClass(LPCSTR className, HINSTANCE) {
  if (!className || IS_INTRESOURCE(className)) return FALSE;
  State& st = state();
  for (auto it = st.classes.begin(); it != st.classes.end(); ++it) {
    if (strcasecmp(it->name.c_str(), className) != 0) continue;
    for (HWND h : st.toplevels) {
      // Windows carry a copy of the class name, so a live top-level window of the class is found
      // by name, and the class then stays registered.
      if (Window* w = window(h); w && strcasecmp(w->className.c_str(), className) == 0) return FALSE;
    }
    st.classes.erase(it);
    return TRUE;
  }
  return FALSE;
}

// ------------------------------------------------------------ windows

HWND CreateWindow(LPCSTR className, LPCSTR title, DWORD style, int x, int y, int w, int h, HWND parent,
                  HMENU menu, HINSTANCE inst, void* param) {
  (void)param;
  Class* c = find_class(className);
  if (!c) return 0;
  bool child = style & WS_CHILD;
  // WS_CHILD decides what the parent argument means. A child must have a live parent; a top-level
  // window may have none, but one that is named must exist and leads to the owner.
  if (child && !window(parent)) return 0;
  if (!child && parent && !window(parent)) return 0;

  auto win = std::make_unique<Window>();
  win->className = c->name;
  win->proc = c->wc.lpfnWndProc;
  win->instance = inst;
  win->title = title ? title : "";
  win->style = style;
  win->icon = c->wc.hIcon;
  win->cursor = c->wc.hCursor;
  win->background = c->wc.hbrBackground;
  if (child) {
    win->parent = parent;
    // For a child the menu argument carries the control id that GetDlgItem looks for.
    win->id = menu;
  } else if (Window* o = window(parent)) {
    // The owner is always a top-level window: naming a control as the parent makes the window
    // around it the owner.
    win->owner = toplevel_of(o)->hwnd;
  }
  RECT s = screen_rect();
  // The default in x settles y as well, and the one in w settles h. On a 1920x1080 screen that
  // gives position 240,135 and size 1440x810.
  if (x == CW_USEDEFAULT) x = s.right / 8, y = s.bottom / 8;
  if (w == CW_USEDEFAULT) w = s.right * 3 / 4, h = s.bottom * 3 / 4;
  win->enabled = !(style & WS_DISABLED);
  win->rect = RECT{x, y, x + w, y + h};
  win->restored = win->rect;
  win->update = RECT{};

  // Taken before the move, because the handle table owns the Window from handle_add on.
  Window* raw = win.get();
  HWND hwnd = handle_add(Kind::Window, std::move(win));
  if (!hwnd) return 0;
  raw->hwnd = hwnd;
  State& st = state();
  if (child) {
    window(parent)->children.push_back(hwnd);
  } else {
    st.toplevels.push_back(hwnd);
    // The first top-level window without an owner becomes the main one, which user_end_step closes
    // when the run ends on a signal.
    if (!st.mainWindow && !raw->owner) st.mainWindow = hwnd;
  }
  // The window is listed before this call, so the handler can already create children in it. An
  // answer of -1 goes through DestroyWindow, so the procedure still receives WM_DESTROY.
  if (raw->proc(hwnd, WM_CREATE, 0, 0) == -1) {
    DestroyWindow(hwnd);
    return 0;
  }
  // The handler may have destroyed the window itself, and raw would then point at nothing.
  if (!window(hwnd)) return 0;
  if (style & WS_VISIBLE) {
    // Visibility is kept in the visible field, which ShowWindow sets; the style bit only served as
    // a request.
    raw->style &= ~WS_VISIBLE;
    ShowWindow(hwnd, child ? SW_SHOW : (style & WS_MAXIMIZE) ? SW_SHOWMAXIMIZED : SW_SHOW);
  }
  return hwnd;
}

BOOL IsWindow(HWND hwnd) { return window(hwnd) != nullptr; }

BOOL DestroyWindow(HWND hwnd) {
  Window* w = window(hwnd);
  if (!w || w->destroying) return FALSE;
  State& st = state();
  // Turns away a second DestroyWindow from within a handler. It also keeps an owned window that
  // goes next from handing the activation back to this one.
  w->destroying = true;
  if (hwnd == st.menu) st.menu = 0;

  // Owned windows go first, then the window itself, then its children.
  std::vector<HWND> owned;
  // Gathered first, since each DestroyWindow takes its window off the list being walked.
  for (HWND t : st.toplevels) {
    if (Window* o = window(t); o && o->owner == hwnd) owned.push_back(t);
  }
  for (HWND o : owned) DestroyWindow(o);

  bool wasActive = st.active == hwnd;
  if (w->visible) {
    w->visible = false;
    if (w->drvId) driver().show_window(w->drvId, false);
  }
  if (wasActive) {
    st.active = 0;
    Window* owner = window(w->owner);
    // The owner takes the activation, else the topmost window that can: a dialog
    // still open under the window that goes.
    Window* next =
        owner && owner->visible && !owner->iconic && !owner->destroying && owner->enabled ? owner : nullptr;
    for (auto it = st.toplevels.rbegin(); !next && it != st.toplevels.rend(); ++it) {
      Window* t = window(*it);
      if (t && t != w && t->visible && !t->iconic && !t->destroying && t->enabled && t->hwnd != st.menu)
        next = t;
    }
    if (next) {
      activate(next->hwnd);
    } else if (st.appActive) {
      // No window is left to take the activation, so the program as a whole goes inactive and the
      // remaining windows hear of it.
      st.appActive = false;
      std::vector<HWND> tops = st.toplevels;
      for (HWND t : tops) {
        if (t != hwnd) send(t, WM_ACTIVATEAPP, 0, 0);
      }
    }
  }
  if (st.focus == hwnd) st.focus = 0;
  if (st.capture == hwnd) st.capture = 0;

  // The children still exist at this point, so the handler can read its controls one last time.
  send(hwnd, WM_DESTROY, 0, 0);
  w = window(hwnd);
  if (!w) return TRUE;
  // A copy, because each child removes itself from its parent's list.
  std::vector<HWND> children = w->children;
  for (HWND c : children) DestroyWindow(c);

  // Repeated, since the WM_DESTROY handler may have set the focus here again.
  if (st.focus == hwnd) st.focus = 0;
  // Timers end with their window, so user_leaks does not report them.
  std::erase_if(st.timers, [hwnd](const Timer& t) { return t.hwnd == hwnd; });
  if (w->parent) {
    if (Window* p = window(w->parent)) remove_from(p->children, hwnd);
  } else {
    remove_from(st.toplevels, hwnd);
  }
  // The window is off the list by now, so when the last show goes the session learns that it is
  // over.
  if (w->drvId) driver().destroy_window(w->drvId), note_show();
  // Drawing contexts still open on the surface draw nothing from now on.
  if (w->surface) gdi::retarget_window_dcs(w->surface.get(), gdi::Target{});
  if (w->sysmenu) handle_remove(Kind::Menu, w->sysmenu);
  if (st.mainWindow == hwnd) st.mainWindow = 0;
  // Must stay last: w is not to be used once the handle is removed.
  handle_remove(Kind::Window, hwnd);
  return TRUE;
}

// Returns whether the window was visible before, not whether the command worked.
BOOL ShowWindow(HWND hwnd, int cmd) {
  Window* w = window(hwnd);
  if (!w) return FALSE;
  bool was = w->visible;
  bool activateIt = false;
  switch (cmd) {
    case SW_HIDE:
      if (!w->visible) return FALSE;
      w->visible = false;
      if (w->parent) {
        // A hidden child leaves its area to the parent, which has to paint over it.
        if (Window* p = window(w->parent)) invalidate_all(*p, true);
      } else {
        sync_driver_window(*w);
        if (state().active == hwnd) deactivate_app();
      }
      return was;
    case SW_SHOWMINIMIZED:
    case SW_SHOWMINNOACTIVE:
    case SW_MINIMIZE:
      if (w->parent) break;
      // Saved only from the normal state. A 400x300 window that is maximised and then made an icon
      // therefore still restores to 400x300, not to the screen's size.
      if (!w->iconic && !w->maximized) w->restored = w->rect;
      w->iconic = true;
      w->maximized = false;
      w->visible = true;
      place(*w, icon_slot(*w));
      invalidate_all(*w, true);
      break;
    case SW_SHOWMAXIMIZED:
      if (w->parent) break;
      if (!w->iconic && !w->maximized) w->restored = w->rect;
      w->iconic = false;
      w->maximized = true;
      w->visible = true;
      place(*w, screen_rect());
      activateIt = true;
      break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
      if (!w->parent && (w->iconic || w->maximized)) {
        w->iconic = w->maximized = false;
        w->visible = true;
        place(*w, w->restored);
        invalidate_all(*w, true);
      }
      // A restored window continues as with SW_SHOW, so it is activated too.
      [[fallthrough]];
    case SW_SHOW:
    case SW_SHOWNOACTIVATE:
    // A command not listed here acts as SW_SHOW, activation included.
    default:
      w->visible = true;
      activateIt = cmd != SW_SHOWNOACTIVATE && !w->parent;
      break;
  }
  // Only a window that was hidden gets WM_SHOWWINDOW. With a plain SW_SHOW this comes before the
  // driver window appears.
  if (!was) {
    send(hwnd, WM_SHOWWINDOW, 1, 0);
    invalidate_all(*w, true);
    w->needFrame = true;
  }
  if (!w->parent) {
    sync_driver_window(*w);
    if (activateIt && !w->iconic) activate(hwnd);
  }
  return was;
}

BOOL IsIconic(HWND hwnd) {
  Window* w = window(hwnd);
  return w && w->iconic;
}

// A child counts as visible only if each window above it is too. The walk succeeds on reaching a
// visible top-level window; a missing window on the way gives FALSE.
BOOL IsWindowVisible(HWND hwnd) {
  for (Window* w = window(hwnd); w; w = window(w->parent)) {
    if (!w->visible) return FALSE;
    if (!w->parent) return TRUE;
  }
  return FALSE;
}

void GetWindowRect(HWND hwnd, RECT* r) {
  Window* w = window(hwnd);
  if (!w || !r) return;
  *r = w->rect;
  // A child's rectangle is relative to its parent's client area, so it is shifted by that area's
  // origin on the screen. A top-level one is in screen coordinates already.
  if (w->parent) {
    POINT p{0, 0};
    ClientToScreen(w->parent, &p);
    r->left += p.x, r->right += p.x, r->top += p.y, r->bottom += p.y;
  }
}

void GetClientRect(HWND hwnd, RECT* r) {
  Window* w = window(hwnd);
  if (!w || !r) return;
  RECT c = client_in_window(*w);
  *r = RECT{0, 0, width(c), height(c)};
}

void ClientToScreen(HWND hwnd, POINT* p) {
  Window* w = window(hwnd);
  if (!w || !p) return;
  Window* top = toplevel_of(w);
  POINT o = client_origin_on_surface(*w);
  // A top-level window at 100,50 with client offset 2,20 puts the client point 0,0 at 102,70 on
  // the screen.
  p->x += top->rect.left + o.x;
  p->y += top->rect.top + o.y;
}

void ScreenToClient(HWND hwnd, POINT* p) {
  POINT o{0, 0};
  // For a handle that is gone the origin stays 0,0, which leaves the point unchanged.
  ClientToScreen(hwnd, &o);
  if (p) p->x -= o.x, p->y -= o.y;
}

// The after argument is not used: without SWP_NOZORDER the window goes to the top of its siblings.
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int cx, int cy, UINT flags) {
  (void)after;
  Window* w = window(hwnd);
  if (!w) return FALSE;
  RECT r = w->rect;
  // Right and bottom are shifted first, while left and top still hold the old values. Moving
  // 10,10,110,60 to 30,20 gives 30,20,130,70.
  if (!(flags & SWP_NOMOVE)) r.right += x - r.left, r.bottom += y - r.top, r.left = x, r.top = y;
  if (!(flags & SWP_NOSIZE)) r.right = r.left + cx, r.bottom = r.top + cy;
  // An unchanged rectangle skips place, so no messages or driver calls follow from it.
  if (r.left != w->rect.left || r.top != w->rect.top || r.right != w->rect.right ||
      r.bottom != w->rect.bottom)
    place(*w, r);
  if (!(flags & SWP_NOZORDER)) {
    // A child is reordered among its parent's children, a top-level window in the program's list;
    // the last entry is the topmost in both.
    std::vector<HWND>& v = w->parent ? window(w->parent)->children : state().toplevels;
    if (v.empty() || v.back() != hwnd) {
      remove_from(v, hwnd);
      v.push_back(hwnd);
      if (!w->parent) restack();
    }
  }
  if (!(flags & SWP_NOACTIVATE) && !w->parent && w->visible && !w->iconic) activate(hwnd);
  return TRUE;
}

// Position and size only: the z-order and the activation stay as they are, and the repaint
// argument is not used.
BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL repaint) {
  (void)repaint;
  return SetWindowPos(hwnd, 0, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND GetActiveWindow() { return state().active; }

HWND SetActiveWindow(HWND hwnd) {
  HWND old = state().active;
  activate(hwnd);
  return old;
}

HWND GetFocus() { return state().focus; }

HWND SetFocus(HWND hwnd) {
  HWND old = state().focus;
  Window* w = window(hwnd);
  if (hwnd && !w) return 0;
  if (w) {
    Window* top = toplevel_of(w);
    // Comes before set_focus because activate may place the focus itself, and the window asked for
    // must have the last word.
    if (state().active != top->hwnd) activate(top->hwnd);
  }
  set_focus(hwnd);
  return old;
}

HWND GetParent(HWND hwnd) {
  Window* w = window(hwnd);
  // For a top-level window the answer is its owner, or 0 without one.
  return w ? (w->parent ? w->parent : w->owner) : 0;
}

BOOL EnableWindow(HWND hwnd, BOOL enable) {
  Window* w = window(hwnd);
  if (!w) return FALSE;
  // The answer is whether the window was disabled before, the reverse of what the name suggests.
  bool was = !w->enabled;
  if (w->enabled != bool(enable)) {
    w->enabled = enable;
    send(hwnd, WM_ENABLE, enable ? 1 : 0, 0);
    InvalidateRect(hwnd, nullptr, TRUE);
  }
  return was;
}

BOOL IsWindowEnabled(HWND hwnd) {
  Window* w = window(hwnd);
  return w && w->enabled;
}

HWND SetCapture(HWND hwnd) {
  HWND old = state().capture;
  // A handle that is gone releases the capture instead of storing it.
  state().capture = window(hwnd) ? hwnd : 0;
  return old;
}

void ReleaseCapture() { state().capture = 0; }

void SetWindowText(HWND hwnd, LPCSTR text) {
  Window* w = window(hwnd);
  if (!w) return;
  w->title = text ? text : "";
  if (!w->parent && w->drvId) driver().set_title(w->drvId, w->title.c_str());
  // The title is already stored when the procedure hears of it, and the pointer leads to that
  // stored copy.
  send(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(w->title.c_str()));
  w->needFrame = true;
  // An icon or a child is marked for repainting, while a framed top-level window gets its caption
  // redrawn at once.
  if (w->iconic || w->parent)
    InvalidateRect(hwnd, nullptr, TRUE);
  else
    paint_nonclient(*w);
}

int GetWindowText(HWND hwnd, LPSTR buf, int size) {
  Window* w = window(hwnd);
  if (!w || !buf || size <= 0) return 0;
  // size counts the closing null: "Report" into a buffer of 4 stores "Rep" and returns 3.
  size_t n = std::min(w->title.size(), size_t(size - 1));
  std::memcpy(buf, w->title.data(), n);
  buf[n] = 0;
  return int(n);
}

int GetWindowTextLength(HWND hwnd) {
  Window* w = window(hwnd);
  // The closing null is not counted, so a buffer for GetWindowText needs one more.
  return w ? int(w->title.size()) : 0;
}

HWND GetDlgItem(HWND dlg, int id) {
  Window* w = window(dlg);
  if (!w) return 0;
  // Looks at direct children only; when two share an id, the one lower in the z-order is found.
  for (HWND c : w->children) {
    if (Window* cw = window(c); cw && cw->id == id) return c;
  }
  return 0;
}

int GetDlgCtrlID(HWND hwnd) {
  Window* w = window(hwnd);
  return w ? w->id : 0;
}

LRESULT SendDlgItemMessage(HWND dlg, int id, UINT msg, WPARAM wParam, LPARAM lParam) {
  HWND c = GetDlgItem(dlg, id);
  // A 0 may mean that there is no such control as well as that the control answered 0.
  return c ? SendMessage(c, msg, wParam, lParam) : 0;
}
