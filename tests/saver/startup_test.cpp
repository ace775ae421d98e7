// Start-up and the end of the program: always an icon, the hook, opening the icon,
// Close from its menu, and a second copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/instance.h"
#include "saver/run_support.h"
#include "support/sandbox.h"
#include "user/wm.h"

namespace {

using qvotest::Saver;

// Looks the handle up afresh on each call, so a step sees the window as it stands at that moment
// of the run.
HWND main_window() { return qvo::user::state().mainWindow; }

// The parameter is the show state handed to the program. Each value gets a new fixture, and so a
// sandbox of its own that outlives the Saver in the test body.
class Startup : public ::testing::TestWithParam<int> {
 protected:
  qvotest::Sandbox sandbox;
};

TEST_P(Startup, AlwaysAnIconThatLeavesTheActivationAlone) {
  Saver run;
  run.at(100, [] {
    // A failed ASSERT leaves only this lambda, not the test: the script goes on, and the quit at
    // 200 still ends the run.
    ASSERT_NE(main_window(), 0);
    EXPECT_TRUE(IsIconic(main_window()));
    EXPECT_TRUE(IsWindowVisible(main_window()));
    EXPECT_EQ(GetActiveWindow(), 0);
    const auto& hooks = qvo::user::state().hooks;
    // Fatal on purpose, since the next line indexes the list.
    ASSERT_EQ(hooks.size(), 1u);
    EXPECT_EQ(hooks[0], lpfnKeyHook);
    // With a single hook in the chain there is no earlier one to remember.
    EXPECT_EQ(lpfnOldHook, nullptr);
    // The icon stands at the bottom left, in its picture's colours, not the desktop's.
    RECT r;
    GetWindowRect(main_window(), &r);
    // The tests below click at (50, 730) to hit the icon and depend on this corner.
    EXPECT_LT(r.left, 100);
    EXPECT_GT(r.top, 600);
  });
  run.lines("at 200 quit\n");
  EXPECT_EQ(run.run(GetParam()), 0);
}

INSTANTIATE_TEST_SUITE_P(ShowStates, Startup,
                         ::testing::Values(SW_SHOWNORMAL, SW_SHOWMAXIMIZED, SW_HIDE, SW_SHOWMINIMIZED,
                                           SW_RESTORE));

// The icon's menu: the standard entries, then a separator, Setup and About, in
// that order, each with the command its choice sends.
TEST(Icon, ItsMenuEndsWithASeparatorSetupAndAbout) {
  qvotest::Sandbox sandbox;
  Saver run;
  // Guards against a step that never ran: its expectations would be skipped and the test would
  // still pass.
  bool checked = false;
  run.at(100, [&] {
    // FALSE asks for the window's current menu; TRUE would reset it to the standard one and lose
    // Setup and About.
    HMENU menu = GetSystemMenu(main_window(), FALSE);
    std::vector<std::pair<UINT, std::string>> items;
    // Entries are read by position because both separators have the id 0 and could not be told
    // apart by command.
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
      char text[64];
      GetMenuString(menu, UINT(i), text, sizeof text, MF_BYPOSITION);
      items.emplace_back(GetMenuItemID(menu, i), text);
    }
    const std::vector<std::pair<UINT, std::string>> expected = {{SC_RESTORE, "&Restore"},
                                                                {SC_MOVE, "&Move"},
                                                                {SC_SIZE, "&Size"},
                                                                {SC_MINIMIZE, "Mi&nimize"},
                                                                {SC_MAXIMIZE, "Ma&ximize"},
                                                                {0, ""},
                                                                {SC_CLOSE, "&Close\tAlt+F4"},
                                                                {0, ""},
                                                                {102, "&Setup"},
                                                                {101, "&About Screen Saver..."}};
    EXPECT_EQ(items, expected);
    checked = true;
  });
  run.lines("at 200 quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_TRUE(checked);
}

// Globals, because a hook procedure is a plain function and cannot capture the test's locals.
std::vector<std::pair<UINT, WPARAM>> g_retrieved;
HOOKPROCFN g_below;
// For WH_GETMESSAGE, lParam points to the retrieved MSG. Main window messages are noted, then each
// call is passed down the chain through g_below, so hooks installed earlier keep working.
void Recorder(int code, WPARAM wParam, LPARAM lParam) {
  const MSG* m = reinterpret_cast<const MSG*>(lParam);
  if (m->hwnd == main_window()) g_retrieved.emplace_back(m->message, m->wParam);
  DefHookProc(code, wParam, lParam, &g_below);
}

TEST(Icon, OpeningItPostsSetupAndItStaysAnIcon) {
  qvotest::Sandbox sandbox;
  Saver run;
  run.at(10, [] { g_below = SetWindowsHook(WH_GETMESSAGE, Recorder); });
  run.lines("at 1000 dblclick left 50 730\n");
  run.at(1100, [] {
    EXPECT_TRUE(IsIconic(main_window()));
    // 102 is the Setup command of the icon's menu. The hook sees retrieved messages, not sent
    // ones, so finding it here shows that it was posted.
    auto setup = std::make_pair(UINT(WM_SYSCOMMAND), WPARAM(102));
    EXPECT_NE(std::find(g_retrieved.begin(), g_retrieved.end(), setup), g_retrieved.end())
        << "WM_QUERYOPEN posted the Setup command";
    UnhookWindowsHook(WH_GETMESSAGE, Recorder);
  });
  run.lines("at 1200 quit\n");
  EXPECT_EQ(run.run(), 0);
}

TEST(Icon, CloseFromItsMenuEndsTheProgramAndWritesTheSettings) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile(
      "; mine\n[Other]\nkey=value\n\n[PixavellScrn]\nTimeBlackness=42\nBackgroundF2=1,103\n");
  Saver run;
  run.lines("at 1000 click left 50 730\n");
  run.at(1100, [] { EXPECT_NE(qvo::user::state().menu, 0) << "a click opens the system menu"; });
  // The letter works only while the menu opened by the click at 1000 is up. No quit follows: Close
  // itself has to end the run.
  run.lines("at 1200 key c\n");  // "&Close"
  EXPECT_EQ(run.run(), 0);
  // Virtual time: less than 100 ms after the key at 1200.
  EXPECT_LT(qvo::now_ms(), 1300u) << "the program ended at once";
  EXPECT_TRUE(qvo::headless::leaks().empty()) << "unhooked, instance freed, timer and windows gone";
  // The comment, the foreign section and both given values survive in place; only the absent
  // BackgroundF1 is added, at the end of its section, as 0,400.
  EXPECT_EQ(sandbox.profile(),
            "; "
            "mine\n[Other]\nkey=value\n\n[PixavellScrn]\nTimeBlackness=42\nBackgroundF2=1,103\nBackgroundF1="
            "0,400\n");
}

