// The blank window: what it covers, what ends the show and what does not.
#include <gtest/gtest.h>

#include "saver/run_support.h"
#include "support/sandbox.h"
#include "user/wm.h"

namespace {

using qvo::drv::EventKind;
using qvotest::Saver;

// Drives the saver with scripted or raw input and reads its global state, its windows and the
// screen's pixels at set times in between. The parameterised test plays one input per run into a
// running show and then looks at whether the show is still active. The other tests check the blank
// window's pixels and cursor, call the centring and mouse helpers directly, and start the real
// program on a broken script. Where a Saver is used, everything is queued before run() plays it,
// and a quit line ends the session.
HWND blank_window() {
  for (HWND h : qvo::user::state().toplevels) {
    if (auto* w = qvo::user::window(h); w && w->className == BlankName) return h;
  }
  return 0;
}

struct EndCase {
  const char* name;
  const char* script;                // the input, as script lines
  // Read only when script is empty; the scripted cases carry KeyUp here merely to fill the place.
  EventKind raw = EventKind::KeyUp;  // or one raw event at 1500 when there are none
  bool ends;
};

// As a member, the sandbox is made anew for each case and outlives the whole test body, run
// included.
class Ending : public ::testing::TestWithParam<EndCase> {
 protected:
  qvotest::Sandbox sandbox;
};

TEST_P(Ending, TheShowEndsOnlyOnItsInput) {
  const EndCase& c = GetParam();
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  qvotest::photo("qvopic1.bmp");
  Saver run;
  // The show starts at the first idle tick, 1000; the input comes at 1500, and
  // the next show could start at 2000.
  run.at(1400, [] { ASSERT_EQ(active, 1); });
  if (*c.script) {
    run.lines(c.script);
  } else if (c.raw == EventKind::FocusOut) {
    // The event needs the blank window's driver id, and that window exists only once the show
    // runs, so it is built inside the callback and not beforehand like the other raw events.
    run.at(1500, [] {
      qvo::drv::Event e;
      e.kind = EventKind::FocusOut;
      e.window = qvo::user::window(blank_window())->drvId;
      qvo::user_deliver_event(e);
    });
  } else if (c.raw == EventKind::KeyUp) {
    run.event(1500, qvotest::key_event(EventKind::KeyUp, VK_SPACE));
  } else {
    run.event(1500, qvotest::pointer_event(c.raw, 300, 300, 1));
  }
  // Late enough for the last scripted move, at 1700, and still before 2000, when a new show could
  // set active again and hide that the first one ended.
  run.at(1900, [&c] { EXPECT_EQ(active, c.ends ? 0 : 1) << c.name; });
  run.lines("at 1950 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// The mouse cases sit on both sides of the limit: 300 to 311, or 300 to 289, is 11 pixels and ends
// the show, while 300 to 310 is 10 and does not. TenEachWay moves 10 on both axes twice, so
// neither the sum of the axes nor the distance from the start may count. A first move has no
// earlier position to differ from, however far it lands.
INSTANTIATE_TEST_SUITE_P(
    Input, Ending,
    ::testing::Values(
        EndCase{"KeyPress", "at 1500 key space\n", EventKind::KeyUp, true},
        EndCase{"SystemKey", "at 1500 key alt\n", EventKind::KeyUp, true},
        EndCase{"LeftButton", "at 1500 click left 300 300\n", EventKind::KeyUp, true},
        EndCase{"MiddleButton", "at 1500 click middle 300 300\n", EventKind::KeyUp, true},
        EndCase{"RightButton", "at 1500 click right 300 300\n", EventKind::KeyUp, true},
        EndCase{"WheelUp", "at 1500 wheel up 300 300\n", EventKind::KeyUp, true},
        EndCase{"WheelDown", "at 1500 wheel down 300 300\n", EventKind::KeyUp, true},
        EndCase{"WheelAcross", "at 1500 wheel right 300 300\n", EventKind::KeyUp, true},
        EndCase{"AnotherProgramActivated", "at 1500 activate-other\n", EventKind::KeyUp, true},
        EndCase{"LostTheActivation", "", EventKind::FocusOut, true},
        EndCase{"ElevenAcross", "at 1500 move 300 300\nat 1600 move 311 300\n", EventKind::KeyUp, true},
        EndCase{"ElevenDown", "at 1500 move 300 300\nat 1600 move 300 289\n", EventKind::KeyUp, true},
        EndCase{"KeyRelease", "", EventKind::KeyUp, false},
        EndCase{"ButtonRelease", "", EventKind::ButtonUp, false},
        EndCase{"FirstMouseMessage", "at 1500 move 900 700\n", EventKind::KeyUp, false},
        EndCase{"TenEachWay", "at 1500 move 300 300\nat 1600 move 310 310\nat 1700 move 300 320\n",
                EventKind::KeyUp, false},
        EndCase{"OtherProgramsInput", "at 1500 activity\n", EventKind::KeyUp, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Blank, CoversTheScreenInTheBackgroundWithoutACursor) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=2\nBackgroundF1=0,403\n");
  qvotest::photo("qvopic1.bmp");
  Saver run;
  run.at(2500, [] {
    EXPECT_FALSE(qvo::headless::cursor_visible());
    std::vector<uint32_t> s = qvo::headless::screen();
    const int w = 1024, h = 768;
    int off = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // The 16 x 16 photo in the middle of the screen: (1024 - 16) / 2 = 504 and (768 - 16) / 2
        // = 376.
        bool photo = x >= 504 && x < 520 && y >= 376 && y < 392;
        // A COLORREF keeps red in its lowest byte and a screen pixel keeps it in the highest, so
        // the two outer bytes trade places.
        if (!photo && s[size_t(y) * w + size_t(x)] != 0xCC9933) ++off;  // "Gold", 0x003399CC as a pixel
      }
    }
    EXPECT_EQ(off, 0) << "every pixel but the photo's is the background";
  });
  run.lines("at 3000 key space\n");
  run.at(3100, [] {
    EXPECT_EQ(blank_window(), 0);
    EXPECT_TRUE(qvo::headless::cursor_visible());
    EXPECT_EQ(qvo::headless::pixel(512, 384), 0x3A6EA5u) << "the desktop again";
  });
  run.lines("at 3200 quit\n");
  EXPECT_EQ(run.run(), 0);
}

TEST(Blank, CentreWindowCentresAndTruncatesTowardZero) {
  qvotest::Sandbox sandbox;
  Saver run;
  run.at(100, [] {
    // The position is half the space left over: (1024 - 200) / 2 = 412. For a window larger than
    // the screen the sign matters: -1 / 2 gives 0 and -3 / 2 gives -1, where a right shift would
    // give -1 and -2.
    struct {
      int w, h, x, y;
    } cases[] = {
        {200, 100, 412, 334}, {1024, 768, 0, 0}, {1025, 769, 0, 0}, {1027, 771, -1, -1}, {101, 51, 461, 358}};
    WNDCLASS wc;
    wc.lpfnWndProc = DefWindowProc;
    wc.lpszClassName = "Probe";
    RegisterClass(&wc);
    for (auto& c : cases) {
      // Starts off centre and is shown without activation, so the position and the active window
      // checked below must both come from CentreWindow.
      HWND hwnd = CreateWindow("Probe", "", WS_POPUP, 5, 7, c.w, c.h, 0, 0, 0, nullptr);
      ShowWindow(hwnd, SW_SHOWNOACTIVATE);
      CentreWindow(hwnd);
      RECT r;
      GetWindowRect(hwnd, &r);
      EXPECT_EQ(r.left, c.x) << c.w;
      EXPECT_EQ(r.top, c.y) << c.h;
      EXPECT_EQ(r.right - r.left, c.w);
      EXPECT_EQ(GetActiveWindow(), hwnd) << "brought to the top and activated";
      DestroyWindow(hwnd);
    }
    // Has to follow the DestroyWindow calls, as a class that still has windows can't be
    // unregistered.
    UnregisterClass("Probe", 0);
  });
  run.lines("at 200 quit\n");
  EXPECT_EQ(run.run(), 0);
}

TEST(Blank, MouseThresholdComparesWithThePreviousPosition) {
  // -1 stands for no position yet, which is why the first step, to 100, counts as no move.
  oldmousex = oldmousey = -1;
  // The steps depend on their order, since each call's position is the base for the next: 110 to
  // 120 is 10 and passes, though it is 20 from the start, and 120 to 131 is 11 and counts. The
  // last step, -5 to 5, is 10 again and shows that negative coordinates are kept as real
  // positions.
  struct {
    int16_t x, y;
    int moved;
  } steps[] = {{100, 100, 0}, {110, 110, 0}, {120, 120, 0}, {131, 120, 1},
               {131, 109, 1}, {-5, -5, 1},   {5, 5, 0}};
  for (auto& s : steps) EXPECT_EQ(HasMouseMoved(s.x, s.y), s.moved) << s.x << "," << s.y;
}

TEST(Script, AMalformedLineStopsTheRunWithItsNumber) {
  qvotest::Sandbox sandbox;
  std::string script = sandbox.dir() + "/bad.txt";
  qvotest::Sandbox::write(script, "screen 800 600\n# fine so far\nat 100 key nosuchkey\n");
  // Runs the program as a child process, so that its exit on the bad line doesn't take the test
  // along; the variables hold for this one command, and its error output goes to a file.
  std::string cmd = "QVO_DRIVER=headless QVO_SCRIPT=" + script + " " + QVO_BINARY_DIR + "/saver/qvosaver 2>" +
                    sandbox.dir() + "/err.txt";
  int status = std::system(cmd.c_str());
  EXPECT_EQ(WEXITSTATUS(status), 2);
  std::string err = qvotest::Sandbox::read(sandbox.dir() + "/err.txt");
  EXPECT_NE(err.find("bad.txt: line 3: key"), std::string::npos) << err;
  EXPECT_FALSE(sandbox.has_profile()) << "the program never started";
}

}  // namespace
