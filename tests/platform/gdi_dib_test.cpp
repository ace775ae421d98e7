// DIBs onto DCs, device bitmaps and blits: coordinates, colours, clipping, bounds.
#include <climits>

#include "gdi_fixture.h"

namespace gdi_test {
namespace {

// An 8-bit picture whose top-down pixel (x, y) holds the index (x + 16 y) mod 256.
Dib numbered(int width, int height, bool pal_colors = false) {
  Dib d = make_dib(width, height, 8, pal_colors);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) d.set(x, y, uint32_t(x + 16 * y) & 0xFF);
  return d;
}
uint32_t numbered_at(int x, int y) { return rgb((x + 16 * y) & 0xFF); }

TEST_F(GdiTest, SetDIBitsToDeviceDrawsBottomUpRowsTopDown) {
  Dib d = numbered(16, 16);
  EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 16, 16, 0, 0, 0, 16, d.bits.data(), d.bmi(), DIB_RGB_COLORS), 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) ASSERT_EQ(at(x, y), numbered_at(x, y)) << x << "," << y;
  EXPECT_EQ(changed(), (Rect{0, 0, 16, 16}));
}

// The dissolve's call: source y is the tile's lower edge counted from the bottom
// row, and the tile lands at depth - y - 8.
TEST_F(GdiTest, ATileAtSourceYLandsWhereTheDissolvePutsIt) {
  const int depth = 24;
  Dib d = numbered(16, depth);
  struct {
    int x, y;
  } tiles[] = {{0, 0}, {8, 0}, {0, 8}, {8, 16}};
  HDC w = window_dc(5, 3, Rect{0, 0, 64, 48});
  SetWindowOrg(w, -2, -1);  // as the presenter centres a photo
  for (auto t : tiles) {
    std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
    shown();
    int dy = depth - t.y - 8;
    EXPECT_EQ(SetDIBitsToDevice(w, t.x, dy, 8, 8, t.x, t.y, 0, depth, d.bits.data(), d.bmi(), DIB_RGB_COLORS),
              depth);
    Rect expect{7 + t.x, 4 + dy, 7 + t.x + 8, 4 + dy + 8};
    EXPECT_EQ(changed(), expect);
    EXPECT_EQ(damage_box(), expect);
    for (int j = 0; j < 8; ++j)
      for (int i = 0; i < 8; ++i)
        ASSERT_EQ(at(expect.left + i, expect.top + j), numbered_at(t.x + i, dy + j));
  }
  qvo::gdi::delete_window_dc(w);
}

// The bits hold only scan lines startScan to startScan + numScans - 1, and
// nothing past them is read (the band's buffer is exactly that long).
TEST_F(GdiTest, SetDIBitsToDeviceDrawsOnlyTheBandItWasGiven) {
  Dib d = numbered(16, 16);
  std::vector<uint8_t> band(d.bits.begin() + 4 * 16, d.bits.begin() + 12 * 16);  // scan lines 4..11
  EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 16, 16, 0, 0, 4, 8, band.data(), d.bmi(), DIB_RGB_COLORS), 8);
  EXPECT_EQ(changed(), (Rect{0, 4, 16, 12}));  // scan lines 11..4 are top-down rows 4..11
  for (int y = 4; y < 12; ++y) EXPECT_EQ(at(3, y), numbered_at(3, y));
  // More lines asked for than the picture has: only those there are.
  EXPECT_EQ(
      SetDIBitsToDevice(dc, 0, 0, 16, 16, 0, 0, 12, 100, d.bits.data() + 12 * 16, d.bmi(), DIB_RGB_COLORS),
      4);
  EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 16, 16, 0, 0, 16, 1, d.bits.data(), d.bmi(), DIB_RGB_COLORS), 0);
}

