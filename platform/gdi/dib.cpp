// Device-independent bitmaps onto DCs, device bitmaps, and blits between DCs.
// Every copy is one nearest-neighbour mapping of destination pixels onto source
// pixels; unscaled copies are the case where the mapping is the identity.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "gdi/objects.h"
#include "kernel/runtime.h"

namespace qvo::gdi {
namespace {

constexpr int kMaxSide = 32767;

// A source of pixels, its rows addressed top to bottom.
struct Source {
  const uint8_t* bits = nullptr;
  int64_t row0 = 0;      // buffer row of top-down row 0
  int64_t row_step = 1;  // +1 top-down, -1 bottom-up
  int64_t stride = 0;    // bytes
  int bpp = 32;
  const uint32_t* lut = nullptr;  // index to pixel, for 8 bits and fewer
  drv::Rect valid;                // the pixels that may be read, top-down coordinates
  const uint8_t* row(int t) const { return bits + (row0 + row_step * t) * stride; }
};

// A dissolve draws thousands of tiles of one picture through one palette, so the
// colour conversion is kept for the next blit. It is found again by what it was
// made from: the table's bytes themselves (the presenter rewrites a table in
// place, at the same address) and the palette's version, never by an address.
struct Conversion {
  bool made = false;
  UINT usage = 0;
  int bpp = 0;
  uint32_t used = 0;
  uint64_t palette = 0;  // version, for DIB_PAL_COLORS
  uint8_t table[256 * 4];
  uint32_t lut[256];
};

// What the blits keep from one to the next, so that none allocates once warm.
struct Scratch {
  Conversion kept[4];
  unsigned next = 0, last = 0;
  std::vector<int> xmap, ymap;
  std::vector<uint32_t> snapshot;
};
Scratch& scratch() { return runtime().get<Scratch>(); }

const uint32_t* conversion(HPALETTE pal, const uint8_t* table, UINT usage, int bpp, uint32_t used) {
  Scratch& sc = scratch();
  Conversion(&kept)[4] = sc.kept;
  unsigned &next = sc.next, &last = sc.last;
  uint32_t n = 1u << bpp;
  size_t bytes = size_t(used) * (usage == DIB_RGB_COLORS ? 4 : 2);
  const Palette* p = usage == DIB_PAL_COLORS ? &palette_for(pal) : nullptr;
  uint64_t version = p ? p->version : 0;
  for (unsigned k = 0; k < std::size(kept); ++k) {  // the last one found first: a dissolve's
    unsigned i = (last + k) % unsigned(std::size(kept));
    const Conversion& c = kept[i];
    if (c.made && c.usage == usage && c.bpp == bpp && c.used == used && c.palette == version &&
        std::memcmp(c.table, table, bytes) == 0) {
      last = i;
      return c.lut;
    }
  }
  last = next++ % unsigned(std::size(kept));
  Conversion& c = kept[last];
  c.made = true, c.usage = usage, c.bpp = bpp, c.used = used, c.palette = version;
  std::memcpy(c.table, table, bytes);
  const uint8_t* t = table;
  if (usage == DIB_RGB_COLORS) {
    for (uint32_t i = 0; i < used; ++i)
      c.lut[i] = (uint32_t(t[4 * i + 2]) << 16) | (uint32_t(t[4 * i + 1]) << 8) | t[4 * i];
  } else {
    const uint32_t* px = p->pixels.data();
    size_t size = p->pixels.size();
    for (uint32_t i = 0; i < used; ++i) {
      size_t w = t[2 * i] | (size_t(t[2 * i + 1]) << 8);
      c.lut[i] = w < size ? px[w] : 0;
    }
  }
  std::fill(c.lut + used, c.lut + n, 0u);
  return c.lut;
}

// A packed DIB as its header describes it; false for what we do not draw.
bool open_dib(HPALETTE pal, const BITMAPINFO* bmi, const void* bits, UINT usage, int* height, bool* top_down,
              Source* s) {
  if (!bmi || !bits || (usage != DIB_RGB_COLORS && usage != DIB_PAL_COLORS)) return false;
  const BITMAPINFOHEADER& h = bmi->bmiHeader;
  int bpp = h.biBitCount;
  if (h.biSize < 40 || h.biSize > 124 || h.biCompression != BI_RGB || h.biWidth <= 0 ||
      h.biWidth > kMaxSide || h.biHeight == 0 || h.biHeight < -kMaxSide || h.biHeight > kMaxSide)
    return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;
  if (bpp > 8 && usage != DIB_RGB_COLORS) return false;
  s->bits = static_cast<const uint8_t*>(bits);
  s->bpp = bpp;
  s->stride = ((int64_t(h.biWidth) * bpp + 31) / 32) * 4;
  *top_down = h.biHeight < 0;
  *height = *top_down ? -h.biHeight : h.biHeight;
  s->valid = drv::Rect{0, 0, h.biWidth, *height};
  if (bpp <= 8) {
    // The table lies right behind the header, whatever its size; a shorter
    // biClrUsed is all there is, and indices past it show black.
    uint32_t n = 1u << bpp;
    uint32_t used = h.biClrUsed && h.biClrUsed < n ? h.biClrUsed : n;
    s->lut = conversion(pal, reinterpret_cast<const uint8_t*>(bmi) + h.biSize, usage, bpp, used);
  }
  return true;
}

// One row of pixels: dst[i] from source column xmap[i], or x0 + i when unmapped.
template <int Bpp, bool Mapped>
void convert(const uint8_t* row, const int* xmap, int x0, int n, const uint32_t* lut, uint32_t* dst) {
  for (int i = 0; i < n; ++i) {
    int x = Mapped ? xmap[i] : x0 + i;
    if constexpr (Bpp == 1) {
      dst[i] = lut[(row[x >> 3] >> (7 - (x & 7))) & 1];
    } else if constexpr (Bpp == 4) {
      dst[i] = lut[(row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15];
    } else if constexpr (Bpp == 8) {
      dst[i] = lut[row[x]];
    } else if constexpr (Bpp == 24) {
      const uint8_t* p = row + 3 * size_t(x);
      dst[i] = (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    } else {
      uint32_t v;
      std::memcpy(&v, row + 4 * size_t(x), 4);
      dst[i] = v & 0x00FFFFFF;
    }
  }
}

using ConvertFn = void (*)(const uint8_t*, const int*, int, int, const uint32_t*, uint32_t*);

// Rows sy.. of an unscaled copy, n pixels from column sx, each into the next
// row of dst: the converter inlined for a tile's few short rows.
template <int Bpp>
void convert_rows(const Source& s, int sx, int sy, int n, int rows, uint32_t* dst, size_t stride) {
  if (n == 8) {  // a whole tile: rows of a fixed width, unrolled
    for (int j = 0; j < rows; ++j) {
      const uint8_t* row = s.row(sy + j);
      uint32_t* out = dst + size_t(j) * stride;
#pragma GCC unroll 8
      for (int i = 0; i < 8; ++i) convert<Bpp, false>(row, nullptr, sx + i, 1, s.lut, out + i);
    }
    return;
  }
  for (int j = 0; j < rows; ++j)
    convert<Bpp, false>(s.row(sy + j), nullptr, sx, n, s.lut, dst + size_t(j) * stride);
}

using RowsFn = void (*)(const Source&, int, int, int, int, uint32_t*, size_t);

RowsFn rows_converter(int bpp) {
  switch (bpp) {
    case 1:
      return convert_rows<1>;
    case 4:
      return convert_rows<4>;
    case 8:
      return convert_rows<8>;
    case 24:
      return convert_rows<24>;
    default:
      return convert_rows<32>;
  }
}

ConvertFn converter(int bpp, bool mapped) {
  switch (bpp) {
    case 1:
      return mapped ? convert<1, true> : convert<1, false>;
    case 4:
      return mapped ? convert<4, true> : convert<4, false>;
    case 8:
      return mapped ? convert<8, true> : convert<8, false>;
    case 24:
      return mapped ? convert<24, true> : convert<24, false>;
    default:
      return mapped ? convert<32, true> : convert<32, false>;
  }
}

// Destination positions [d, d + dn) onto source positions [s, s + sn) by pixel
// centres; opposite signs mirror. Keeps the part inside [clip_lo, clip_hi) whose
// source lies inside [src_lo, src_hi): map[i] is the source of first + i.
bool map_axis(int64_t d, int64_t dn, int64_t s, int64_t sn, int clip_lo, int clip_hi, int src_lo, int src_hi,
              std::vector<int>& map, int* first) {
  if (dn == 0 || sn == 0) return false;
  bool flip = (dn < 0) != (sn < 0);
  if (dn < 0) d += dn, dn = -dn;
  if (sn < 0) s += sn, sn = -sn;
  int64_t lo = std::max<int64_t>(d, clip_lo), hi = std::min<int64_t>(d + dn, clip_hi);
  map.clear();
  if (lo >= hi) return false;
  // j(i) = floor((2i + 1) sn / 2dn), stepped exactly without dividing per pixel.
  int64_t den = 2 * dn, step_q = (2 * sn) / den, step_r = (2 * sn) % den;
  int64_t q, r, num;
  if (!__builtin_mul_overflow(2 * (lo - d) + 1, sn, &num)) {
    q = num / den, r = num % den;  // the usual case, without a 128-bit division
  } else {
    __int128 wide = (__int128(2) * (lo - d) + 1) * sn;
    q = int64_t(wide / den), r = int64_t(wide % den);
  }
  int start = -1;
  for (int64_t p = lo; p < hi; ++p) {
    int64_t src = s + (flip ? sn - 1 - q : q);
    bool inside = src >= src_lo && src < src_hi;
    if (inside) {
      if (start < 0) start = int(p);
      map.push_back(int(src));
    } else if (start >= 0) {
      break;  // the mapping is monotonic: nothing further comes back inside
    }
    q += step_q, r += step_r;
    if (r >= den) r -= den, ++q;
  }
  *first = start;
  return start >= 0;
}

// A tile's few rows lie far apart in memory: ask for all of them at once
// rather than waiting for each in turn.
// Source row j is ymap[j], or sy0 + j without a map.
void prefetch_rows(const Canvas& c, int x0, int y0, const Source& s, int sx, const int* ymap, int sy0,
                   int rows) {
  if (rows > 16) return;
  size_t first_byte = size_t(sx) * size_t(s.bpp) / 8;
  for (int j = 0; j < rows; ++j) {
    __builtin_prefetch(s.row(ymap ? ymap[j] : sy0 + j) + first_byte);
    __builtin_prefetch(c.row(y0 + j) + x0, 1);
  }
  if (s.lut)
    for (int i = 0; i < (1 << std::min(s.bpp, 8)); i += 16) __builtin_prefetch(s.lut + i);
}

// The clipped part of an unscaled, unmirrored copy along one axis: destination
// [d, d + n) reads source [s, s + n). False when nothing of it is left.
bool clip_axis(int64_t d, int64_t n, int64_t s, int clip_lo, int clip_hi, int src_lo, int src_hi, int* lo,
               int* hi) {
  int64_t a = std::max({d, int64_t(clip_lo), d + (src_lo - s)});
  int64_t b = std::min({d + n, int64_t(clip_hi), d + (src_hi - s)});
  if (a >= b) return false;
  *lo = int(a), *hi = int(b);
  return true;
}

// The one copy loop: (dx, dy, dw, dh) in the canvas's buffer coordinates,
// (sx, sy, sw, sh) in the source's top-down coordinates.
void copy(const Canvas& c, int64_t dx, int64_t dy, int64_t dw, int64_t dh, const Source& s, int64_t sx,
          int64_t sy, int64_t sw, int64_t sh) {
  if (dw == sw && dh == sh && dw > 0 && dh > 0) {
    // Unscaled, as every dissolve tile is: the mapping is a shift, worked out
    // from the bounds alone.
    int x0, x1, y0, y1;
    if (!clip_axis(dx, dw, sx, c.clip.left, c.clip.right, s.valid.left, s.valid.right, &x0, &x1) ||
        !clip_axis(dy, dh, sy, c.clip.top, c.clip.bottom, s.valid.top, s.valid.bottom, &y0, &y1))
      return;
    int src_x = int(sx + (x0 - dx)), src_y = int(sy + (y0 - dy)), n = x1 - x0;
    prefetch_rows(c, x0, y0, s, src_x, nullptr, src_y, y1 - y0);
    rows_converter(s.bpp)(s, src_x, src_y, n, y1 - y0, c.row(y0) + x0, size_t(c.stride));
    c.touched(drv::Rect{x0, y0, x1, y1});
    return;
  }
  std::vector<int>& xmap = scratch().xmap;
  std::vector<int>& ymap = scratch().ymap;
  int x0, y0;
  if (!map_axis(dx, dw, sx, sw, c.clip.left, c.clip.right, s.valid.left, s.valid.right, xmap, &x0)) return;
  if (!map_axis(dy, dh, sy, sh, c.clip.top, c.clip.bottom, s.valid.top, s.valid.bottom, ymap, &y0)) return;
  int n = int(xmap.size());
  bool identity = xmap.back() - xmap.front() == n - 1;
  ConvertFn fn = converter(s.bpp, !identity);
  prefetch_rows(c, x0, y0, s, xmap[0], ymap.data(), 0, int(ymap.size()));
  int prev = -1;
  for (size_t j = 0; j < ymap.size(); ++j) {
    uint32_t* dst = c.row(y0 + int(j)) + x0;
    if (ymap[j] == prev) {
      std::memcpy(dst, dst - c.stride, size_t(n) * 4);  // a repeated row
    } else {
      fn(s.row(ymap[j]), xmap.data(), xmap[0], n, s.lut, dst);
      prev = ymap[j];
    }
  }
  c.touched(drv::Rect{x0, y0, x0 + n, y0 + int(ymap.size())});
}

// A DC's pixels as a source; a copy within one buffer reads from a snapshot.
bool dc_source(const DC& dc, const Canvas& dst, Source* s, int64_t* ox, int64_t* oy) {
  Canvas c;
  if (!canvas_of(dc, &c)) return false;
  s->bits = reinterpret_cast<const uint8_t*>(c.px);
  s->stride = int64_t(c.stride) * 4;
  s->bpp = 32;
  s->valid = c.clip;
  *ox = c.dx, *oy = c.dy;
  if (c.px == dst.px) {
    std::vector<uint32_t>& snapshot = scratch().snapshot;
    snapshot.assign(c.px, c.px + size_t(c.stride) * size_t(c.height));
    s->bits = reinterpret_cast<const uint8_t*>(snapshot.data());
  }
  return true;
}

BOOL stretch_blt(HDC dst, int dx, int dy, int dw, int dh, HDC src, int sx, int sy, int sw, int sh,
                 DWORD rop) {
  DC* d = dc_get(dst);
  DC* s = dc_get(src);
  if (!d || !s || rop != SRCCOPY) return FALSE;
  Canvas c;
  Source from;
  int64_t ox, oy;
  if (!canvas_of(*d, &c) || !dc_source(*s, c, &from, &ox, &oy)) return FALSE;
  copy(c, int64_t(dx) + c.dx, int64_t(dy) + c.dy, dw, dh, from, sx + ox, sy + oy, sw, sh);
  return TRUE;
}

}  // namespace
}  // namespace qvo::gdi

using namespace qvo;
using namespace qvo::gdi;

int SetDIBitsToDevice(HDC hdc, int dx, int dy, int w, int h, int sx, int sy, UINT startScan, UINT numScans,
                      const void* bits, const BITMAPINFO* bmi, UINT usage) {
  DC* dc = dc_get(hdc);
  if (!dc || w < 0 || h < 0) return 0;
  Source s;
  int height;
  bool top_down;
  if (!open_dib(dc->palette, bmi, bits, usage, &height, &top_down, &s)) return 0;
  // The bits hold scan lines startScan to startScan + numScans - 1 only.
  if (startScan >= UINT(height)) return 0;
  int first = int(startScan), lines = std::min<int>(numScans, height - first);
  if (lines == 0) return 0;
  int64_t top;  // top-down row of the rectangle's top
  if (top_down) {
    s.row0 = -first, s.row_step = 1;
    s.valid.top = first, s.valid.bottom = first + lines;
    top = sy;
  } else {
    // Source y is the rectangle's lower edge, counted from the bottom row.
    s.row0 = height - 1 - first, s.row_step = -1;
    s.valid.top = height - first - lines, s.valid.bottom = height - first;
    top = int64_t(height) - sy - h;
  }
  Canvas c;
  if (!canvas_of(*dc, &c)) return 0;
  if (w > 0 && h > 0) copy(c, int64_t(dx) + c.dx, int64_t(dy) + c.dy, w, h, s, sx, top, w, h);
  return lines;
}

int StretchDIBits(HDC hdc, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh, const void* bits,
                  const BITMAPINFO* bmi, UINT usage, DWORD rop) {
  DC* dc = dc_get(hdc);
  if (!dc || rop != SRCCOPY) return 0;
  Source s;
  int height;
  bool top_down;
  if (!open_dib(dc->palette, bmi, bits, usage, &height, &top_down, &s)) return 0;
  if (top_down) {
    s.row0 = 0, s.row_step = 1;
  } else {
    s.row0 = height - 1, s.row_step = -1;
  }
  Canvas c;
  if (!canvas_of(*dc, &c) || dw == 0 || dh == 0 || sw == 0 || sh == 0) return 0;
  int64_t top = top_down ? int64_t(sy) : int64_t(height) - sy - sh;
  copy(c, int64_t(dx) + c.dx, int64_t(dy) + c.dy, dw, dh, s, sx, top, sw, sh);
  return height;
}

HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* bmi, UINT usage) {
  DC* dc = dc_get(hdc);
  if ((hdc && !dc) || !header || header->biWidth <= 0 || header->biWidth > kMaxSide ||
      header->biHeight == 0 || header->biHeight < -kMaxSide || header->biHeight > kMaxSide)
    return 0;
  auto bm = std::make_unique<Bitmap>();
  bm->width = header->biWidth;
  bm->height = header->biHeight < 0 ? -header->biHeight : header->biHeight;
  bm->pixels.reset(new (std::nothrow) uint32_t[size_t(bm->width) * size_t(bm->height)]());
  if (!bm->pixels) return 0;
  if (init & CBM_INIT) {
    Source s;
    int height;
    bool top_down;
    if (!open_dib(dc ? dc->palette : default_palette(), bmi, bits, usage, &height, &top_down, &s)) return 0;
    s.row0 = top_down ? 0 : height - 1, s.row_step = top_down ? 1 : -1;
    Canvas c;
    c.px = bm->pixels.get();
    c.stride = c.width = bm->width;
    c.height = bm->height;
    c.clip = drv::Rect{0, 0, bm->width, bm->height};
    copy(c, 0, 0, s.valid.right, height, s, 0, 0, s.valid.right, height);
  }
  return handle_add(Kind::Bitmap, std::move(bm));
}

BOOL StretchBlt(HDC dst, int dx, int dy, int dw, int dh, HDC src, int sx, int sy, int sw, int sh, DWORD rop) {
  return stretch_blt(dst, dx, dy, dw, dh, src, sx, sy, sw, sh, rop);
}

BOOL BitBlt(HDC dst, int dx, int dy, int w, int h, HDC src, int sx, int sy, DWORD rop) {
  return stretch_blt(dst, dx, dy, w, h, src, sx, sy, w, h, rop);
}
