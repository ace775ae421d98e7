// The desktop's resolution sizes the system font, and with it the dialog units,
// the captions and the menus; at 96 dpi every length stays what it always was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "platform/resources.h"
#include "support/harness.h"
#include "support/sandbox.h"
#include "testing/harness.h"
#include "user/wm.h"

namespace {

// The simulated program's main window. SizesMain creates it and a timed call in measure destroys
// it, so it lives at file level, as does g_sizes, which the timed calls fill while the program
// runs its own message loop. One run goes from measure into SizesMain, through the message box and
// the icon's menu, and back with the lengths.
HWND g_main;

struct Sizes {
  int font = 0, base_x = 0;    // line height, average character width
  int caption = 0;             // SM_CYCAPTION
  int box_w = 0, box_h = 0;    // the message box, its whole window
  int ok_w = 0, ok_h = 0;      // its OK button (33 x 21 dialog units)
  int menu_w = 0, menu_h = 0;  // the icon's system menu
  int icon_w = 0, icon_h = 0;  // the icon
  // What of the icon is its label (light on the desktop's colour): the box around it.
  int label_w = 0, label_h = 0;
  bool operator==(const Sizes&) const = default;
};
// The timed calls write here and measure returns a copy once the program has ended.
Sizes g_sizes;

std::ostream& operator<<(std::ostream& o, const Sizes& s) {
  return o << "font " << s.font << " base " << s.base_x << " caption " << s.caption << " box " << s.box_w
           << "x" << s.box_h << " ok " << s.ok_w << "x" << s.ok_h << " menu " << s.menu_w << "x" << s.menu_h
           << " icon " << s.icon_w << "x" << s.icon_h << " label " << s.label_w << "x" << s.label_h;
}

// The message box is modal: WM_USER does not return until the box is closed, and meanwhile
// messages are handled by the box's own loop. Answering WM_QUERYOPEN with 0 refuses to restore the
// icon, so a click on it leaves it an icon.
LRESULT Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_USER:
      BWCCMessageBox(0, "The Screen Saver is already running.", "Message", MB_OK | MB_ICONINFORMATION);
      return 0;
    case WM_QUERYOPEN:
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

int SizesMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  WNDCLASS wc{};
  wc.lpfnWndProc = Proc;
  wc.lpszClassName = "Dpi";
  RegisterClass(&wc);
  g_main = CreateWindow("Dpi", "Icon", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                        CW_USEDEFAULT, 0, 0, inst, nullptr);
  // Shown as an icon and not activated, which gives the later click an icon to hit.
  ShowWindow(g_main, SW_SHOWMINNOACTIVE);
  UpdateWindow(g_main);
  // Posted, not sent, so that the box opens from the message loop below and not before it starts.
  PostMessage(g_main, WM_USER, 0, 0);
  MSG msg;
  while (GetMessage(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  // measure runs this program several times in one process, and each run registers the same class
  // name.
  UnregisterClass("Dpi", inst);
  return 0;
}

Sizes measure(int dpi) {
  g_sizes = Sizes{};
  std::string error;
  auto s = qvo::headless::parse("dpi " + std::to_string(dpi) +
                                    "\n"
                                    "at 200 key enter\n"          // ends the message box
                                    "at 300 click left 50 730\n"  // the icon's menu
                                    "at 500 key escape\n",
                                &error);
  EXPECT_TRUE(s) << error;
  if (!s) return {};
  s->commands.push_back(qvotest::call(100, [] {
    qvo::gdi::FontMetrics m = qvo::gdi::system_font_metrics();
    g_sizes.font = m.height, g_sizes.base_x = m.avg_char_width;
    g_sizes.caption = GetSystemMetrics(SM_CYCAPTION);
    RECT r;
    GetWindowRect(GetActiveWindow(), &r);
    g_sizes.box_w = r.right - r.left, g_sizes.box_h = r.bottom - r.top;
    GetWindowRect(GetDlgItem(GetActiveWindow(), IDOK), &r);
    g_sizes.ok_w = r.right - r.left, g_sizes.ok_h = r.bottom - r.top;
  }));
  s->commands.push_back(qvotest::call(250, [] {
    RECT r;
    GetWindowRect(g_main, &r);
    g_sizes.icon_w = r.right - r.left, g_sizes.icon_h = r.bottom - r.top;
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    // The label is the light text in the lower half, under the picture.
    auto light = [](uint32_t p) {
      return (p >> 16 & 0xFF) > 0xB0 && (p >> 8 & 0xFF) > 0xB0 && (p & 0xFF) > 0xB0;
    };
    for (int y = r.top + (r.bottom - r.top) / 2; y < r.bottom; y++)
      for (int x = r.left; x < r.right; x++)
        if (light(qvo::headless::pixel(x, y))) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    if (x1 >= 0) g_sizes.label_w = x1 - x0 + 1, g_sizes.label_h = y1 - y0 + 1;
  }));
  s->commands.push_back(qvotest::call(400, [] {
    RECT r;
    GetWindowRect(qvo::user::state().menu, &r);
    g_sizes.menu_w = r.right - r.left, g_sizes.menu_h = r.bottom - r.top;
  }));
  s->commands.push_back(qvotest::call(600, [] { DestroyWindow(g_main); }));
  qvo::headless::use(std::move(*s));
  EXPECT_EQ(qvotest::run_checked(SizesMain), 0);
  EXPECT_TRUE(qvo::headless::leaks().empty());
  return g_sizes;
}

class Dpi : public ::testing::Test {
 protected:
  qvotest::Sandbox sandbox;
};

TEST_F(Dpi, At96DpiEveryLengthIsAsBefore) {
  // The lengths of the 10-pixel font the layer has always used.
  Sizes at96 = measure(96);
  const Sizes expected{13, 6, 19, 251, 124, 49, 34, 190, 124, 96, 64, at96.label_w, at96.label_h};
  EXPECT_EQ(at96, expected);
}

TEST_F(Dpi, TheFontTheDialogUnitsTheCaptionTheMenuAndTheIconGrowWithTheResolution) {
  Sizes base = measure(96);
  for (int dpi : {144, 192}) {
    SCOPED_TRACE(dpi);
    Sizes big = measure(dpi);
    // Within a few pixels of the ratio: fonts round to whole pixels.
    auto near = [&](int at96, int got, const char* what) {
      double want = at96 * dpi / 96.0;
      EXPECT_NEAR(got, want, want * 0.12 + 1) << what << ": " << base << " / " << big;
    };
    near(base.font, big.font, "line height");
    near(base.base_x, big.base_x, "character width");
    near(base.caption, big.caption, "caption");
    near(base.box_w, big.box_w, "message box width");
    EXPECT_GT(big.box_h, base.box_h) << "message box height (its 32-pixel sign stays as it is)";
    near(base.ok_w, big.ok_w, "OK button width");
    near(base.ok_h, big.ok_h, "OK button height");
    near(base.menu_w, big.menu_w, "menu width");
    near(base.menu_h, big.menu_h, "menu height");
    // The icon grows with its label, which stays whole on its one line.
    near(base.icon_w, big.icon_w, "icon width");
    near(base.icon_h, big.icon_h, "icon height");
    near(base.label_w, big.label_w, "label width");
    near(base.label_h, big.label_h, "label height");
  }
}

// The tightest texts of qvosaver's Setup dialog, in their controls.
constexpr char kTight[] = R"(DIALOG 18 18 197 160 WS_POPUP | WS_CAPTION
CAPTION "Tight"
CONTROL BorCheck 106 "Stretch photo to fit screen" 16 94 96 10 BS_AUTOCHECKBOX | WS_TABSTOP
CONTROL STATIC 1 "Time until the screen blanks:" 16 9 104 8 SS_RIGHT | WS_GROUP
CONTROL STATIC 2 "Select for each photo." 59 109 73 8 SS_LEFT | WS_GROUP
CONTROL STATIC 3 "\"Save\" each setting, then click \"OK\" when all done." 12 120 173 8 SS_LEFT | WS_GROUP
)";
// The size leaves out the string's closing null. The entries are defined before the registrar,
// since objects in one file are initialised in order.
const qvo::res::Entry kEntries[] = {
    {5, 1, "Tight", reinterpret_cast<const uint8_t*>(kTight), sizeof kTight - 1},
};
const qvo::res::Registrar registrar(kEntries, std::size(kEntries));

// Returning 0 leaves each message to the dialog's default handling, so the dialog stays open until
// the timed call ends it.
LRESULT TightProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

LRESULT OpenerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (msg == WM_USER) {
    // Blocks until EndDialog. The opener is then destroyed, which ends the loop in TightMain.
    DialogBox(1, "Tight", hwnd, reinterpret_cast<FARPROC>(TightProc));
    DestroyWindow(hwnd);
    return 0;
  }
  if (msg == WM_DESTROY) PostQuitMessage(0);
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

int TightMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  WNDCLASS wc{};
  wc.lpfnWndProc = OpenerProc;
  wc.lpszClassName = "Opener";
  RegisterClass(&wc);
  HWND opener = CreateWindow("Opener", "Opener", WS_POPUP, 0, 0, 10, 10, 0, 0, inst, nullptr);
  PostMessage(opener, WM_USER, 0, 0);
  MSG msg;
  while (GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
  UnregisterClass("Opener", inst);
  return 0;
}

// Dialog units grow at least as much as the text does: what fits at 96 dpi (with
// no pixel to spare, as these texts do) fits at every resolution.
TEST_F(Dpi, TextThatFitsAt96DpiFitsAtEveryResolution) {
  for (int dpi : {96, 110, 120, 144, 168, 192, 240}) {
    SCOPED_TRACE(dpi);
    qvo::headless::Script s;
    s.dpi = dpi;
    s.commands.push_back(qvotest::call(100, [] {
      HWND dlg = GetActiveWindow();
      HDC dc = GetDC(dlg);
      // At 96 dpi the check box is 96 * 6 / 4 = 144 pixels wide, 130 of them for text. The static
      // controls are 8 * 13 / 8 = 13 pixels high, exactly one line.
      for (int id : {106, 1, 2, 3}) {
        HWND c = GetDlgItem(dlg, id);
        char text[128];
        GetWindowText(c, text, sizeof text);
        RECT r;
        GetClientRect(c, &r);
        // A check box's text follows its 11-pixel box and a 3-pixel gap.
        int room = r.right - (id == 106 ? qvo::gdi::system_font_scale(14) : 0);
        // The extent packs the width in the low word and the height in the high word. A client
        // rectangle starts at 0, 0, so right and bottom are the room available.
        EXPECT_LE(LOWORD(GetTextExtent(dc, text, int(std::strlen(text)))), room) << text;
        EXPECT_LE(HIWORD(GetTextExtent(dc, text, int(std::strlen(text)))), r.bottom) << text;
      }
      ReleaseDC(dlg, dc);
      EndDialog(dlg, 1);
    }));
    qvo::headless::use(std::move(s));
    EXPECT_EQ(qvotest::run_checked(TightMain), 0);
  }
}

// Modifiers are kept in the order written, with alt as VK_MENU. An empty script is valid and gives
// the default resolution.
TEST(DpiScript, TheDpiLineAndModifierKeys) {
  std::string error;
  auto s = qvo::headless::parse("dpi 192\nat 10 key alt+f4\nat 20 key shift+alt+tab\n", &error);
  ASSERT_TRUE(s) << error;
  EXPECT_EQ(s->dpi, 192);
  ASSERT_EQ(s->commands.size(), 2u);
  EXPECT_EQ(s->commands[0].key, VK_F4);
  EXPECT_EQ(s->commands[0].held, std::vector<uint16_t>{VK_MENU});
  EXPECT_EQ(s->commands[1].key, VK_TAB);
  EXPECT_EQ(s->commands[1].held, (std::vector<uint16_t>{VK_SHIFT, VK_MENU}));
  EXPECT_EQ(qvo::headless::parse("", &error)->dpi, 96) << "96 unless the script says";
  for (const char* bad : {"dpi\n", "dpi 0\n", "dpi 96 2\n", "dpi 2000\n", "at 10 key ctrl+x\n",
                          "at 10 key alt+\n", "at 10 key +f4\n"}) {
    EXPECT_FALSE(qvo::headless::parse(bad, &error)) << bad;
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the line number.
    EXPECT_EQ(error.rfind("line 1:", 0), 0u) << bad << " -> " << error;
  }
}

}  // namespace
