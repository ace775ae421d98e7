// The About dialog as a user meets it: opened from the icon's menu, centred,
// coloured, with its logo, silent unless the program carries "AboutWave".
#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>

#include "platform/resources.h"
#include "saver/run_support.h"
#include "support/sandbox.h"
#include "user/wm.h"

namespace {

using qvotest::Saver;

// Plays scripted sessions of the saver on a headless desktop and inspects the dialog from
// callbacks set between the inputs. Lines and callbacks are only queued at first; run() then plays
// them by their times, so a check at 1200 sees what the input at 1000 and 1100 led to. The dialog
// is looked up afresh by its title each time, and a result of 0 serves as the proof that it has
// closed.
HWND about() {
  for (HWND h : qvo::user::state().toplevels) {
    const qvo::user::Window* w = qvo::user::window(h);
    if (w && w->visible && w->title == "About...") return h;
  }
  return 0;
}

// Presses and releases at the middle of the control, in screen coordinates, so the dialog must be
// open: call it from a callback, not while the script is being queued.
void click(int id) {
  RECT r;
  GetWindowRect(GetDlgItem(about(), id), &r);
  int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  qvo::user_deliver_event(qvotest::pointer_event(qvo::drv::EventKind::ButtonDown, x, y));
  qvo::user_deliver_event(qvotest::pointer_event(qvo::drv::EventKind::ButtonUp, x, y));
}

// The icon's menu, then "&About Screen Saver...".
Saver& opened(Saver& run) { return run.lines("at 1000 click left 50 730\nat 1100 key a\n"); }

TEST(About, OpensCentredSilentAndColouredWithItsLogoAndOkClosesIt) {
  qvotest::Sandbox sandbox;
  Saver run;
  opened(run).at(1200, [&] {
    HWND dlg = about();
    ASSERT_NE(dlg, 0);
    RECT r;
    GetWindowRect(dlg, &r);
    EXPECT_NEAR((r.left + r.right) / 2, 512, 1);
    EXPECT_NEAR((r.top + r.bottom) / 2, 384, 1);
    EXPECT_TRUE(qvo::headless::sounds_played().empty());
    EXPECT_FALSE(IsWindowEnabled(qvo::user::state().mainWindow));
    qvo::headless::save_png(sandbox.dir() + "/about.png");
    POINT p{3, 3};
    ClientToScreen(dlg, &p);
    EXPECT_EQ(qvo::headless::pixel(p.x, p.y), 0xC0C0C0u) << "light gray dialog";
    // The logo's many colours on button 801.
    GetWindowRect(GetDlgItem(dlg, 801), &r);
    // A set keeps each colour once, so the size counts distinct colours, not pixels.
    std::set<uint32_t> colours;
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x) colours.insert(qvo::headless::pixel(x, y));
    EXPECT_GT(colours.size(), 12u);
    click(IDOK);
  });
  // Looks 100 ms after the click, when the dialog has gone and its owner must take input again.
  run.at(1300, [] {
    EXPECT_EQ(about(), 0) << "OK closes it";
    EXPECT_TRUE(IsWindowEnabled(qvo::user::state().mainWindow));
  });
  run.lines("at 1400 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty()) << "the logo and the template released";
}

TEST(About, TheLogoAndEscapeDoNothingOnlyOkCloses) {
  qvotest::Sandbox sandbox;
  Saver run;
  opened(run).at(1200, [] { click(801); });
  // Since its click the logo has the focus: Space and Enter press it.
  run.lines("at 1300 key escape\nat 1300 key space\nat 1300 key enter\n");
  run.at(1400, [] {
    EXPECT_NE(about(), 0) << "still open";
    EXPECT_EQ(GetDlgCtrlID(GetFocus()), 801);
  });
  run.lines("at 1500 key tab\nat 1500 key enter\n");
  run.at(1600, [] { EXPECT_EQ(about(), 0) << "Tab to OK, Enter"; });
  run.lines("at 1700 quit\n");
  EXPECT_EQ(run.run(), 0);
}

// A wave image of 8 silent samples.
const uint8_t kWave[] = {'R', 'I', 'F', 'F', 44, 0, 0,  0,  'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0,
                         0,   0,   1,   0,   1,  0, 64, 31, 0,   0,   64,  31,  0,   0,   1,   0,   8,  0,
                         'd', 'a', 't', 'a', 8,  0, 0,  0,  128, 128, 128, 128, 128, 128, 128, 128};

TEST(About, PlaysAboutWaveWhenTheProgramCarriesIt) {
  // Static locals are built when control first gets here, so this entry isn't there yet for the
  // tests above when they run in their written order.
  static const qvo::res::Entry entries[] = {{10, 900, "AboutWave", kWave, sizeof kWave}};
  static const qvo::res::Registrar registrar(entries, std::size(entries));
  qvotest::Sandbox sandbox;
  Saver run;
  opened(run).at(1200, [] {
    ASSERT_NE(about(), 0);
    // Exactly one sound, of 52 bytes: 44 of headers and 8 samples.
    EXPECT_EQ(qvo::headless::sounds_played(), std::vector<uint32_t>{sizeof kWave});
    click(IDOK);
  });
  run.at(1300, [] { EXPECT_EQ(about(), 0); });
  run.lines("at 1400 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty()) << "the sound's resource released at OK";
}

}  // namespace
