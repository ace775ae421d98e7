// Modal dialogs: the dialog window made from its template, the dialog procedure
// in front of the default handling, and the dialog manager's keyboard: Tab and
// Shift+Tab over the tab stops, arrows inside a group, Enter for the default
// push button, Escape for IDCANCEL, and mnemonics.
#include "user/dialog.h"

#include <algorithm>
#include <cctype>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "user/controls.h"

namespace qvo::user {
namespace {

constexpr const char* kDialogClass = "#32770";

struct Dialog {
  HWND hwnd = 0;
  DLGPROCFN proc = nullptr;
  std::vector<HWND> items;  // template order
  bool ended = false;
  int result = -1;
};
struct Open {
  std::vector<Dialog*> dialogs;  // innermost last
};
std::vector<Dialog*>& open_dialogs() { return runtime().get<Open>().dialogs; }

Dialog* dialog_of(HWND h) {
  for (Dialog* d : open_dialogs())
    if (h && d->hwnd == h) return d;
  return nullptr;
}

// The dialog procedure first; its 0 leaves the message to the defaults below.
LRESULT dialog_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (Dialog* d = dialog_of(hwnd); d && d->proc) {
    LRESULT r = d->proc(hwnd, msg, wParam, lParam);
    if (msg == WM_INITDIALOG || r) return r;
  }
  switch (msg) {
    case WM_ERASEBKGND: {
      HDC dc = HDC(wParam);
      SetBkColor(dc, GetSysColor(COLOR_WINDOW));
      SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
      RECT r;
      GetClientRect(hwnd, &r);
      if (HBRUSH b = HBRUSH(send(hwnd, WM_CTLCOLOR, dc, MAKELPARAM(hwnd, CTLCOLOR_DLG))))
        FillRect(dc, &r, b);
      else
        fill(dc, r, GetSysColor(COLOR_WINDOW));
      return 1;
    }
    case WM_CLOSE:
      send(hwnd, WM_COMMAND, IDCANCEL, MAKELPARAM(GetDlgItem(hwnd, IDCANCEL), 0));
      return 0;
    case WM_DESTROY:
      // Taken down from outside (its owner went): the loop ends.
      if (Dialog* d = dialog_of(hwnd)) d->ended = true;
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// ------------------------------------------------------------ the keyboard

bool inside(HWND dlg, HWND h) {
  for (Window* w = window(h); w; w = window(w->parent))
    if (w->hwnd == dlg) return true;
  return false;
}

LRESULT code_of(HWND h, const MSG* m = nullptr) {
  return h ? send(h, WM_GETDLGCODE, m ? m->wParam : 0, reinterpret_cast<LPARAM>(m)) : 0;
}

// Shown and enabled itself (its dialog may not be shown yet), and not a static kind.
bool can_focus(HWND h) {
  Window* w = window(h);
  return w && w->visible && w->enabled && !(code_of(h) & DLGC_STATIC);
}

bool tab_stop(HWND h) {
  Window* w = window(h);
  return w && (w->style & WS_TABSTOP) && can_focus(h);
}

// Focus as the dialog manager gives it: an edit has its whole text selected.
void give_focus(HWND h) {
  SetFocus(h);
  if (code_of(h) & DLGC_HASSETSEL) send(h, EM_SETSEL, 0, MAKELPARAM(0, 0xFFFF));
}

void tab(const Dialog& d, bool back) {
  std::vector<HWND> stops;
  for (HWND h : d.items)
    if (tab_stop(h)) stops.push_back(h);
  if (stops.empty()) return;
  auto at = std::find(stops.begin(), stops.end(), GetFocus());
  size_t n = stops.size(), i = size_t(at - stops.begin());
  size_t next = at == stops.end() ? (back ? n - 1 : 0) : (back ? i + n - 1 : i + 1) % n;
  give_focus(stops[next]);
}

// To the next or previous control of the focus's group, round; an automatic
// radio button that gets the focus so is chosen.
void arrow(const Dialog& d, bool forward) {
  HWND focus = GetFocus();
  if (!focus || focus == d.hwnd) return;
  std::vector<HWND> group;
  for (HWND h : group_of(focus))
    if (h == focus || can_focus(h)) group.push_back(h);
  auto at = std::find(group.begin(), group.end(), focus);
  if (at == group.end() || group.size() < 2) return;
  size_t n = group.size(), i = size_t(at - group.begin());
  HWND next = group[forward ? (i + 1) % n : (i + n - 1) % n];
  give_focus(next);
  if (code_of(next) & DLGC_RADIOBUTTON) send(next, BM_CLICK, 0, 0);
}

// Enter: the focused push button, else the default one, else IDOK.
void press_default(const Dialog& d) {
  HWND focus = GetFocus(), button = 0;
  if (inside(d.hwnd, focus) && (code_of(focus) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) button = focus;
  for (HWND h : d.items) {
    if (!button && (code_of(h) & DLGC_DEFPUSHBUTTON)) button = h;
  }
  if (button && !IsWindowEnabled(button)) return;
  send(d.hwnd, WM_COMMAND, WPARAM(button ? GetDlgCtrlID(button) : IDOK), MAKELPARAM(button, BN_CLICKED));
}

bool marks(const std::string& text, char ch) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    return std::tolower(static_cast<unsigned char>(text[i + 1])) ==
           std::tolower(static_cast<unsigned char>(ch));
  }
  return false;
}

// The control whose text marks ch, searched from the one after the focus: a
// button acts, a static text passes the focus to the control after it.
bool mnemonic(const Dialog& d, char ch) {
  size_t n = d.items.size();
  auto at = std::find(d.items.begin(), d.items.end(), GetFocus());
  size_t start = at == d.items.end() ? 0 : size_t(at - d.items.begin()) + 1;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    HWND h = d.items[i];
    Window* w = window(h);
    if (!w || !w->visible || !w->enabled || !marks(w->title, ch)) continue;
    LRESULT code = code_of(h);
    if (code & DLGC_STATIC) {
      for (size_t j = 1; j < n; ++j) {
        HWND next = d.items[(i + j) % n];
        if (can_focus(next)) {
          give_focus(next);
          break;
        }
      }
    } else if (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) {
      send(h, BM_CLICK, 0, 0);
    } else if (code & DLGC_BUTTON) {
      give_focus(h);
      send(h, BM_CLICK, 0, 0);
    } else {
      give_focus(h);
    }
    return true;
  }
  return false;
}

// What the dialog manager takes from the queue before it reaches the control.
bool dialog_key(const Dialog& d, const MSG& m) {
  if (!inside(d.hwnd, m.hwnd)) return false;
  if (m.message == WM_KEYDOWN) {
    LRESULT code = code_of(m.hwnd, &m);
    if (code & DLGC_WANTALLKEYS) return false;
    switch (m.wParam) {
      case VK_TAB:
        if (code & DLGC_WANTTAB) return false;
        tab(d, GetKeyState(VK_SHIFT) < 0);
        return true;
      case VK_LEFT:
      case VK_UP:
      case VK_RIGHT:
      case VK_DOWN:
        if (code & DLGC_WANTARROWS) return false;
        arrow(d, m.wParam == VK_RIGHT || m.wParam == VK_DOWN);
        return true;
      case VK_RETURN:
        press_default(d);
        return true;
      case VK_ESCAPE:
        send(d.hwnd, WM_COMMAND, IDCANCEL, MAKELPARAM(GetDlgItem(d.hwnd, IDCANCEL), 0));
        return true;
      default:
        return false;
    }
  }
  if (m.message == WM_CHAR && !(code_of(m.hwnd, &m) & DLGC_WANTCHARS)) return mnemonic(d, char(m.wParam));
  if (m.message == WM_SYSCHAR) {
    mnemonic(d, char(m.wParam));
    return true;
  }
  return false;
}

// Where a window of this style puts its client area.
RECT client_for(DWORD style, int w, int h) {
  Window probe;
  probe.style = style;
  probe.rect = RECT{0, 0, w, h};
  return client_in_window(probe);
}

}  // namespace

