// The queue's rules that no other test pins down: the retrieval order with the
// timer already due, input before paints, what the hook is handed, timers at
// millisecond resolution, and the window under the pointer being the topmost.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/runtime.h"
#include "support/harness.h"
#include "support/sandbox.h"
#include "testing/harness.h"
#include "user/wm.h"

namespace {

std::vector<std::string> g_log;
HWND g_a, g_b;

std::string name_of(HWND hwnd, UINT m, WPARAM wParam) {
  std::string who = hwnd == g_b ? "b " : "";
  switch (m) {
    case WM_PAINT:
      return who + "paint";
    case WM_TIMER:
      return who + "timer " + std::to_string(wParam);
    case WM_KEYDOWN:
      return who + "keydown";
    case WM_LBUTTONDOWN:
      return who + "lbuttondown";
    case WM_USER:
      return who + "user";
    default:
      return "";
  }
}

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (std::string n = name_of(hwnd, msg, wParam); !n.empty()) g_log.push_back(n);
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    BeginPaint(hwnd, &ps);
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// Two overlapping windows, a above b; shown and painted.
void make_windows() {
  WNDCLASS wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "Queue";
  wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
  RegisterClass(&wc);
  g_b = CreateWindow("Queue", "b", WS_POPUP, 50, 50, 200, 200, 0, 0, 1, nullptr);
  g_a = CreateWindow("Queue", "a", WS_POPUP, 100, 100, 200, 200, 0, 0, 1, nullptr);
  ShowWindow(g_b, SW_SHOW);
  ShowWindow(g_a, SW_SHOW);
  UpdateWindow(g_b);
  UpdateWindow(g_a);
  g_log.clear();
}

void end_windows() {
  DestroyWindow(g_a);
  DestroyWindow(g_b);
  UnregisterClass("Queue", 1);
}

// Retrieves and dispatches n messages.
void take(int n) {
  MSG msg;
  for (int i = 0; i < n && GetMessage(&msg, 0, 0, 0); ++i) DispatchMessage(&msg);
}

int run(int (*program)(HINSTANCE, HINSTANCE, LPSTR, int), std::vector<qvo::headless::Command> commands = {}) {
  qvo::headless::Script s;
  s.commands = std::move(commands);
  qvo::headless::use(std::move(s));
  return qvotest::run_checked(program);
}

class Queue : public ::testing::Test {
 protected:
  void SetUp() override { g_log.clear(); }
  qvotest::Sandbox sandbox;
};

// The show relies on it: the paint a phase change asks for runs before the next
// tick, even when that tick fell due before the paint was retrieved.
TEST_F(Queue, APendingPaintComesBeforeATimerAlreadyDue) {
  run(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    make_windows();
    SetTimer(g_a, 2, 1, nullptr);
    DWORD start = timeGetTime();
    // Past a whole tick (timers tick at most every 16 ms): the timer is due now.
    while (timeGetTime() - start < 40) timeWaitPast(timeGetTime());
    InvalidateRect(g_a, nullptr, FALSE);
    DWORD before = timeGetTime();
    take(2);
    EXPECT_EQ(g_log, (std::vector<std::string>{"paint", "timer 2"}));
    EXPECT_EQ(timeGetTime(), before) << "the tick was due already: nothing was waited for";
    KillTimer(g_a, 2);
    end_windows();
    return 0;
  });
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// Input is posted: a key that arrived before the window was invalidated comes
// before the paint.
TEST_F(Queue, InputComesBeforeAPendingPaint) {
  run(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    make_windows();
    qvo::drv::Event e;
    e.kind = qvo::drv::EventKind::KeyDown;
    e.vk = 'K';
    qvo::user_deliver_event(e);
    InvalidateRect(g_a, nullptr, FALSE);
    take(2);
    EXPECT_EQ(g_log, (std::vector<std::string>{"keydown", "paint"}));
    end_windows();
    return 0;
  });
}

