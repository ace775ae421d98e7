// A plain surface with a window DC over it, and small DIBs built byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"

namespace qvo::drv {
inline bool operator==(const Rect& a, const Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
inline std::ostream& operator<<(std::ostream& o, const Rect& r) {
  return o << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}
}  // namespace qvo::drv

namespace gdi_test {

using qvo::drv::Fill;
using qvo::drv::Rect;
using qvo::drv::Surface;

constexpr uint32_t kPaper = 0x123456;  // what the surface holds before a test draws

struct GdiTest : ::testing::Test {
  qvo::Runtime::Scope layer;  // a fresh layer for each case
  Surface surface;
  HDC dc = 0;

  void SetUp() override {
    qvo::gdi::init_stock_objects();
    surface.resize(64, 48);
    std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
    shown();
    dc = window_dc(0, 0, Rect{0, 0, 64, 48});
  }
  void TearDown() override {
    if (dc) qvo::gdi::delete_window_dc(dc);
  }

  HDC window_dc(int ox, int oy, Rect clip) {
    qvo::gdi::Target t;
    t.surface = &surface;
    t.ox = ox, t.oy = oy;
    t.clip = clip;
    return qvo::gdi::create_window_dc(t);
  }

  uint32_t at(int x, int y) const { return surface.row(y)[x]; }

  // The bounding box of the pixels that are no longer kPaper (empty when none).
  Rect changed() const {
    Rect r{surface.width, surface.height, 0, 0};
    for (int y = 0; y < surface.height; ++y)
      for (int x = 0; x < surface.width; ++x)
        if (at(x, y) != kPaper)
          r = Rect{std::min(r.left, x), std::min(r.top, y), std::max(r.right, x + 1),
                   std::max(r.bottom, y + 1)};
    return r.empty() ? Rect{} : r;
  }

  int count(uint32_t pixel) const {
    return int(std::count(surface.pixels.begin(), surface.pixels.end(), pixel));
  }

  // The bounding box of what the driver is to show: damage and fills.
  Rect damage_box() const {
    Rect r{};
    auto add = [&](const Rect& d) {
      r = r.empty() ? d
                    : Rect{std::min(r.left, d.left), std::min(r.top, d.top), std::max(r.right, d.right),
                           std::max(r.bottom, d.bottom)};
    };
    for (const Rect& d : surface.damage) add(d);
    for (const Fill& f : surface.fills) add(f.rect);
    return r;
  }
  void shown() {
    surface.damage.clear();
    surface.fills.clear();
  }
};

// A packed DIB: header, colour table, then the rows exactly as long as they must be.
struct Dib {
  std::vector<uint8_t> info;  // BITMAPINFOHEADER and table
  std::vector<uint8_t> bits;  // exactly the pixel rows, nothing more
  int width = 0, height = 0, bpp = 8;
  size_t stride() const { return ((size_t(width) * bpp + 31) / 32) * 4; }
  const BITMAPINFO* bmi() const { return reinterpret_cast<const BITMAPINFO*>(info.data()); }

  // Row y counts from the top of the picture, whatever the storage order.
  uint8_t* row(int y) { return bits.data() + size_t(height - 1 - y) * stride(); }
  void set(int x, int y, uint32_t v) {
    uint8_t* r = row(y);
    switch (bpp) {
      case 1:
        r[x / 8] = uint8_t((r[x / 8] & ~(0x80 >> (x % 8))) | ((v & 1) << (7 - x % 8)));
        break;
      case 4:
        r[x / 2] = uint8_t(x % 2 ? (r[x / 2] & 0xF0) | (v & 15) : (r[x / 2] & 0x0F) | (v << 4));
        break;
      case 8:
        r[x] = uint8_t(v);
        break;
      case 24:
        r[3 * x] = uint8_t(v), r[3 * x + 1] = uint8_t(v >> 8), r[3 * x + 2] = uint8_t(v >> 16);
        break;
    }
  }
};

// Colours for DIB_RGB_COLORS: entry i is rgb(i) as 0x00RRGGBB.
inline uint32_t rgb(int i) { return uint32_t(0x010305 * (i + 1)) & 0xFFFFFF; }

inline Dib make_dib(int width, int height, int bpp, bool pal_colors = false) {
  Dib d;
  d.width = width, d.height = height, d.bpp = bpp;
  size_t entries = bpp <= 8 ? size_t(1) << bpp : 0;
  d.info.assign(40 + entries * (pal_colors ? 2 : 4), 0);
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = WORD(bpp);
  std::memcpy(d.info.data(), &h, sizeof h);
  for (size_t i = 0; i < entries; ++i) {
    uint8_t* e = d.info.data() + 40 + i * (pal_colors ? 2 : 4);
    if (pal_colors) {
      e[0] = uint8_t(i), e[1] = uint8_t(i >> 8);
    } else {
      uint32_t c = rgb(int(i));
      e[0] = uint8_t(c), e[1] = uint8_t(c >> 8), e[2] = uint8_t(c >> 16);
    }
  }
  d.bits.assign(d.stride() * size_t(height), 0);
  return d;
}

// A palette whose entry i is pal(i).
inline uint32_t pal(int i) { return uint32_t(0x30201 * (i + 7)) & 0xFFFFFF; }
inline HPALETTE make_palette(int n) {
  std::vector<uint8_t> buf(4 + 4 * size_t(n));
  auto* lp = reinterpret_cast<LOGPALETTE*>(buf.data());
  lp->palVersion = 0x300;
  lp->palNumEntries = WORD(n);
  PALETTEENTRY* e = lp->palPalEntry;
  for (int i = 0; i < n; ++i) {
    uint32_t c = pal(i);
    e[i] = PALETTEENTRY{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 0};
  }
  return CreatePalette(lp);
}

}  // namespace gdi_test