TEST_F(GdiTest, PalColorsGoThroughTheRealisedPalette) {
  for (int bpp : {1, 4, 8}) {
    int n = 1 << bpp;
    Dib d = make_dib(13, 3, bpp, true);
    // Word i of the table names palette entry n - 1 - i.
    for (int i = 0; i < n; ++i) {
      d.info[40 + 2 * i] = uint8_t(n - 1 - i);
      d.info[41 + 2 * i] = 0;
    }
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 13; ++x) d.set(x, y, uint32_t(x * 7 + y) % uint32_t(n));
    HPALETTE p = make_palette(n);
    HPALETTE old = SelectPalette(dc, p, FALSE);
    EXPECT_EQ(RealizePalette(dc), UINT(n));
    EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 13, 3, 0, 0, 0, 3, d.bits.data(), d.bmi(), DIB_PAL_COLORS), 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 13; ++x)
        ASSERT_EQ(at(x, y), pal(n - 1 - (x * 7 + y) % n)) << bpp << " " << x << "," << y;
    SelectPalette(dc, old, FALSE);
    DeleteObject(p);
  }
}

TEST_F(GdiTest, RgbColorsAtEveryDepth) {
  for (int bpp : {1, 4, 8, 24}) {
    Dib d = make_dib(13, 3, bpp);
    auto value = [&](int x, int y) {
      return bpp == 24 ? uint32_t(0x10203 * (x + 1) + y) : uint32_t(x + y) % (1u << bpp);
    };
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 13; ++x) d.set(x, y, value(x, y));
    EXPECT_EQ(SetDIBitsToDevice(dc, 1, 1, 13, 3, 0, 0, 0, 3, d.bits.data(), d.bmi(), DIB_RGB_COLORS), 3);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 13; ++x)
        ASSERT_EQ(at(x + 1, y + 1), bpp == 24 ? value(x, y) : rgb(int(value(x, y))))
            << bpp << " " << x << "," << y;
  }
}

// Cut at the destination's clip and at the picture's own edges, for any
// coordinates; the picture's bits are exactly as long as its header says.
TEST_F(GdiTest, DibBlitsClipToTheDestinationAndTheSource) {
  struct {
    const char* name;
    int ox, oy;
    Rect clip;
    int dx, dy, w, h, sx, sy;
    Rect expect;  // surface pixels changed
  } cases[] = {
      {"left and top", 0, 0, {0, 0, 64, 48}, -3, -2, 16, 16, 0, 0, {0, 0, 13, 14}},
      {"right and bottom", 0, 0, {0, 0, 64, 48}, 56, 40, 16, 16, 0, 0, {56, 40, 64, 48}},
      {"client clip", 10, 10, {10, 10, 20, 20}, -5, -5, 16, 16, 0, 0, {10, 10, 20, 20}},
      {"negative origin", -8, -6, {-8, -6, 20, 20}, 0, 0, 16, 16, 0, 0, {0, 0, 8, 10}},
      {"source past its right edge", 0, 0, {0, 0, 64, 48}, 0, 0, 40, 16, 10, 0, {0, 0, 6, 16}},
      {"source left of column 0", 0, 0, {0, 0, 64, 48}, 0, 0, 8, 8, -4, 0, {4, 0, 8, 8}},
      {"source above the top", 0, 0, {0, 0, 64, 48}, 0, 0, 8, 8, 0, 12, {0, 4, 8, 8}},
      {"huge extent", 0, 0, {0, 0, 64, 48}, 0, 0, INT_MAX, INT_MAX, 0, 0, {}},
      {"far away", 0, 0, {0, 0, 64, 48}, INT_MIN, INT_MAX, 16, 16, 0, 0, {}},
  };
  Dib d = numbered(16, 16);
  for (const auto& c : cases) {
    std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
    HDC w = window_dc(c.ox, c.oy, c.clip);
    SetDIBitsToDevice(w, c.dx, c.dy, c.w, c.h, c.sx, c.sy, 0, 16, d.bits.data(), d.bmi(), DIB_RGB_COLORS);
    EXPECT_EQ(changed(), c.expect) << c.name;
    // What is left shows the source pixels that land there, shifted by the cut.
    const int64_t left = int64_t(c.ox) + c.dx - c.sx, top = int64_t(c.oy) + c.dy - (16 - c.sy - int64_t(c.h));
    for (int y = c.expect.top; y < c.expect.bottom; ++y)
      for (int x = c.expect.left; x < c.expect.right; ++x)
        ASSERT_EQ(at(x, y), numbered_at(int(x - left), int(y - top))) << c.name << " at " << x << "," << y;
    qvo::gdi::delete_window_dc(w);
  }
  // The same through StretchDIBits, at one to one and stretched far past every edge.
  for (int scale : {1, 100}) {
    std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
    StretchDIBits(dc, -16 * scale / 2, -16 * scale / 2, 16 * scale, 16 * scale, 0, 0, 16, 16, d.bits.data(),
                  d.bmi(), DIB_RGB_COLORS, SRCCOPY);
    EXPECT_EQ(changed(), scale == 1 ? (Rect{0, 0, 8, 8}) : (Rect{0, 0, 64, 48}));
  }
  std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
  StretchDIBits(dc, 0, 0, 64, 48, -8, -8, 32, 32, d.bits.data(), d.bmi(), DIB_RGB_COLORS, SRCCOPY);
  EXPECT_EQ(changed(), (Rect{16, 12, 48, 36}));  // the part of the source that exists
}

