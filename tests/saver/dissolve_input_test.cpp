// Input during a dissolve, and photos larger than the screen: the dissolve gives
// way to what ends the show, and only the tiles that reach the screen take time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "saver/run_support.h"
#include "support/sandbox.h"
#include "user/wm.h"

namespace {

using qvo::drv::EventKind;
using qvotest::Saver;

constexpr uint32_t kBlue = 0x0000CC;

uint32_t pixel_of(RGBQUAD q) { return uint32_t(q.rgbRed) << 16 | uint32_t(q.rgbGreen) << 8 | q.rgbBlue; }

HWND blank_window() {
  for (HWND h : qvo::user::state().toplevels) {
    if (auto* w = qvo::user::window(h); w && w->className == BlankName) return h;
  }
  return 0;
}

struct InputCase {
  const char* name;
  const char* script;  // the input; empty: the blank window loses the focus at `at`
  uint64_t at;         // when the input that matters comes
  bool ends;
};

class DuringTheDissolve : public ::testing::TestWithParam<InputCase> {};

// A 640 x 480 photo on 1024 x 768 dissolves in from 1000 to 5800, is held to
// 12800, and dissolves out to 17600.
TEST_P(DuringTheDissolve, InputThatEndsTheShowStopsItAndOtherInputChangesNothing) {
  const InputCase& c = GetParam();
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  bmp::write("qvopic1.bmp", bmp::make({}));
  bmp::write("qvopic2.bmp", bmp::make({}));
  Saver run;
  if (*c.script) {
    run.lines(c.script);
  } else {
    run.at(c.at, [] {
      qvo::drv::Event e;
      e.kind = EventKind::FocusOut;
      e.window = qvo::user::window(blank_window())->drvId;
      qvo::user_deliver_event(e);
    });
  }
  auto photo_or_blue = [](int x, int y) {
    bool inside = x >= 192 && y >= 144 && x < 192 + 640 && y < 144 + 480;
    return inside ? pixel_of(bmp::colour(bmp::byte_at(x - 192, y - 144))) : kBlue;
  };
  auto differing = [&] {
    std::vector<uint32_t> s = qvo::headless::screen();
    int off = 0;
    for (int y = 0; y < 768; ++y)
      for (int x = 0; x < 1024; ++x) off += s[size_t(y) * 1024 + x] != photo_or_blue(x, y);
    return off;
  };
  int checks = 0;
  run.at(c.at - 1, [&] {
    EXPECT_EQ(active, 1);
    ++checks;
  });
  if (c.ends) {
    run.at(c.at + 100, [&] {
      EXPECT_EQ(active, 0) << "the show ended within 100 ms";
      ++checks;
    });
  } else {
    // Exactly the timetable of a show nobody touches.
    run.at(5799, [&] {
      EXPECT_GT(differing(), 0) << "one tile still to come";
      ++checks;
    });
    run.at(5800, [&] {
      EXPECT_EQ(differing(), 0) << "the whole photo at the usual time";
      EXPECT_EQ(active, 1);
      ++checks;
    });
    run.at(12800, [&] {
      EXPECT_EQ(differing(), 0) << "held as usual";
      ++checks;
    });
    run.lines("at 13000 key space\n");
  }
  run.lines("at 19000 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(checks, c.ends ? 2 : 4);
  EXPECT_TRUE(qvo::headless::leaks().empty()) << testing::PrintToString(qvo::headless::leaks());
}

INSTANTIATE_TEST_SUITE_P(
    Input, DuringTheDissolve,
    ::testing::Values(InputCase{"Key", "at 3000 key space\n", 3000, true},
                      InputCase{"SystemKey", "at 3000 key alt\n", 3000, true},
                      InputCase{"Button", "at 3000 click right 300 300\n", 3000, true},
                      InputCase{"Wheel", "at 3000 wheel down 300 300\n", 3000, true},
                      InputCase{"ElevenAcross", "at 2000 move 300 300\nat 3000 move 311 300\n", 3000, true},
                      InputCase{"AnotherProgramActivated", "at 3000 activate-other\n", 3000, true},
                      InputCase{"LostTheFocus", "", 3000, true},
                      InputCase{"KeyInTheTileOut", "at 15000 key space\n", 15000, true},
                      // Moves and releases in front of a key do not hide it.
                      InputCase{"KeyBehindSmallMoves",
                                "at 2000 move 300 300\nat 3000 move 305 305\nat 3000 move 310 310\n"
                                "at 3000 key space\n",
                                3000, true},
                      InputCase{"SmallMoves",
                                "at 2000 move 300 300\nat 3000 move 310 310\nat 4000 move 300 320\n", 2000,
                                false},
                      InputCase{"FirstMove", "at 3000 move 900 700\n", 3000, false},
                      InputCase{"OtherProgramsInput", "at 3000 activity\n", 3000, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A camera's 4000 x 3000 photo on 1920 x 1080: the visible tiles come one a
// millisecond in the generator's order, the others at once, and a key 2 s into
// the tile-in ends the show within 100 ms.
TEST(LargePhoto, VisibleTilesInTheirOrderAndAKeyEndsTheShowAtOnce) {
  constexpr int kW = 4000, kH = 3000, kScreenW = 1920, kScreenH = 1080;
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  bmp::Options o;
  o.width = kW, o.height = kH;
  o.pixels = [](int x, int y) { return uint8_t(x / 8 + y / 8); };
  bmp::write("qvopic1.bmp", bmp::make(o));
  Saver run;
  run.lines("screen 1920 1080\n");
  run.script().calendar = 4321;

  // The order of the visible tiles, from the seed the dissolve takes at 1000.
  std::vector<TILE> table(BuildTileTable(nullptr, kW, kH));
  BuildTileTable(table.data(), kW, kH);
  crt::srand(uint16_t(4321 + 1));
  std::vector<TILE> visible;
  for (uint32_t tiles = uint32_t(table.size()); tiles != 0 && visible.size() < 2100; --tiles) {
    uint32_t k = TilePick(tiles, crt::rand());
    TILE t = table[k];
    table[k] = table[tiles - 1];
    if (t.x < kScreenW && kH - t.y - 8 < kScreenH) visible.push_back(t);
  }
  ASSERT_EQ(visible.size(), 2100u);
  // Drawn once its top-left pixel is no longer the background.
  auto drawn = [](TILE t) { return qvo::headless::pixel(t.x, kH - t.y - 8) != kBlue; };
  int checked = 0;
  for (size_t k = 1; k < 2000; ++k) {
    run.at(1000 + k, [&, k] {
      EXPECT_TRUE(drawn(visible[k - 1])) << "visible tile " << k << " by " << k << " ms";
      EXPECT_FALSE(drawn(visible[k])) << "visible tile " << k + 1 << " not before " << k + 1 << " ms";
      ++checked;
    });
  }
  run.lines("at 3000 key space\n");
  run.at(3100, [&] {
    EXPECT_EQ(active, 0) << "the show ended by 2.1 s into the tile-in";
    ++checked;
  });
  run.lines("at 3200 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(checked, 2000);
  EXPECT_TRUE(qvo::headless::leaks().empty()) << testing::PrintToString(qvo::headless::leaks());
}

}  // namespace
