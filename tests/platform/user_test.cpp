// The window manager's rules that the programs rely on, run on the headless driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/instance.h"
#include "kernel/runtime.h"
#include "support/harness.h"
#include "support/sandbox.h"
#include "testing/harness.h"
#include "user/wm.h"

namespace {

// The programs are lambdas turned into plain function pointers and cannot capture, so they share
// the log and the window with the tests through globals.
std::vector<std::string> g_log;
HWND g_hwnd;

// An empty name keeps a message out of the log, so the expected lists need not mention the other
// messages a window receives.
std::string name_of(UINT m) {
  switch (m) {
    case WM_CREATE:
      return "create";
    case WM_PAINT:
      return "paint";
    case WM_TIMER:
      return "timer";
    case WM_DESTROY:
      return "destroy";
    case WM_QUERYOPEN:
      return "queryopen";
    case WM_SYSCOMMAND:
      return "syscommand";
    case WM_KEYDOWN:
      return "keydown";
    case WM_CHAR:
      return "char";
    case WM_USER:
      return "user";
    case WM_MOUSEWHEEL:
      return "wheel";
    case WM_MOUSEHWHEEL:
      return "hwheel";
    default:
      return "";
  }
}

// Logs the named messages and leaves nearly all of them to DefWindowProc. Only WM_PAINT and
// WM_QUERYOPEN are answered here.
LRESULT LogProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::string n = name_of(msg);
  if (!n.empty()) g_log.push_back(n);
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    // BeginPaint marks the window as painted; without it WM_PAINT would keep coming back.
    BeginPaint(hwnd, &ps);
    EndPaint(hwnd, &ps);
    return 0;
  }
  // Zero refuses the opening, so a minimised window stays an icon.
  if (msg == WM_QUERYOPEN) return 0;
  // back() is the entry this same call has just pushed. That holds because name_of gives a name to
  // WM_SYSCOMMAND and to both wheel messages.
  if (msg == WM_SYSCOMMAND) g_log.back() += " " + std::to_string(wParam);
  // The turn and both coordinates go through int16_t so that negative values keep their sign:
  // 65416 is logged as -120.
  if (msg == WM_MOUSEWHEEL || msg == WM_MOUSEHWHEEL)
    g_log.back() += " " + std::to_string(int16_t(wParam)) + " at " +
                    std::to_string(int16_t(LOWORD(uint32_t(lParam)))) + "," +
                    std::to_string(int16_t(HIWORD(uint32_t(lParam))));
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// The window covers x from 10 to 209 and y from 10 to 109, which the scripted pointer positions
// rely on. WM_CREATE is logged before the handle is returned.
HWND make_window(DWORD style = WS_OVERLAPPEDWINDOW) {
  WNDCLASS wc;
  wc.lpfnWndProc = LogProc;
  wc.lpszClassName = "Log";
  wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
  RegisterClass(&wc);
  return CreateWindow("Log", "Log", style, 10, 10, 200, 100, 0, 0, 1, nullptr);
}

