// The real qvosaver on a real X server, used as a person would: XTest input,
// other clients' windows, screenshots of the root window.
#include "saver_fixture.h"

namespace {

using namespace qvo::e2e;
using namespace std::chrono_literals;

TEST_F(Qvosaver, TheIconStaysUntilTwoIdleSecondsThenTheShowCoversTheScreenUntilAKey) {
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  Window theirs = client_window(600, 300, 400, 300);
  launch();
  auto icon = wait_for(is_icon);
  ASSERT_TRUE(icon);
  EXPECT_EQ(focus(), theirs) << "the icon took the focus";
  // Its picture is on the screen: more than one colour, and no longer changing.
  std::vector<uint32_t> picture;
  EXPECT_TRUE(wait_until([&] {
    std::vector<uint32_t> now = snapshot(*icon);
    bool drawn = !now.empty() && std::count(now.begin(), now.end(), now[0]) < std::ptrdiff_t(now.size());
    bool same = drawn && now == picture;
    picture = now;
    return same;
  })) << "the icon was never drawn";
  EXPECT_LT(pixels_of(kBlue, 0, 0, 1920, 1080), 1920u * 1080u / 2);

  ASSERT_TRUE(wait_for(is_blank, 5000ms)) << "no show after two idle seconds";
  // All but the photo in the middle is the background colour, the icon covered,
  // once the small photo's tile-in is over.
  // (A few of the photo's own pixels may have the background's colour.)
  const size_t outside = 1920u * 1080u - 64u * 48u;
  EXPECT_TRUE(wait_until([&] {
    size_t blue = pixels_of(kBlue, 0, 0, 1920, 1080);
    return blue + 10 > outside && blue < outside + 10;
  })) << "not the background with the whole photo in the middle";
  EXPECT_EQ(pixels_of(kBlue, icon->x, icon->y, icon->width, icon->height),
            size_t(icon->width * icon->height));

  tap(XK_space);
  EXPECT_TRUE(gone(is_blank));
  EXPECT_TRUE(wait_until([&] { return snapshot(*icon) == picture; })) << "the icon was not shown again";
}

// The idle icon loads what it uses and nothing it may use later (the sound of
// its About box, the headless driver's screenshots, the font libraries that made
// the glyph cache) or never (the other desktop's libraries), at a start after the
// first, when what the first start kept for the next is there.
TEST_F(Qvosaver, TheIdleIconMapsNoLibraryItHasNoUseFor) {
  profile(600);
  for (int start = 0; start < 2; ++start) {
    pid_t pid = launch();
    ASSERT_TRUE(wait_for(is_icon)) << "start " << start;
    std::this_thread::sleep_for(300ms);  // drawn, and settled
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    ASSERT_NE(all.find("libX11"), std::string::npos) << "not the maps of the icon:\n" << all;
    if (start == 1) {
      for (const char* lib :
           {"libasound.so", "libfreetype.so", "libfontconfig.so", "libpng16.so", "libz.so", "libwayland"})
        EXPECT_EQ(all.find(lib), std::string::npos) << lib << " is mapped";
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    ASSERT_TRUE(gone(is_icon));
  }
}

TEST_F(Qvosaver, ATileDissolveShowsAsItGoesNotAtItsEnd) {
  // 640 x 480 is 4,800 tiles, a tile a millisecond: the paint lasts seconds.
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 640, 480);
  profile(1);
  launch();
  ASSERT_TRUE(wait_for(is_blank, 5000ms));
  // Somewhere in its 4.8 seconds, between a tenth and nine tenths of the photo is
  // on the screen, and a moment later more of it.
  const size_t all = 640 * 480;
  size_t open = all;
  EXPECT_TRUE(wait_until([&] {
    open = pixels_of(kBlue, 640, 300, 640, 480);
    return open > all / 10 && open < all * 9 / 10;
  })) << "the dissolve came on the screen only at its end";
  EXPECT_TRUE(wait_until([&] { return pixels_of(kBlue, 640, 300, 640, 480) < open; }))
      << "the picture did not move on";
}

// A key in the middle of a long dissolve is seen by it: the show ends at once,
// not when the last of the photo's 4,800 tiles is in.
TEST_F(Qvosaver, AKeyDuringADissolveEndsTheShowAtOnce) {
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 640, 480);
  profile(1);
  launch();
  ASSERT_TRUE(wait_for(is_blank, 5000ms));
  std::this_thread::sleep_for(1000ms);
  ASSERT_GT(pixels_of(kBlue, 640, 300, 640, 480), 640u * 480 / 10) << "the dissolve was already over";
  auto pressed = std::chrono::steady_clock::now();
  tap(XK_a);
  EXPECT_TRUE(gone(is_blank, 1500ms)) << "the show went on to the end of the dissolve";
  EXPECT_LT(std::chrono::steady_clock::now() - pressed, 1500ms);
}

TEST_F(Qvosaver, ActivityOfOtherProgramsKeepsTheShowAway) {
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  launch();
  ASSERT_TRUE(wait_for(is_icon));
  for (int i = 0; i < 8; i++) {
    move_pointer(300 + (i % 2) * 40, 400);
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(find(is_blank)) << "the show started while the pointer moved, at step " << i;
  }
  Window theirs = client_window(600, 300, 400, 300);
  for (int i = 0; i < 8; i++) {
    tap(XK_a);
    std::this_thread::sleep_for(500ms);
    ASSERT_FALSE(find(is_blank)) << "the show started while keys were typed, at step " << i;
  }
  EXPECT_EQ(keys_received(theirs), 16) << "the keys went elsewhere";
  // Left alone, it does start.
  EXPECT_TRUE(wait_for(is_blank, 4000ms));
}

