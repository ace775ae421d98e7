// The show sleeps through its hold: in the 7 s a photo stands, the program wakes
// at most three times a second, counted as the headless driver's sleeps on its
// virtual clock. (That the hold still ends on time, the timetable tests show.)
#include <gtest/gtest.h>

#include "saver/run_support.h"
#include "support/sandbox.h"

namespace {

using qvotest::Saver;

// 16 x 16 photos: four tiles in from 1000, held from 1004 to 8004.
TEST(Waits, TheHoldWakesAtMostThreeTimesASecond) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  for (int i = 1; i <= 6; ++i) qvotest::photo("qvopic" + std::to_string(i) + ".bmp");
  Saver run;
  uint64_t from = 0, to = 0;
  run.at(1100, [&] { from = qvo::headless::sleeps(); });
  run.at(7900, [&] { to = qvo::headless::sleeps(); });
  run.lines("at 9000 key space\nat 9100 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_LE(to - from, 3 * 68 / 10u) << "6.8 s of the hold";
}

}  // namespace