// Runs until GetMessage takes a quit and returns that quit's code. One call uses up one quit, so a
// program that destroys its window needs one more pump.
int pump() {
  MSG msg;
  while (GetMessage(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  return int(msg.wParam);
}

// Installs the script before starting the program, so that its commands are in place when the
// virtual clock starts to run.
int run(int (*program)(HINSTANCE, HINSTANCE, LPSTR, int), std::vector<qvo::headless::Command> commands = {}) {
  qvo::headless::Script s;
  s.commands = std::move(commands);
  qvo::headless::use(std::move(s));
  return qvotest::run_checked(program);
}

// Makes a command that calls fn at virtual time t, which lets a test look at the layer while the
// program sits in its message loop.
qvo::headless::Command at(uint64_t t, std::function<void()> fn) {
  qvo::headless::Command c;
  c.at = t;
  c.action = qvo::headless::Action::Call;
  c.fn = std::move(fn);
  return c;
}

class User : public ::testing::Test {
 protected:
  void SetUp() override { g_log.clear(); }
  qvotest::Sandbox sandbox;
};

TEST_F(User, RetrievesPostedThenPaintThenTimerAndSendsAtOnce) {
  int code = run(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    g_hwnd = make_window();
    EXPECT_EQ(g_log, std::vector<std::string>{"create"}) << "WM_CREATE arrives inside CreateWindow";
    ShowWindow(g_hwnd, SW_SHOW);
    UpdateWindow(g_hwnd);
    EXPECT_EQ(g_log.back(), "paint") << "UpdateWindow paints inside the call";
    g_log.clear();
    // Timer, paint and posted message are requested in the reverse of the order in which they
    // should be retrieved, so the result shows priority and not the order of asking.
    SetTimer(g_hwnd, 7, 1, nullptr);
    InvalidateRect(g_hwnd, nullptr, FALSE);
    PostMessage(g_hwnd, WM_USER, 0, 0);
    SendMessage(g_hwnd, WM_USER, 0, 0);
    EXPECT_EQ(g_log, std::vector<std::string>{"user"}) << "SendMessage runs the procedure at once";
    MSG msg;
    // Takes exactly three messages. The log already holds the sent "user", so the posted one, the
    // paint and the timer make four entries.
    for (int i = 0; i < 3 && GetMessage(&msg, 0, 0, 0); ++i) DispatchMessage(&msg);
    EXPECT_EQ(g_log, (std::vector<std::string>{"user", "user", "paint", "timer"}));
    KillTimer(g_hwnd, 7);
    DestroyWindow(g_hwnd);
    // LogProc posts quit code 0 on WM_DESTROY, so pump() returns 0. The added 5 shows that the
    // program's own return value reaches the caller.
    return pump() + 5;
  });
  EXPECT_EQ(code, 5);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

TEST_F(User, QuitEndsTheInnermostLoopAndEachQuitEndsOneLoop) {
  int code = run(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    g_hwnd = make_window();
    // The quit is requested right after this message is posted, yet pump() must still deliver the
    // message before it returns 3.
    PostMessage(g_hwnd, WM_USER, 0, 0);
    PostQuitMessage(3);
    int inner = pump();
    EXPECT_EQ(inner, 3);
    EXPECT_EQ(g_log.back(), "user") << "posted messages come before the quit";
    // Two quits are posted for two loops. Were they merged into one, the second pump() would find
    // nothing to end it.
    PostQuitMessage(4);
    PostQuitMessage(4);
    pump();
    int outer = pump();
    // Destroying the window posts another quit, with code 0, which the next pump() takes. The
    // result was saved before that, so the program still returns 4.
    DestroyWindow(g_hwnd);
    pump();
    return outer;
  });
  EXPECT_EQ(code, 4);
}

TEST_F(User, TimersRunOnTheVirtualClockAndEndWithTheirWindow) {
  run(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    g_hwnd = make_window();
    DWORD start = timeGetTime();
    EXPECT_EQ(SetTimer(g_hwnd, 1, 1000, nullptr), 1);
    MSG msg;
    std::vector<DWORD> when;
    while (when.size() < 3 && GetMessage(&msg, 0, 0, 0)) {
      if (msg.message == WM_TIMER) when.push_back(timeGetTime() - start);
      DispatchMessage(&msg);
    }
    EXPECT_EQ(when, (std::vector<DWORD>{1000, 2000, 3000}));
    // Starts at 1 because timer 1 is still running. Ids 101 to 131 then succeed, which brings the
    // count to 32, and id 132 is refused.
    int made = 1;
    while (SetTimer(g_hwnd, UINT(100 + made), 10, nullptr)) ++made;
    EXPECT_EQ(made, 32) << "the system has 32 timers";
    EXPECT_TRUE(KillTimer(g_hwnd, 1));
    EXPECT_FALSE(KillTimer(g_hwnd, 1));
    // The 31 timers from the loop are still running here; the leak check after the run relies on
    // the window taking them with it.
    DestroyWindow(g_hwnd);
    pump();
    return 0;
  });
  EXPECT_TRUE(qvo::headless::leaks().empty()) << "destroying the window ended its timers";
}

std::vector<std::pair<HWND, UINT>> g_seen;
HOOKPROCFN g_next;
// For WH_GETMESSAGE lParam points to the retrieved message. It is noted first and then passed on
// to the hook that was there before, kept in g_next.
void RecordHook(int code, WPARAM wParam, LPARAM lParam) {
  const MSG* m = reinterpret_cast<const MSG*>(lParam);
  g_seen.emplace_back(m->hwnd, m->message);
  DefHookProc(code, wParam, lParam, &g_next);
}