TEST_F(GdiTest, StretchDIBitsDropsOrRepeatsWholePixels) {
  struct {
    int sw, dw;
    std::vector<int> columns;  // source column of each destination column
  } cases[] = {
      {2, 4, {0, 0, 1, 1}},    {4, 2, {1, 3}},           {3, 7, {0, 0, 1, 1, 1, 2, 2}},
      {5, 5, {0, 1, 2, 3, 4}}, {5, -5, {4, 3, 2, 1, 0}},  // a negative width mirrors
  };
  Dib d = numbered(16, 1);
  for (const auto& c : cases) {
    std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
    int dx = c.dw < 0 ? -c.dw : 0;
    EXPECT_NE(
        StretchDIBits(dc, dx, 0, c.dw, 1, 0, 0, c.sw, 1, d.bits.data(), d.bmi(), DIB_RGB_COLORS, SRCCOPY), 0);
    for (size_t i = 0; i < c.columns.size(); ++i)
      EXPECT_EQ(at(int(i), 0), numbered_at(c.columns[i], 0)) << c.sw << "->" << c.dw << " at " << i;
    EXPECT_EQ(at(int(c.columns.size()), 0), kPaper);
  }
}

TEST_F(GdiTest, StretchDIBitsSourceYCountsFromTheBottom) {
  Dib d = numbered(4, 4);
  // Rows 2 and 3 from the bottom are the picture's top two rows, doubled.
  EXPECT_NE(StretchDIBits(dc, 0, 0, 8, 4, 0, 2, 4, 2, d.bits.data(), d.bmi(), DIB_RGB_COLORS, SRCCOPY), 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(at(x, y), numbered_at(x / 2, y / 2)) << x << "," << y;
  EXPECT_EQ(changed(), (Rect{0, 0, 8, 4}));

  // A 640 x 480 photo through its palette onto the whole screen, as a stretched photo is shown.
  surface.resize(96, 72);
  Dib photo = numbered(32, 24, true);
  HPALETTE p = make_palette(256);
  SelectPalette(dc, p, FALSE);
  HDC w = window_dc(0, 0, Rect{0, 0, 96, 72});
  SelectPalette(w, p, FALSE);
  EXPECT_NE(
      StretchDIBits(w, 0, 0, 96, 72, 0, 0, 32, 24, photo.bits.data(), photo.bmi(), DIB_PAL_COLORS, SRCCOPY),
      0);
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 96; ++x) ASSERT_EQ(at(x, y), pal((x / 3 + 16 * (y / 3)) & 0xFF)) << x << "," << y;
  qvo::gdi::delete_window_dc(w);
  SelectPalette(dc, HPALETTE(GetStockObject(15)), FALSE);
  DeleteObject(p);
}

