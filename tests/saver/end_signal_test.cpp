// A signal to end (SIGTERM, SIGINT, SIGHUP) ends qvosaver as Close does, from
// wherever it is: each nested loop (a show, a dialog) unwinds, the main window
// closes, the profile is written and the exit code is 0.
#include <signal.h>

#include <cstdlib>
#include <cstring>

#include "run_support.h"
#include "support/sandbox.h"
#include "user/wm.h"

namespace {

bool setup_open() {
  for (HWND h : qvo::user::state().toplevels) {
    const qvo::user::Window* w = qvo::user::window(h);
    if (w && w->visible && w->title == "Setup...") return true;
  }
  return false;
}

struct EndCase {
  const char* name;
  int signal;
  bool setup;  // Setup is open (from 1000 on)
  bool show;   // the show runs (idle time 2 s, from 3000 on; else 600 s)
};

class EndSignal : public ::testing::TestWithParam<EndCase> {};

TEST_P(EndSignal, EndsTheProgramAsCloseDoes) {
  const EndCase& c = GetParam();
  qvotest::Sandbox sandbox;
  sandbox.write_profile(c.show ? "[PixavellScrn]\nTimeBlackness=2\n" : "[PixavellScrn]\nTimeBlackness=600\n");
  // 640 x 480: its tile-in lasts from the show's start to 4800 ms later.
  bmp::write("qvopic1.bmp", bmp::make(bmp::Options{}));
  qvotest::Saver run;
  if (c.setup) run.lines("at 1000 dblclick left 50 730\n");
  bool checked = false;
  run.at(4000, [&] {
    EXPECT_EQ(setup_open(), c.setup);
    EXPECT_EQ(active, c.show ? 1 : 0);
    checked = true;
    raise(c.signal);
  });
  // Nothing to come: the program ends by itself, else the script's end would quit it.
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(checked);
  EXPECT_EQ(active, 0) << "the show's loop did not end";
  EXPECT_NE(sandbox.profile().find("BackgroundF1="), std::string::npos) << "the profile was not written";
  EXPECT_TRUE(qvo::headless::leaks().empty()) << testing::PrintToString(qvo::headless::leaks());
  EXPECT_LT(timeGetTime(), 4000u + 4800u + 100u) << "it waited for something else than the tile-in";
}

// A program that does not come back to its loop in time is ended by a second
// signal at once, by the signal itself.
TEST(EndSignal, ASecondEndsTheProcessAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EXIT(
        {
          qvotest::Sandbox sandbox;
          sandbox.write_profile("[PixavellScrn]\nTimeBlackness=600\n");
          qvotest::Saver run;
          run.at(1000, [sig] {
            raise(sig);
            raise(sig);
          });
          run.run();
          std::_Exit(0);
        },
        testing::KilledBySignal(sig), "")
        << strsignal(sig);
  }
}

INSTANTIATE_TEST_SUITE_P(Where, EndSignal,
                         ::testing::Values(EndCase{"TermAtTheIcon", SIGTERM, false, false},
                                           EndCase{"IntInAShow", SIGINT, false, true},
                                           EndCase{"HupWithSetupOpen", SIGHUP, true, false},
                                           EndCase{"TermInAShowOverSetup", SIGTERM, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