void register_dialog_classes() {
  WNDCLASS wc;
  wc.lpfnWndProc = dialog_proc;
  wc.lpszClassName = kDialogClass;
  wc.hCursor = LoadCursor(0, IDC_ARROW);
  RegisterClass(&wc);
  register_control_classes();
}

RECT dialog_units(int x, int y, int cx, int cy) {
  gdi::FontMetrics m = gdi::system_font_metrics();
  int left = x * m.base_x64 / 256, top = y * m.height / 8;
  return RECT{left, top, left + cx * m.base_x64 / 256, top + cy * m.height / 8};
}

std::vector<HWND> dialog_items(HWND parent) {
  if (Dialog* d = dialog_of(parent)) return d->items;
  Window* w = window(parent);
  return w ? w->children : std::vector<HWND>{};
}

std::vector<HWND> group_of(HWND control) {
  std::vector<HWND> items = dialog_items(GetParent(control));
  auto at = std::find(items.begin(), items.end(), control);
  if (at == items.end()) return {control};
  auto starts = [](HWND h) {
    Window* w = window(h);
    return w && (w->style & WS_GROUP);
  };
  auto first = at;
  while (first != items.begin() && !starts(*first)) --first;
  auto last = at + 1;
  while (last != items.end() && !starts(*last)) ++last;
  return std::vector<HWND>(first, last);
}