TEST_F(GdiTest, TopDownDibsKeepTheirRowOrder) {
  Dib d = make_dib(4, 4, 8);
  reinterpret_cast<BITMAPINFOHEADER*>(d.info.data())->biHeight = -4;
  for (int i = 0; i < 16; ++i)
    d.bits[size_t(i / 4) * 4 + size_t(i % 4)] = uint8_t(i);  // stored row y is row y
  EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 4, 4, 0, 0, 0, 4, d.bits.data(), d.bmi(), DIB_RGB_COLORS), 4);
  EXPECT_NE(StretchDIBits(dc, 10, 0, 8, 8, 0, 0, 4, 4, d.bits.data(), d.bmi(), DIB_RGB_COLORS, SRCCOPY), 0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(at(x, y), rgb(4 * y + x));
      EXPECT_EQ(at(10 + 2 * x + 1, 2 * y + 1), rgb(4 * y + x));
    }
}

TEST_F(GdiTest, UnsupportedDibsAreRefused) {
  Dib d = numbered(8, 8);
  auto header = [&]() -> BITMAPINFOHEADER& { return *reinterpret_cast<BITMAPINFOHEADER*>(d.info.data()); };
  auto draw = [&](UINT usage = DIB_RGB_COLORS) {
    return SetDIBitsToDevice(dc, 0, 0, 8, 8, 0, 0, 0, 8, d.bits.data(), d.bmi(), usage);
  };
  header().biCompression = 1;
  EXPECT_EQ(draw(), 0);
  header().biCompression = 0, header().biBitCount = 16;
  EXPECT_EQ(draw(), 0);
  header().biBitCount = 24;
  EXPECT_EQ(draw(DIB_PAL_COLORS), 0);  // a true-colour DIB has no indices
  header().biBitCount = 8, header().biSize = 12;
  EXPECT_EQ(draw(), 0);
  header().biSize = 40, header().biWidth = 0;
  EXPECT_EQ(draw(), 0);
  header().biWidth = 8;
  EXPECT_EQ(draw(7), 0);
  EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 8, 8, 0, 0, 0, 8, nullptr, d.bmi(), DIB_RGB_COLORS), 0);
  EXPECT_EQ(StretchDIBits(dc, 0, 0, 8, 8, 0, 0, 8, 8, d.bits.data(), d.bmi(), DIB_RGB_COLORS, 0x00EE0086), 0);
  EXPECT_EQ(changed(), Rect{});
  EXPECT_EQ(draw(), 8);
}

// The table has biClrUsed entries when fewer than 2^bits, and sits behind a
// header of any size; nothing behind the last entry is read.
TEST_F(GdiTest, TheColourTableIsWhereAndAsLongAsTheHeaderSays) {
  Dib d = numbered(8, 1);
  std::vector<uint8_t> info(40 + 2 * 4);
  std::memcpy(info.data(), d.info.data(), info.size());
  reinterpret_cast<BITMAPINFOHEADER*>(info.data())->biClrUsed = 2;
  SetDIBitsToDevice(dc, 0, 0, 8, 1, 0, 0, 0, 1, d.bits.data(),
                    reinterpret_cast<const BITMAPINFO*>(info.data()), DIB_RGB_COLORS);
  EXPECT_EQ(at(0, 0), rgb(0));
  EXPECT_EQ(at(1, 0), rgb(1));
  EXPECT_EQ(at(5, 0), 0u);

  std::vector<uint8_t> v5(124 + 256 * 4, 0);
  std::memcpy(v5.data(), d.info.data(), 40);
  reinterpret_cast<BITMAPINFOHEADER*>(v5.data())->biSize = 124;
  std::memcpy(v5.data() + 124, d.info.data() + 40, 256 * 4);
  SetDIBitsToDevice(dc, 0, 1, 8, 1, 0, 0, 0, 1, d.bits.data(), reinterpret_cast<const BITMAPINFO*>(v5.data()),
                    DIB_RGB_COLORS);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(at(x, 1), rgb(x));
}