TEST(SecondCopy, ShowsTheMessageWritesNothingAndEndsWithZero) {
  qvotest::Sandbox sandbox;
  qvo::headless::install();
  // Taken before the run and held to the end of the test, so the program started below finds a
  // copy already there.
  qvo::InstanceLock first("qvosaver");
  ASSERT_FALSE(first.previous());
  Saver run;
  run.at(500, [] {
    const qvo::user::Window* box = nullptr;
    for (HWND h : qvo::user::state().toplevels) {
      const auto* w = qvo::user::window(h);
      if (w && w->title == "Message") box = w;
      EXPECT_NE(w->className, "PixavellScrn") << "no main window of our own";
    }
    ASSERT_NE(box, nullptr) << "a window captioned \"Message\"";
  });
  // Enter dismisses the message box, and with no quit in the script that alone must end the
  // program.
  run.lines("at 1000 key enter\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_FALSE(sandbox.has_profile()) << "the second copy writes nothing";
}

TEST(SecondCopy, TheBinaryRecognisesTheFirst) {
  qvotest::Sandbox sandbox;
  std::string bin = std::string(QVO_BINARY_DIR) + "/saver/qvosaver";
  std::string script = sandbox.dir() + "/first.txt";
  qvotest::Sandbox::write(script, "at 100 shot " + sandbox.dir() + "/box.png\nat 1000 key space\n");
  // Set in this process's environment, which the child started by system() inherits.
  setenv("QVO_DRIVER", "headless", 1);
  // A copy holding the lock: the test itself, through the layer.
  qvo::headless::install();
  qvo::InstanceLock first("qvosaver");
  setenv("QVO_SCRIPT", script.c_str(), 1);
  // Blocks until the child has ended, so the lock is held for its whole life.
  int status = std::system(bin.c_str());
  // A shell that cannot find the binary returns 127, so a missing build fails here too.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(sandbox.has_profile());
}

}  // namespace
