// Drawing contexts: over a window's surface or a memory bitmap, and their attributes.
#include <algorithm>

#include "gdi/objects.h"
#include "kernel/runtime.h"

namespace qvo::gdi {
namespace {

// The window DCs still open, so that they can follow their window. What no
// longer names a window DC is dropped when the next one is made.
struct WindowDcs {
  std::vector<HDC> dcs;
};
std::vector<HDC>& window_dcs() { return runtime().get<WindowDcs>().dcs; }

std::unique_ptr<DC> new_dc() {
  auto dc = std::make_unique<DC>();
  dc->brush = GetStockObject(WHITE_BRUSH);
  dc->pen = GetStockObject(BLACK_PEN);
  dc->palette = default_palette();
  return dc;
}

}  // namespace

DC* dc_get(HDC h) { return handle_get<DC>(Kind::DC, h); }

// The target is copied into the DC, so a later change of the window reaches it only through
// retarget_window_dcs.
HDC create_window_dc(const Target& t) {
  auto dc = new_dc();
  dc->window = true;
  dc->target = t;
  HDC h = handle_add(Kind::DC, std::move(dc));
  std::vector<HDC>& dcs = window_dcs();
  // A handle value may be used again after its DC has closed. An old entry equal to h would then
  // look alive, so it goes too and h is listed once.
  std::erase_if(dcs, [h](HDC d) {
    const DC* old = dc_get(d);
    return d == h || !old || !old->window;
  });
  if (h) dcs.push_back(h);
  return h;
}

// Refuses a memory DC, as DeleteDC refuses a window DC: each kind has its own way out.
bool delete_window_dc(HDC hdc) {
  DC* dc = dc_get(hdc);
  if (!dc || !dc->window) return false;
  std::erase(window_dcs(), hdc);
  return handle_remove(Kind::DC, hdc);
}

// Matches by surface pointer and replaces the whole target, offsets and clip included; origin,
// colours and modes of the open DC stay as they were.
void retarget_window_dcs(const drv::Surface* surface, const Target& t) {
  for (HDC h : window_dcs())
    if (DC* dc = dc_get(h); dc && dc->target.surface == surface) dc->target = t;
}

bool select_bold(HDC hdc, bool bold) {
  DC* dc = dc_get(hdc);
  if (!dc) return false;
  bool prev = dc->bold;
  dc->bold = bold;
  return prev;
}

drv::Rect intersect(const drv::Rect& a, const drv::Rect& b) {
  return drv::Rect{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                   std::min(a.bottom, b.bottom)};
}

drv::Rect unite(const drv::Rect& a, const drv::Rect& b) {
  // An empty rectangle adds nothing. Without this, an empty one at 0,0 would stretch the union to
  // the top-left corner.
  if (a.empty()) return b;
  if (b.empty()) return a;
  return drv::Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                   std::max(a.bottom, b.bottom)};
}

// The canvas borrows the pixels of the surface or bitmap, so it must not outlive them. On false, c
// is left untouched.
bool canvas_of(const DC& dc, Canvas* c) {
  if (dc.window) {
    drv::Surface* s = dc.target.surface;
    if (!s || s->width <= 0 || s->height <= 0) return false;
    c->px = s->pixels.data();
    c->stride = c->width = s->width;
    c->height = s->height;
    c->clip = intersect(dc.target.clip, drv::Rect{0, 0, s->width, s->height});
    // Logical to buffer offset, in 64 bits so that the subtraction cannot overflow. With ox 100
    // and org.x 10, dx is 90, and logical x 15 lands in column 105.
    c->dx = int64_t(dc.target.ox) - dc.org.x;
    c->dy = int64_t(dc.target.oy) - dc.org.y;
    c->surface = s;
  } else {
    Bitmap* bm = handle_get<Bitmap>(Kind::Bitmap, dc.bitmap);
    if (!bm) return false;
    c->px = bm->pixels.get();
    c->stride = c->width = bm->width;
    c->height = bm->height;
    c->clip = drv::Rect{0, 0, bm->width, bm->height};
    c->dx = -int64_t(dc.org.x);
    c->dy = -int64_t(dc.org.y);
    c->surface = nullptr;
  }
  return true;
}

