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

POINT icon_size() { return POINT{gdi::system_font_scale(kIconWidth), gdi::system_font_scale(kIconHeight)}; }

RECT icon_slot(const Window& w) {
  RECT s = screen_rect();
  POINT size = icon_size();
  int gap = gdi::system_font_scale(8);
  // Icons line up along the bottom of the screen, left to right.
  int index = 0;
  for (HWND h : state().toplevels) {
    if (h == w.hwnd) break;
    if (Window* o = window(h); o && o->iconic && o->visible) ++index;
  }
  int x = gap + index * (size.x + gap);
  int y = s.bottom - size.y - gap;
  return RECT{x, y, x + size.x, y + size.y};
}

void paint_icon(Window& w) {
  w.needPaint = w.needErase = w.needFrame = false;
  if (!w.surface) return;
  gdi::Target t;
  t.surface = w.surface.get();
  t.clip = drv::Rect{0, 0, w.surface->width, w.surface->height};
  HDC dc = gdi::create_window_dc(t);
  if (!dc) return;
  // The picture and its label grow together with the font: the same layout,
  // and the label as whole, at every resolution.
  auto px = [](int length) { return gdi::system_font_scale(length); };
  int width = w.surface->width, height = w.surface->height;
  RECT all{0, 0, width, height};
  HBRUSH desk = CreateSolidBrush(kDesktop);
  FillRect(dc, &all, desk);
  DeleteObject(desk);
  int picture = px(32);
  gdi::draw_icon(dc, (width - picture) / 2, px(2), w.icon, picture);
  RECT text{px(2), px(2) + picture + px(2), width - px(2), height - px(2)};
  RECT measure = text;
  DrawText(dc, w.title.c_str(), -1, &measure, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
  int tw = measure.right - measure.left;
  RECT back{(width - tw) / 2 - px(2), text.top, (width + tw) / 2 + px(2),
            std::min<int>(text.top + (measure.bottom - measure.top), height)};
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
