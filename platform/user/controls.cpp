// What the controls share (their colours, a DC over the whole control, the 3-D
// drawing), and the two plain ones: STATIC text and the BorShade frames.
#include "user/controls.h"

#include <algorithm>

#include "gdi/gdi_internal.h"

namespace qvo::user {

// The defaults go onto the DC before the parent is asked, so a dialog that returns a brush but
// sets only one colour, or none, still leaves usable text and background colours.
Colours::Colours(HWND control, HDC dc, WORD kind, COLORREF brush, COLORREF bk, COLORREF text) {
  SetBkColor(dc, bk);
  SetTextColor(dc, text);
  HWND parent = GetParent(control);
  // Only a window with a parent asks. Without one, brush_ stays 0 and the defaults below apply.
  if (Window* w = window(control); w && w->parent)
    brush_ = HBRUSH(send(parent, WM_CTLCOLOR, dc, MAKELPARAM(control, kind)));
  if (!brush_) {
    // No answer: the control's own colours, whatever the dialog did to the DC.
    SetBkColor(dc, bk);
    SetTextColor(dc, text);
    brush_ = CreateSolidBrush(brush);
    // Marks the brush as made here. A brush the dialog returned belongs to the dialog, and the
    // destructor must not delete it.
    own_ = true;
  }
}

Colours::~Colours() {
  if (own_) DeleteObject(brush_);
}

RECT window_box(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  return RECT{0, 0, r.right - r.left, r.bottom - r.top};
}

// Returns 0 for a control that is not visible or whose top-level window has no surface, so callers
// must test the result before drawing.
HDC control_dc(HWND h) {
  Window* w = window(h);
  Window* top = toplevel_of(w);
  if (!w || !top->surface || !IsWindowVisible(h)) return 0;
  POINT o = client_origin_on_surface(*w);
  RECT c = client_in_window(*w);
  gdi::Target t;
  t.surface = top->surface.get();
  // Steps back from the client origin to the control's outer corner. With the client at (101, 51)
  // on the surface and a border of 1, drawing starts at (100, 50).
  t.ox = o.x - c.left, t.oy = o.y - c.top;
  RECT box = window_box(h);
  t.clip = drv::Rect{t.ox, t.oy, t.ox + box.right, t.oy + box.bottom};
  clip_to_parents(*w, t.clip);
  return gdi::create_window_dc(t);
}

void fill(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  FillRect(dc, &r, b);
  DeleteObject(b);
}

// The top-right and bottom-left corner pixels take tl, because the br strips start one pixel in.
// Only the bottom-right corner takes br.
void ring(HDC dc, RECT r, COLORREF tl, COLORREF br) {
  fill(dc, RECT{r.left, r.top, r.right, r.top + 1}, tl);
  fill(dc, RECT{r.left, r.top, r.left + 1, r.bottom}, tl);
  fill(dc, RECT{r.left + 1, r.bottom - 1, r.right, r.bottom}, br);
  fill(dc, RECT{r.right - 1, r.top + 1, r.right, r.bottom}, br);
}

void focus_rect(HDC dc, RECT r) {
  // The text colour is read by setting a dummy one and putting the old one straight back.
  COLORREF c = SetTextColor(dc, 0);
  SetTextColor(dc, c);
  HBRUSH b = CreateSolidBrush(c);
  auto dot = [&](int x, int y) {
    RECT d{x, y, x + 1, y + 1};
    FillRect(dc, &d, b);
  };
  for (int x = r.left; x < r.right; x += 2) dot(x, r.top), dot(x, r.bottom - 1);
  for (int y = r.top; y < r.bottom; y += 2) dot(r.left, y), dot(r.right - 1, y);
  DeleteObject(b);
}

namespace {

// Text as the style aligns it, wrapped at words, on the dialog's static colours.
LRESULT static_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      // Drawing goes through control_dc and not the paint DC, so that the border is covered too.
      // BeginPaint and EndPaint run even when there is no DC.
      if (HDC dc = control_dc(hwnd)) {
        Window* w = window(hwnd);
        Colours colours(hwnd, dc, CTLCOLOR_STATIC, GetSysColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOW),
                        GetSysColor(COLOR_WINDOWTEXT));
        RECT r = window_box(hwnd);
        FillRect(dc, &r, colours.brush());
        // This must follow Colours, which sets the text colour itself and would undo the grey of a
        // disabled control.
        if (!w->enabled) SetTextColor(dc, kShadow);
        // The low two bits hold the alignment. A value other than SS_CENTER or SS_RIGHT falls to
        // the left.
        DWORD align = w->style & 3;
        UINT format = DT_WORDBREAK |
                      (align == SS_CENTER  ? DT_CENTER
                       : align == SS_RIGHT ? DT_RIGHT
                                           : DT_LEFT) |
                      (w->style & SS_NOPREFIX ? DT_NOPREFIX : 0);
        DrawText(dc, w->title.c_str(), -1, &r, format);
        ReleaseDC(hwnd, dc);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    // This answer makes can_focus in the dialog manager refuse the control, and lets a mnemonic in
    // its text pass the focus on.
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// Style 1: a recessed panel in the static colours, lying behind the group it
// frames. Style 2: a dividing line along its top edge, drawn over what is there.
LRESULT shade_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      if (HDC dc = control_dc(hwnd)) {
        RECT r = window_box(hwnd);
        if ((window(hwnd)->style & 0xF) == kShadeLine) {
          // A dark row above a light one reads as a groove. Nothing else is filled, so what lies
          // under the rest of the control stays.
          fill(dc, RECT{0, 0, r.right, 1}, kShadow);
          fill(dc, RECT{0, 1, r.right, 2}, kLight);
        } else {
          Colours colours(hwnd, dc, CTLCOLOR_STATIC, GetSysColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOW),
                          GetSysColor(COLOR_WINDOWTEXT));
          FillRect(dc, &r, colours.brush());
          // Shadow at the top left and light at the bottom right make the panel look sunken. The
          // ring comes after the fill, which would cover it.
          ring(dc, r, kShadow, kLight);
        }
        ReleaseDC(hwnd, dc);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

void register_control(const char* name, WNDPROCFN proc) {
  WNDCLASS wc;
  wc.lpfnWndProc = proc;
  wc.lpszClassName = name;
  wc.hCursor = LoadCursor(0, IDC_ARROW);
  RegisterClass(&wc);
}

// register_dialog_classes calls this, so the dialog class and the controls its templates name are
// registered together.
void register_control_classes() {
  register_control(kStaticClass, static_proc);
  register_control(kShadeClass, shade_proc);
  register_button_classes();
  register_edit_class();
}

}  // namespace qvo::user
