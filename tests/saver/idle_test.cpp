// The idle count: when the show starts, what resets the count, and what does not.
#include <gtest/gtest.h>

#include "saver/run_support.h"
#include "support/sandbox.h"
#include "user/wm.h"

namespace {

using qvotest::Saver;

struct StartCase {
  const char* name;
  const char* profile;
  const char* script;  // what happens while the count runs
  uint64_t start;      // when the show begins
};

class Idle : public ::testing::TestWithParam<StartCase> {
 protected:
  qvotest::Sandbox sandbox;
};

TEST_P(Idle, TheShowStartsDelayIdleSecondsAfterTheLastActivity) {
  const StartCase& c = GetParam();
  sandbox.write_profile(c.profile);
  qvotest::photo("qvopic1.bmp");
  Saver run;
  run.lines(c.script);
  run.at(c.start - 1, [] { EXPECT_EQ(active, 0) << "too early"; });
  run.at(c.start + 1, [] { EXPECT_EQ(active, 1) << "the show should run"; });
  run.lines("at " + std::to_string(c.start + 100) + " key space\nat " + std::to_string(c.start + 200) +
            " quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Idle,
    ::testing::Values(
        StartCase{"NoActivity", "[PixavellScrn]\nTimeBlackness=5\n", "", 5000},
        StartCase{"DefaultDelay", "", "", 20000},
        StartCase{"OtherProgramsKey", "[PixavellScrn]\nTimeBlackness=5\n", "at 2500 activity\n", 7000},
        StartCase{"OtherProgramActivated", "[PixavellScrn]\nTimeBlackness=5\n", "at 2500 activate-other\n",
                  7000},
        StartCase{"MouseOverTheDesktop", "[PixavellScrn]\nTimeBlackness=5\n", "at 4200 move 300 300\n", 9000},
        StartCase{"KeyWhileNothingOfOursIsActive", "[PixavellScrn]\nTimeBlackness=5\n", "at 3999 key a\n",
                  8000},
        StartCase{"ClickOnTheDesktop", "[PixavellScrn]\nTimeBlackness=5\n", "at 1500 click right 500 100\n",
                  6000},
        StartCase{"DelayZeroActsAsOne", "[PixavellScrn]\nTimeBlackness=0\n", "at 500 activity\n", 1000},
        StartCase{"TooShortIsTaken", "[PixavellScrn]\nTimeBlackness=3\n", "", 3000}),
    [](const auto& info) { return std::string(info.param.name); });

// The hook resets the count for the eight activity messages only, and only while
// no show runs; for a negative code it passes the call down the chain.
int g_passed;
void Older(int, WPARAM, LPARAM) { ++g_passed; }

TEST(Hook, EightMessagesAreActivity) {
  struct {
    UINT message;
    bool activity;
  } cases[] = {
      {WM_ACTIVATE, true},     {WM_ACTIVATEAPP, true},    {WM_LBUTTONDOWN, true},    {WM_MBUTTONDOWN, true},
      {WM_RBUTTONDOWN, true},  {WM_KEYDOWN, true},        {WM_SYSKEYDOWN, true},     {WM_MOUSEMOVE, true},
      {WM_KEYUP, false},       {WM_SYSKEYUP, false},      {WM_LBUTTONUP, false},     {WM_MBUTTONUP, false},
      {WM_RBUTTONUP, false},   {WM_CHAR, false},          {WM_TIMER, false},         {WM_PAINT, false},
      {WM_NCMOUSEMOVE, false}, {WM_NCLBUTTONDOWN, false}, {WM_LBUTTONDBLCLK, false}, {WM_USER, false}};
  for (auto& c : cases) {
    for (int16_t showing : {0, 1}) {
      active = showing;
      count = 7;
      MSG msg;
      msg.message = c.message;
      MESSAGEHOOK(HC_ACTION, 0, reinterpret_cast<LPARAM>(&msg));
      EXPECT_EQ(count, c.activity && !showing ? 0 : 7)
          << "message 0x" << std::hex << c.message << " showing " << showing;
    }
  }
  active = 0;
  g_passed = 0;
  lpfnOldHook = Older;
  MSG msg;
  MESSAGEHOOK(HC_ACTION, 0, reinterpret_cast<LPARAM>(&msg));
  EXPECT_EQ(g_passed, 0) << "a code of 0 or more ends the chain here";
  MESSAGEHOOK(-1, 0, reinterpret_cast<LPARAM>(&msg));
  EXPECT_EQ(g_passed, 1);
  lpfnOldHook = nullptr;
}

TEST(IdleShow, ActivityDuringTheShowLeavesTheCountAndTheNextShowWaitsAgain) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=2\n");
  // Only the first photo exists: the show ends when the second comes up, after
  // the 7-second hold of the first (4 tiles in, 4 tiles out, one tick between).
  qvotest::photo("qvopic1.bmp");
  Saver run;
  run.lines("at 5000 activity\nat 6000 move 300 300\n");
  run.at(5001, [] { EXPECT_EQ(count, 2) << "activity in the show leaves the count alone"; });
  run.at(6001, [] { EXPECT_EQ(active, 1) << "a first mouse message only records the position"; });
  run.at(9100, [] {
    EXPECT_EQ(active, 0) << "the missing second photo ended the show";
    EXPECT_EQ(count, 0);
  });
  // The show ended between 9008 and 9040 (two ticks of 16 ms may pass before the
  // phases change), when the second photo could not be read.
  run.at(11007, [] { EXPECT_EQ(active, 0); });
  run.at(11041, [] { EXPECT_EQ(active, 1) << "two idle seconds after the show ended"; });
  run.lines("at 11500 key space\nat 12000 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

}  // namespace
