// GDI's own objects and the canvas every drawing operation works on.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gdi/gdi_internal.h"

namespace qvo::gdi {

struct Brush : Object {
  COLORREF color = 0;
  bool null = false;
};

struct Pen : Object {
  COLORREF color = 0;
  bool null = false;
};

struct Palette : Object {
  std::vector<uint32_t> pixels;  // each entry as a surface pixel
  // Unique in the process and renewed whenever the mapping may change (realised
  // again), so that what was computed from it can tell it is still valid even
  // when a later palette gets the same handle or address.
  uint64_t version = 0;
};
uint64_t next_palette_version();

// A device bitmap: 32-bit pixels like a surface, top row first.
struct Bitmap : Object {
  int width = 0, height = 0;
  std::unique_ptr<uint32_t[]> pixels;
  HDC selected_in = 0;  // a bitmap lives in one memory DC at a time
};

struct DC : Object {
  bool window = false;
  Target target;       // window DCs
  HBITMAP bitmap = 0;  // memory DCs
  HBRUSH brush = 0;
  HPEN pen = 0;
  HPALETTE palette = 0;
  COLORREF bk = 0xFFFFFF, text = 0;
  int bk_mode = OPAQUE;
  int stretch_mode = 1;  // BLACKONWHITE
  POINT org, brush_org, pos;
  bool bold = false;
};

DC* dc_get(HDC h);

// Where a DC's drawing lands: buffer coordinates are logical ones plus (dx, dy);
// nothing outside clip is touched. Damage goes to surface (null for bitmaps).
struct Canvas {
  uint32_t* px = nullptr;
  int stride = 0;
  int width = 0, height = 0;
  drv::Rect clip;
  int64_t dx = 0, dy = 0;  // wide: an origin may be anywhere in int
  drv::Surface* surface = nullptr;
  uint32_t* row(int y) const { return px + size_t(y) * size_t(stride); }
  void touched(const drv::Rect& r) const {
    if (surface && !r.empty()) surface->add_damage(r);
  }
  void filled(const drv::Rect& r, uint32_t pixel) const {
    if (surface && !r.empty()) surface->add_fill(r, pixel);
  }
};

// False when the DC has nowhere to draw (a window gone, no bitmap).
bool canvas_of(const DC& dc, Canvas* out);

// A logical rectangle in buffer coordinates, clipped; 64-bit so that no
// coordinate a program passes can overflow.
drv::Rect to_buffer(const Canvas& c, int64_t left, int64_t top, int64_t right, int64_t bottom);
drv::Rect intersect(const drv::Rect& a, const drv::Rect& b);
// The bounding box of both; an empty one adds nothing.
drv::Rect unite(const drv::Rect& a, const drv::Rect& b);

// The palette a DC draws through (its selected one, or the default).
const Palette& palette_for(HPALETTE h);
inline const Palette& palette_of(const DC& dc) { return palette_for(dc.palette); }
// A COLORREF as a pixel; PALETTEINDEX colours go through the DC's palette.
uint32_t resolve(const DC& dc, COLORREF c);

// Writes one pixel of colour src over dst with coverage a (0 to 255).
inline uint32_t blend(uint32_t dst, uint32_t src, uint32_t a) {
  if (a == 255) return src;
  if (a == 0) return dst;
  uint32_t na = 255 - a;
  uint32_t rb = (src & 0xFF00FF) * a + (dst & 0xFF00FF) * na + 0x800080;
  uint32_t g = (src & 0x00FF00) * a + (dst & 0x00FF00) * na + 0x008000;
  rb = ((rb + ((rb >> 8) & 0xFF00FF)) >> 8) & 0xFF00FF;
  g = ((g + ((g >> 8) & 0x00FF00)) >> 8) & 0x00FF00;
  return rb | g;
}

void fill_pixels(const Canvas& c, const drv::Rect& r, uint32_t pixel);

// The stock bitmap a new memory DC holds, and the default palette.
HBITMAP default_bitmap();
HPALETTE default_palette();

}  // namespace qvo::gdi
