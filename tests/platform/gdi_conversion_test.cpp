// A DIB's colour conversion is kept from one blit to the next; whatever it was
// made from may change in between, and the next blit must show the change.
#include <functional>
#include <initializer_list>

#include "gdi/objects.h"
#include "gdi_fixture.h"

namespace gdi_test {
namespace {

// One 8-bit pixel of index 3, through the DIB's own table or the selected palette.
struct Case {
  const char* name;
  bool pal_colors;       // of the first blit
  bool then_pal_colors;  // of the second
  // Changes something between the first blit and the second; returns the pixel
  // the second must show.
  std::function<uint32_t(HDC dc, Dib& d, HPALETTE& p)> change;
};

void put_rgb(Dib& d, int i, uint32_t c) {
  uint8_t* e = d.info.data() + 40 + 4 * i;
  e[0] = uint8_t(c), e[1] = uint8_t(c >> 8), e[2] = uint8_t(c >> 16);
}

HPALETTE palette_of(std::initializer_list<uint32_t> colours) {
  std::vector<uint8_t> buf(4 + 4 * colours.size());
  auto* lp = reinterpret_cast<LOGPALETTE*>(buf.data());
  lp->palVersion = 0x300;
  lp->palNumEntries = WORD(colours.size());
  int i = 0;
  for (uint32_t c : colours)
    lp->palPalEntry[i++] = PALETTEENTRY{uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c), 0};
  return CreatePalette(lp);
}

const Case kCases[] = {
    {"nothing changes", true, true, [](HDC, Dib&, HPALETTE&) { return pal(3); }},
    {"the table is rewritten in place into index form", false, true,
     [](HDC dc, Dib& d, HPALETTE&) {
       // What the presenter does between its two phases: same address, other meaning.
       for (int i = 0; i < 256; ++i) d.info[40 + 2 * i] = uint8_t(i), d.info[41 + 2 * i] = 0;
       (void)dc;
       return pal(3);
     }},
    {"one entry of the table changes in place", false, false,
     [](HDC, Dib& d, HPALETTE&) {
       put_rgb(d, 3, 0xA1B2C3);
       return 0xA1B2C3u;
     }},
    {"an index word of the table changes in place", true, true,
     [](HDC, Dib& d, HPALETTE&) {
       d.info[40 + 2 * 3] = 9;
       return pal(9);
     }},
    {"the palette is deleted and a new one made", true, true,
     [](HDC dc, Dib&, HPALETTE& p) {
       SelectPalette(dc, qvo::gdi::default_palette(), FALSE);
       DeleteObject(p);
       p = palette_of({1, 2, 3, 0x0BADF0, 5});
       SelectPalette(dc, p, FALSE);
       RealizePalette(dc);
       return 0x0BADF0u;
     }},
    {"another palette is selected", true, true,
     [](HDC dc, Dib&, HPALETTE& p) {
       HPALETTE q = palette_of({1, 2, 3, 0x00FF77});
       SelectPalette(dc, q, FALSE);
       DeleteObject(p);
       p = q;
       return 0x00FF77u;
     }},
    {"the palette is deleted while selected: the default palette shows", true, true,
     [](HDC, Dib&, HPALETTE& p) {
       DeleteObject(p);
       p = 0;
       return 0x808000u;  // entry 3 of the default palette
     }},
};

TEST_F(GdiTest, AKeptConversionFollowsEveryChangeOfWhatItWasMadeFrom) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Dib d = make_dib(8, 8, 8, c.pal_colors);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) d.set(x, y, 3);
    HPALETTE p = make_palette(256);
    SelectPalette(dc, p, FALSE);
    RealizePalette(dc);
    UINT usage = c.pal_colors ? DIB_PAL_COLORS : DIB_RGB_COLORS;
    ASSERT_EQ(SetDIBitsToDevice(dc, 0, 0, 8, 8, 0, 0, 0, 8, d.bits.data(), d.bmi(), usage), 8);
    EXPECT_EQ(at(4, 4), c.pal_colors ? pal(3) : rgb(3));
    uint32_t expect = c.change(dc, d, p);
    usage = c.then_pal_colors ? DIB_PAL_COLORS : DIB_RGB_COLORS;
    ASSERT_EQ(SetDIBitsToDevice(dc, 8, 0, 8, 8, 0, 0, 0, 8, d.bits.data(), d.bmi(), usage), 8);
    EXPECT_EQ(at(12, 4), expect);
    SelectPalette(dc, qvo::gdi::default_palette(), FALSE);
    if (p) DeleteObject(p);
  }
}

// Two pictures drawn in turn (a wallpaper between a photo's tiles) each keep theirs.
TEST_F(GdiTest, PicturesDrawnInTurnEachShowTheirOwnColours) {
  HPALETTE p = make_palette(256);
  SelectPalette(dc, p, FALSE);
  Dib photo = make_dib(8, 8, 8, true), wall = make_dib(8, 8, 8, false);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) photo.set(x, y, uint32_t(x + y)), wall.set(x, y, uint32_t(x * y));
  for (int round = 0; round < 3; ++round) {
    SetDIBitsToDevice(dc, 0, 0, 8, 8, 0, 0, 0, 8, photo.bits.data(), photo.bmi(), DIB_PAL_COLORS);
    SetDIBitsToDevice(dc, 8, 0, 8, 8, 0, 0, 0, 8, wall.bits.data(), wall.bmi(), DIB_RGB_COLORS);
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        ASSERT_EQ(at(x, y), pal(x + y));
        ASSERT_EQ(at(8 + x, y), rgb(x * y));
      }
  }
  SelectPalette(dc, qvo::gdi::default_palette(), FALSE);
  DeleteObject(p);
}

}  // namespace
}  // namespace gdi_test
