// Fills, rectangles, lines, pixels, objects and handles on a window DC.
#include <climits>

#include "gdi_fixture.h"

namespace gdi_test {
namespace {

// ox, oy and clip are in surface pixels, r in logical units. The expected box is r minus org plus
// (ox, oy), cut to clip and to the 64 x 48 surface: with origin (10, 5), {1, 2, 3, 4} becomes {11,
// 7, 13, 9}.
struct FillCase {
  const char* name;
  int ox, oy;
  Rect clip;
  POINT org;  // SetWindowOrg
  RECT r;
  Rect expect;  // surface pixels changed, and damaged
};

class FillRectCase : public GdiTest, public ::testing::WithParamInterface<FillCase> {};

TEST_P(FillRectCase, ChangesExactlyTheClippedRectangleAndDamagesIt) {
  const FillCase& c = GetParam();
  HDC w = window_dc(c.ox, c.oy, c.clip);
  SetWindowOrg(w, c.org.x, c.org.y);
  HBRUSH b = CreateSolidBrush(RGB(0xAA, 0xBB, 0xCC));
  // The result is 1 for the empty and inverted rectangles too: painting nothing is not a failure.
  EXPECT_EQ(FillRect(w, &c.r, b), 1);
  EXPECT_EQ(changed(), c.expect);
  EXPECT_EQ(damage_box(), c.expect);
  // An empty expectation has no pixel to sample; its corner (0, 0) would still hold kPaper.
  if (!c.expect.empty()) {
    EXPECT_EQ(at(c.expect.left, c.expect.top), 0xAABBCCu);
    // One fill of the brush's colour, which a driver can have the display paint.
    ASSERT_EQ(surface.fills.size(), 1u);
    EXPECT_EQ(surface.fills[0].pixel, 0xAABBCCu);
    // With the damage list empty, the box checked above came from the fill alone, so the area is
    // not reported twice.
    EXPECT_TRUE(surface.damage.empty());
  }
  // changed() is only a bounding box and would miss holes, so the pixels are counted as well: {2,
  // 3, 10, 7} needs 8 * 4 = 32.
  EXPECT_EQ(count(0xAABBCC), (c.expect.right - c.expect.left) * (c.expect.bottom - c.expect.top));
  DeleteObject(b);
  qvo::gdi::delete_window_dc(w);
}

// The extreme cases guard the arithmetic. INT_MAX - INT_MIN does not fit an int, so a width taken
// from the raw rectangle would overflow, and neither does -INT_MIN, although INT_MIN + 1 less an
// origin of INT_MIN is simply 1. NegativeClientOrigin maps to {-8, -8, 4, 4} before the surface
// cuts it to {0, 0, 4, 4}.
INSTANTIATE_TEST_SUITE_P(
    Gdi, FillRectCase,
    ::testing::Values(
        FillCase{"RightAndBottomExclusive", 0, 0, {0, 0, 64, 48}, {0, 0}, {2, 3, 10, 7}, {2, 3, 10, 7}},
        FillCase{"PastEveryEdge", 0, 0, {0, 0, 64, 48}, {0, 0}, {-5, -5, 100, 100}, {0, 0, 64, 48}},
        FillCase{"ClientOriginAndClip", 10, 5, {10, 5, 30, 25}, {0, 0}, {-3, -3, 100, 100}, {10, 5, 30, 25}},
        FillCase{"ClientOrigin", 10, 5, {10, 5, 30, 25}, {0, 0}, {1, 2, 3, 4}, {11, 7, 13, 9}},
        FillCase{"WindowOrgShiftsLogicalZero", 0, 0, {0, 0, 64, 48}, {-4, -6}, {0, 0, 2, 2}, {4, 6, 6, 8}},
        FillCase{"NegativeClientOrigin", -8, -8, {-8, -8, 20, 20}, {0, 0}, {0, 0, 12, 12}, {0, 0, 4, 4}},
        FillCase{"ClipBeyondTheSurface", 50, 40, {50, 40, 90, 90}, {0, 0}, {0, 0, 40, 40}, {50, 40, 64, 48}},
        FillCase{"EmptyRect", 0, 0, {0, 0, 64, 48}, {0, 0}, {5, 5, 5, 9}, {}},
        FillCase{"InvertedRect", 0, 0, {0, 0, 64, 48}, {0, 0}, {9, 9, 5, 5}, {}},
        FillCase{"ExtremeCoordinates",
                 0,
                 0,
                 {0, 0, 64, 48},
                 {0, 0},
                 {INT_MIN, INT_MIN, INT_MAX, INT_MAX},
                 {0, 0, 64, 48}},
        FillCase{"ExtremeOrigin",
                 0,
                 0,
                 {0, 0, 64, 48},
                 {INT_MIN, INT_MIN},
                 {INT_MIN + 1, INT_MIN + 2, INT_MIN + 3, INT_MIN + 5},
                 {1, 2, 3, 5}}),
    [](const auto& info) { return std::string(info.param.name); });

// The tile rule: with the null pen, Rectangle(x, y, x + 9, y + 9) fills exactly
// the 8 x 8 pixels from (x, y), also where the presenter moved the origin.
TEST_F(GdiTest, NullPenRectangleFillsTheEightByEightTile) {
  struct {
    POINT org;
    int x, y;
    Rect expect;
  } cases[] = {
      {{0, 0}, 0, 0, {0, 0, 8, 8}},       {{0, 0}, 16, 8, {16, 8, 24, 16}},
      {{-5, -3}, 8, 8, {13, 11, 21, 19}},  // SetWindowOrg(dc, -ox, -oy)
      {{0, 0}, 60, 44, {60, 44, 64, 48}},  // cut at the surface
      {{0, 0}, -4, -4, {0, 0, 4, 4}},
  };
  HBRUSH b = CreateSolidBrush(RGB(1, 2, 3));
  HGDIOBJ oldBrush = SelectObject(dc, b);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
  for (const auto& c : cases) {
    // Writing the pixels directly records no damage, and shown() drops what the previous tile
    // recorded. Without both resets the boxes below would span earlier tiles.
    std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
    shown();
    SetWindowOrg(dc, c.org.x, c.org.y);
    EXPECT_TRUE(Rectangle(dc, c.x, c.y, c.x + 9, c.y + 9));
    EXPECT_EQ(changed(), c.expect) << c.x << "," << c.y;
    EXPECT_EQ(count(0x010203), (c.expect.right - c.expect.left) * (c.expect.bottom - c.expect.top));
    EXPECT_EQ(damage_box(), c.expect);
  }
  // Each SelectObject hands back what the loop drew with, and puts the old object in its place, so
  // the brush is no longer selected when it is deleted.
  EXPECT_EQ(SelectObject(dc, oldPen), GetStockObject(NULL_PEN));
  EXPECT_EQ(SelectObject(dc, oldBrush), b);
  EXPECT_TRUE(DeleteObject(b));
}

TEST_F(GdiTest, RectangleWithAPenOutlinesTheEdgePixels) {
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(255, 0, 0));
  SelectObject(dc, pen);
  SelectObject(dc, GetStockObject(WHITE_BRUSH));
  EXPECT_TRUE(Rectangle(dc, 2, 3, 8, 7));  // 6 x 4 pixels
  EXPECT_EQ(changed(), (Rect{2, 3, 8, 7}));
  // The top and bottom rows have 6 pixels each; the left and right columns add only 2 each, as the
  // corners are already counted. That leaves 4 * 2 of the 24 pixels for the brush.
  EXPECT_EQ(count(0xFF0000), 2 * 6 + 2 * 2);
  EXPECT_EQ(count(0xFFFFFF), 4 * 2);
  EXPECT_EQ(at(7, 6), 0xFF0000u);
  EXPECT_EQ(at(3, 4), 0xFFFFFFu);

