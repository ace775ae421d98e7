// The dialog controls: EDIT, STATIC and our own drawing of the custom classes
// BorBtn, BorRadio, BorCheck and BorShade, and what they share: the colours a
// control asks its dialog for, and the 3-D drawing.
#pragma once

#include "user/wm.h"

namespace qvo::user {

constexpr const char *kEditClass = "EDIT", *kStaticClass = "STATIC", *kButtonClass = "BorBtn",
                     *kRadioClass = "BorRadio", *kCheckClass = "BorCheck", *kShadeClass = "BorShade";

// Control messages the programs never send themselves.
constexpr UINT EM_SETSEL = WM_USER + 1;  // lParam MAKELPARAM(start, end); end 0xFFFF is the end of the text
constexpr UINT BM_CLICK = 0x00F5;        // as if the user clicked the button
constexpr WORD EN_CHANGE = 0x0300;

// WM_GETDLGCODE: what a control wants of the keyboard, and what kind it is.
constexpr LRESULT DLGC_WANTARROWS = 0x0001, DLGC_WANTTAB = 0x0002, DLGC_WANTALLKEYS = 0x0004,
                  DLGC_HASSETSEL = 0x0008, DLGC_DEFPUSHBUTTON = 0x0010, DLGC_UNDEFPUSHBUTTON = 0x0020,
                  DLGC_RADIOBUTTON = 0x0040, DLGC_WANTCHARS = 0x0080, DLGC_STATIC = 0x0100,
                  DLGC_BUTTON = 0x2000;

constexpr DWORD SS_NOPREFIX = 0x0080;
// BorShade styles: a recessed frame behind a group, a horizontal dividing line.
constexpr DWORD kShadeGroup = 1, kShadeLine = 2;

void register_control_classes();  // all of them: each file registers its own below
void register_button_classes();
void register_edit_class();
void register_control(const char* name, WNDPROCFN proc);

// The 3-D palette.
constexpr COLORREF kFace = RGB(192, 192, 192), kShadow = RGB(128, 128, 128), kLight = RGB(255, 255, 255),
                   kBlack = RGB(0, 0, 0);

// What a control paints with: the brush and DC colours its dialog answers to
// WM_CTLCOLOR, or the control's defaults when the answer is 0.
class Colours {
 public:
  Colours(HWND control, HDC dc, WORD kind, COLORREF brush, COLORREF bk, COLORREF text);
  ~Colours();
  Colours(const Colours&) = delete;
  Colours& operator=(const Colours&) = delete;
  HBRUSH brush() const { return brush_; }

 private:
  HBRUSH brush_ = 0;
  bool own_ = false;
};

// A DC over the whole control, its border included; ReleaseDC ends it.
HDC control_dc(HWND h);
RECT window_box(HWND h);  // {0, 0, width, height}

void fill(HDC dc, RECT r, COLORREF c);
// A ring one pixel wide: tl on the top and left edges, br on the bottom and right.
void ring(HDC dc, RECT r, COLORREF tl, COLORREF br);
void focus_rect(HDC dc, RECT r);  // dotted, in the DC's text colour

}  // namespace qvo::user