TEST_F(User, TheHookSeesRetrievedMessagesAndOtherProgramsActivity) {
  g_seen.clear();
  // Stands for input in another program, which the hook sees as a WM_KEYDOWN without a window.
  qvo::headless::Command activity;
  activity.at = 200;
  activity.action = qvo::headless::Action::Activity;
  run(
      +[](HINSTANCE, HINSTANCE, LPSTR, int) {
        g_hwnd = make_window();
        g_next = SetWindowsHook(WH_GETMESSAGE, RecordHook);
        EXPECT_EQ(g_next, nullptr);
        SetTimer(g_hwnd, 1, 100, nullptr);
        return pump();
      },
      {at(150, [] { PostMessage(g_hwnd, WM_USER, 0, 0); }), activity, at(250, [] {
         EXPECT_TRUE(UnhookWindowsHook(WH_GETMESSAGE, RecordHook));
         PostMessage(g_hwnd, WM_USER + 1, 0, 0);
         KillTimer(g_hwnd, 1);
         DestroyWindow(g_hwnd);
       })});
  // The timer fires at 100, the posted message comes at 150, and the activity at 200 is seen
  // before the timer's second tick. The hook goes at 250, so WM_USER + 1 is not in the list.
  std::vector<std::pair<HWND, UINT>> expected = {
      {g_hwnd, WM_TIMER}, {g_hwnd, WM_USER}, {0, WM_KEYDOWN}, {g_hwnd, WM_TIMER}};
  EXPECT_EQ(g_seen, expected) << "nothing reaches the hook once it is removed";
}

TEST_F(User, IconOpensItsSystemMenuAndADoubleClickAsksToOpenIt) {
  qvo::headless::Script s;
  // The icon sits at the bottom left of the 1024 x 768 screen.
  std::string text =
      "at 100 click left 50 730\n"  // opens the system menu
      "at 200 key escape\n"         // closes it
      "at 1000 dblclick left 50 730\n"
      "at 2000 click left 50 730\n"
      "at 2100 key c\n";  // Close, by its mnemonic
  std::string error;
  auto parsed = qvo::headless::parse(text, &error);
  ASSERT_TRUE(parsed) << error;
  // Time 150 falls between the click at 100 and the Escape at 200, while the menu should be open.
  parsed->commands.push_back(at(150, [] {
    EXPECT_NE(qvo::user::state().menu, 0) << "a click opened the menu";
    EXPECT_EQ(GetActiveWindow(), 0) << "the menu does not take the activation";
  }));
  // Time 1500 is after the double click and before the click at 2000 that opens the menu again.
  parsed->commands.push_back(at(1500, [] {
    EXPECT_EQ(qvo::user::state().menu, 0);
    EXPECT_TRUE(IsIconic(g_hwnd)) << "WM_QUERYOPEN returned 0: the window stays an icon";
  }));
  qvo::headless::use(std::move(*parsed));
  int code = qvotest::run_checked(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    g_hwnd = make_window();
    // The program adds its own items to the system menu; the script's key c must still reach Close
    // among them.
    HMENU m = GetSystemMenu(g_hwnd, FALSE);
    AppendMenu(m, MF_SEPARATOR, 0, nullptr);
    AppendMenu(m, MF_STRING, 102, "&Setup");
    // Shows the window as an icon without activating it, which is why the check at 150 can expect
    // no active window.
    ShowWindow(g_hwnd, SW_SHOWMINNOACTIVE);
    UpdateWindow(g_hwnd);
    EXPECT_TRUE(IsIconic(g_hwnd));
    EXPECT_EQ(GetActiveWindow(), 0);
    return pump();
  });
  EXPECT_EQ(code, 0);
  EXPECT_NE(std::find(g_log.begin(), g_log.end(), "queryopen"), g_log.end());
  // LogProc appends wParam in decimal, so the expected entry is built from SC_CLOSE in the same
  // way.
  EXPECT_NE(std::find(g_log.begin(), g_log.end(), "syscommand " + std::to_string(SC_CLOSE)), g_log.end());
  EXPECT_EQ(g_log.back(), "destroy");
}

// A notch of the wheel reaches the window under the pointer as one message with
// its direction and screen point, without activating it; over no window of ours
// only the hook sees it, as another program's button.
std::vector<UINT> g_hooked;
// A message without a window is another program's activity. The range leaves out plain pointer
// moves and keeps buttons and wheels.
void HookedOthers(int, WPARAM, LPARAM lParam) {
  const MSG* m = reinterpret_cast<const MSG*>(lParam);
  if (!m->hwnd && m->message > WM_MOUSEMOVE && m->message <= WM_MOUSEHWHEEL) g_hooked.push_back(m->message);
}

