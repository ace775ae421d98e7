// Timers on the headless driver's virtual clock: a period below a display frame
// (16 ms) ticks once a frame; longer periods tick as asked.
#include <gtest/gtest.h>

#include <vector>

#include "support/sandbox.h"
#include "testing/harness.h"

namespace {

// The program has WinMain's fixed parameters, so the period goes in and the tick times come out
// through these globals.
UINT g_period;
std::vector<DWORD> g_ticks;

LRESULT Plain(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProc(h, m, w, l);
}

int Ticks(HINSTANCE, HINSTANCE, LPSTR, int) {
  WNDCLASS wc{};
  wc.lpfnWndProc = Plain;
  wc.lpszClassName = "Ticks";
  RegisterClass(&wc);
  HWND hwnd = CreateWindow("Ticks", "Ticks", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, 0, 0, 1, nullptr);
  // Taken before the timer is set. The clock is virtual, so the differences can be compared
  // exactly.
  DWORD start = timeGetTime();
  SetTimer(hwnd, 2, g_period, nullptr);
  MSG msg;
  // The count is tested first, so that no further message is fetched once the fourth tick is in.
  while (g_ticks.size() < 4 && GetMessage(&msg, 0, 0, 0)) {
    if (msg.message == WM_TIMER) g_ticks.push_back(timeGetTime() - start);
    DispatchMessage(&msg);
  }
  KillTimer(hwnd, 2);
  // Plain answers WM_DESTROY by posting the quit that ends the draining loop below.
  DestroyWindow(hwnd);
  while (GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
  UnregisterClass("Ticks", 0);
  return 0;
}

// The period asked for and the spacing expected: 15 is raised to 16, while 17 stays 17.
struct PeriodCase {
  UINT asked;
  DWORD every;
};

class Timers : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(Timers, TickAtMostOnceADisplayFrame) {
  qvotest::Sandbox sandbox;
  g_period = GetParam().asked;
  // Four ticks left from the previous parameter would end the program's loop before it began.
  g_ticks.clear();
  qvo::headless::use(qvo::headless::Script{});
  EXPECT_EQ(qvo::headless::run_program(Ticks), 0);
  DWORD p = GetParam().every;
  // Ticks must fall on exact multiples, without drift: 55 gives 55, 110, 165 and 220.
  EXPECT_EQ(g_ticks, (std::vector<DWORD>{p, 2 * p, 3 * p, 4 * p})) << "asked for " << GetParam().asked;
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

INSTANTIATE_TEST_SUITE_P(Periods, Timers,
                         ::testing::Values(PeriodCase{0, 16}, PeriodCase{1, 16}, PeriodCase{15, 16},
                                           PeriodCase{16, 16}, PeriodCase{17, 17}, PeriodCase{55, 55},
                                           PeriodCase{1000, 1000}));

}  // namespace
