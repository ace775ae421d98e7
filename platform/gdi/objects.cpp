// Stock objects, brushes, pens, palettes, and selecting and deleting them.
#include "gdi/objects.h"

#include <array>

#include "kernel/runtime.h"

namespace qvo::gdi {
namespace {

// Creates GDI objects, files them in the handle table under their kind, and answers the calls that
// select and delete them. A DC stores handles and not pointers, so selecting swaps a number and
// returns the old one, and a palette is looked up afresh whenever a colour is resolved. Palettes
// draw their version from one shared counter. Bitmaps alone also record the DC that holds them,
// which SelectObject sets and DeleteObject consults.
constexpr int kDefaultPalette = 15;  // the stock index Windows gives it

struct Stock {
  std::array<HGDIOBJ, 16> objects{};
  HBITMAP bitmap = 0;
  Stock();
};
Stock& stock() { return runtime().get<Stock>(); }

HBRUSH add_brush(COLORREF c, bool null, bool stock) {
  auto b = std::make_unique<Brush>();
  // Any high byte other than 1 is dropped, so 0x02102030 is kept as 0x00102030, while 0x01000005
  // stays whole for resolve to look up in the palette of the DC being drawn on.
  b->color = (c >> 24) == 1 ? c : c & 0x00FFFFFF;  // PALETTEINDEX: resolved when drawn
  b->null = null;
  return handle_add(Kind::Brush, std::move(b), stock);
}

HPEN add_pen(COLORREF c, bool null, bool stock) {
  auto p = std::make_unique<Pen>();
  p->color = (c >> 24) == 1 ? c : c & 0x00FFFFFF;
  p->null = null;
  return handle_add(Kind::Pen, std::move(p), stock);
}

}  // namespace

namespace {
struct Versions {
  uint64_t last = 0;
};
}  // namespace

// The increment comes before the read, so the first version handed out is 1 and 0 stays free for
// the black fallback in palette_for.
uint64_t next_palette_version() { return ++runtime().get<Versions>().last; }

void init_stock_objects() { stock(); }

namespace {

// Slots 9 to 14 are not filled and stay 0, which GetStockObject then returns for them.
Stock::Stock() {
  objects[WHITE_BRUSH] = add_brush(RGB(255, 255, 255), false, true);
  objects[LTGRAY_BRUSH] = add_brush(RGB(192, 192, 192), false, true);
  objects[GRAY_BRUSH] = add_brush(RGB(128, 128, 128), false, true);
  objects[DKGRAY_BRUSH] = add_brush(RGB(64, 64, 64), false, true);
  objects[BLACK_BRUSH] = add_brush(RGB(0, 0, 0), false, true);
  objects[NULL_BRUSH] = add_brush(0, true, true);
  objects[WHITE_PEN] = add_pen(RGB(255, 255, 255), false, true);
  objects[BLACK_PEN] = add_pen(RGB(0, 0, 0), false, true);
  objects[NULL_PEN] = add_pen(0, true, true);

  // The twenty static colours of a palette device.
  static constexpr uint32_t kStatic[20] = {
      0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0, 0xC0DCC0, 0xA6CAF0,
      0xFFFBF0, 0xA0A0A4, 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
  auto pal = std::make_unique<Palette>();
  // These values are already pixels, with red in the high byte of the three, the reverse of a
  // COLORREF, so they are copied without to_pixel.
  pal->pixels.assign(std::begin(kStatic), std::end(kStatic));
  pal->version = next_palette_version();
  objects[kDefaultPalette] = handle_add(Kind::Palette, std::move(pal), true);

  auto bm = std::make_unique<Bitmap>();
  bm->width = bm->height = 1;
  bm->pixels.reset(new uint32_t[1]{0});
  bitmap = handle_add(Kind::Bitmap, std::move(bm), true);
}

}  // namespace

HBITMAP default_bitmap() { return stock().bitmap; }
HPALETTE default_palette() { return stock().objects[kDefaultPalette]; }

// Tries the given handle, then the default palette, then a single black entry. The result
// therefore has at least one entry, which lets resolve read pixels[0] unchecked.
const Palette& palette_for(HPALETTE h) {
  if (const Palette* p = handle_get<Palette>(Kind::Palette, h)) return *p;
  if (const Palette* p = handle_get<Palette>(Kind::Palette, default_palette())) return *p;
  static const Palette kBlack = [] {
    Palette p;
    p.pixels.assign(1, 0);
    p.version = 0;  // no palette that is made has it
    return p;
  }();
  return kBlack;
}

uint32_t resolve(const DC& dc, COLORREF c) {
  if ((c >> 24) == 1) {
    const Palette& p = palette_of(dc);
    // The low 16 bits are the index, and one past the end falls back to entry 0: with the 20
    // default colours, 0x01000013 gives entry 19, white, and 0x01000014 gives entry 0, black.
    size_t i = c & 0xFFFF;
    return i < p.pixels.size() ? p.pixels[i] : p.pixels[0];
  }
  return to_pixel(c);
}

}  // namespace qvo::gdi

using namespace qvo;
using namespace qvo::gdi;

HGDIOBJ GetStockObject(int index) {
  Stock& s = stock();
  if (index < 0 || index >= int(s.objects.size())) return 0;
  return s.objects[size_t(index)];
}

HBRUSH CreateSolidBrush(COLORREF color) { return add_brush(color, false, false); }

HPEN CreatePen(int style, int /*width: drawn one pixel wide*/, COLORREF color) {
  if (style != PS_SOLID && style != PS_NULL) return 0;
  return add_pen(color, style == PS_NULL, false);
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj) {
  DC* dc = dc_get(hdc);
  if (!dc) return 0;
  switch (handle_kind(obj)) {
    case Kind::Brush: {
      HGDIOBJ prev = dc->brush;
      dc->brush = obj;
      return prev;
    }
    case Kind::Pen: {
      HGDIOBJ prev = dc->pen;
      dc->pen = obj;
      return prev;
    }
    case Kind::Bitmap: {
      if (dc->window) return 0;
      Bitmap* bm = handle_get<Bitmap>(Kind::Bitmap, obj);
      // This must come before the selected_in test, which would otherwise refuse a bitmap because
      // this same DC already holds it.
      if (obj == dc->bitmap) return obj;
      // The shared 1 x 1 default may sit in any number of DCs; a real bitmap in one.
      if (!handle_is_stock(obj) && bm->selected_in) return 0;
      // Released only after every refusal has been passed, so a failed call leaves the DC and both
      // bitmaps as they were.
      if (Bitmap* old = handle_get<Bitmap>(Kind::Bitmap, dc->bitmap); old && old->selected_in == hdc)
        old->selected_in = 0;
      if (!handle_is_stock(obj)) bm->selected_in = hdc;
      HGDIOBJ prev = dc->bitmap;
      dc->bitmap = obj;
      return prev;
    }
    default:
      return 0;  // palettes go through SelectPalette
  }
}

BOOL DeleteObject(HGDIOBJ obj) {
  Kind k = handle_kind(obj);
  if (k != Kind::Brush && k != Kind::Pen && k != Kind::Palette && k != Kind::Bitmap) return FALSE;
  // Reports success but removes nothing, since stock handles are shared by the whole program.
  if (handle_is_stock(obj)) return TRUE;
  // A bitmap still selected into a DC stays; a DC that still names a deleted
  // brush, pen or palette finds nothing there and draws without it.
  if (k == Kind::Bitmap && handle_get<Bitmap>(Kind::Bitmap, obj)->selected_in) return FALSE;
  return handle_remove(k, obj) ? TRUE : FALSE;
}

// Changes no state; the answer depends only on the kind of the handle.
BOOL UnrealizeObject(HGDIOBJ obj) {
  Kind k = handle_kind(obj);
  return k == Kind::Brush || k == Kind::Palette ? TRUE : FALSE;
}

HPALETTE CreatePalette(const LOGPALETTE* lp) {
  // An empty palette is refused because resolve relies on entry 0 being there.
  if (!lp || lp->palVersion != 0x300 || lp->palNumEntries == 0) return 0;
  auto pal = std::make_unique<Palette>();
  pal->pixels.resize(lp->palNumEntries);
  // The array is declared with one element, but the caller's block must hold palNumEntries of
  // them, as the loop reads that many.
  const PALETTEENTRY* e = lp->palPalEntry;
  for (size_t i = 0; i < pal->pixels.size(); ++i)
    pal->pixels[i] = (uint32_t(e[i].peRed) << 16) | (uint32_t(e[i].peGreen) << 8) | e[i].peBlue;
  pal->version = next_palette_version();
  return handle_add(Kind::Palette, std::move(pal));
}

HPALETTE SelectPalette(HDC hdc, HPALETTE pal, BOOL /*background: one true-colour screen for all*/) {
  DC* dc = dc_get(hdc);
  if (!dc || handle_kind(pal) != Kind::Palette) return 0;
  // The DC may name a palette that has since been deleted; the default is returned then, so the
  // caller gets a handle it can select back.
  HPALETTE prev = handle_kind(dc->palette) == Kind::Palette ? dc->palette : default_palette();
  dc->palette = pal;
  return prev;
}

UINT RealizePalette(HDC hdc) {
  // True colour: every entry maps to its own RGB, nothing to negotiate.
  DC* dc = dc_get(hdc);
  if (!dc) return 0;
  HPALETTE h = handle_kind(dc->palette) == Kind::Palette ? dc->palette : default_palette();
  // The pixels stay the same, but the new version makes anything computed from this palette count
  // as stale, for every DC that shares it.
  if (Palette* p = handle_get<Palette>(Kind::Palette, h)) p->version = next_palette_version();
  return UINT(palette_of(*dc).pixels.size());
}
