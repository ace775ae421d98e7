// Invalidation, paint and erase, window drawing contexts, and getting what was
// drawn onto the display.
#include <algorithm>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "user/wm.h"

namespace qvo::user {
namespace {

// Keeps what each window still has to paint as flags and one client rectangle, turns that into
// WM_PAINT on demand, and hands drawn surfaces to the driver. InvalidateRect and invalidate_all
// set the flags; find_paint and UpdateWindow look for them, and BeginPaint clears them and clips
// its context to the update rectangle. Children draw on the surface of their top-level window.
// flush_all passes the damaged surfaces on, and timeWaitPast calls it before it sleeps.
constexpr uint64_t kFrameMs = 16;

// An empty rectangle counts as nothing, so it can't pull the union to its corner: {0,0,0,0} with
// {50,50,60,60} gives the second alone.
RECT unite(const RECT& a, const RECT& b) {
  if (a.right <= a.left || a.bottom <= a.top) return b;
  if (b.right <= b.left || b.bottom <= b.top) return a;
  return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}

// Where the client area of w lies on its top-level surface, clipped to every parent.
gdi::Target target_of(Window& w) {
  Window* top = toplevel_of(&w);
  gdi::Target t;
  t.surface = top->surface.get();
  POINT o = client_origin_on_surface(w);
  t.ox = o.x, t.oy = o.y;
  RECT c;
  GetClientRect(w.hwnd, &c);
  t.clip = drv::Rect{o.x, o.y, o.x + c.right, o.y + c.bottom};
  clip_to_parents(w, t.clip);
  return t;
}

bool paintable(Window& w) {
  Window* top = toplevel_of(&w);
  return top && top->surface && IsWindowVisible(w.hwnd);
}

// Depth first, a window before its children, so that a parent's painting doesn't land on top of
// theirs. A hidden window hides its whole subtree from the search.
Window* find_paint_in(Window& w) {
  if (!w.visible) return nullptr;
  if (w.needPaint || w.needFrame) return &w;
  for (HWND c : w.children) {
    if (Window* cw = window(c)) {
      if (Window* hit = find_paint_in(*cw)) return hit;
    }
  }
  return nullptr;
}

}  // namespace

// The result may be empty or inverted when w lies outside one of its parents.
void clip_to_parents(const Window& w, drv::Rect& clip) {
  for (Window* p = window(w.parent); p; p = window(p->parent)) {
    POINT po = client_origin_on_surface(*p);
    RECT pc;
    GetClientRect(p->hwnd, &pc);
    clip.left = std::max(clip.left, po.x);
    clip.top = std::max(clip.top, po.y);
    clip.right = std::min(clip.right, po.x + pc.right);
    clip.bottom = std::min(clip.bottom, po.y + pc.bottom);
  }
}

void invalidate_all(Window& w, bool erase) {
  RECT c;
  GetClientRect(w.hwnd, &c);
  w.update = c;
  // A window without client area owes no paint. An erase asked for earlier is kept even if this
  // call asks for none.
  w.needPaint = c.right > 0 && c.bottom > 0;
  w.needErase = w.needErase || erase;
  for (HWND h : w.children) {
    if (Window* cw = window(h)) invalidate_all(*cw, erase);
  }
}

bool find_paint(MSG* msg) {
  State& st = state();
  for (;;) {
    Window* hit = nullptr;
    for (HWND h : st.toplevels) {
      if (Window* w = window(h); w && w->surface && (hit = find_paint_in(*w))) break;
    }
    if (!hit) return false;
    // Frames and icons are drawn here, without a message. The loop ends only because these calls
    // settle the flags that made the window a hit.
    if (hit->needFrame) paint_nonclient(*hit);
    if (toplevel_of(hit)->iconic) {
      paint_icon(*toplevel_of(hit));
      continue;
    }
    if (!hit->needPaint) continue;
    *msg = MSG{};
    // needPaint stays set: BeginPaint or ValidateRect clears it, and until then the window is
    // found again.
    msg->hwnd = hit->hwnd;
    msg->message = WM_PAINT;
    msg->time = timeGetTime();
    msg->pt = st.pointer;
    return true;
  }
}

void flush_all() {
  State& st = state();
  st.lastFlush = now_ms();
  for (HWND h : st.toplevels) {
    Window* w = window(h);
    if (!w || !w->visible || !w->drvId || !w->surface) continue;
    if (!driver().fills) w->surface->fold_fills();
    if (!w->surface->shown()) driver().flush(w->drvId, *w->surface);
  }
}

}  // namespace qvo::user