TEST_F(Qvosaver, AnotherProgramTakingTheActivationEndsTheShow) {
  if (!qvo::e2e::under_window_manager()) GTEST_SKIP() << "activation is the window manager's";
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  Window theirs = client_window(600, 300, 400, 300);
  launch();
  auto blank = wait_for(is_blank, 6000ms);
  ASSERT_TRUE(blank);
  ASSERT_TRUE(wait_until([&] { return focus() == blank->id; })) << "the show never took the focus";
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = theirs;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = 2;  // as a pager or task bar asks
  XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XSync(dpy, False);
  EXPECT_TRUE(gone(is_blank));
}

// One notch of the wheel, each way, ends the show as a button does; the next show
// comes after the idle time as usual.
TEST_F(Qvosaver, AWheelTurnEndsTheShow) {
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  launch();
  for (unsigned button : {4u, 5u, 6u, 7u}) {
    SCOPED_TRACE("button " + std::to_string(button));
    auto blank = wait_for(is_blank, 6000ms);
    ASSERT_TRUE(blank);
    ASSERT_TRUE(wait_until([&] { return focus() == blank->id; })) << "the show never took the focus";
    click(1, button);
    EXPECT_TRUE(gone(is_blank, 1500ms)) << "the wheel did not end the show";
  }
}

TEST_F(Qvosaver, AKeyThatEndsTheShowDoesNotReachTheWindowUnderneath) {
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  Window theirs = client_window(0, 0, 1920, 1080);
  launch();
  auto blank = wait_for(is_blank, 6000ms);
  ASSERT_TRUE(blank);
  ASSERT_TRUE(wait_until([&] { return focus() == blank->id; })) << "the show never took the focus";
  keys_received(theirs);
  tap(XK_a);
  EXPECT_TRUE(gone(is_blank));
  // The window underneath has the keyboard again, and only the next key reached it.
  EXPECT_TRUE(wait_until([&] { return focus() == theirs; }));
  EXPECT_EQ(keys_received(theirs), 0);
  tap(XK_b);
  int keys = 0;
  EXPECT_TRUE(wait_until([&] { return (keys += keys_received(theirs)) >= 2; }));
  EXPECT_EQ(keys, 2);
}

TEST_F(Qvosaver, ASecondCopySaysSoAndOkEndsItWithCodeZero) {
  profile(600);
  launch();
  ASSERT_TRUE(wait_for(is_icon));
  std::string before = profile_text();
  pid_t second = launch();
  auto box = wait_for([](const Seen& s) { return s.name == "Message"; });
  ASSERT_TRUE(box) << "no message box";
  // Its text is there: dark pixels on the light face.
  EXPECT_TRUE(
      wait_until([&] { return pixels_of(0x000000, box->x, box->y, box->width, box->height) > 100u; }));
  EXPECT_EQ(exit_code(second, 200ms), -1) << "the second copy did not wait for OK";
  tap(XK_Return);
  EXPECT_EQ(exit_code(second, 3000ms), 0);
  EXPECT_EQ(profile_text(), before);
  EXPECT_TRUE(find(is_icon)) << "the first copy went too";
}

// Whether the program carries its dialog templates yet.
bool has_dialog(const std::string& name) {
  std::ifstream rc(QVO_SOURCE_DIR "/saver/resources/qvosaver.rc");
  for (std::string line; std::getline(rc, line);) {
    if (line.rfind("DIALOG", 0) == 0 && line.find(name) != std::string::npos) return true;
  }
  return false;
}

TEST_F(Qvosaver, DoubleClickingTheIconOpensSetup) {
  if (!has_dialog("SetupBox")) GTEST_SKIP() << "the program has no Setup dialog yet";
  profile(600);
  launch();
  auto icon = wait_for(is_icon);
  ASSERT_TRUE(icon);
  size_t before = windows().size();
  move_pointer(icon->x + icon->width / 2, icon->y + 16);
  click(2);
  auto setup = wait_for([&](const Seen& s) { return !s.override_redirect && !is_icon(s); });
  ASSERT_TRUE(setup) << "no Setup dialog";
  EXPECT_GT(windows().size(), before);
  EXPECT_TRUE(find(is_icon)) << "the window was opened instead of staying an icon";
}

TEST_F(Qvosaver, CloseFromTheIconsMenuEndsTheProgramAndWritesTheProfile) {
  profile(600);
  pid_t pid = launch();
  auto icon = wait_for(is_icon);
  ASSERT_TRUE(icon);
  EXPECT_EQ(profile_text().find("BackgroundF1"), std::string::npos);
  move_pointer(icon->x + icon->width / 2, icon->y + 16);
  click();
  ASSERT_TRUE(wait_for(is_menu, 3000ms)) << "no menu";
  tap(XK_c);
  EXPECT_EQ(exit_code(pid, 3000ms), 0);
  std::string saved = profile_text();
  EXPECT_NE(saved.find("TimeBlackness=600"), std::string::npos) << saved;
  EXPECT_NE(saved.find("BackgroundF1"), std::string::npos) << saved;
}

TEST_F(Qvosaver, ALostDisplayEndsTheProgramWithOneLineAndCodeOne) {
  profile(600);
  pid_t pid = launch();
  ASSERT_TRUE(wait_for(is_icon));
  std::string before = profile_text();
  XCloseDisplay(dpy);  // ours would go down with the server too
  dpy = nullptr;
  kill(server_->server_pid(), SIGKILL);
  EXPECT_EQ(exit_code(pid, 3000ms), 1);
  std::string said = stderr_of(0);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("lost the connection to the X server"), std::string::npos) << said;
  EXPECT_EQ(profile_text(), before);
}

}  // namespace
