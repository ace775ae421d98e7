// The show on the screen, millisecond by millisecond: the dissolves' order and
// pacing, the timetable of a photo, the cycle, the backgrounds and the releases.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "photo/tiles.h"
#include "saver/run_support.h"
#include "support/sandbox.h"
#include "user/wm.h"

namespace {

using qvotest::Saver;

constexpr uint32_t kBlue = 0x0000CC, kGray = 0x4B4B4B, kLightBlue = 0x00B3EF, kDesktop = 0x3A6EA5;
// The show timer asks for 1 ms and ticks every 16: a phase change is noticed up to
// one tick after the clock says it is due.
constexpr uint32_t kTick = 16;

uint32_t pixel_of(RGBQUAD q) { return uint32_t(q.rgbRed) << 16 | uint32_t(q.rgbGreen) << 8 | q.rgbBlue; }

// A photo whose 8 x 8 tiles each have their own colour: tile (column, row from the top) = row * 8 + column.
void tiled_photo(const std::string& name, int width, int height) {
  bmp::Options o;
  o.width = width;
  o.height = height;
  o.pixels = [](int x, int y) { return uint8_t((y / 8) * 8 + x / 8); };
  bmp::write(name, bmp::make(o));
}

// A photo in one colour, index 0 of its table.
void plain_photo(const std::string& name, RGBQUAD colour, int side = 8) {
  bmp::Options o;
  o.width = o.height = side;
  o.table = [colour](int) { return colour; };
  bmp::write(name, bmp::make(o));
}

// How many pixels of the rectangle differ from what expected(x, y) says.
template <class F>
int differing(int left, int top, int width, int height, F expected) {
  std::vector<uint32_t> s = qvo::headless::screen();
  int W = qvo::headless::screen_width(), off = 0;
  for (int y = top; y < top + height; ++y)
    for (int x = left; x < left + width; ++x) off += s[size_t(y) * W + x] != expected(x, y);
  return off;
}

TEST(Dissolve, PickStaysAmongTheRemainingTiles) {
  EXPECT_EQ(TilePick(4800, 0), 0u);
  EXPECT_EQ(TilePick(4800, 32767), 4799u);
  EXPECT_EQ(TilePick(1, 32767), 0u);
  EXPECT_EQ(TilePick(32767, 32767), 32766u);
  crt::srand(7);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(TilePick(70000, crt::rand()), 70000u);
  TILE table[6];
  ASSERT_EQ(BuildTileTable(table, 24, 16), 6u);
  EXPECT_EQ(table[5].x, 16);
  EXPECT_EQ(table[5].y, 8);
  EXPECT_EQ(BuildTileTable(nullptr, 637, 480), 80u * 60u) << "edge tiles are part of the table";
  EXPECT_EQ(BuildTileTable(nullptr, 2048, 1024), 32768u) << "counts beyond 16 bits do not wrap";
}

struct OrderCase {
  const char* name;
  int width, height;
  int64_t calendar;                        // time() at the first idle tick is calendar + 1: the seed
  std::vector<std::pair<int, int>> tiles;  // (x, y from the bottom) in drawing order
};

class Order : public ::testing::TestWithParam<OrderCase> {};

TEST_P(Order, TilesComeInTheGeneratorsOrder) {
  const OrderCase& c = GetParam();
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  tiled_photo("qvopic1.bmp", c.width, c.height);
  Saver run;
  run.script().calendar = c.calendar;
  const int ox = (1024 - c.width) / 2, oy = (768 - c.height) / 2;
  std::vector<std::pair<int, int>> seen;
  // After k ms of the dissolve exactly k tiles stand on the screen.
  for (size_t k = 1; k <= c.tiles.size(); ++k) {
    run.at(1000 + k, [&, k] {
      for (auto [x, yb] : std::vector<std::pair<int, int>>{c.tiles.begin(), c.tiles.end()}) {
        int sx = ox + x, sy = oy + (c.height - yb - 8);
        if (qvo::headless::pixel(sx, sy) != kBlue &&
            std::find(seen.begin(), seen.end(), std::make_pair(x, yb)) == seen.end())
          seen.emplace_back(x, yb);
      }
      EXPECT_EQ(seen.size(), k) << "at " << k << " ms";
    });
  }
  run.lines("at 1500 key space\nat 1600 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(seen, c.tiles);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, Order,
    ::testing::Values(OrderCase{"Seed0", 16, 16, 65535, {{0, 0}, {8, 8}, {0, 8}, {8, 0}}},
                      OrderCase{
                          "Seed12345", 24, 16, 12344, {{16, 0}, {0, 8}, {8, 0}, {16, 8}, {8, 8}, {0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct TimetableCase {
  const char* name;
  int screenW, screenH, width, height;
  int ox, oy;              // where the photo's top-left corner lands
  bool stretched = false;  // drawn over the whole screen at once, never dissolved out
};

class Timetable : public ::testing::TestWithParam<TimetableCase> {};

// A stretched photo covers the screen at the show's start and stays whole, with
// no tile taken away, until photo 2's background covers it a tick after the hold.
void stretched_timetable(const TimetableCase& c) {
  Saver run;
  run.lines("screen " + std::to_string(c.screenW) + " " + std::to_string(c.screenH) + "\n");
  const uint32_t hold = 1000 + 7000;
  std::vector<uint32_t> photo;
  run.at(1001, [&] {
    photo = qvo::headless::screen();
    EXPECT_EQ(std::count(photo.begin(), photo.end(), kBlue), 0) << "the photo covers the whole screen";
  });
  run.at(hold, [&] { EXPECT_EQ(qvo::headless::screen(), photo) << "held for 7000 ms"; });
  int whole = 0, next = 0;
  for (uint32_t t = hold + 1; t <= hold + 2 * kTick; ++t) {
    run.at(t, [&, t] {
      bool same = qvo::headless::screen() == photo, covered = qvo::headless::pixel(0, 0) == kGray;
      EXPECT_TRUE(same || covered) << "at " << t << ": whole, or under photo 2's background";
      whole += same, next += covered;
    });
  }
  run.at(hold + 2 * kTick + 1, [&] { EXPECT_EQ(currentcell, 1); });
  run.lines("at " + std::to_string(hold + 100) + " key space\nat " + std::to_string(hold + 200) + " quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_GT(whole, 0) << "whole past the hold's end, until the next tick";
  EXPECT_GT(next, 0) << "photo 2's background came within two ticks";
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// The photo is dissolved in over one ms a tile, held 7000 ms from the stamp,
// dissolved out over one ms a tile, and the next photo starts at the next tick.
// The tile-out begins within a tick of the hold's end, the next photo within a
// tick of the tile-out's end.
TEST_P(Timetable, OnePhotoFromFirstTileToTheNext) {
  const TimetableCase& c = GetParam();
  qvotest::Sandbox sandbox;
  sandbox.write_profile(std::string("[PixavellScrn]\nTimeBlackness=1\nBackgroundF2=0,401\n") +
                        (c.stretched ? "BackgroundF1=1,400\n" : ""));
  bmp::Options o;
  o.width = c.width;
  o.height = c.height;
  bmp::write("qvopic1.bmp", bmp::make(o));
  qvotest::photo("qvopic2.bmp");
  if (c.stretched) return stretched_timetable(c);
  // Only the tiles that reach the screen take a millisecond each. The tile-in's
  // rows are counted from the bottom of the photo, the tile-out's from the top.
  uint32_t tiles_in = 0, tiles_out = 0;
  for (int y = 0; y < c.height; y += PHOTO_TILE)
    for (int x = 0; x < c.width; x += PHOTO_TILE) {
      tiles_in += c.ox + x < c.screenW && c.oy + std::max(0, c.height - y - PHOTO_TILE) < c.screenH;
      tiles_out += c.ox + x < c.screenW && c.oy + y < c.screenH;
    }
  const uint32_t in = 1000 + tiles_in * PHOTO_TILE_MS, hold = in + 7000,
                 out = hold + tiles_out * PHOTO_TILE_MS;
  const int vw = std::min(c.width, c.screenW - c.ox), vh = std::min(c.height, c.screenH - c.oy);
  auto photo_at = [&](int x, int y) { return pixel_of(bmp::colour(bmp::byte_at(x - c.ox, y - c.oy))); };
  auto photo_or_blue = [&](int x, int y) {
    bool inside = x >= c.ox && y >= c.oy && x < c.ox + c.width && y < c.oy + c.height;
    return inside ? photo_at(x, y) : kBlue;
  };
  Saver run;
  run.lines("screen " + std::to_string(c.screenW) + " " + std::to_string(c.screenH) + "\n");
  // Where the photo is cut off, its first or last tile may fall outside the screen.
  const bool fits = vw == c.width && vh == c.height;
  // What qvoimport sizes photos by is what the show takes.
  if (fits) {
    EXPECT_EQ(in - 1000, PhotoDissolveMs(uint32_t(c.width), uint32_t(c.height)));
  }
  if (fits) {
    run.at(in - 1,
           [&] { EXPECT_GT(differing(c.ox, c.oy, vw, vh, photo_at), 0) << "one tile still to come"; });
  }
  run.at(in, [&] {
    EXPECT_EQ(differing(0, 0, c.screenW, c.screenH, photo_or_blue), 0)
        << "exactly the photo on the background";
  });
  run.at(hold,
         [&] { EXPECT_EQ(differing(0, 0, c.screenW, c.screenH, photo_or_blue), 0) << "held for 7000 ms"; });
  run.at(hold + kTick + 1, [&] {
    int covered = differing(c.ox, c.oy, vw, vh, photo_at);
    if (fits) {
      EXPECT_GT(covered, 0) << "the tile-out began";
    }
    EXPECT_LE(covered, int(64 * (kTick + 1)));
  });
  if (fits) {
    run.at(out - 1,
           [&] { EXPECT_GT(differing(0, 0, c.screenW, c.screenH, [](int, int) { return kBlue; }), 0); });
  }
  // The tile-out ends within a tick of `out`, and the next photo's paint may
  // follow at once: only the background shows at one of those moments.
  int only_background = 0;
  for (uint32_t t = out; t <= out + kTick; ++t) {
    run.at(t, [&] {
      only_background += differing(0, 0, c.screenW, c.screenH, [](int, int) { return kBlue; }) == 0;
    });
  }
  run.at(out + 2 * kTick + 1, [&] {
    EXPECT_EQ(qvo::headless::pixel(0, 0), kGray) << "the second photo's background came at the next tick";
    EXPECT_EQ(currentcell, 1);
  });
  run.lines("at " + std::to_string(out + 100) + " key space\nat " + std::to_string(out + 200) + " quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_GT(only_background, 0) << "the tile-out left some of the photo";
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

INSTANTIATE_TEST_SUITE_P(Photos, Timetable,
                         ::testing::Values(TimetableCase{"Centred640On1024", 1024, 768, 640, 480, 192, 144},
                                           TimetableCase{"Odd637On800", 800, 600, 637, 480, 81, 60},
                                           TimetableCase{"WiderThanTheScreen", 320, 240, 333, 100, 0, 70},
                                           TimetableCase{"TallerThanTheScreen", 320, 240, 20, 250, 150, 0},
                                           TimetableCase{"Stretched640On1024", 1024, 768, 640, 480, 0, 0,
                                                         true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Which of the six plain photos stands in the middle of the screen.
int photo_shown() {
  uint32_t p = qvo::headless::pixel(512, 384);
  for (int i = 1; i <= 6; ++i)
    if (p == pixel_of(RGBQUAD{uint8_t(i * 20), uint8_t(i * 30), uint8_t(i * 40), 0})) return i;
  return 0;
}

// Each photo of 8 x 8 takes one tick in, 7000 held, one out: a new one every 7002 ms or so.
TEST(Cycle, SixPhotosInTurnThenTheFirstAgain) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  for (int i = 1; i <= 6; ++i)
    plain_photo("qvopic" + std::to_string(i) + ".bmp",
                RGBQUAD{uint8_t(i * 20), uint8_t(i * 30), uint8_t(i * 40), 0});
  plain_photo("qvopic7.bmp", RGBQUAD{1, 2, 3, 0});
  Saver run;
  std::vector<int> shown;
  for (int k = 0; k < 8; ++k) run.at(1000 + 3000 + k * 7003, [&] { shown.push_back(photo_shown()); });
  run.lines("at 60000 key space\nat 60100 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(shown, (std::vector<int>{1, 2, 3, 4, 5, 6, 1, 2}));
}

TEST(Cycle, AMissingFourthEndsTheShowAndTheNextStartsWithTheFirst) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  for (int i = 1; i <= 3; ++i)
    plain_photo("qvopic" + std::to_string(i) + ".bmp",
                RGBQUAD{uint8_t(i * 20), uint8_t(i * 30), uint8_t(i * 40), 0});
  Saver run;
  run.at(16000, [] { EXPECT_EQ(photo_shown(), 3); });
  run.at(23000, [] {
    EXPECT_EQ(active, 0) << "photo 4 could not be read";
    EXPECT_EQ(qvo::headless::pixel(512, 384), kDesktop);
  });
  run.at(26000, [] {
    EXPECT_EQ(active, 1);
    EXPECT_EQ(photo_shown(), 1);
  });
  run.lines("at 27000 key space\nat 27100 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

TEST(Backgrounds, StretchedColoursAndWallpapers) {
  qvotest::Sandbox sandbox;
  // 1 and 2 stretched; 3 to 6 on the wallpapers; then 1 again.
  sandbox.write_profile(
      "[PixavellScrn]\nTimeBlackness=1\nBackgroundF1=1,402\nBackgroundF2=0,402\nBackgroundF3=0,102\n"
      "BackgroundF4=0,103\nBackgroundF5=0,104\nBackgroundF6=0,105\n");
  tiled_photo("qvopic1.bmp", 16, 16);
  for (int i = 2; i <= 6; ++i) qvotest::photo("qvopic" + std::to_string(i) + ".bmp");
  Saver run;
  // Photo 1, stretched: its 2 x 2 tiles fill the whole screen at once.
  run.at(1001, [] {
    EXPECT_EQ(qvo::headless::pixel(0, 0), pixel_of(bmp::colour(0))) << "top-left tile";
    EXPECT_EQ(qvo::headless::pixel(1023, 767), pixel_of(bmp::colour(9))) << "bottom-right tile";
    EXPECT_EQ(background, 0x00CC0000u) << "a stretched photo takes the wallpaper path: blue";
  });
  // Its tile-out draws nothing: it stays until the next background covers it.
  run.at(8004 + 2 * kTick + 1, [] {
    EXPECT_EQ(currentcell, 1);
    EXPECT_EQ(qvo::headless::pixel(0, 0), kLightBlue) << "photo 2's colour";
  });
  // The wallpapers: the screen outside the photo has the wallpaper's many colours.
  struct Avg {
    int r, g, b;
  };
  static const Avg averages[] = {{192, 156, 218}, {255, 136, 195}, {255, 88, 88}, {103, 147, 181}};
  for (int w = 0; w < 4; ++w) {
    run.at(8008 + (w + 1) * 7006 + 3000, [w] {
      std::vector<uint32_t> s = qvo::headless::screen();
      std::set<uint32_t> colours(s.begin(), s.end());
      EXPECT_GT(colours.size(), 50u) << "wallpaper " << w + 1;
      double r = 0, g = 0, b = 0;
      for (uint32_t p : s) r += p >> 16 & 0xFF, g += p >> 8 & 0xFF, b += p & 0xFF;
      double n = double(s.size());
      EXPECT_NEAR(r / n, averages[w].r, 12);
      EXPECT_NEAR(g / n, averages[w].g, 12);
      EXPECT_NEAR(b / n, averages[w].b, 12);
      EXPECT_NE(wall[currentcell + 1], 0);
    });
  }
  run.lines("at 50000 key space\nat 50100 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty()) << "every wallpaper loaded was released";
}

TEST(Backgrounds, AColourIdAbove403KeepsThePreviousColour) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\nBackgroundF1=0,402\nBackgroundF2=0,404\n");
  qvotest::photo("qvopic1.bmp", 8, 8);
  qvotest::photo("qvopic2.bmp", 8, 8);
  Saver run;
  run.at(9000, [] {
    EXPECT_EQ(currentcell, 1);
    EXPECT_EQ(bkcolor, 404);
    EXPECT_EQ(background, 0x00EFB300u);
    EXPECT_EQ(qvo::headless::pixel(0, 0), kLightBlue);
  });
  run.lines("at 9100 key space\nat 9200 quit\n");
  EXPECT_EQ(run.run(), 0);
}

// The ids from 400 up are colours, filled at once; those below are wallpapers,
// and one with no wallpaper draws nothing, so photo 1's colour stays.
TEST(Backgrounds, ColourIdsBeginAt400) {
  struct Case {
    const char* id;
    int16_t bkcolor;
    uint32_t screen;
  } cases[] = {{"399", 400, kLightBlue}, {"400", 400, kBlue}, {"401", 401, kGray}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    qvotest::Sandbox sandbox;
    sandbox.write_profile(
        std::string("[PixavellScrn]\nTimeBlackness=1\nBackgroundF1=0,402\nBackgroundF2=0,") + c.id + "\n");
    qvotest::photo("qvopic1.bmp", 8, 8);
    qvotest::photo("qvopic2.bmp", 8, 8);
    Saver run;
    bool checked = false;
    run.at(9000, [&] {
      EXPECT_EQ(currentcell, 1);
      EXPECT_EQ(bkcolor, c.bkcolor);
      EXPECT_EQ(qvo::headless::pixel(0, 0), c.screen);
      checked = true;
    });
    run.lines("at 9100 key space\nat 9200 quit\n");
    EXPECT_EQ(run.run(), 0);
    EXPECT_TRUE(checked);
  }
}

struct EndingCase {
  const char* name;
  uint64_t key;    // when the key comes
  uint64_t ended;  // by when it has been handled: a dissolve stops for it
};

class Release : public ::testing::TestWithParam<EndingCase> {};

// 640 x 480: tile-in 1000 to 5800, hold to 12800, tile-out to 17600, then photo 2.
TEST_P(Release, EndingAnywhereReleasesEverythingOnce) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\nBackgroundF1=0,103\nBackgroundF2=0,104\n");
  bmp::write("qvopic1.bmp", bmp::make(bmp::Options{}));
  bmp::write("qvopic2.bmp", bmp::make(bmp::Options{}));
  Saver run;
  run.lines("at " + std::to_string(GetParam().key) + " key space\n");
  int checks = 0;
  run.at(GetParam().key - 1, [&] {
    EXPECT_EQ(active, 1);
    ++checks;
  });
  run.at(GetParam().ended, [&] {
    EXPECT_EQ(active, 0);
    ++checks;
  });
  run.lines("at " + std::to_string(GetParam().ended + 100) + " quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(qvo::headless::leaks().empty()) << testing::PrintToString(qvo::headless::leaks());
}

INSTANTIATE_TEST_SUITE_P(Moments, Release,
                         ::testing::Values(EndingCase{"InTheTileIn", 3000, 3006},
                                           EndingCase{"InTheHold", 9000, 9002},
                                           EndingCase{"InTheTileOut", 15000, 15006},
                                           EndingCase{"InTheSecondPhoto", 20000, 20006}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ClockCase {
  const char* name;
  uint64_t stamp;  // the clock when the first photo is stamped
  bool holds;      // whether that photo is held its 7000 ms
};

class Clock : public ::testing::TestWithParam<ClockCase> {};

// Four tiles of 16 x 16: the first photo starts at clock + 1000 and is stamped 4 ms later.
TEST_P(Clock, ThePhaseTestAcrossTheSignChangeAndTheWrap) {
  const ClockCase& c = GetParam();
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  for (int i = 1; i <= 6; ++i) qvotest::photo("qvopic" + std::to_string(i) + ".bmp");
  Saver run;
  const uint64_t clock = c.stamp - 1004;
  run.script().clock = uint32_t(clock);
  // The photo's pixels still on the screen.
  auto remaining = [] { return differing(504, 376, 16, 16, [](int, int) { return kBlue; }); };
  if (c.holds) {
    run.at(c.stamp + 6990, [&] { EXPECT_EQ(remaining(), 256) << "still held"; });
    run.at(c.stamp + 7000 + kTick + 1,
           [&] { EXPECT_LT(remaining(), 256) << "the tile-out began at stamp + 7000"; });
  } else {
    // Ends at the next tick; the next stamp, 8 to 8 + 2 ticks later, lies past the
    // change and holds.
    run.at(c.stamp + kTick + 1, [&] { EXPECT_LT(remaining(), 256) << "the tile-out began at once"; });
    run.at(c.stamp + 4 + 2 * kTick + 1, [] { EXPECT_EQ(currentcell, 1); });
    run.at(c.stamp + 8 + 6990, [] { EXPECT_EQ(currentcell, 1) << "photo 2 held its full length"; });
    run.at(c.stamp + 8 + 2 * kTick + 7000 + kTick + 4, [] { EXPECT_EQ(currentcell, 2); });
  }
  run.lines("at " + std::to_string(c.stamp + 8000) + " key space\nat " + std::to_string(c.stamp + 8100) +
            " quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

INSTANTIATE_TEST_SUITE_P(Stamps, Clock,
                         ::testing::Values(ClockCase{"JustBeforeTheSignChange", (1ull << 31) - 5, false},
                                           ClockCase{"JustAfterTheSignChange", (1ull << 31) + 10, true},
                                           ClockCase{"AcrossTheWrap", (1ull << 32) - 3000, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stamp a second before the sign change: the ticks in between still read a
// positive clock, so only the stamp plus 7000 formed in 32 bits (negative) ends
// the phase at the next tick. Once the clock has passed the change, a photo
// holds its full length again.
TEST(Clock, AStampWellBeforeTheSignChangeEndsItsPhaseAtTheNextTick) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  for (int i = 1; i <= 6; ++i) qvotest::photo("qvopic" + std::to_string(i) + ".bmp");
  const uint64_t change = 1ull << 31, stamp = change - 1000;
  Saver run;
  run.script().clock = uint32_t(stamp - 1004);
  auto remaining = [] { return differing(504, 376, 16, 16, [](int, int) { return kBlue; }); };
  int checks = 0;
  run.at(stamp + kTick + 1, [&] {
    EXPECT_LT(remaining(), 256) << "the tile-out began at the first tick, 1 s before the change";
    ++checks;
  });
  int16_t held = -1;
  run.at(change + 200, [&] {
    held = currentcell;
    ++checks;
  });
  run.at(change + 6000, [&] {
    EXPECT_EQ(currentcell, held) << "past the change a photo is held its 7000 ms";
    EXPECT_EQ(remaining(), 256);
    ++checks;
  });
  run.lines("at " + std::to_string(change + 6100) + " key space\nat " + std::to_string(change + 6200) +
            " quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(checks, 3);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// A 24-bit photo, however long its file, is refused by the reader: the show ends
// at its load, as for a missing photo, and holds nothing.
TEST(Presenter, APhotoDeeperThan8BitsEndsTheShowAtItsLoad) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  bmp::Options deep;
  deep.width = deep.height = 16;
  deep.bits = 24;
  deep.extra = 1024;
  bmp::write("qvopic1.bmp", bmp::make(deep));
  qvotest::photo("qvopic2.bmp");
  Saver run;
  bool checked = false;
  run.at(1500, [&] {
    checked = true;
    EXPECT_EQ(active, 0) << "the show has ended";
    EXPECT_EQ(currentcell, 0) << "photo 2 never came";
    EXPECT_EQ(qvo::headless::pixel(512, 384), kDesktop);
  });
  run.lines("at 1600 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(qvo::headless::leaks().empty()) << testing::PrintToString(qvo::headless::leaks());
}

TEST(Long, AnHourOfShowHoldsNoMoreThanAfterItsFirstCycle) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile(
      "[PixavellScrn]\nTimeBlackness=1\nBackgroundF2=0,102\nBackgroundF4=0,105\nBackgroundF6=1,104\n");
  for (int i = 1; i <= 6; ++i) qvotest::photo("qvopic" + std::to_string(i) + ".bmp", 64, 48);
  Saver run;
  size_t first = 0;
  run.at(1000 + 6 * 7200, [&] { first = qvo::headless::live_handles(); });
  run.at(1000 + 3600 * 1000, [&] {
    EXPECT_EQ(active, 1);
    EXPECT_LE(qvo::headless::live_handles(), first);
  });
  run.lines("at 3602000 key space\nat 3602100 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_GT(first, 0u);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

}  // namespace
