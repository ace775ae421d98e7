// SIGTERM, SIGINT and SIGHUP end qvosaver as Close from its menu does, whatever
// it is doing: the profile is written, the keyboard and the screen are given
// back, and the exit code is 0.
#include "saver_fixture.h"

namespace {

using namespace qvo::e2e;
using namespace std::chrono_literals;

// What the program is doing when the signal arrives; ShowOverSetup is reached by opening Setup and
// then leaving it idle until the show covers it.
enum class Doing { Icon, Show, Setup, ShowOverSetup };

struct SignalCase {
  // Becomes the last part of the test's name, as in
  // Each/Signals.EndTheProgramAsCloseDoes/TermAtTheIcon, so it must be unique and hold only
  // letters, digits or underscores.
  const char* name;
  int signal;
  Doing doing;
};

class Signals : public Qvosaver, public testing::WithParamInterface<SignalCase> {
 protected:
  // Only sends the double click; the caller waits for is_setup before it goes on.
  void open_setup(const Seen& icon) {
    move_pointer(icon.x + icon.width / 2, icon.y + 16);
    click(2);
  }
  static bool is_setup(const Seen& s) { return !s.override_redirect && !is_icon(s) && s.name == "Setup..."; }
};

TEST_P(Signals, EndTheProgramAsCloseDoes) {
  const SignalCase& c = GetParam();
  // Large enough that its tile-in lasts seconds, which leaves time for the signal to land inside
  // it.
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 640, 480);
  bool show = c.doing == Doing::Show || c.doing == Doing::ShowOverSetup;
  // Two idle seconds bring the show by themselves; 600 keep it away for the whole case. Written
  // before launch, and looked for again in the saved profile.
  profile(show ? 2 : 600);
  pid_t pid = launch();
  auto icon = wait_for(is_icon);
  ASSERT_TRUE(icon);
  // The fixture's profile lacks this key, so finding it after the exit proves that the program
  // wrote the file.
  ASSERT_EQ(profile_text().find("BackgroundF1"), std::string::npos);
  if (c.doing == Doing::Setup || c.doing == Doing::ShowOverSetup) {
    open_setup(*icon);
    ASSERT_TRUE(wait_for(is_setup)) << "no Setup dialog";
  }
  if (show) {
    // Longer than the default wait, as the idle time must pass first.
    auto blank = wait_for(is_blank, 8000ms);
    ASSERT_TRUE(blank) << "no show";
    // In the middle of the first tile-in: the signal comes during a long paint.
    ASSERT_TRUE(wait_until([&] { return focus() == blank->id; }));
    EXPECT_FALSE(can_grab()) << "the show holds no grab";
  }

  kill(pid, c.signal);
  // A program killed by the signal itself would give 128 plus its number, 143 for SIGTERM, and one
  // still running -1.
  EXPECT_EQ(exit_code(pid, 10000ms), 0);
  std::string saved = profile_text();
  EXPECT_NE(saved.find("BackgroundF1"), std::string::npos) << "the profile was not written:\n" << saved;
  EXPECT_NE(saved.find(show ? "TimeBlackness=2" : "TimeBlackness=600"), std::string::npos) << saved;
  EXPECT_TRUE(can_grab()) << "the keyboard or the pointer was not given back";
  EXPECT_TRUE(windows().empty()) << "a window of ours is still on the screen";
}

INSTANTIATE_TEST_SUITE_P(Each, Signals,
                         testing::Values(SignalCase{"TermAtTheIcon", SIGTERM, Doing::Icon},
                                         SignalCase{"IntAtTheIcon", SIGINT, Doing::Icon},
                                         SignalCase{"HupAtTheIcon", SIGHUP, Doing::Icon},
                                         SignalCase{"TermInAShow", SIGTERM, Doing::Show},
                                         SignalCase{"IntInAShow", SIGINT, Doing::Show},
                                         SignalCase{"HupInAShow", SIGHUP, Doing::Show},
                                         SignalCase{"TermWithSetupOpen", SIGTERM, Doing::Setup},
                                         SignalCase{"HupWithSetupOpen", SIGHUP, Doing::Setup},
                                         SignalCase{"IntInAShowOverSetup", SIGINT, Doing::ShowOverSetup},
                                         SignalCase{"TermInAShowOverSetup", SIGTERM, Doing::ShowOverSetup}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
