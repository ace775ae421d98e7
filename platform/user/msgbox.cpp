// The custom-control library's message box: a dialog of the dialog manager,
// centred and modal, with the information sign, the text and the OK button.
// Enter, Space, Escape or a click on OK ends it.
#include <algorithm>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "user/controls.h"
#include "user/dialog.h"

namespace qvo::user {
namespace {

constexpr int kIcon = 32;                    // pixels
constexpr int kMargin = 8, kGap = 6;         // dialog units
constexpr int kButtonW = 33, kButtonH = 21;  // the size of the dialogs' OK buttons
struct Sign {
  POINT at{};  // where the sign goes, client pixels
};
POINT& sign_at() { return runtime().get<Sign>().at; }

// The information sign: a blue disc with a white "i", drawn row by row.
void info_icon(HDC dc, int x0, int y0) {
  const int r = kIcon / 2;
  for (int y = 0; y < kIcon; ++y) {
    int dy = 2 * y + 1 - kIcon;
    int half = 0;
    while ((2 * half + 2) * (2 * half + 2) + dy * dy <= 4 * r * r) ++half;
    fill(dc, RECT{x0 + r - half, y0 + y, x0 + r + half, y0 + y + 1}, RGB(0, 64, 192));
  }
  fill(dc, RECT{x0 + r - 2, y0 + 7, x0 + r + 2, y0 + 11}, kLight);
  fill(dc, RECT{x0 + r - 2, y0 + 13, x0 + r + 2, y0 + 25}, kLight);
  fill(dc, RECT{x0 + r - 4, y0 + 13, x0 + r + 2, y0 + 15}, kLight);
  fill(dc, RECT{x0 + r - 4, y0 + 23, x0 + r + 4, y0 + 25}, kLight);
}

LRESULT box_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG: {
      RECT r, s = screen_rect();
      GetWindowRect(hwnd, &r);
      SetWindowPos(hwnd, HWND_TOP, (s.right - (r.right - r.left)) / 2, (s.bottom - (r.bottom - r.top)) / 2, 0,
                   0, SWP_NOSIZE | SWP_NOACTIVATE);
      return 1;  // the focus on OK
    }
    case WM_CTLCOLOR: {
      WORD kind = HIWORD(uint32_t(lParam));
      if (kind != CTLCOLOR_DLG && kind != CTLCOLOR_STATIC && kind != CTLCOLOR_MSGBOX) return 0;
      SetBkColor(HDC(wParam), kFace);
      SetTextColor(HDC(wParam), kBlack);
      return LRESULT(GetStockObject(LTGRAY_BRUSH));
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (dc) info_icon(dc, sign_at().x, sign_at().y);
      EndPaint(hwnd, &ps);
      return 1;
    }
    case WM_COMMAND:
      if (wParam == IDOK || wParam == IDCANCEL) EndDialog(hwnd, IDOK);
      return 0;
    default:
      (void)lParam;
      return 0;
  }
}

int to_units(int pixels, int base, int per) { return (pixels * per + base - 1) / base; }

}  // namespace
}  // namespace qvo::user

using namespace qvo;
using namespace qvo::user;

int BWCCMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
  (void)flags;  // one OK button and the information sign: all the programs ask for
  std::string body = text ? text : "";

  // Measure the text on a scratch surface so that the box fits it.
  drv::Surface scratch;
  scratch.resize(1, 1);
  gdi::Target t;
  t.surface = &scratch;
  HDC dc = gdi::create_window_dc(t);
  RECT measure{0, 0, gdi::system_font_scale(360), 0};
  if (dc) {
    DrawText(dc, body.c_str(), -1, &measure, DT_LEFT | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
    gdi::delete_window_dc(dc);
  }
  gdi::FontMetrics m = gdi::system_font_metrics();
  int bx = m.base_x64, by = m.height;  // bx in 1/64 pixel
  int iconW = to_units(kIcon * 64, bx, 4), iconH = to_units(kIcon, by, 8);
  int textW = std::max(to_units((measure.right - measure.left + 1) * 64, bx, 4), 60);
  int textH = std::max(to_units(measure.bottom - measure.top, by, 8), 8);
  int bodyH = std::max(iconH, textH);

  DialogTemplate box;
  box.caption = caption ? caption : "";
  box.style = WS_POPUP | WS_CAPTION;
  box.cx = kMargin + iconW + kGap + textW + kMargin;
  box.cy = kMargin + bodyH + kGap + kButtonH + kMargin;
  ControlTemplate label{
      kStaticClass,         body, -1, kMargin + iconW + kGap, kMargin + (bodyH - textH) / 2, textW, textH,
      SS_LEFT | SS_NOPREFIX};
  ControlTemplate ok{kButtonClass,
                     "OK",
                     IDOK,
                     (box.cx - kButtonW) / 2,
                     box.cy - kMargin - kButtonH,
                     kButtonW,
                     kButtonH,
                     BS_DEFPUSHBUTTON | WS_TABSTOP};
  box.controls = {label, ok};
  RECT icon = dialog_units(kMargin, kMargin + (bodyH - iconH) / 2, 0, 0);
  POINT outer = sign_at();
  sign_at() = POINT{icon.left, icon.top};
  int result = run_dialog(box, 0, owner, box_proc, 0);
  sign_at() = outer;
  return result == -1 ? 0 : result;
}
