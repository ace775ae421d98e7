// A loop that paces itself by the millisecond (as the tile dissolves do): every
// step still sees its own millisecond, but on a display with frames the program
// sleeps and shows its drawing once per frame, and its clock never runs more
// than a frame ahead of the display's.
#include <gtest/gtest.h>

#include <vector>

#include "kernel/runtime.h"
#include "platform/headless.h"
#include "support/sandbox.h"
#include "testing/harness.h"

namespace {

constexpr uint32_t kSteps = 480;

struct Loop {
  std::vector<DWORD> steps;  // timeGetTime at each step, from the loop's start
  uint64_t most_ahead = 0;   // how far the layer's clock ran ahead of the display's
  uint64_t sleeps = 0;       // in the loop
  uint64_t flushes = 0;      // in the loop
  DWORD timer_after = 0;     // when a 100 ms timer set at the loop's end ticked, from its end
  DWORD end = 0;             // the loop's clock at its end, from its start
  DWORD display_end = 0;     // the display's
};
Loop g_run;

LRESULT Plain(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

DWORD display_ms() { return DWORD(qvo::driver().clock_start() + qvo::driver().now_ms()); }

int Paced(HINSTANCE, HINSTANCE, LPSTR, int) {
  WNDCLASS wc{};
  wc.lpfnWndProc = Plain;
  wc.lpszClassName = "Paced";
  RegisterClass(&wc);
  HWND hwnd = CreateWindow("Paced", "Paced", WS_POPUP, 0, 0, 320, 240, 0, 0, 1, nullptr);
  ShowWindow(hwnd, SW_SHOWNORMAL);
  HDC dc = GetDC(hwnd);
  HBRUSH brush = CreateSolidBrush(RGB(200, 0, 0));
  uint64_t sleeps = qvo::headless::sleeps(), flushes = qvo::headless::flushes();
  const DWORD start = timeGetTime();
  for (uint32_t k = 0; k < kSteps; ++k) {
    DWORD t = timeGetTime();
    g_run.steps.push_back(t - start);
    g_run.most_ahead = std::max(g_run.most_ahead, uint64_t(DWORD(t - display_ms())));
    RECT r{int(k % 40) * 8, int(k / 40) * 8, int(k % 40) * 8 + 8, int(k / 40) * 8 + 8};
    FillRect(dc, &r, brush);
    while (timeGetTime() == t) timeWaitPast(t);
  }
  const DWORD end = timeGetTime();
  g_run.end = end - start;
  g_run.display_end = display_ms() - start;
  g_run.sleeps = qvo::headless::sleeps() - sleeps;
  g_run.flushes = qvo::headless::flushes() - flushes;
  DeleteObject(brush);
  ReleaseDC(hwnd, dc);
  SetTimer(hwnd, 1, 100, nullptr);
  MSG msg;
  while (GetMessage(&msg, 0, 0, 0) && msg.message != WM_TIMER) DispatchMessage(&msg);
  g_run.timer_after = timeGetTime() - end;
  KillTimer(hwnd, 1);
  DestroyWindow(hwnd);
  UnregisterClass("Paced", 0);
  return 0;
}

class Pacing : public ::testing::TestWithParam<uint64_t> {};

TEST_P(Pacing, EveryStepItsMillisecondOneSleepAFrame) {
  qvotest::Sandbox sandbox;
  const uint64_t frame = GetParam();
  g_run = Loop{};
  qvo::headless::Script s;
  s.frame_ms = frame;
  s.clock = 4294967000u;  // the loop runs across the wrap of the 32-bit count
  qvo::headless::use(s);
  ASSERT_EQ(qvo::headless::run_program(Paced), 0);
  ASSERT_EQ(g_run.steps.size(), kSteps);
  for (uint32_t k = 0; k < kSteps; ++k) ASSERT_EQ(g_run.steps[k], k) << "step " << k;
  EXPECT_LE(g_run.most_ahead, frame);
  if (frame == 0) {
    EXPECT_EQ(g_run.sleeps, kSteps) << "a virtual clock waits at every step";
  } else {
    // One sleep ends each frame's run of steps: frame + 1 steps between two.
    EXPECT_LE(g_run.sleeps, kSteps / (frame + 1) + 1);
    EXPECT_GE(g_run.sleeps, kSteps / (frame + 1) - 1);
    EXPECT_LE(g_run.flushes, g_run.sleeps + 1) << "one flush before each sleep";
  }
  EXPECT_EQ(g_run.timer_after, 100u) << "a timer after the loop keeps its time";
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// A wake that comes late (the machine busy elsewhere) costs the loop no time:
// the steps that fell due meanwhile are taken at once, each still its own
// millisecond, and shown at the next flush, so the loop ends on time.
TEST(PacingLate, TheStepsThatFellDueAreTakenAtOnce) {
  qvotest::Sandbox sandbox;
  const uint64_t frame = 16;
  struct Late {
    uint64_t at, by;
  } const lates[] = {{100, 5}, {200, 40}, {300, 130}};
  g_run = Loop{};
  qvo::headless::Script s;
  s.frame_ms = frame;
  s.clock = 4294967000u;
  uint64_t late_total = 0;
  for (const Late& l : lates) {
    qvo::headless::Command c;
    c.at = s.clock + l.at;
    c.action = qvo::headless::Action::Call;
    c.fn = [by = l.by] { qvo::headless::stall(by); };
    s.commands.push_back(c);
    late_total += l.by;
  }
  qvo::headless::use(s);
  ASSERT_EQ(qvo::headless::run_program(Paced), 0);
  EXPECT_TRUE(qvo::headless::unrun_calls().empty());
  ASSERT_EQ(g_run.steps.size(), kSteps);
  for (uint32_t k = 0; k < kSteps; ++k) ASSERT_EQ(g_run.steps[k], k) << "step " << k;
  // On time: the display's clock at the end is no later than the steps' own.
  EXPECT_LE(g_run.display_end, g_run.end) << "the late wakes made the loop longer";
  // The lost time's steps cost no sleeps of their own.
  EXPECT_LE(g_run.sleeps, (kSteps - late_total) / (frame + 1) + 1 + std::size(lates));
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

INSTANTIATE_TEST_SUITE_P(Frames, Pacing, ::testing::Values(0, 16, 20),
                         [](const auto& info) { return "Frame" + std::to_string(info.param); });

}  // namespace