  // The null brush leaves the inside as it was.
  SelectObject(dc, GetStockObject(NULL_BRUSH));
  EXPECT_TRUE(Rectangle(dc, 20, 20, 25, 25));
  EXPECT_EQ(at(22, 22), kPaper);
  EXPECT_EQ(at(24, 22), 0xFF0000u);
  // Takes the pen out of the DC before it is deleted.
  SelectObject(dc, GetStockObject(BLACK_PEN));
  DeleteObject(pen);
}

TEST_F(GdiTest, LinesLeaveTheirEndPointOut) {
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 0, 255));
  SelectObject(dc, pen);
  // In the line to (6, 2), y is x * 2 / 6 rounded to the nearest: x = 2 gives 0.67, so 1, and x =
  // 5 gives 1.67, so 2. A line that ends where it starts has no pixels.
  struct {
    POINT from, to;
    std::vector<POINT> pixels;
  } cases[] = {
      {{1, 1}, {5, 1}, {{1, 1}, {2, 1}, {3, 1}, {4, 1}}},
      {{5, 4}, {5, 1}, {{5, 4}, {5, 3}, {5, 2}}},
      {{0, 0}, {4, 4}, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {{0, 0}, {6, 2}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 1}, {5, 2}}},
      {{3, 3}, {3, 3}, {}},
  };
  for (const auto& c : cases) {
    std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
    // LineTo starts at the current position, which the previous line left at its own end.
    MoveTo(dc, c.from.x, c.from.y);
    EXPECT_TRUE(LineTo(dc, c.to.x, c.to.y));
    // The exact count together with the check of each listed pixel rules out stray ones.
    EXPECT_EQ(count(0x0000FF), int(c.pixels.size()));
    for (POINT p : c.pixels) EXPECT_EQ(at(p.x, p.y), 0x0000FFu) << p.x << "," << p.y;
  }
  // A null pen draws nothing but still moves the position.
  SelectObject(dc, GetStockObject(NULL_PEN));
  std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
  MoveTo(dc, 0, 10);
  LineTo(dc, 10, 10);
  SelectObject(dc, pen);
  // Starts at (10, 10) only if the null-pen line moved the position; from (0, 10) the changed box
  // would begin at x = 0.
  LineTo(dc, 10, 12);
  EXPECT_EQ(changed(), (Rect{10, 10, 11, 12}));
  SelectObject(dc, GetStockObject(BLACK_PEN));
  DeleteObject(pen);
}