using namespace qvo;
using namespace qvo::user;

void InvalidateRect(HWND hwnd, const RECT* r, BOOL erase) {
  Window* w = window(hwnd);
  if (!w) return;
  RECT c;
  GetClientRect(hwnd, &c);
  RECT u = r ? RECT{std::max(r->left, 0), std::max(r->top, 0), std::min(r->right, c.right),
                    std::min(r->bottom, c.bottom)}
             : c;
  if (u.right <= u.left || u.bottom <= u.top) return;
  // The old rectangle counts only while needPaint is set; after that it is stale.
  w->update = w->needPaint ? unite(w->update, u) : u;
  w->needPaint = true;
  if (erase) w->needErase = true;
  if (!r) {
    for (HWND h : w->children) InvalidateRect(h, nullptr, erase);
  }
}

void ValidateRect(HWND hwnd, const RECT*) {
  if (Window* w = window(hwnd)) w->needPaint = false, w->needErase = false;
}

void UpdateWindow(HWND hwnd) {
  Window* w = window(hwnd);
  if (!w || !paintable(*w)) return;
  if (w->needFrame) paint_nonclient(*w);
  if (toplevel_of(w)->iconic) {
    paint_icon(*toplevel_of(w));
    flush_all();
    return;
  }
  if (w->needPaint) send(hwnd, WM_PAINT, 0, 0);
  // The procedure may have destroyed the window while painting. The children are walked on a copy
  // for the same reason.
  if (!window(hwnd)) return;
  std::vector<HWND> children = w->children;
  for (HWND c : children) UpdateWindow(c);
}

HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps) {
  Window* w = window(hwnd);
  if (!w || !ps) return 0;
  *ps = PAINTSTRUCT{};
  if (!paintable(*w)) {
    w->needPaint = w->needErase = false;
    return 0;
  }
  gdi::Target t = target_of(*w);
  RECT u = w->needPaint ? w->update : RECT{};
  bool erase = w->needErase;
  // Cleared before WM_ERASEBKGND is sent, so an invalidation made during the erase or the painting
  // is not lost.
  w->needPaint = w->needErase = false;
  // The update rectangle is in client coordinates, the clip in surface ones. With nothing to
  // update, the clip is empty.
  t.clip.left = std::max(t.clip.left, t.ox + u.left);
  t.clip.top = std::max(t.clip.top, t.oy + u.top);
  t.clip.right = std::min(t.clip.right, t.ox + u.right);
  t.clip.bottom = std::min(t.clip.bottom, t.oy + u.bottom);
  HDC hdc = gdi::create_window_dc(t);
  ps->hdc = hdc;
  ps->rcPaint = u;
  ps->fErase = erase ? (send(hwnd, WM_ERASEBKGND, hdc, 0) == 0) : FALSE;
  return hdc;
}

void EndPaint(HWND, const PAINTSTRUCT* ps) {
  if (ps && ps->hdc) gdi::delete_window_dc(ps->hdc);
}

HDC GetDC(HWND hwnd) {
  Window* w = window(hwnd);
  if (!w || !paintable(*w)) return 0;
  return gdi::create_window_dc(target_of(*w));
}

int ReleaseDC(HWND, HDC hdc) { return gdi::delete_window_dc(hdc) ? 1 : 0; }

DWORD timeGetTime() { return DWORD(driver().clock_start() + uint32_t(now_ms())); }

// A loop that paces itself by the millisecond keeps a clock of its own: each
// step is the one before plus 1 ms, whenever it is taken. The steps of a frame
// are taken at once, shown in one flush and followed by one sleep, so the loop
// wakes once per frame; after a late wake the steps that fell due meanwhile are
// taken at once and shown at the next flush, so the loop ends on time. The
// display's clock is read about once a frame, not at every step.
void timeWaitPast(DWORD t) {
  if (timeGetTime() != t) return;
  const drv::Driver& d = display();
  State& st = state();
  uint64_t now = now_ms(), frame = d.frame_ms();
  if (!frame) {  // a virtual clock: every step waits
    if (now - st.lastFlush >= kFrameMs) flush_all();
    d.wait_past(now);
    return;
  }
  uint64_t next = now + 1;
  if (next > st.paceSeen + frame) st.paceSeen = d.now_ms();
  if (next > st.paceSeen + frame) {
    flush_all();
    d.wait_past(next - 1);
    st.paceSeen = d.now_ms();
  }
  pace_to(next);
}
