// The single-line EDIT control: its text is the window text, of any length; a
// caret, a selection, typing, Backspace and Delete, Left, Right, Home and End
// (with Shift to select), and a click or a drag to place the caret.
#include <algorithm>

#include "user/controls.h"

namespace qvo::user {
namespace {

// The state WM_CREATE hangs on the window. The text stays in the window title, and these are byte
// offsets into it. The caret is the end that moves and the anchor the end that stays; when they
// are equal nothing is selected.
struct Edit final : Object {
  int caret = 0, anchor = 0;  // the selection runs between them
  int scroll = 0;             // the first character shown
  bool dragging = false;
};

constexpr int kPad = 2;                              // between the well's edge and the text
constexpr int kHighlight = 13, kHighlightText = 14;  // system colours of a selection

// Null until WM_CREATE has stored the state, or if the window's data is of another type, so
// callers test the result.
Edit* state_of(HWND h) {
  Window* w = window(h);
  return w ? dynamic_cast<Edit*>(w->data.get()) : nullptr;
}

// Where the text goes: inside the border and the sunken well.
RECT text_box(HWND h) {
  RECT r = window_box(h);
  // The 2 pixels are the two rings paint() draws. With a border the text starts 4 pixels in from
  // the left, without one 2; the padding applies only to the sides.
  int inset = window(h)->style & WS_BORDER ? 2 : 0;
  InflateRect(&r, -inset - kPad, -inset);
  return r;
}

int extent(HDC dc, const std::string& s, int from, int to) {
  return to > from ? LOWORD(GetTextExtent(dc, s.data() + from, to - from)) : 0;
}

// Scrolls just enough that the caret shows.
void keep_caret_visible(HDC dc, const std::string& text, Edit& e, int width) {
  // A caret left of the view pulls scroll back to it. The loop then drops characters from the left
  // until the caret fits, keeping one pixel for its bar. It ends at the latest when scroll reaches
  // the caret.
  e.scroll = std::clamp(e.scroll, 0, e.caret);
  while (e.scroll < e.caret && extent(dc, text, e.scroll, e.caret) > width - 1) ++e.scroll;
}

// The character boundary nearest to x (window coordinates).
int index_at(HWND h, int x) {
  Edit* e = state_of(h);
  HDC dc = control_dc(h);
  const std::string& text = window(h)->title;
  if (!e || !dc) {
    if (dc) ReleaseDC(h, dc);
    return 0;
  }
  // The search starts at the first character shown, so the result is never before it. On a tie the
  // earlier boundary stays: with boundaries at 10 and 18, x = 14 gives the one at 10.
  int left = text_box(h).left, best = e->scroll, bestDist = std::abs(x - left);
  for (int i = e->scroll + 1; i <= int(text.size()); ++i) {
    int d = std::abs(x - (left + extent(dc, text, e->scroll, i)));
    if (d < bestDist) best = i, bestDist = d;
  }
  ReleaseDC(h, dc);
  return best;
}

void changed(HWND h) {
  InvalidateRect(h, nullptr, FALSE);
  Window* w = window(h);
  // The parent is told by a direct send, so its handler runs before replace() returns and may
  // change this window. That is why edit_proc returns straight after a replace.
  if (w && w->parent) send(w->parent, WM_COMMAND, WPARAM(w->id), MAKELPARAM(h, EN_CHANGE));
}

// Replaces the selection with s.
void replace(HWND h, Edit& e, const std::string& s) {
  std::string& text = window(h)->title;
  // The caret may lie on either side of the anchor. In "hello" with anchor 4 and caret 1,
  // replacing with "x" gives "hxo" and puts both at 2.
  int from = std::min(e.caret, e.anchor), to = std::max(e.caret, e.anchor);
  text.replace(size_t(from), size_t(to - from), s);
  e.caret = e.anchor = from + int(s.size());
  changed(h);
}

void paint(HWND h, HDC dc, Edit& e) {
  Window* w = window(h);
  Colours colours(h, dc, CTLCOLOR_EDIT, GetSysColor(COLOR_WINDOW), GetSysColor(COLOR_WINDOW),
                  GetSysColor(COLOR_WINDOWTEXT));
  RECT r = window_box(h);
  if (w->style & WS_BORDER) {
    ring(dc, r, kShadow, kLight);
    InflateRect(&r, -1, -1);
    ring(dc, r, kBlack, kFace);
    InflateRect(&r, -1, -1);
  }
  FillRect(dc, &r, colours.brush());
  const std::string& text = w->title;
  RECT t = text_box(h);
  // This has to run before scroll is used below, as it may change it. Scrolling is settled only
  // here, so a handler that moves the caret just asks for a repaint.
  keep_caret_visible(dc, text, e, t.right - t.left);
  // Setting a dummy colour is how the present text colour is read back. It is restored for an
  // enabled control, and the caret bar uses it too.
  COLORREF ink = SetTextColor(dc, 0);
  SetTextColor(dc, w->enabled ? ink : kShadow);
  SetBkMode(dc, TRANSPARENT);
  const char* shown = text.c_str() + e.scroll;
  DrawText(dc, shown, -1, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  bool focused = GetFocus() == h;
  // A selection that starts left of the view is drawn from the first character shown.
  int from = std::max(std::min(e.caret, e.anchor), e.scroll), to = std::max(e.caret, e.anchor);
  int lineHeight = HIWORD(GetTextExtent(dc, "", 0));
  int top = t.top + (t.bottom - t.top - lineHeight) / 2;
  if (focused && to > from) {
    RECT sel{t.left + extent(dc, text, e.scroll, from), top, t.left + extent(dc, text, e.scroll, to),
             top + lineHeight};
    // Keeps the highlight from running over the border when the selection goes on past the right
    // edge.
    sel.right = std::min(sel.right, t.right);
    fill(dc, sel, GetSysColor(kHighlight));
    SetTextColor(dc, GetSysColor(kHighlightText));
    DrawText(dc, text.c_str() + from, to - from, &sel, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  }
  if (focused) {
    int x = t.left + extent(dc, text, e.scroll, e.caret);
    // The caret is a one-pixel bar painted with the text, so moving it needs a repaint. It may
    // stand in the right padding but not beyond.
    if (x < t.right + kPad) fill(dc, RECT{x, top, x + 1, top + lineHeight}, ink);
  }
}

LRESULT edit_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = window(hwnd);
  Edit* e = state_of(hwnd);
  if (!w) return 0;
  int size = int(w->title.size());
  switch (msg) {
    case WM_CREATE:
      w->data = std::make_unique<Edit>();
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      if (HDC dc = control_dc(hwnd)) {
        if (e) paint(hwnd, dc, *e);
        ReleaseDC(hwnd, dc);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_GETDLGCODE:
      // Claiming the arrows keeps the dialog from using them to move between controls.
      return DLGC_WANTCHARS | DLGC_WANTARROWS | DLGC_HASSETSEL;
    case WM_SETTEXT:
      // The old offsets could lie beyond the end of the new text.
      if (e) e->caret = e->anchor = e->scroll = 0;
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case EM_SETSEL:
      if (e) {
        // The low word is the anchor and the high word the caret, both cut to the text length: 0
        // and 0xFFFF on a five-character text select 0 to 5.
        e->anchor = std::min<int>(LOWORD(uint32_t(lParam)), size);
        e->caret = std::min<int>(HIWORD(uint32_t(lParam)), size);
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
    case WM_ENABLE:
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    case WM_LBUTTONDOWN:
    case WM_MOUSEMOVE:
    case WM_LBUTTONUP: {
      if (!e) return 0;
      if (msg == WM_MOUSEMOVE && !e->dragging) return 0;
      RECT c = client_in_window(*w);
      // During a drag the pointer can be left of the control, so the word is read as signed:
      // 0xFFFB is -5. Adding c.left turns the client position into the window position index_at
      // expects.
      int at = index_at(hwnd, int16_t(LOWORD(uint32_t(lParam))) + c.left);
      if (msg == WM_LBUTTONDOWN) {
        if (GetFocus() != hwnd) SetFocus(hwnd);
        e->anchor = at;
        e->dragging = true;
        // With the capture held, moves and the release still arrive when the pointer leaves the
        // control.
        SetCapture(hwnd);
      } else if (msg == WM_LBUTTONUP && e->dragging) {
        e->dragging = false;
        ReleaseCapture();
      }
      e->caret = at;
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    case WM_KEYDOWN: {
      if (!e) return 0;
      bool extend = GetKeyState(VK_SHIFT) < 0;
      int to = e->caret;
      switch (wParam) {
        case VK_LEFT:
          // Without Shift, an arrow key only collapses a selection to its end on that side: from 2
          // to 5, Left goes to 2 and Right to 5.
          to = e->caret != e->anchor && !extend ? std::min(e->caret, e->anchor) : std::max(0, e->caret - 1);
          break;
        case VK_RIGHT:
          to =
              e->caret != e->anchor && !extend ? std::max(e->caret, e->anchor) : std::min(size, e->caret + 1);
          break;
        case VK_HOME:
          to = 0;
          break;
        case VK_END:
          to = size;
          break;
        case VK_DELETE:
          // With nothing selected, Delete first selects the next character, so one replace serves
          // both cases. At the end of the text nothing changes and no EN_CHANGE is sent.
          if (e->caret == e->anchor && e->caret < size) ++e->anchor;
          if (e->caret != e->anchor) replace(hwnd, *e, "");
          return 0;
        default:
          return 0;
      }
      e->caret = to;
      // With Shift the anchor stays, and the selection grows or shrinks from it.
      if (!extend) e->anchor = to;
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    }
    case WM_CHAR:
      if (!e) return 0;
      if (wParam == VK_BACK) {
        if (e->caret == e->anchor && e->caret > 0) --e->anchor;
        if (e->caret != e->anchor) replace(hwnd, *e, "");
      } else if (wParam >= 0x20 && wParam != 0x7F && wParam <= 0xFF) {
        // Typing over a selection replaces it. Control codes such as Enter or Escape never get
        // here, as they are below 0x20.
        replace(hwnd, *e, std::string(1, char(wParam)));
      }
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

void register_edit_class() { register_control(kEditClass, edit_proc); }

}  // namespace qvo::user