TEST_F(GdiTest, StockObjectsHaveTheirColoursAndSurviveDeleteObject) {
  struct {
    int index;
    uint32_t pixel;
  } brushes[] = {{WHITE_BRUSH, 0xFFFFFF},
                 {LTGRAY_BRUSH, 0xC0C0C0},
                 {GRAY_BRUSH, 0x808080},
                 {DKGRAY_BRUSH, 0x404040},
                 {BLACK_BRUSH, 0x000000}};
  for (const auto& b : brushes) {
    HBRUSH h = GetStockObject(b.index);
    EXPECT_TRUE(DeleteObject(h));  // does nothing
    RECT r{0, 0, 1, 1};
    // Filling after DeleteObject shows that the stock handle still works.
    EXPECT_EQ(FillRect(dc, &r, h), 1);
    EXPECT_EQ(at(0, 0), b.pixel) << b.index;
  }
  std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
  RECT r{0, 0, 4, 4};
  // The null brush counts as a success, yet paints nothing.
  EXPECT_EQ(FillRect(dc, &r, GetStockObject(NULL_BRUSH)), 1);
  EXPECT_EQ(changed(), Rect{});
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Brush), 0u);  // stock objects are not held by the program
}

TEST_F(GdiTest, SelectObjectReturnsWhatWasSelected) {
  HBRUSH a = CreateSolidBrush(RGB(1, 1, 1)), b = CreateSolidBrush(RGB(2, 2, 2));
  HPEN p = CreatePen(PS_NULL, 0, 0);
  // The first selection of each kind returns the DC's defaults, a white brush and a black pen.
  EXPECT_EQ(SelectObject(dc, a), GetStockObject(WHITE_BRUSH));
  EXPECT_EQ(SelectObject(dc, b), a);
  EXPECT_EQ(SelectObject(dc, p), GetStockObject(BLACK_PEN));
  EXPECT_EQ(SelectObject(dc, GetStockObject(BLACK_PEN)), p);
  HPALETTE pal = make_palette(4);
  EXPECT_EQ(SelectObject(dc, pal), 0);  // palettes go through SelectPalette
  HPALETTE def = SelectPalette(dc, pal, FALSE);
  EXPECT_NE(def, 0);
  // The result is the number of entries, 4 as made above.
  EXPECT_EQ(RealizePalette(dc), 4u);
  EXPECT_EQ(SelectPalette(dc, def, FALSE), pal);
  // b is still selected in dc here, and deleting it must succeed all the same.
  for (HGDIOBJ h : {HGDIOBJ(a), HGDIOBJ(b), HGDIOBJ(p), HGDIOBJ(pal)}) EXPECT_TRUE(DeleteObject(h));
}

