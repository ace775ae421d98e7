// Default handling of messages, the non-client frame we draw ourselves, system
// metrics and colours.
#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "user/wm.h"

namespace qvo::user {
namespace {

// Supplies what a window gets when its own procedure does not act: answers to messages, a frame
// drawn by hand, hit areas, metrics and colours. DefWindowProc looks the window up and branches on
// the message; mouse questions for top-level windows go to hit_test, which like paint_nonclient
// takes the client rectangle from client_in_window, so what is drawn and what is hit agree.
// Activation only sets needFrame, and paint_nonclient clears it when it runs. Frame, caption,
// background brushes and GetSysColor share one colour table, indexed by the system colour numbers,
// so its order must stay.
constexpr COLORREF kSysColors[] = {
    RGB(192, 192, 192),  // 0 scroll bar
    RGB(58, 110, 165),   // 1 background (the desktop)
    RGB(0, 0, 128),      // 2 active caption
    RGB(128, 128, 128),  // 3 inactive caption
    RGB(192, 192, 192),  // 4 menu
    RGB(255, 255, 255),  // 5 window
    RGB(0, 0, 0),        // 6 window frame
    RGB(0, 0, 0),        // 7 menu text
    RGB(0, 0, 0),        // 8 window text
    RGB(255, 255, 255),  // 9 caption text
    RGB(192, 192, 192),  // 10 active border
    RGB(192, 192, 192),  // 11 inactive border
    RGB(128, 128, 128),  // 12 app workspace
    RGB(0, 0, 128),      // 13 highlight
    RGB(255, 255, 255),  // 14 highlight text
    RGB(192, 192, 192),  // 15 button face
    RGB(128, 128, 128),  // 16 button shadow
    RGB(128, 128, 128),  // 17 gray text
    RGB(0, 0, 0),        // 18 button text
};
constexpr int kColorCount = int(sizeof(kSysColors) / sizeof(kSysColors[0]));

void fill(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// Fills what lies inside outer and outside inner.
void ring(HDC dc, RECT outer, RECT inner, COLORREF c) {
  // The top and bottom strips take the full width and the sides only the rows between them, so no
  // corner is filled twice.
  fill(dc, RECT{outer.left, outer.top, outer.right, inner.top}, c);
  fill(dc, RECT{outer.left, inner.bottom, outer.right, outer.bottom}, c);
  fill(dc, RECT{outer.left, inner.top, inner.left, inner.bottom}, c);
  fill(dc, RECT{inner.right, inner.top, outer.right, inner.bottom}, c);
}

}  // namespace

// Works in window coordinates, with right and bottom edges outside: a window 100 wide is hit at x
// 0 to 99. The client area is tested first, then the caption, and whatever remains inside the
// window counts as border.
LRESULT hit_test(const Window& w, POINT screen) {
  int x = screen.x - w.rect.left, y = screen.y - w.rect.top;
  if (x < 0 || y < 0 || x >= w.rect.right - w.rect.left || y >= w.rect.bottom - w.rect.top) return HTNOWHERE;
  RECT c = client_in_window(w);
  if (x >= c.left && x < c.right && y >= c.top && y < c.bottom) return HTCLIENT;
  // WS_CAPTION is more than one bit and includes WS_BORDER, so the whole mask is compared; a plain
  // bordered window has no caption.
  bool caption = (w.style & WS_CAPTION) == WS_CAPTION && !w.iconic && !w.maximized;
  // The left border's width also serves as the top border's height, so the caption runs from row
  // c.left down to the client area.
  if (caption && x >= c.left && x < c.right && y >= c.left && y < c.top) return HTCAPTION;
  return HTBORDER;
}

void paint_nonclient(Window& w) {
  // Cleared before the early returns, so a window without a frame to draw does not stay marked.
  w.needFrame = false;
  if (w.iconic || w.maximized || !w.surface) return;
  RECT c = client_in_window(w);
  int wd = w.rect.right - w.rect.left, ht = w.rect.bottom - w.rect.top;
  // The client area fills the window, so there is no frame.
  if (c.left == 0 && c.top == 0 && c.right == wd && c.bottom == ht) return;
  gdi::Target t;
  t.surface = w.surface.get();
  t.clip = drv::Rect{0, 0, wd, ht};
  HDC dc = gdi::create_window_dc(t);
  if (!dc) return;
  // The frame only: what the client area shows stays, whatever changed the frame.
  RECT all{0, 0, wd, ht}, inner{1, 1, wd - 1, ht - 1};
  bool hasCaption = c.top > c.left;
  RECT body{c.left, hasCaption ? c.left : c.top, c.right, c.bottom};  // the caption and the client
  // A border of one pixel is all frame colour. A wider one gets one pixel of frame colour outside
  // and the border colour from there to the body.
  ring(dc, all, c.left >= 2 ? inner : body, kSysColors[6]);
  if (c.left >= 2) ring(dc, inner, body, kSysColors[10]);
  if (hasCaption) {
    bool active = state().active == w.hwnd;
    // The caption's last row is kept for a dividing line: with c.left 4 and c.top 23 the bar fills
    // rows 4 to 21 and the line is row 22.
    RECT cap{c.left, c.left, c.right, c.top - 1};
    fill(dc, cap, active ? kSysColors[2] : kSysColors[3]);
    RECT line{c.left, c.top - 1, c.right, c.top};
    fill(dc, line, kSysColors[6]);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kSysColors[9]);
    gdi::select_bold(dc, true);
    DrawText(dc, w.title.c_str(), -1, &cap, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
  gdi::delete_window_dc(dc);
}

}  // namespace qvo::user

using namespace qvo;
using namespace qvo::user;

// An unknown window answers 0 to everything. Dialogs also end here, for messages that neither
// their procedure nor dialog_proc answers.
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = window(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Nothing is drawn, but the pair marks the window as painted; without it the paint request
      // would stay pending.
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND: {
      HBRUSH b = w->background;
      if (!b) return 0;
      RECT r;
      GetClientRect(hwnd, &r);
      // A small brush value is not a handle but a system colour number plus one, so that 0 can
      // mean no brush: 6 selects entry 5, the window colour.
      if (b <= HBRUSH(kColorCount)) {
        fill(HDC(wParam), r, kSysColors[b - 1]);
      } else {
        FillRect(HDC(wParam), &r, b);
      }
      return 1;
    }
    case WM_NCHITTEST: {
      // The signed casts keep positions left of or above the screen's origin negative: 0xFFFF
      // becomes -1, not 65535.
      POINT at{int16_t(LOWORD(uint32_t(lParam))), int16_t(HIWORD(uint32_t(lParam)))};
      return w->parent ? (IsWindowVisible(hwnd) ? HTCLIENT : HTNOWHERE) : hit_test(*w, at);
    }
    case WM_NCLBUTTONDOWN:
      // The driver is asked to move the window first; begin_drag takes over only when it declines.
      if (wParam == HTCAPTION && !w->parent && w->drvId && !driver().begin_move(w->drvId))
        begin_drag(hwnd, POINT{int16_t(LOWORD(uint32_t(lParam))), int16_t(HIWORD(uint32_t(lParam)))});
      return 0;
    case WM_SETCURSOR:
      if (HWND(wParam) == hwnd) SetCursor(w->cursor);
      return 1;
    case WM_QUERYOPEN:
      return 1;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits are not part of the command and are masked off before the comparison.
      switch (wParam & 0xFFF0) {
        case SC_CLOSE:
          SendMessage(hwnd, WM_CLOSE, 0, 0);
          return 0;
        case SC_RESTORE:
        case SC_MAXIMIZE:
          if (w->iconic) {
            // An iconic window is asked first and stays an icon when its procedure answers 0.
            if (SendMessage(hwnd, WM_QUERYOPEN, 0, 0))
              ShowWindow(hwnd, wParam == SC_MAXIMIZE ? SW_SHOWMAXIMIZED : SW_RESTORE);
          } else {
            ShowWindow(hwnd, wParam == SC_MAXIMIZE ? SW_SHOWMAXIMIZED : SW_RESTORE);
          }
          return 0;
        case SC_MINIMIZE:
          ShowWindow(hwnd, SW_MINIMIZE);
          return 0;
        default:
          return 0;
      }
    case WM_ACTIVATE:
      // The caption's colour depends on which window is active, so the frame must be drawn again.
      if (!w->parent) w->needFrame = true;
      return 0;
    case WM_GETTEXT: {
      return GetWindowText(hwnd, reinterpret_cast<LPSTR>(lParam), wParam);
    }
    case WM_GETTEXTLENGTH:
      return GetWindowTextLength(hwnd);
    case WM_CTLCOLOR:
      SetBkColor(HDC(wParam), kSysColors[5]);
      SetTextColor(HDC(wParam), kSysColors[8]);
      // With 0 no brush is offered, and the asker uses its own colour; dialog_proc then fills with
      // the window colour.
      return 0;
    default:
      return 0;
  }
}

int GetSystemMetrics(int index) {
  // The right and bottom edges serve as width and height, which holds while the screen starts at
  // 0, 0.
  RECT s = screen_rect();
  switch (index) {
    case SM_CXSCREEN:
      return s.right;
    case SM_CYSCREEN:
      return s.bottom;
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    case SM_CYCAPTION:
      return gdi::system_font_scale(18) + 1;
    default:
      return 0;
  }
}

// An index outside the table gives 0, which is also black.
DWORD GetSysColor(int index) { return index >= 0 && index < kColorCount ? kSysColors[index] : 0; }