// A timer asked for 1 ms ticks once a display frame (16 ms), on the clock, and of
// two timers overdue (the program was busy) the one due first comes first.
TEST_F(Queue, TimersTickOnTheClockAndTheEarliestDueComesFirst) {
  run(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    make_windows();
    SetTimer(g_a, 2, 1, nullptr);
    DWORD start = timeGetTime();
    MSG msg;
    std::vector<DWORD> at;
    while (at.size() < 3 && GetMessage(&msg, 0, 0, 0)) {
      if (msg.message == WM_TIMER) at.push_back(timeGetTime() - start);
      DispatchMessage(&msg);
    }
    EXPECT_EQ(at, (std::vector<DWORD>{16, 32, 48}));
    KillTimer(g_a, 2);
    g_log.clear();
    SetTimer(g_a, 10, 40, nullptr);  // made first, due last
    SetTimer(g_a, 5, 20, nullptr);
    start = timeGetTime();
    while (timeGetTime() - start < 50) timeWaitPast(timeGetTime());
    take(2);
    EXPECT_EQ(g_log, (std::vector<std::string>{"timer 5", "timer 10"}));
    KillTimer(g_a, 5);
    KillTimer(g_a, 10);
    end_windows();
    return 0;
  });
}

// What the hook is handed: code HC_ACTION, the retrieved record itself (hwnd,
// message, wParam), and hwnd 0 for another program's activity.
struct Hooked {
  int code;
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  bool operator==(const Hooked&) const = default;
};
std::vector<Hooked> g_hooked;
HOOKPROCFN g_below;
void Hook(int code, WPARAM wParam, LPARAM lParam) {
  const MSG* m = reinterpret_cast<const MSG*>(lParam);
  g_hooked.push_back(Hooked{code, m->hwnd, m->message, m->wParam});
  if (code < 0) DefHookProc(code, wParam, lParam, &g_below);
}
int g_belowCalls = 0;
void Below(int, WPARAM, LPARAM) { ++g_belowCalls; }

TEST_F(Queue, TheHookIsHandedTheRetrievedRecordWithHcAction) {
  g_hooked.clear();
  g_belowCalls = 0;
  qvo::headless::Command activity;
  activity.at = 200;
  activity.action = qvo::headless::Action::Activity;
  qvo::headless::Command done = qvotest::call(300, [] {
    UnhookWindowsHook(WH_GETMESSAGE, Hook);
    UnhookWindowsHook(WH_GETMESSAGE, Below);
    PostQuitMessage(0);
  });
  run(
      +[](HINSTANCE, HINSTANCE, LPSTR, int) {
        make_windows();
        EXPECT_EQ(SetWindowsHook(WH_GETMESSAGE, Below), nullptr);
        g_below = SetWindowsHook(WH_GETMESSAGE, Hook);
        EXPECT_EQ(g_below, Below) << "the previous hook, for DefHookProc";
        PostMessage(g_a, WM_USER, 42, 0);
        MSG msg;
        while (GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
        end_windows();
        return 0;
      },
      {activity, done});
  const std::vector<Hooked> expected = {{HC_ACTION, g_a, WM_USER, 42}, {HC_ACTION, 0, WM_KEYDOWN, 0}};
  EXPECT_EQ(g_hooked, expected);
  EXPECT_EQ(g_belowCalls, 0) << "a hook that does not pass the call on ends the chain";
}

// A click where two windows overlap goes to the one on top, and raising the
// other changes that.
TEST_F(Queue, TheTopmostWindowUnderThePointerTakesTheClick) {
  qvo::headless::Command first;
  first.at = 100;
  first.action = qvo::headless::Action::Click;
  first.x = first.y = 150;
  qvo::headless::Command raise =
      qvotest::call(200, [] { SetWindowPos(g_b, 0, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE); });
  qvo::headless::Command second = first;
  second.at = 300;
  qvo::headless::Command done = qvotest::call(400, [] { PostQuitMessage(0); });
  run(
      +[](HINSTANCE, HINSTANCE, LPSTR, int) {
        make_windows();
        MSG msg;
        while (GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
        end_windows();
        return 0;
      },
      {first, raise, second, done});
  std::vector<std::string> clicks;
  for (const std::string& l : g_log)
    if (l.find("lbuttondown") != std::string::npos) clicks.push_back(l);
  EXPECT_EQ(clicks, (std::vector<std::string>{"lbuttondown", "b lbuttondown"}));
}

}  // namespace