TEST_F(GdiTest, StaleAndWrongTypedHandlesAreRefused) {
  HBRUSH gone = CreateSolidBrush(RGB(9, 9, 9));
  ASSERT_TRUE(DeleteObject(gone));
  // Made after gone was deleted, so a stale handle that came to mean the new brush would show up
  // below as an accepted call.
  HBRUSH brush = CreateSolidBrush(RGB(9, 9, 9));
  HDC deadDc = CreateCompatibleDC(dc);
  ASSERT_TRUE(DeleteDC(deadDc));
  RECT r{0, 0, 10, 10};
  Dib d = make_dib(8, 8, 8);

  EXPECT_EQ(FillRect(dc, &r, gone), 0);
  EXPECT_EQ(FillRect(deadDc, &r, brush), 0);
  EXPECT_EQ(FillRect(HDC(brush), &r, brush), 0);
  EXPECT_EQ(SelectObject(dc, gone), 0);
  EXPECT_EQ(SelectObject(HDC(brush), brush), 0);
  EXPECT_FALSE(Rectangle(deadDc, 0, 0, 5, 5));
  EXPECT_FALSE(DeleteObject(gone));
  EXPECT_FALSE(DeleteObject(HGDIOBJ(dc)));
  EXPECT_FALSE(DeleteDC(deadDc));
  EXPECT_FALSE(DeleteDC(dc));  // a window DC goes back through ReleaseDC
  EXPECT_FALSE(DeleteDC(HDC(brush)));
  // Failure values differ by function: 0xFFFFFFFF where a colour is returned, since 0 is black,
  // and 0 for the background mode.
  EXPECT_EQ(SetBkColor(deadDc, 0), 0xFFFFFFFFu);
  EXPECT_EQ(SetBkMode(deadDc, OPAQUE), 0);
  EXPECT_EQ(SelectPalette(dc, HPALETTE(brush), FALSE), 0);
  EXPECT_EQ(SetDIBitsToDevice(deadDc, 0, 0, 8, 8, 0, 0, 0, 8, d.bits.data(), d.bmi(), DIB_RGB_COLORS), 0);
  EXPECT_EQ(GetPixel(deadDc, 0, 0), 0xFFFFFFFFu);
  EXPECT_FALSE(qvo::gdi::delete_window_dc(HDC(brush)));
  EXPECT_FALSE(UnrealizeObject(gone));
  EXPECT_TRUE(UnrealizeObject(brush));
  // Refused calls must not have painted anything on their way out.
  EXPECT_EQ(changed(), Rect{});

  // A brush deleted while selected leaves the DC drawing without it, not reading freed memory.
  SelectObject(dc, brush);
  DeleteObject(brush);
  // Without the null pen, the outline would change pixels and hide whether the deleted brush was
  // used.
  SelectObject(dc, GetStockObject(NULL_PEN));
  EXPECT_TRUE(Rectangle(dc, 0, 0, 9, 9));
  EXPECT_EQ(changed(), Rect{});
}

