// The frame and caption that the layer draws around a top-level window: its own
// area for the pointer, and repainted without touching what the client shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/runtime.h"
#include "support/harness.h"
#include "support/sandbox.h"
#include "testing/harness.h"
#include "user/wm.h"

namespace {

constexpr COLORREF kClient = RGB(200, 30, 40);
constexpr uint32_t kClientPixel = 0xC81E28;    // kClient as the screen holds it
constexpr uint32_t kActiveCaption = 0x000080;  // the system's colours
constexpr uint32_t kInactiveCaption = 0x808080;
// The window: a caption bar and a 2-pixel frame, the client area from (102, 120).
constexpr int kX = 100, kY = 100, kW = 300, kH = 200;

HWND g_hwnd, g_other;
int g_paints;
struct Seen {
  UINT message;
  WPARAM wParam;
  int x, y;
  bool operator==(const Seen&) const = default;
};
std::vector<Seen> g_seen;       // the mouse messages the window received
std::vector<UINT> g_retrieved;  // what the hook saw, as the idle count would
HOOKPROCFN g_next;

void Hook(int code, WPARAM wParam, LPARAM lParam) {
  g_retrieved.push_back(reinterpret_cast<const MSG*>(lParam)->message);
  DefHookProc(code, wParam, lParam, &g_next);
}

LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      ++g_paints;
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      RECT r;
      GetClientRect(hwnd, &r);
      HBRUSH b = CreateSolidBrush(kClient);
      FillRect(dc, &r, b);
      DeleteObject(b);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_NCMOUSEMOVE:
    case WM_NCLBUTTONDOWN:
    case WM_NCLBUTTONUP:
    case WM_NCRBUTTONDOWN:
      if (hwnd == g_hwnd)
        g_seen.push_back(
            Seen{msg, wParam, int16_t(LOWORD(uint32_t(lParam))), int16_t(HIWORD(uint32_t(lParam)))});
      break;
    case WM_DESTROY:
      if (hwnd == g_hwnd) PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

int FrameMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  WNDCLASS wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "Framed";
  wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
  RegisterClass(&wc);
  g_hwnd = CreateWindow("Framed", "Framed", WS_POPUP | WS_CAPTION, kX, kY, kW, kH, 0, 0, inst, nullptr);
  g_other = CreateWindow("Framed", "Other", WS_POPUP | WS_CAPTION, 600, 100, 200, 100, 0, 0, inst, nullptr);
  ShowWindow(g_other, SW_SHOW);
  ShowWindow(g_hwnd, SW_SHOW);
  UpdateWindow(g_other);
  UpdateWindow(g_hwnd);
  g_next = SetWindowsHook(WH_GETMESSAGE, Hook);
  MSG msg;
  while (GetMessage(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  UnhookWindowsHook(WH_GETMESSAGE, Hook);
  UnregisterClass("Framed", inst);
  return 0;
}

int run(const std::string& lines, std::vector<qvo::headless::Command> calls) {
  std::string error;
  auto s = qvo::headless::parse(lines, &error);
  EXPECT_TRUE(s) << error;
  if (!s) return -1;
  for (auto& c : calls) s->commands.push_back(std::move(c));
  qvo::headless::use(std::move(*s));
  return qvotest::run_checked(FrameMain);
}

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen.clear(), g_retrieved.clear();
    g_paints = 0;
  }
  qvotest::Sandbox sandbox;
};