// Shifts, then clamps each edge to the clip. With dx 90 and a clip of 0 to 100, the span 20 to 30
// becomes 110 to 120 and collapses to 100 to 100, which is empty.
drv::Rect to_buffer(const Canvas& c, int64_t left, int64_t top, int64_t right, int64_t bottom) {
  auto clamp = [](int64_t v, int lo, int hi) { return int(std::clamp<int64_t>(v, lo, hi)); };
  drv::Rect r{clamp(left + c.dx, c.clip.left, c.clip.right), clamp(top + c.dy, c.clip.top, c.clip.bottom),
              clamp(right + c.dx, c.clip.left, c.clip.right),
              clamp(bottom + c.dy, c.clip.top, c.clip.bottom)};
  return r;
}

// Does no clipping of its own: r must be in buffer coordinates and inside the buffer, as to_buffer
// gives it.
void fill_pixels(const Canvas& c, const drv::Rect& r, uint32_t pixel) {
  if (r.empty()) return;
  for (int y = r.top; y < r.bottom; ++y) std::fill(c.row(y) + r.left, c.row(y) + r.right, pixel);
  c.filled(r, pixel);
}

}  // namespace qvo::gdi

using namespace qvo;
using namespace qvo::gdi;

HDC CreateCompatibleDC(HDC hdc) {
  // The given DC is only checked; none of its attributes are carried over. Null is accepted.
  if (hdc && !dc_get(hdc)) return 0;
  auto dc = new_dc();
  dc->bitmap = default_bitmap();
  return handle_add(Kind::DC, std::move(dc));
}

BOOL DeleteDC(HDC hdc) {
  // A window DC goes back through ReleaseDC or EndPaint.
  DC* dc = dc_get(hdc);
  if (!dc || dc->window) return FALSE;
  // Clears the bitmap's back reference only if it names this DC; one that names another DC is
  // kept.
  if (Bitmap* bm = handle_get<Bitmap>(Kind::Bitmap, dc->bitmap); bm && bm->selected_in == hdc)
    bm->selected_in = 0;
  return handle_remove(Kind::DC, hdc) ? TRUE : FALSE;
}

DWORD SetBrushOrg(HDC hdc, int x, int y) {
  DC* dc = dc_get(hdc);
  if (!dc) return 0;
  POINT prev = dc->brush_org;
  dc->brush_org = POINT{x, y};
  // The old origin is packed as 16-bit halves, x low: 3,5 gives 0x00050003. An invalid handle
  // returns 0, just as an origin of 0,0 does.
  return DWORD(MAKELONG(WORD(prev.x), WORD(prev.y)));
}

DWORD SetWindowOrg(HDC hdc, int x, int y) {
  DC* dc = dc_get(hdc);
  if (!dc) return 0;
  POINT prev = dc->org;
  dc->org = POINT{x, y};
  return DWORD(MAKELONG(WORD(prev.x), WORD(prev.y)));
}

COLORREF SetBkColor(HDC hdc, COLORREF c) {
  DC* dc = dc_get(hdc);
  if (!dc) return 0xFFFFFFFF;
  COLORREF prev = dc->bk;
  dc->bk = c;
  return prev;
}

COLORREF SetTextColor(HDC hdc, COLORREF c) {
  DC* dc = dc_get(hdc);
  if (!dc) return 0xFFFFFFFF;
  COLORREF prev = dc->text;
  dc->text = c;
  return prev;
}

int SetBkMode(HDC hdc, int mode) {
  DC* dc = dc_get(hdc);
  // A refused mode changes nothing, and 0 is neither of the two accepted modes.
  if (!dc || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  int prev = dc->bk_mode;
  dc->bk_mode = mode;
  return prev;
}

int SetStretchBltMode(HDC hdc, int mode) {
  // Every mode stretches by dropping or repeating whole pixels on a true-colour surface.
  DC* dc = dc_get(hdc);
  if (!dc || mode < 1 || mode > 4) return 0;
  int prev = dc->stretch_mode;
  dc->stretch_mode = mode;
  return prev;
}
