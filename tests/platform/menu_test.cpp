// The icon's system menu against the keyboard and against other windows: what a
// user presses reaches the entry it shows, and nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/runtime.h"
#include "support/deliver.h"
#include "support/harness.h"
#include "support/sandbox.h"
#include "testing/harness.h"
#include "user/wm.h"

namespace {

// What the windows received: "main syscommand 102", "show keydown 32", ...
std::vector<std::string> g_log;
HWND g_main, g_show;

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::string who = hwnd == g_main ? "main " : "show ";
  switch (msg) {
    case WM_SYSCOMMAND:
      g_log.push_back(who + "syscommand " + std::to_string(wParam));
      break;
    case WM_KEYDOWN:
      g_log.push_back(who + "keydown " + std::to_string(wParam));
      return 0;
    case WM_MOUSEMOVE:
      g_log.push_back(who + "mousemove");
      return 0;
    case WM_QUERYOPEN:
      return 0;  // stays an icon, as qvosaver's does
    case WM_DESTROY:
      if (hwnd == g_main) PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// An iconic main window whose menu has the entries qvosaver appends.
int IconMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  WNDCLASS wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "Menu test";
  wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
  RegisterClass(&wc);
  g_main = CreateWindow("Menu test", "Icon", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, 0, 0, inst, nullptr);
  HMENU m = GetSystemMenu(g_main, FALSE);
  AppendMenu(m, MF_SEPARATOR, 0, nullptr);
  AppendMenu(m, MF_STRING, 102, "&Setup");
  AppendMenu(m, MF_STRING, 101, "&About Screen Saver...");
  ShowWindow(g_main, SW_SHOWMINNOACTIVE);
  UpdateWindow(g_main);
  MSG msg;
  while (GetMessage(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  UnregisterClass("Menu test", inst);
  return 0;
}

using qvotest::deliver;

// A key as the drivers report it, with the modifier (if any) held around it.
void press(uint16_t vk, uint32_t ch, uint16_t modifier = 0) {
  if (modifier) deliver(qvo::drv::EventKind::KeyDown, modifier);
  deliver(qvo::drv::EventKind::KeyDown, vk, ch);
  deliver(qvo::drv::EventKind::KeyUp, vk, ch);
  if (modifier) deliver(qvo::drv::EventKind::KeyUp, modifier);
}

bool menu_open() { return qvo::user::state().menu != 0; }

// The icon lies at the bottom left of the 1024 x 768 screen.
std::string kOpenMenu = "at 100 click left 50 730\n";

qvo::headless::Script script(const std::string& lines) {
  std::string error;
  auto s = qvo::headless::parse(lines, &error);
  EXPECT_TRUE(s) << error;
  return s ? *s : qvo::headless::Script{};
}

class Menu : public ::testing::Test {
 protected:
  void SetUp() override { g_log.clear(), g_main = g_show = 0; }
  qvotest::Sandbox sandbox;
};

TEST_F(Menu, KeysChooseOnlyTheEntryTheyNameAndAltF4ChoosesClose) {
  const std::string close = "main syscommand " + std::to_string(SC_CLOSE);
  struct Case {
    const char* what;
    uint16_t vk;
    uint32_t ch;
    uint16_t modifier;
    std::string chosen;  // empty: nothing chosen, the menu stays open
  } cases[] = {
      {"F4 types nothing (its code is that of s)", VK_F4, 0, 0, ""},
      {"F3 (the code of r)", uint16_t(VK_F1 + 2), 0, 0, ""},
      {"F9 (the code of x)", uint16_t(VK_F1 + 8), 0, 0, ""},
      {"s", 'S', 's', 0, "main syscommand 102"},
      {"S with shift", 'S', 'S', VK_SHIFT, "main syscommand 102"},
      {"a", 'A', 'a', 0, "main syscommand 101"},
      {"c", 'C', 'c', 0, close},
      {"Alt+F4, shown beside Close", VK_F4, 0, VK_MENU, close},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_log.clear();
    qvo::headless::Script s = script(kOpenMenu);
    s.commands.push_back(qvotest::call(150, [&] {
      ASSERT_TRUE(menu_open());
      press(c.vk, c.ch, c.modifier);
    }));
    if (c.chosen != close) {
      // Still running: look, then end it.
      s.commands.push_back(qvotest::call(300, [&] {
        EXPECT_EQ(menu_open(), c.chosen.empty()) << "an open menu takes every key";
        DestroyWindow(g_main);
      }));
    }
    qvo::headless::use(std::move(s));
    EXPECT_EQ(qvotest::run_checked(IconMain), 0);
    std::vector<std::string> chosen;
    for (const std::string& l : g_log)
      if (l.rfind("main syscommand", 0) == 0) chosen.push_back(l);
    EXPECT_EQ(chosen, c.chosen.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.chosen});
    if (c.chosen == close) {
      EXPECT_LT(qvo::now_ms(), 300u) << "Close ended the program at once";
    }
    EXPECT_TRUE(qvo::headless::leaks().empty());
  }
}

// A full-screen window that takes the activation while the menu is open (a show
// starting) cancels the menu: the keys and the pointer reach the new window, and
// a key that would choose an entry of the hidden menu chooses nothing.
TEST_F(Menu, AnotherWindowTakingTheActivationCancelsTheMenu) {
  qvo::headless::Script s = script(kOpenMenu +
                                   "at 300 key space\n"
                                   "at 400 key c\n"
                                   "at 500 move 600 300\n");
  s.commands.push_back(qvotest::call(150, [] { ASSERT_TRUE(menu_open()); }));
  s.commands.push_back(qvotest::call(200, [] {
    RECT screen{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
    g_show = CreateWindow("Menu test", "Show", WS_POPUP | WS_BORDER | WS_MAXIMIZE, 0, 0, screen.right,
                          screen.bottom, g_main, 0, 0, nullptr);
    ShowWindow(g_show, SW_SHOWMAXIMIZED);
    UpdateWindow(g_show);
    EXPECT_FALSE(menu_open()) << "the activation cancelled the menu";
    EXPECT_EQ(GetActiveWindow(), g_show);
  }));
  s.commands.push_back(qvotest::call(600, [] {
    EXPECT_TRUE(IsWindow(g_main)) << "c chose nothing";
    const std::vector<std::string> expected = {"show keydown " + std::to_string(VK_SPACE),
                                               "show keydown " + std::to_string('C'), "show mousemove"};
    EXPECT_EQ(g_log, expected);
    DestroyWindow(g_main);
  }));
  qvo::headless::use(std::move(s));
  EXPECT_EQ(qvotest::run_checked(IconMain), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

}  // namespace