// A wallpaper's way onto the screen: device bitmap, memory DC, StretchBlt.
TEST_F(GdiTest, MemoryDcWithADeviceBitmapStretchesOntoTheWindow) {
  Dib d = numbered(4, 3);
  HBITMAP bm = CreateDIBitmap(dc, &d.bmi()->bmiHeader, CBM_INIT, d.bits.data(), d.bmi(), DIB_RGB_COLORS);
  ASSERT_NE(bm, 0);
  HDC mem = CreateCompatibleDC(dc);
  ASSERT_NE(mem, 0);
  EXPECT_EQ(GetPixel(mem, 0, 0), RGB(0, 0, 0));  // the 1 x 1 default bitmap
  EXPECT_EQ(GetPixel(mem, 1, 0), 0xFFFFFFFFu);
  HBITMAP def = SelectObject(mem, bm);
  ASSERT_NE(def, 0);
  HDC other = CreateCompatibleDC(dc);
  EXPECT_EQ(SelectObject(other, bm), 0);     // in one DC at a time
  EXPECT_EQ(SelectObject(other, def), def);  // the default may be in many
  EXPECT_FALSE(DeleteObject(bm));            // still selected
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(qvo::gdi::to_pixel(GetPixel(mem, x, y)), numbered_at(x, y));

  EXPECT_EQ(SetStretchBltMode(dc, COLORONCOLOR), 1);
  EXPECT_TRUE(StretchBlt(dc, 2, 2, 8, 6, mem, 0, 0, 4, 3, SRCCOPY));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) ASSERT_EQ(at(2 + x, 2 + y), numbered_at(x / 2, y / 2));
  EXPECT_EQ(changed(), (Rect{2, 2, 10, 8}));

  // A source rectangle larger than the bitmap: only what exists is copied.
  std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
  EXPECT_TRUE(StretchBlt(dc, 0, 0, 16, 12, mem, 0, 0, 8, 6, SRCCOPY));
  EXPECT_EQ(changed(), (Rect{0, 0, 8, 6}));

  EXPECT_TRUE(BitBlt(dc, 30, 30, 2, 2, mem, 2, 1, SRCCOPY));
  EXPECT_EQ(at(30, 30), numbered_at(2, 1));
  EXPECT_EQ(at(31, 31), numbered_at(3, 2));

  EXPECT_EQ(SelectObject(mem, def), bm);
  EXPECT_TRUE(DeleteDC(mem));
  EXPECT_TRUE(DeleteDC(other));
  EXPECT_TRUE(DeleteObject(bm));
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Bitmap), 0u);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::DC), 1u);  // the fixture's window DC
}

TEST_F(GdiTest, BitBltWithinOneSurfaceCopiesWhatWasThere) {
  for (int x = 0; x < 8; ++x) surface.row(0)[x] = uint32_t(x);
  EXPECT_TRUE(BitBlt(dc, 2, 0, 8, 1, dc, 0, 0, SRCCOPY));  // overlapping, to the right
  for (int x = 0; x < 8; ++x) EXPECT_EQ(at(2 + x, 0), uint32_t(x));
}

TEST_F(GdiTest, CreateDIBitmapRefusesWhatItCannotMake) {
  Dib d = numbered(4, 3);
  BITMAPINFOHEADER h = d.bmi()->bmiHeader;
  h.biWidth = 0;
  EXPECT_EQ(CreateDIBitmap(dc, &h, CBM_INIT, d.bits.data(), d.bmi(), DIB_RGB_COLORS), 0);
  h.biWidth = 100000;
  EXPECT_EQ(CreateDIBitmap(dc, &h, CBM_INIT, d.bits.data(), d.bmi(), DIB_RGB_COLORS), 0);
  EXPECT_EQ(CreateDIBitmap(dc, &d.bmi()->bmiHeader, CBM_INIT, nullptr, d.bmi(), DIB_RGB_COLORS), 0);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Bitmap), 0u);
  HBITMAP blank = CreateDIBitmap(0, &d.bmi()->bmiHeader, 0, nullptr, nullptr, DIB_RGB_COLORS);
  EXPECT_NE(blank, 0);
  EXPECT_TRUE(DeleteObject(blank));
}

}  // namespace
}  // namespace gdi_test
