// An iconic window on the desktop: its picture with the title under it. A click
// opens its system menu, a double-click asks to open it.
#include <algorithm>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "user/wm.h"

namespace qvo::user {
namespace {

constexpr COLORREF kDesktop = RGB(58, 110, 165);
constexpr uint64_t kDoubleClickMs = 500;
constexpr int kDoubleClickSlop = 4;

}  // namespace

RECT icon_slot(const Window& w) {
  RECT s = screen_rect();
  // Icons line up along the bottom of the screen, left to right.
  int index = 0;
  for (HWND h : state().toplevels) {
    if (h == w.hwnd) break;
    if (Window* o = window(h); o && o->iconic && o->visible) ++index;
  }
  int x = 8 + index * (kIconWidth + 8);
  int y = s.bottom - kIconHeight - 8;
  return RECT{x, y, x + kIconWidth, y + kIconHeight};
}

void paint_icon(Window& w) {
  w.needPaint = w.needErase = w.needFrame = false;
  if (!w.surface) return;
  gdi::Target t;
  t.surface = w.surface.get();
  t.clip = drv::Rect{0, 0, w.surface->width, w.surface->height};
  HDC dc = gdi::create_window_dc(t);
  if (!dc) return;
  RECT all{0, 0, w.surface->width, w.surface->height};
  HBRUSH desk = CreateSolidBrush(kDesktop);
  FillRect(dc, &all, desk);
  DeleteObject(desk);
  DrawIcon(dc, (kIconWidth - 32) / 2, 2, w.icon);
  RECT text{2, 36, kIconWidth - 2, kIconHeight - 2};
  RECT measure = text;
  DrawText(dc, w.title.c_str(), -1, &measure, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
  int tw = measure.right - measure.left;
  RECT back{(kIconWidth - tw) / 2 - 2, text.top, (kIconWidth + tw) / 2 + 2,
            std::min<int>(text.top + (measure.bottom - measure.top), kIconHeight)};
  bool selected = state().menu && window(state().menu);
  HBRUSH tb = CreateSolidBrush(selected ? RGB(0, 0, 128) : kDesktop);
  FillRect(dc, &back, tb);
  DeleteObject(tb);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  DrawText(dc, w.title.c_str(), -1, &text, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
  gdi::delete_window_dc(dc);
}

void icon_button_down(Window& w, POINT at) {
  State& st = state();
  uint64_t now = now_ms();
  bool dbl = st.lastClickWindow == w.hwnd && now - st.lastClickTime <= kDoubleClickMs &&
             std::abs(at.x - st.lastClick.x) <= kDoubleClickSlop &&
             std::abs(at.y - st.lastClick.y) <= kDoubleClickSlop;
  if (dbl) {
    st.lastClickWindow = 0;
    close_menu();
    // Opening an icon: the program may refuse, as qvosaver does.
    if (send(w.hwnd, WM_QUERYOPEN, 0, 0)) ShowWindow(w.hwnd, SW_RESTORE);
    return;
  }
  st.lastClickWindow = w.hwnd;
  st.lastClickTime = now;
  st.lastClick = at;
  if (st.menu) {
    close_menu();
    return;
  }
  open_system_menu(w.hwnd, POINT{w.rect.left, w.rect.top});
}

}  // namespace qvo::user

using namespace qvo;
using namespace qvo::user;

namespace {

struct Shared {
  std::vector<std::pair<HRSRC, HICON>> icons;
  HCURSOR arrow = 0;
};

}  // namespace

HICON LoadIcon(HINSTANCE inst, LPCSTR name) {
  HRSRC r = FindResource(inst, name, RT_ICON);
  if (!r) return 0;
  // Icons from resources are shared by the module, loaded once a run.
  std::vector<std::pair<HRSRC, HICON>>& loaded = runtime().get<Shared>().icons;
  for (auto [res, icon] : loaded) {
    if (res == r && gdi::icon(icon)) return icon;
  }
  HGLOBAL g = LoadResource(inst, r);
  const void* data = LockResource(g);
  HICON icon = data ? gdi::create_icon_from_dib(data, SizeofResource(inst, r)) : 0;
  if (g) {
    GlobalUnlock(g);
    FreeResource(g);
  }
  if (icon) {
    handle_make_stock(icon);
    loaded.emplace_back(r, icon);
  }
  return icon;
}

HCURSOR LoadCursor(HINSTANCE, LPCSTR name) {
  // The system's own cursors: one shared arrow.
  HCURSOR& arrow = runtime().get<Shared>().arrow;
  if (name != IDC_ARROW) return 0;
  if (!arrow || handle_kind(arrow) != Kind::Cursor)
    arrow = handle_add(Kind::Cursor, std::make_unique<Object>(), true);
  return arrow;
}

HCURSOR SetCursor(HCURSOR cursor) {
  State& st = state();
  HCURSOR old = st.cursor;
  st.cursor = cursor;
  // Hidden or shown over the top-level window that was asked for its cursor.
  Window* w = window(st.cursorWindow);
  if (!w) w = window(window_at(st.pointer));
  if (w) {
    Window* top = toplevel_of(w);
    bool hide = cursor == 0;
    if (top->cursorHidden != hide) {
      top->cursorHidden = hide;
      if (top->drvId) driver().set_cursor_visible(top->drvId, !hide);
    }
  }
  return old;
}
