// Text in the system font: where it lands, what it touches, how DrawText lays it out.
#include "gdi_fixture.h"

namespace gdi_test {
namespace {

// Draws and measures text in the system font, whose line is 13 pixels high, and compares the ink
// on the surface with the measured extents. Where the exact cell matters, the background is opaque
// and has the text's own colour, so glyphs vanish into a solid block with known edges. Transparent
// text is checked more loosely, by whether its ink stays inside a box. Expected widths come from
// measuring through dc, so the tests do not depend on exact glyph widths.
constexpr COLORREF kInk = RGB(0, 0, 0x80);

struct TextTest : GdiTest {
  // The base SetUp has to run first, because it creates dc.
  void SetUp() override {
    GdiTest::SetUp();
    SetTextColor(dc, kInk);
    SetBkMode(dc, TRANSPARENT);
  }
  // Measures in the requested face, then puts the earlier one back so that later drawing is
  // unaffected. GetTextExtent packs the width in the low word and the height in the high word.
  int width(const char* s, bool bold = false) {
    bool was = qvo::gdi::select_bold(dc, bold);
    int w = LOWORD(GetTextExtent(dc, s, int(strlen(s))));
    qvo::gdi::select_bold(dc, was);
    return w;
  }
  static bool inside(const Rect& inner, const Rect& outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
  }
};

TEST_F(TextTest, TheSystemFontHasDialogMetrics) {
  qvo::gdi::FontMetrics m = qvo::gdi::system_font_metrics();
  EXPECT_EQ(m.height, 13);
  EXPECT_GE(m.avg_char_width, 5);
  EXPECT_LE(m.avg_char_width, 7);
  EXPECT_EQ(HIWORD(GetTextExtent(dc, "x", 1)), 13);
  EXPECT_GT(width("Screen Saver", true), width("Screen Saver"));  // the bold face is a real bold
  EXPECT_EQ(width(""), 0);
  // Widths simply add up, with no kerning between letters.
  EXPECT_EQ(width("ab"), width("a") + width("b"));
}

TEST_F(TextTest, TextOutDrawsInsideItsExtentOnly) {
  const char* s = "Message Wg";
  EXPECT_TRUE(TextOut(dc, 5, 7, s, int(strlen(s))));
  Rect cell{5, 7, 5 + width(s), 7 + 13};
  Rect ink = changed();
  EXPECT_FALSE(ink.empty());
  EXPECT_TRUE(inside(ink, cell)) << ink << " outside " << cell;
  // Ink must span over three quarters of the extent, which catches glyphs piled up at the left.
  EXPECT_GT(ink.right - ink.left, (cell.right - cell.left) * 3 / 4);
  EXPECT_TRUE(inside(ink, damage_box()));
  EXPECT_GT(count(qvo::gdi::to_pixel(kInk)), 10);  // solid stems, not only blended edges
}

TEST_F(TextTest, OpaqueModeFillsExactlyTheCell) {
  SetBkMode(dc, OPAQUE);
  SetBkColor(dc, kInk);  // the same as the text: the cell comes out solid
  HDC w = window_dc(10, 10, Rect{10, 10, 40, 40});
  SetBkMode(w, OPAQUE);
  SetBkColor(w, RGB(255, 255, 255));
  TextOut(dc, 2, 3, "Hi", 2);
  // The cell runs from row 3 to 3 + 13 = 16.
  EXPECT_EQ(changed(), (Rect{2, 3, 2 + width("Hi"), 16}));
  EXPECT_EQ(count(qvo::gdi::to_pixel(kInk)), width("Hi") * 13);
  // Clipped by the window's clip rectangle.
  std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
  // Logical (-3, 25) is surface (7, 35). The cell would reach row 48, so the clip cuts it at the
  // left, right and bottom.
  TextOut(w, -3, 25, "Wide text past the edge", 23);
  EXPECT_EQ(changed(), (Rect{10, 35, 40, 40}));
  qvo::gdi::delete_window_dc(w);
}

TEST_F(TextTest, DrawTextAlignsTheLineInItsRectangle) {
  SetBkMode(dc, OPAQUE);
  SetBkColor(dc, kInk);
  const int w = width("OK");
  struct {
    UINT format;
    Rect expect;
  } cases[] = {
      {DT_LEFT, {4, 6, 4 + w, 19}},
      {DT_RIGHT, {60 - w, 6, 60, 19}},
      {DT_CENTER, {4 + (56 - w) / 2, 6, 4 + (56 - w) / 2 + w, 19}},
      {DT_CENTER | DT_VCENTER | DT_SINGLELINE,
       {4 + (56 - w) / 2, 6 + (30 - 13) / 2, 4 + (56 - w) / 2 + w, 6 + 8 + 13}},
      {DT_LEFT | DT_VCENTER, {4, 6, 4 + w, 19}},  // without DT_SINGLELINE it stays at the top
  };
  // The rectangle is 56 wide and 30 high. Vertical centring adds (30 - 13) / 2 = 8 to the top,
  // giving rows 14 to 27; the returned height is 13 even then.
  for (const auto& c : cases) {
    std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
    RECT r{4, 6, 60, 36};
    EXPECT_EQ(DrawText(dc, "OK", -1, &r, c.format), 13);
    EXPECT_EQ(changed(), c.expect) << c.format;
  }
}

TEST_F(TextTest, DrawTextBreaksWordsAndMeasures) {
  const char* s = "The Screen Saver is already running.";
  // An empty rectangle is enough for measuring a single line: DT_CALCRECT fills in the right and
  // bottom edges.
  RECT one{0, 0, 0, 0};
  EXPECT_EQ(DrawText(dc, s, -1, &one, DT_SINGLELINE | DT_CALCRECT), 13);
  EXPECT_EQ(one.right, width(s));
  EXPECT_EQ(one.bottom, 13);

  RECT box{2, 2, 2 + 70, 40};
  int h = DrawText(dc, s, -1, &box, DT_LEFT | DT_WORDBREAK | DT_CALCRECT);
  EXPECT_EQ(changed(), Rect{});  // measuring draws nothing
  EXPECT_GE(h, 3 * 13);
  EXPECT_EQ(h % 13, 0);
  EXPECT_EQ(box.bottom, 2 + h);
  EXPECT_LE(box.right, 2 + 70);

  // Drawn: every line inside the width, and the lines as many as measured.
  surface.resize(64, 120);
  // The rows added by resize hold 0, which changed() would take for ink.
  std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
  // A new DC is needed because the clip of dc still ends at row 48.
  HDC w = window_dc(0, 0, Rect{0, 0, 64, 120});
  SetBkMode(w, TRANSPARENT);
  RECT r{2, 2, 62, 200};
  int drawn = DrawText(w, s, -1, &r, DT_LEFT | DT_WORDBREAK);
  // Measured in a separate rectangle, since DT_CALCRECT writes to the one it gets.
  RECT m{2, 2, 62, 200};
  EXPECT_EQ(drawn, DrawText(w, s, -1, &m, DT_LEFT | DT_WORDBREAK | DT_CALCRECT));
  Rect ink = changed();
  EXPECT_TRUE(inside(ink, Rect{2, 2, 62, 2 + drawn})) << ink;
  EXPECT_GT(ink.bottom, 2 + drawn - 13);  // the last line has ink

  // Line feeds end lines; a word wider than the line is cut into pieces that fit.
  RECT lf{0, 0, 200, 0};
  // Three lines of 13; "\r\n" counts as one break.
  EXPECT_EQ(DrawText(w, "a\nb\r\nc", -1, &lf, DT_CALCRECT), 39);
  RECT narrow{0, 0, 20, 0};
  EXPECT_GE(DrawText(w, "Pixavell", -1, &narrow, DT_WORDBREAK | DT_CALCRECT), 26);
  EXPECT_LE(narrow.right, 20);
  qvo::gdi::delete_window_dc(w);
}

TEST_F(TextTest, AmpersandUnderlinesTheNextCharacter) {
  RECT calc{0, 0, 0, 0};
  // "&&" stands for one literal ampersand, while a single one takes no width unless DT_NOPREFIX is
  // set.
  DrawText(dc, "a&&b", -1, &calc, DT_SINGLELINE | DT_CALCRECT);
  EXPECT_EQ(calc.right, width("a&b"));
  DrawText(dc, "&Setup", -1, &calc, DT_SINGLELINE | DT_CALCRECT);
  EXPECT_EQ(calc.right, width("Setup"));
  DrawText(dc, "&Setup", -1, &calc, DT_SINGLELINE | DT_CALCRECT | DT_NOPREFIX);
  EXPECT_EQ(calc.right, width("&Setup"));

  // The underline: one row below the baseline, under the S only.
  auto underline_row = [&](const char* text, UINT format) {
    std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
    RECT r{0, 0, 64, 20};
    DrawText(dc, text, -1, &r, format);
    int best = 0, row = -1;
    for (int y = 0; y < 20; ++y) {
      int run = 0;
      for (int x = 0; x < width("S"); ++x) run += at(x, y) == qvo::gdi::to_pixel(kInk);
      // Keeps the row with the most solid ink across the width of the S; on a tie the upper row
      // stays.
      if (run > best) best = run, row = y;
    }
    return std::pair{row, best};
  };
  auto [row, run] = underline_row("&Setup", DT_SINGLELINE);
  EXPECT_EQ(run, width("S"));
  // The text starts at row 0, so rows up to ascent - 1 lie above the baseline.
  EXPECT_GT(row, qvo::gdi::system_font_metrics().ascent - 1);
  // Reads the pixels left by the call above, so it must come before underline_row draws again.
  for (int x = width("S"); x < width("Setup"); ++x) EXPECT_NE(at(x, row), qvo::gdi::to_pixel(kInk)) << x;
  // Without the prefix no row is solid across the whole S, so the full run above was the
  // underline.
  EXPECT_LT(underline_row("Setup", DT_SINGLELINE).second, width("S"));
}

TEST_F(TextTest, DrawTextClipsToItsRectangle) {
  // 10 rows are fewer than the 13 of a line, so the text is cut at the bottom as well as at the
  // right.
  RECT r{10, 10, 30, 20};
  DrawText(dc, "Much too long for the box", -1, &r, DT_LEFT | DT_SINGLELINE);
  Rect ink = changed();
  EXPECT_FALSE(ink.empty());
  EXPECT_TRUE(inside(ink, Rect{10, 10, 30, 20})) << ink;
}

}  // namespace
}  // namespace gdi_test
