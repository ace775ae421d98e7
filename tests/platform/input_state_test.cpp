// GetInputState inside a long piece of work that never waits for messages: it
// sees key and mouse input that has come meanwhile, takes no time of its own, and
// leaves the messages queued.
#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.h"
#include "testing/harness.h"

namespace {

LRESULT Proc(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

struct Seen {
  DWORD first_true = 0;  // the clock when GetInputState first said yes
  UINT message = 0;      // what was then first in the queue
  bool clock_moved = false;
  int calls = 0;
};
Seen g_seen;

// Works for 300 ms of the clock, a step at a time as a dissolve does, asking
// after input at every step.
int Busy(HINSTANCE, HINSTANCE, LPSTR, int) {
  WNDCLASS wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "Busy";
  RegisterClass(&wc);
  HWND hwnd = CreateWindow("Busy", "Busy", WS_POPUP, 0, 0, 400, 300, 0, 0, 1, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  SetFocus(hwnd);
  DWORD start = timeGetTime();
  while (timeGetTime() - start < 300) {
    DWORD before = timeGetTime();
    BOOL input = GetInputState();
    ++g_seen.calls;
    if (timeGetTime() != before) g_seen.clock_moved = true;
    if (input && !g_seen.first_true) {
      g_seen.first_true = timeGetTime() - start;
      MSG msg;
      if (PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE)) g_seen.message = msg.message;
    }
    timeWaitPast(timeGetTime());
  }
  DestroyWindow(hwnd);
  return 0;
}

struct Case {
  const char* name;
  const char* script;  // input at 100 ms into the work
  UINT message;        // 0: GetInputState never says yes
};

class InputState : public ::testing::TestWithParam<Case> {};

TEST_P(InputState, SeesInputThatCameDuringTheWorkAtOnce) {
  qvotest::Sandbox sandbox;
  std::string error;
  auto script = qvo::headless::parse(GetParam().script, &error);
  ASSERT_TRUE(script) << error;
  g_seen = Seen{};
  qvo::headless::use(std::move(*script));
  EXPECT_EQ(qvo::headless::run_program(Busy), 0);
  EXPECT_EQ(g_seen.calls, 300) << "one call a millisecond";
  EXPECT_FALSE(g_seen.clock_moved) << "GetInputState does not wait";
  if (GetParam().message) {
    EXPECT_EQ(g_seen.message, GetParam().message) << "the input is still queued";
    EXPECT_GE(g_seen.first_true, 100u);
    EXPECT_LE(g_seen.first_true, 101u) << "seen as soon as it came";
  } else {
    EXPECT_EQ(g_seen.first_true, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, InputState,
                         ::testing::Values(Case{"Key", "at 100 key space\n", WM_KEYDOWN},
                                           Case{"Click", "at 100 click left 20 20\n",
                                                WM_MOUSEMOVE},  // the pointer goes there first
                                           Case{"Move", "at 100 move 30 30\n", WM_MOUSEMOVE},
                                           Case{"OtherProgramsActivity", "at 100 activity\n", 0},
                                           Case{"Nothing", "", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