TEST_F(GdiTest, GetPixelReadsLogicalPointsInsideTheClip) {
  HDC w = window_dc(10, 10, Rect{10, 10, 20, 20});
  // Surface pixel (13, 12) is logical (3, 2) from the origin (10, 10). The surface holds
  // 0x00RRGGBB, while RGB() puts red in the low byte, so GetPixel has to swap the order.
  surface.row(12)[13] = 0x112233;
  EXPECT_EQ(GetPixel(w, 3, 2), RGB(0x11, 0x22, 0x33));
  // Both points lie on the surface, at (9, 10) and (20, 10), but just outside the clip, whose
  // right edge is exclusive.
  EXPECT_EQ(GetPixel(w, -1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(GetPixel(w, 10, 0), 0xFFFFFFFFu);
  qvo::gdi::delete_window_dc(w);
}

TEST_F(GdiTest, WindowDcsFollowTheirWindowAndOutliveItsSurface) {
  HBRUSH b = CreateSolidBrush(RGB(0, 0xFF, 0));
  HDC w = window_dc(0, 0, Rect{0, 0, 10, 10});
  qvo::gdi::Target moved;
  moved.surface = &surface;
  moved.ox = 20, moved.oy = 20;
  moved.clip = Rect{20, 20, 30, 30};
  // The target keeps the same surface and changes only origin and clip, so the later call can name
  // the DCs by the same pointer.
  qvo::gdi::retarget_window_dcs(&surface, moved);
  RECT r{0, 0, 100, 100};
  FillRect(w, &r, b);
  EXPECT_EQ(changed(), (Rect{20, 20, 30, 30}));

  qvo::gdi::retarget_window_dcs(&surface, qvo::gdi::Target{});  // the window is gone
  EXPECT_EQ(FillRect(w, &r, b), 0);
  // Drawing now fails, but the handle stays valid until it is deleted here.
  EXPECT_TRUE(qvo::gdi::delete_window_dc(w));
  DeleteObject(b);
}

TEST_F(GdiTest, PaletteIndexColoursGoThroughTheSelectedPalette) {
  HPALETTE p = make_palette(8);
  SelectPalette(dc, p, FALSE);
  HBRUSH b = CreateSolidBrush(0x01000005);  // PALETTEINDEX(5)
  RECT r{0, 0, 2, 2};
  FillRect(dc, &r, b);
  // Entry 5 is 0x30201 * 12 = 0x24180C, already in the surface's RGB order.
  EXPECT_EQ(at(1, 1), pal(5));
  DeleteObject(b);
  // Puts a stock palette back so that p is not selected when it is deleted.
  SelectPalette(dc, HPALETTE(GetStockObject(15)), FALSE);
  DeleteObject(p);
}

// Builds a 40-byte header followed by 32 rows of 4-byte pixels, 4136 bytes at the default width.
// Only the top-left pixel gets the first colour; other widths serve to make an icon that is
// refused.
std::vector<uint8_t> icon_dib(uint32_t argb_top_left, uint32_t argb_rest, int width = 32) {
  std::vector<uint8_t> d(40 + size_t(width) * 32 * 4);
  BITMAPINFOHEADER h{};
  h.biSize = 40, h.biWidth = width, h.biHeight = 32, h.biPlanes = 1, h.biBitCount = 32;
  std::memcpy(d.data(), &h, 40);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < width; ++x) {
      uint32_t v = x == 0 && y == 0 ? argb_top_left : argb_rest;
      std::memcpy(&d[40 + (size_t(31 - y) * size_t(width) + size_t(x)) * 4], &v, 4);  // bottom-up BGRA
    }
  return d;
}

TEST_F(GdiTest, IconsBlendByAlphaAndClip) {
  std::vector<uint8_t> data = icon_dib(0xFFFF0000, 0x00000000);
  // The top row is stored last, hence row 31, and alpha is the fourth byte of a pixel.
  data[40 + (31 * 32 + 1) * 4 + 3] = 0x80;  // (1, 0): half-transparent black
  HICON icon = qvo::gdi::create_icon_from_dib(data.data(), uint32_t(data.size()));
  ASSERT_NE(icon, 0);
  ASSERT_EQ(qvo::gdi::icon(icon)->argb[0], 0xFFFF0000u);  // top row first

  EXPECT_TRUE(DrawIcon(dc, 40, 30, icon));
  EXPECT_EQ(at(40, 30), 0xFF0000u);
  // Black adds nothing, so each channel keeps 127/255 of the paper, rounded: 0x12 becomes 9, 0x34
  // becomes 0x1A and 0x56 becomes 0x2B.
  EXPECT_EQ(at(41, 30), 0x091A2Bu);  // kPaper at about half
  EXPECT_EQ(changed(), (Rect{40, 30, 42, 31}));
  // Damage is the whole 32 x 32 icon cut at the surface, transparent pixels included, so it is
  // wider than the two pixels that changed.
  EXPECT_EQ(damage_box(), (Rect{40, 30, 64, 48}));

  // Refused inputs: pixel data one byte short, a width of 33, and a buffer too small for the
  // header.
  EXPECT_EQ(qvo::gdi::create_icon_from_dib(data.data(), uint32_t(data.size() - 1)), 0);
  std::vector<uint8_t> wide = icon_dib(0, 0, 33);
  EXPECT_EQ(qvo::gdi::create_icon_from_dib(wide.data(), uint32_t(wide.size())), 0);
  EXPECT_EQ(qvo::gdi::create_icon_from_dib(data.data(), 10), 0);
  EXPECT_FALSE(DrawIcon(dc, 0, 0, HICON(GetStockObject(WHITE_BRUSH))));
}

}  // namespace
}  // namespace gdi_test