TEST_F(User, AWheelNotchGoesToTheWindowUnderThePointer) {
  std::string error;
  auto parsed = qvo::headless::parse(
      "at 100 wheel up 50 40\nat 200 wheel down 50 40\nat 300 wheel left 60 50\nat 400 wheel right 60 50\n"
      "at 500 wheel down 600 600\n",
      &error);
  ASSERT_TRUE(parsed) << error;
  // Runs after the last wheel command at 500. Destroying the window posts the quit that ends the
  // program's loop.
  parsed->commands.push_back(at(600, [] {
    EXPECT_EQ(GetActiveWindow(), 0) << "a wheel turn does not activate";
    DestroyWindow(g_hwnd);
  }));
  qvo::headless::use(std::move(*parsed));
  g_hooked.clear();
  int code = qvotest::run_checked(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    // The points 50,40 and 60,50 lie inside this window and 600,600 outside it, so the last notch
    // belongs to no window of ours.
    g_hwnd = make_window(WS_POPUP);
    ShowWindow(g_hwnd, SW_SHOWNOACTIVATE);
    UpdateWindow(g_hwnd);
    SetWindowsHook(WH_GETMESSAGE, HookedOthers);
    // Drops the create and paint entries, so that only wheel messages and the final destroy
    // remain.
    g_log.clear();
    int code = pump();
    UnhookWindowsHook(WH_GETMESSAGE, HookedOthers);
    return code;
  });
  EXPECT_EQ(code, 0);
  g_log.pop_back();  // destroy
  EXPECT_EQ(g_log, (std::vector<std::string>{"wheel 120 at 50,40", "wheel -120 at 50,40",
                                             "hwheel -120 at 60,50", "hwheel 120 at 60,50"}));
  // The four turns over the window carry its handle and are passed over. Only the fifth counts,
  // and it arrives as a middle button press.
  EXPECT_EQ(g_hooked, std::vector<UINT>{WM_MBUTTONDOWN});
}