int run_dialog(const DialogTemplate& t, HINSTANCE inst, HWND owner, DLGPROCFN proc, LPARAM init) {
  State& st = state();
  Window* top = toplevel_of(window(owner));
  HWND ownerTop = top ? top->hwnd : 0;

  RECT client = dialog_units(t.x, t.y, t.cx, t.cy);
  int cw = client.right - client.left, ch = client.bottom - client.top;
  RECT frame = client_for(t.style, 1000, 1000);
  int w = cw + 1000 - (frame.right - frame.left), h = ch + 1000 - (frame.bottom - frame.top);
  POINT origin{0, 0};
  if (top && top->visible && !top->iconic) ClientToScreen(ownerTop, &origin);
  RECT screen = screen_rect();
  int x = std::clamp(origin.x + client.left, 0, std::max(0, screen.right - w));
  int y = std::clamp(origin.y + client.top, 0, std::max(0, screen.bottom - h));

  Dialog d;
  d.proc = proc;
  open_dialogs().push_back(&d);
  auto close = [&](int result) {
    if (IsWindow(d.hwnd)) DestroyWindow(d.hwnd);
    open_dialogs().erase(std::find(open_dialogs().begin(), open_dialogs().end(), &d));
    return result;
  };
  d.hwnd = CreateWindow(kDialogClass, t.caption.c_str(), t.style & ~WS_VISIBLE, x, y, w, h, ownerTop, 0, inst,
                        nullptr);
  if (!d.hwnd) return close(-1);
  for (const ControlTemplate& c : t.controls) {
    RECT r = dialog_units(c.x, c.y, c.cx, c.cy);
    HWND ctl =
        CreateWindow(c.className.c_str(), c.text.c_str(), c.style | WS_CHILD | WS_VISIBLE, r.left, r.top,
                     r.right - r.left, r.bottom - r.top, d.hwnd, HMENU(uint16_t(c.id)), inst, nullptr);
    if (!ctl) return close(-1);
    d.items.push_back(ctl);
    // A group's frame lies beneath the controls it frames.
    if (c.className == kShadeClass && (c.style & 0xF) == kShadeGroup) {
      std::vector<HWND>& z = window(d.hwnd)->children;
      z.erase(std::find(z.begin(), z.end(), ctl));
      z.insert(z.begin(), ctl);
    }
  }

  bool ownerEnabled = ownerTop && IsWindowEnabled(ownerTop);
  if (ownerEnabled) EnableWindow(ownerTop, FALSE);
  HWND first = 0;
  for (HWND item : d.items)
    if (!first && tab_stop(item)) first = item;
  LRESULT focusFirst = send(d.hwnd, WM_INITDIALOG, first, init);
  if (!d.ended && IsWindow(d.hwnd)) {
    bool activeEarly = st.active == d.hwnd;  // the procedure set the focus itself
    ShowWindow(d.hwnd, SW_SHOW);
    if (Window* dw = window(d.hwnd); activeEarly && dw && dw->drvId) driver().activate(dw->drvId);
    if (focusFirst && first && IsWindow(first)) give_focus(first);
    UpdateWindow(d.hwnd);
    MSG m;
    while (!d.ended) {
      if (!GetMessage(&m, 0, 0, 0)) {
        PostQuitMessage(int(m.wParam));  // for the loop outside
        break;
      }
      if (dialog_key(d, m)) continue;
      TranslateMessage(&m);
      DispatchMessage(&m);
    }
  }
  // The owner is enabled before the dialog goes, so that it can take the activation.
  if (ownerEnabled) EnableWindow(ownerTop, TRUE);
  return close(d.ended ? d.result : -1);
}

}  // namespace qvo::user

using namespace qvo;
using namespace qvo::user;

int DialogBox(HINSTANCE inst, LPCSTR templateName, HWND owner, FARPROC dlgProc) {
  HRSRC res = FindResource(inst, templateName, RT_DIALOG);
  if (!res) return -1;
  HGLOBAL mem = LoadResource(inst, res);
  const char* text = static_cast<const char*>(LockResource(mem));
  std::optional<DialogTemplate> t;
  if (text) t = parse_dialog(std::string_view(text, SizeofResource(inst, res)), nullptr);
  if (text) GlobalUnlock(mem);
  FreeResource(mem);
  if (!t) return -1;
  return run_dialog(*t, inst, owner, reinterpret_cast<DLGPROCFN>(dlgProc), 0);
}

void EndDialog(HWND dlg, int result) {
  Dialog* d = dialog_of(dlg);
  if (!d || d->ended) return;
  d->ended = true;
  d->result = result;
}
