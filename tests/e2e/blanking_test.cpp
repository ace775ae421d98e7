// The X server's own screen saver beside the show: its timeout (xset s) may be
// shorter than the idle time, and then it blanks the screen first. The show
// that follows is seen, not left under the server's blanking.
#include "saver_fixture.h"
// After it: Xlib first.
#include <X11/extensions/scrnsaver.h>

namespace {

using namespace qvo::e2e;

class ServerBlanking : public Qvosaver {
 protected:
  bool blanked() {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(dpy, root, &info);
    return info.state == ScreenSaverOn;
  }
};

TEST_F(ServerBlanking, GivesWayToTheShow) {
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 640, 480);
  profile(4);
  // Xvfb runs with -noreset, so the setting outlives this connection as xset's does.
  XSetScreenSaver(dpy, 1, 0, DontPreferBlanking, AllowExposures);
  XSync(dpy, False);
  launch();
  ASSERT_TRUE(wait_for(is_icon));
  ASSERT_TRUE(wait_until([&] { return blanked(); }, 4000ms)) << "the server's own saver never came";
  ASSERT_TRUE(wait_for(is_blank, 10000ms)) << "no show";
  EXPECT_TRUE(wait_until([&] { return !blanked(); }, 1000ms)) << "the show runs under the server's blanking";
  // And it stays away while the show runs.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(blanked()) << "the server blanked during the show";
  ASSERT_TRUE(find(is_blank)) << "the show ended by itself";
  EXPECT_EQ(pixels_of(kBlue, 0, 0, 64, 64), 64u * 64u) << "the show's background is not on the screen";
}

}  // namespace
