// The custom-control library's message box: caption, the information icon, the
// text and an OK button, modal. Enter, Space, Escape or a click on OK ends it.
#include <algorithm>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "user/wm.h"

namespace qvo::user {
namespace {

constexpr const char* kBoxClass = "#32770box";
constexpr int kMargin = 16, kIcon = 32, kButtonW = 72, kButtonH = 26;

struct Box {
  std::string text;
  RECT textRect, button;
  bool done = false, pressed = false;
};
Box* g_box = nullptr;

void fill(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// The information sign: a blue disc with a white "i", drawn row by row.
void info_icon(HDC dc, int x0, int y0) {
  const int r = kIcon / 2;
  for (int y = 0; y < kIcon; ++y) {
    int dy = 2 * y + 1 - kIcon;
    int half = 0;
    while ((2 * half + 2) * (2 * half + 2) + dy * dy <= 4 * r * r) ++half;
    RECT row{x0 + r - half, y0 + y, x0 + r + half, y0 + y + 1};
    fill(dc, row, RGB(0, 64, 192));
  }
  fill(dc, RECT{x0 + r - 2, y0 + 7, x0 + r + 2, y0 + 11}, RGB(255, 255, 255));
  fill(dc, RECT{x0 + r - 2, y0 + 13, x0 + r + 2, y0 + 25}, RGB(255, 255, 255));
  fill(dc, RECT{x0 + r - 4, y0 + 13, x0 + r + 2, y0 + 15}, RGB(255, 255, 255));
  fill(dc, RECT{x0 + r - 4, y0 + 23, x0 + r + 4, y0 + 25}, RGB(255, 255, 255));
}

void button(HDC dc, RECT b, bool pressed) {
  fill(dc, b, RGB(0, 0, 0));
  RECT in{b.left + 1, b.top + 1, b.right - 1, b.bottom - 1};
  fill(dc, in, pressed ? RGB(128, 128, 128) : RGB(255, 255, 255));
  RECT face{in.left + 1, in.top + 1, in.right - (pressed ? 0 : 2), in.bottom - (pressed ? 0 : 2)};
  if (!pressed) fill(dc, RECT{in.left + 1, in.top + 1, in.right - 1, in.bottom - 1}, RGB(128, 128, 128));
  fill(dc, face, RGB(192, 192, 192));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  gdi::select_bold(dc, true);
  RECT t = b;
  if (pressed) OffsetRect(&t, 1, 1);
  DrawText(dc, "OK", -1, &t, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  gdi::select_bold(dc, false);
}

LRESULT box_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Box* box = g_box;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc && box) {
        RECT r;
        GetClientRect(hwnd, &r);
        fill(dc, r, RGB(192, 192, 192));
        info_icon(dc, kMargin, kMargin);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(0, 0, 0));
        RECT t = box->textRect;
        DrawText(dc, box->text.c_str(), -1, &t, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX);
        button(dc, box->button, box->pressed);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_KEYDOWN:
      if (box && (wParam == VK_RETURN || wParam == VK_SPACE || wParam == VK_ESCAPE)) box->done = true;
      return 0;
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP: {
      POINT p{int16_t(LOWORD(uint32_t(lParam))), int16_t(HIWORD(uint32_t(lParam)))};
      bool in = box && p.x >= box->button.left && p.x < box->button.right && p.y >= box->button.top &&
                p.y < box->button.bottom;
      if (!box) return 0;
      if (msg == WM_LBUTTONDOWN) {
        box->pressed = in;
        if (in) SetCapture(hwnd);
      } else {
        if (box->pressed && in) box->done = true;
        box->pressed = false;
        ReleaseCapture();
      }
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    case WM_SYSCOMMAND:
      if ((wParam & 0xFFF0) == SC_CLOSE && box) box->done = true;
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

void register_message_box_class() {
  WNDCLASS wc;
  wc.lpfnWndProc = box_proc;
  wc.lpszClassName = kBoxClass;
  RegisterClass(&wc);
}

// Runs the program's messages until done is set or WM_QUIT arrives (posted again for the outer loop).
void run_modal(const bool& done) {
  State& st = state();
  ++st.modalDepth;
  MSG msg;
  while (!done) {
    if (!GetMessage(&msg, 0, 0, 0)) {
      PostQuitMessage(int(msg.wParam));
      break;
    }
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  --st.modalDepth;
}

}  // namespace qvo::user

using namespace qvo;
using namespace qvo::user;

int BWCCMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
  (void)flags;  // one OK button and the information sign: all the programs ask for
  Box box;
  box.text = text ? text : "";
  Box* outer = g_box;
  g_box = &box;

  // Measure the text on a scratch surface so the box fits it.
  drv::Surface scratch;
  scratch.resize(1, 1);
  gdi::Target t;
  t.surface = &scratch;
  HDC dc = gdi::create_window_dc(t);
  RECT measure{0, 0, 360, 0};
  if (dc) {
    DrawText(dc, box.text.c_str(), -1, &measure, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
    gdi::delete_window_dc(dc);
  }
  int tw = std::max(measure.right - measure.left, 120), th = std::max(measure.bottom - measure.top, kIcon);
  int cw = kMargin + kIcon + kMargin + tw + kMargin;
  int ch = kMargin + th + kMargin + kButtonH + kMargin;
  int textTop = kMargin + std::max(0, (kIcon - (measure.bottom - measure.top)) / 2);
  box.textRect = RECT{2 * kMargin + kIcon, textTop, 2 * kMargin + kIcon + tw + 1, textTop + th};
  box.button = RECT{(cw - kButtonW) / 2, ch - kMargin - kButtonH, (cw + kButtonW) / 2, ch - kMargin};
  int w = cw + 4, h = ch + 4 + 18;
  RECT s = screen_rect();
  HWND hwnd = CreateWindow(kBoxClass, caption ? caption : "", WS_POPUP | WS_CAPTION, (s.right - w) / 2,
                           (s.bottom - h) / 2, w, h, owner, 0, 0, nullptr);
  if (hwnd) {
    ShowWindow(hwnd, SW_SHOW);
    UpdateWindow(hwnd);
    run_modal(box.done);
    DestroyWindow(hwnd);
  }
  g_box = outer;
  return hwnd ? IDOK : 0;
}

WORD BWCCGetVersion() { return 0x0200; }