// Every way the activation changes repaints the caption, and the client area
// keeps what its last paint drew, without asking the program to paint again.
TEST_F(Frame, ACaptionRepaintLeavesTheClientAreaAlone) {
  struct Look {
    uint32_t caption, client;
  };
  std::vector<Look> looks;
  int paints = 0;
  auto look = [&] {
    looks.push_back(Look{qvo::headless::pixel(kX + 20, kY + 10), qvo::headless::pixel(kX + 150, kY + 100)});
  };
  run("at 200 activate-other\n"
      "at 400 click left 250 110\n"   // back, by its caption
      "at 600 click left 700 150\n",  // another window of the program
      {qvotest::call(100,
                     [&] {
                       paints = g_paints;
                       look();
                     }),
       qvotest::call(300, look), qvotest::call(500, look), qvotest::call(700, look), qvotest::call(800, [&] {
         EXPECT_EQ(g_paints, paints) << "nothing of the client area was lost";
         DestroyWindow(g_other);
         DestroyWindow(g_hwnd);
       })});
  ASSERT_EQ(looks.size(), 4u);
  const uint32_t captions[] = {kActiveCaption, kInactiveCaption, kActiveCaption, kInactiveCaption};
  for (size_t i = 0; i < looks.size(); ++i) {
    EXPECT_EQ(looks[i].caption, captions[i]) << "look " << i;
    EXPECT_EQ(looks[i].client, kClientPixel) << "look " << i;
  }
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// The pointer on the caption or the frame gives non-client messages with the
// screen point; only the client area gives the client messages that count as
// activity.
TEST_F(Frame, TheCaptionAndTheFrameAreTheNonClientArea) {
  run("at 100 move 250 110\n"  // caption
      "at 110 move 100 150\n"  // the outer frame line
      "at 120 move 101 250\n"  // the frame
      "at 130 move 250 299\n"  // the frame's bottom
      "at 140 move 250 150\n"  // client
      "at 150 click left 250 105\n"
      "at 160 click right 399 110\n",
      {qvotest::call(200, [] {
        EXPECT_EQ(SendMessage(g_hwnd, WM_NCHITTEST, 0, MAKELPARAM(250, 110)), HTCAPTION);
        EXPECT_EQ(SendMessage(g_hwnd, WM_NCHITTEST, 0, MAKELPARAM(150, 150)), HTCLIENT);
        EXPECT_EQ(SendMessage(g_hwnd, WM_NCHITTEST, 0, MAKELPARAM(101, 150)), HTBORDER);
        EXPECT_EQ(SendMessage(g_hwnd, WM_NCHITTEST, 0, MAKELPARAM(50, 50)), HTNOWHERE);
        DestroyWindow(g_other);
        DestroyWindow(g_hwnd);
      })});
  const std::vector<Seen> expected = {
      {WM_NCMOUSEMOVE, WPARAM(HTCAPTION), 250, 110},   {WM_NCMOUSEMOVE, WPARAM(HTBORDER), 100, 150},
      {WM_NCMOUSEMOVE, WPARAM(HTBORDER), 101, 250},    {WM_NCMOUSEMOVE, WPARAM(HTBORDER), 250, 299},
      {WM_MOUSEMOVE, 0, 250 - kX - 2, 150 - kY - 20},  {WM_NCMOUSEMOVE, WPARAM(HTCAPTION), 250, 105},
      {WM_NCLBUTTONDOWN, WPARAM(HTCAPTION), 250, 105}, {WM_NCLBUTTONUP, WPARAM(HTCAPTION), 250, 105},
      {WM_NCMOUSEMOVE, WPARAM(HTBORDER), 399, 110},    {WM_NCRBUTTONDOWN, WPARAM(HTBORDER), 399, 110},
  };
  EXPECT_EQ(g_seen, expected);
  size_t activity = 0;
  for (UINT m : g_retrieved) activity += m == WM_MOUSEMOVE || m == WM_LBUTTONDOWN || m == WM_RBUTTONDOWN;
  EXPECT_EQ(activity, 1u) << "only the move inside the client area";
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// Where the desktop leaves the drag to the layer (no window manager, the
// headless screen), a press on the caption drags the window with the pointer,
// the grip kept, until the button comes up; a press in the client area or on
// the frame moves nothing.
TEST_F(Frame, ADragByTheCaptionMovesTheWindowWithThePointer) {
  struct Case {
    const char* what;
    int x, y;    // the press
    int dx, dy;  // the drag
    POINT end;   // where the window is afterwards
  } cases[] = {
      {"caption", 250, 110, 130, 90, {kX + 130, kY + 90}},
      {"caption, up and left", 150, 105, -80, -60, {kX - 80, kY - 60}},
      {"client area", 250, 200, 130, 90, {kX, kY}},
      {"frame", 101, 250, 130, 90, {kX, kY}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_seen.clear();
    RECT moved{}, other{};
    POINT after_drag{};
    run("at 100 drag left " + std::to_string(c.x) + " " + std::to_string(c.y) + " " +
            std::to_string(c.x + c.dx) + " " + std::to_string(c.y + c.dy) +
            "\n"
            // The pointer goes on moving once the button is up: the window stays.
            "at 120 move 20 20\n",
        {qvotest::call(110, [&] { GetWindowRect(g_hwnd, &moved); }), qvotest::call(200, [&] {
           GetWindowRect(g_hwnd, &other);
           after_drag = POINT{other.left, other.top};
           DestroyWindow(g_other);
           DestroyWindow(g_hwnd);
         })});
    EXPECT_EQ(moved.left, c.end.x);
    EXPECT_EQ(moved.top, c.end.y);
    EXPECT_EQ(moved.right - moved.left, kW);
    EXPECT_EQ(after_drag.x, c.end.x) << "the window followed the pointer after the release";
    EXPECT_EQ(after_drag.y, c.end.y);
  }
}

}  // namespace
