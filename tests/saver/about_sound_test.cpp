// The About sound from a resource whose RIFF header claims more than the
// resource holds, and the program ending while the dialog plays it.
#include <gtest/gtest.h>

#include <iterator>

#include "platform/resources.h"
#include "saver/run_support.h"
#include "support/sandbox.h"
#include "user/wm.h"

namespace {

using qvotest::Saver;

// 8 silent samples; RIFF says 0x7FFFFFF0 bytes follow.
const uint8_t kWave[] = {'R', 'I', 'F', 'F', 0xF0, 0xFF, 0xFF, 0x7F, 'W', 'A', 'V', 'E', 'f',
                         'm', 't', ' ', 16,  0,    0,    0,    1,    0,   1,   0,   64,  31,
                         0,   0,   64,  31,  0,    0,    1,    0,    8,   0,   'd', 'a', 't',
                         'a', 8,   0,   0,   0,    128,  128,  128,  128, 128, 128, 128, 128};
const qvo::res::Entry kEntries[] = {{10, 900, "AboutWave", kWave, sizeof kWave}};
const qvo::res::Registrar kRegistrar(kEntries, std::size(kEntries));

HWND about() {
  for (HWND h : qvo::user::state().toplevels) {
    const qvo::user::Window* w = qvo::user::window(h);
    if (w && w->visible && w->title == "About...") return h;
  }
  return 0;
}

// The icon's menu, then "&About Screen Saver...".
Saver& opened(Saver& run) { return run.lines("at 1000 click left 50 730\nat 1100 key a\n"); }

TEST(AboutSound, AWaveLongerThanItsResourceIsPlayedAsFarAsTheResourceGoes) {
  qvotest::Sandbox sandbox;
  Saver run;
  bool checked = false;
  opened(run).at(1200, [&] {
    ASSERT_NE(about(), 0);
    EXPECT_EQ(qvo::headless::sounds_played(), std::vector<uint32_t>{sizeof kWave});
    checked = true;
  });
  run.lines("at 1300 key enter\nat 1400 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

TEST(AboutSound, TheProgramEndingWithAboutOpenReleasesTheSound) {
  qvotest::Sandbox sandbox;
  Saver run;
  bool checked = false;
  opened(run).at(1200, [&] {
    ASSERT_NE(about(), 0);
    EXPECT_EQ(qvo::headless::sounds_played().size(), 1u);
    checked = true;
  });
  run.lines("at 1300 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(checked);
  EXPECT_TRUE(qvo::headless::leaks().empty()) << "the sound's resource still held";
  // A second run in the same process opens it afresh and ends clean.
  Saver again;
  opened(again).lines("at 1300 key enter\nat 1400 quit\n");
  EXPECT_EQ(again.run(), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

}  // namespace