TEST_F(User, ADrawingContextOutlivingItsWindowDrawsNothing) {
  run(+[](HINSTANCE, HINSTANCE, LPSTR, int) -> int {
    g_hwnd = make_window(WS_POPUP);
    ShowWindow(g_hwnd, SW_SHOW);
    HDC dc = GetDC(g_hwnd);
    EXPECT_NE(dc, 0);
    RECT r{0, 0, 10, 10};
    // The same call has to succeed first, so that the 0 below can be put down to the window's end.
    EXPECT_NE(FillRect(dc, &r, HBRUSH(GetStockObject(BLACK_BRUSH))), 0);
    DestroyWindow(g_hwnd);  // its surface goes with it
    EXPECT_EQ(FillRect(dc, &r, HBRUSH(GetStockObject(BLACK_BRUSH))), 0);
    // The context still belongs to the caller after its window has gone and must be given back, or
    // the leak check below would find it.
    EXPECT_EQ(ReleaseDC(g_hwnd, dc), 1);
    return pump();
  });
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

TEST(Script, MalformedLinesNameTheirLine) {
  struct Case {
    const char* text;
    const char* error;  // empty when the script is good
  };
  const Case cases[] = {
      {"screen 800 600\nclock 2147480000\ncalendar 12345\nat 2147481000 key space # comment\n", ""},
      {"at 10 type 45\nat 20 move 1 2\nat 30 click right 3 4\nat 40 dblclick left 5 6\n", ""},
      {"at 10 activity\nat 20 activate-other\nat 30 shot out/a.png\nat 40 quit\n", ""},
      {"\n# only comments\n", ""},
      {"at 10 key\n", "line 1:"},
      {"at 10 key space\nat 20 jump\n", "line 2: unknown action"},
      {"\n\nat x key space\n", "line 3:"},
      {"screen 0 768\n", "line 1: screen"},
      {"at 10 click left 1\n", "line 1: click"},
      {"at 10 click sideways 1 2\n", "line 1: click"},
      {"at 10 wheel up 1 2\nat 20 wheel down 3 4\nat 30 wheel left 5 6\nat 40 wheel right 7 8\n", ""},
      {"at 10 wheel middle 1 2\n", "line 1: wheel"},
      {"at 10 wheel down 1\n", "line 1: wheel"},
      {"clock 1000\nat 10 quit\n", "line 2: at 10 lies before"},
      {"frobnicate\n", "line 1: unknown command"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto s = qvo::headless::parse(c.text, &error);
    if (*c.error == 0) {
      EXPECT_TRUE(s) << c.text << " -> " << error;
    } else {
      EXPECT_FALSE(s) << c.text;
      // rfind from position 0 tests for a prefix: the message must begin with the expected text,
      // and what follows it is free.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
    }
  }
}

// A program that ends before a scheduled check leaves it unrun, and the harness
// says which, so that the test that scheduled it can fail.
TEST(Script, ChecksThatNeverRanAreReported) {
  qvotest::Sandbox sandbox;
  // The scheduled functions hold a reference to this counter, so it has to outlive the run.
  int ran = 0;
  qvo::headless::Script s;
  s.commands = {qvotest::call(100, [&] { ++ran; }),
                qvotest::call(
                    500, [&] { ++ran; }, "after the end"),
                qvotest::call(900, [&] { ++ran; })};
  qvo::headless::use(std::move(s));
  // The program waits until the clock reaches 300 and then returns, so the check at 100 runs and
  // those at 500 and 900 do not.
  qvo::headless::run_program(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    while (timeGetTime() < 300) timeWaitPast(timeGetTime());
    return 0;
  });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(
      qvo::headless::unrun_calls(),
      (std::vector<std::string>{"the check at 500 (after the end) never ran", "the check at 900 never ran"}));
  // A second run with an empty script shows that the report starts afresh and does not add to the
  // last one.
  qvo::headless::use(qvo::headless::Script{});
  qvo::headless::run_program(+[](HINSTANCE, HINSTANCE, LPSTR, int) { return 0; });
  EXPECT_TRUE(qvo::headless::unrun_calls().empty()) << "each run reports its own";
}

TEST(Crt, GeneratorAndConversions) {
  // The four values below follow from this seed in order, because the generator carries its state
  // from one call to the next.
  crt::srand(0);
  EXPECT_EQ(crt::rand(), 0);
  EXPECT_EQ(crt::rand(), 346);
  EXPECT_EQ(crt::rand(), 130);
  EXPECT_EQ(crt::rand(), 10982);
  struct {
    const char* text;
    long value;
  } cases[] = {{"45", 45}, {"  45x", 45}, {"-7", -7},      {"+8", 8},
               {"", 0},    {"abc", 0},    {" \t12 3", 12}, {"4294967297", 1}};
  // Leading blanks and a sign are accepted, and reading stops at the first other character. The
  // last case is 2 to the 32nd plus 1 and keeps only its low 32 bits, giving 1.
  for (auto& c : cases) EXPECT_EQ(crt::atol(c.text), c.value) << c.text;
}

TEST(Text, WsprintfFormats) {
  char buf[64];
  struct {
    int n;
    const char* expected;
  } cases[] = {{0, "BackgroundF0"}, {6, "BackgroundF6"}, {-3, "BackgroundF-3"}};
  for (auto& c : cases) {
    wsprintf(buf, "BackgroundF%i", c.n);
    EXPECT_STREQ(buf, c.expected);
  }
  wsprintf(buf, "%s,%i", "1", 103);
  EXPECT_STREQ(buf, "1,103");
  // One call covers a sign, an unsigned value, right alignment in 5, left alignment in 3 and zero
  // padding to 3.
  wsprintf(buf, "%d|%u|%5d|%-3d|%03d", -20, 65535u, 42, 7, 5);
  EXPECT_STREQ(buf, "-20|65535|   42|7  |005");
}

TEST_F(User, ASecondCopyIsRecognisedPerUserAndDisplay) {
  // No program is run here, so the headless driver is installed by hand.
  qvo::headless::install();
  qvo::InstanceLock first("qvosaver");
  EXPECT_FALSE(first.previous());
  // The first lock is still alive at this point, so a second one of the same name must see it,
  // even within one process.
  qvo::InstanceLock second("qvosaver");
  EXPECT_TRUE(second.previous());
  qvo::InstanceLock other("qvomod");
  EXPECT_FALSE(other.previous()) << "each program has its own lock";
}

}  // namespace
