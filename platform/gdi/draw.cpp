// Filled rectangles, lines and pixels.
#include <algorithm>
#include <cstdlib>

#include "gdi/objects.h"

namespace qvo::gdi {
namespace {

// A brush's pixel; false for the null brush or a handle that names none.
// Handles below 32 are never objects: COLOR_xxx + 1 names a system colour.
bool brush_pixel(const DC& dc, HBRUSH h, uint32_t* out) {
  if (h >= 1 && h < 32) {
    *out = to_pixel(GetSysColor(h - 1));
    return true;
  }
  const Brush* b = handle_get<Brush>(Kind::Brush, h);
  if (!b || b->null) return false;
  *out = resolve(dc, b->color);
  return true;
}

bool pen_pixel(const DC& dc, uint32_t* out) {
  const Pen* p = handle_get<Pen>(Kind::Pen, dc.pen);
  if (!p || p->null) return false;
  *out = resolve(dc, p->color);
  return true;
}

}  // namespace
}  // namespace qvo::gdi

using namespace qvo;
using namespace qvo::gdi;

int FillRect(HDC hdc, const RECT* r, HBRUSH brush) {
  DC* dc = dc_get(hdc);
  if (!dc || !r) return 0;
  uint32_t px;
  if (!brush_pixel(*dc, brush, &px)) return handle_kind(brush) == Kind::Brush ? 1 : 0;
  Canvas c;
  if (!canvas_of(*dc, &c)) return 0;
  drv::Rect area = to_buffer(c, r->left, r->top, r->right, r->bottom);
  fill_pixels(c, area, px);
  // A fill of the whole surface is what a driver shows around it.
  if (c.surface && area.left == 0 && area.top == 0 && area.right == c.width && area.bottom == c.height)
    c.surface->backdrop = px;
  return 1;
}

BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom) {
  DC* dc = dc_get(hdc);
  if (!dc) return FALSE;
  Canvas c;
  if (!canvas_of(*dc, &c)) return FALSE;
  if (right < left) std::swap(left, right);
  if (bottom < top) std::swap(top, bottom);
  int64_t l = left, t = top, r = right, b = bottom;
  uint32_t pen = 0, fill = 0;  // pen_pixel and brush_pixel set them; g++ -O3 cannot tell
  bool outlined = pen_pixel(*dc, &pen);
  // Without a pen the figure is one pixel smaller: right and bottom stay bare.
  if (brush_pixel(*dc, dc->brush, &fill)) {
    if (outlined)
      fill_pixels(c, to_buffer(c, l + 1, t + 1, r - 1, b - 1), fill);
    else
      fill_pixels(c, to_buffer(c, l, t, r - 1, b - 1), fill);
  }
  if (outlined && r > l && b > t) {
    fill_pixels(c, to_buffer(c, l, t, r, t + 1), pen);
    fill_pixels(c, to_buffer(c, l, b - 1, r, b), pen);
    fill_pixels(c, to_buffer(c, l, t + 1, l + 1, b - 1), pen);
    fill_pixels(c, to_buffer(c, r - 1, t + 1, r, b - 1), pen);
  }
  return TRUE;
}

BOOL MoveTo(HDC hdc, int x, int y) {
  DC* dc = dc_get(hdc);
  if (!dc) return FALSE;
  dc->pos = POINT{x, y};
  return TRUE;
}

// Bresenham from the current position, the end point itself left out.
BOOL LineTo(HDC hdc, int x, int y) {
  DC* dc = dc_get(hdc);
  if (!dc) return FALSE;
  POINT from = dc->pos;
  dc->pos = POINT{x, y};
  uint32_t pen;
  Canvas c;
  if (!pen_pixel(*dc, &pen) || !canvas_of(*dc, &c)) return TRUE;
  int64_t x0 = from.x, y0 = from.y, x1 = x, y1 = y;
  if (y0 == y1 || x0 == x1) {  // the common case, as a fill
    int64_t l = x0, t = y0, r = x0 + 1, b = y0 + 1;
    if (y0 == y1 && x1 > x0) r = x1;
    if (y0 == y1 && x1 < x0) l = x1 + 1;
    if (x0 == x1 && y1 > y0) b = y1;
    if (x0 == x1 && y1 < y0) t = y1 + 1;
    if (x0 != x1 || y0 != y1) fill_pixels(c, to_buffer(c, l, t, r, b), pen);
    return TRUE;
  }
  x0 += c.dx, x1 += c.dx, y0 += c.dy, y1 += c.dy;
  if (std::max(x0, x1) < c.clip.left || std::min(x0, x1) >= c.clip.right || std::max(y0, y1) < c.clip.top ||
      std::min(y0, y1) >= c.clip.bottom)
    return TRUE;
  int64_t dx = std::llabs(x1 - x0), dy = -std::llabs(y1 - y0);
  int sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
  int64_t err = dx + dy;
  drv::Rect box;
  for (int64_t px = x0, py = y0; px != x1 || py != y1;) {
    if (px >= c.clip.left && px < c.clip.right && py >= c.clip.top && py < c.clip.bottom) {
      c.row(int(py))[px] = pen;
      box = unite(box, drv::Rect{int(px), int(py), int(px) + 1, int(py) + 1});
    }
    int64_t e2 = 2 * err;
    if (e2 >= dy) err += dy, px += sx;
    if (e2 <= dx) err += dx, py += sy;
  }
  c.touched(box);
  return TRUE;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
  DC* dc = dc_get(hdc);
  Canvas c;
  if (!dc || !canvas_of(*dc, &c)) return 0xFFFFFFFF;
  int64_t bx = int64_t(x) + c.dx, by = int64_t(y) + c.dy;
  if (bx < c.clip.left || bx >= c.clip.right || by < c.clip.top || by >= c.clip.bottom) return 0xFFFFFFFF;
  return to_colorref(c.row(int(by))[bx]);
}
