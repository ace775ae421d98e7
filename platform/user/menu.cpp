// The system menu of a window and the popup that shows it, driven by mouse and
// keyboard with mnemonics. A choice reaches the owner as WM_SYSCOMMAND.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "user/wm.h"

namespace qvo::user {
namespace {

// Lengths at 96 dpi; they grow with the system font.
constexpr int kItemHeight = 18, kSeparatorHeight = 8, kMenuWidth = 190, kPad = 3, kTextLeft = 16,
              kTextRight = 8;
int px(int length) { return gdi::system_font_scale(length); }
constexpr const char* kMenuClass = "#32768";

// The text holds the label with its & mnemonic and, after an optional tab, the accelerator to show
// at the right.
struct Item {
  UINT flags;
  UINT id;
  std::string text;
};

// Derives from Object so that the handle table can own it; GetSystemMenu puts it there and the
// window keeps only the handle.
struct Menu : Object {
  std::vector<Item> items;
};

// What the one open popup shows and for whom; hot is the highlighted entry, -1 for none. The
// popup's own window is in state().menu, and open_system_menu and close_menu must keep the two in
// step.
struct Open {
  HWND owner = 0;
  HMENU menu = 0;
  int hot = -1;
};
Open& open_menu() { return runtime().get<Open>(); }

// Looked up afresh on each use rather than kept, since a revert in GetSystemMenu can remove the
// menu; callers test for null.
Menu* menu_of(HMENU h) { return handle_get<Menu>(Kind::Menu, h); }

bool selectable(const Item& it) { return !(it.flags & (MF_SEPARATOR | MF_GRAYED | MF_DISABLED)); }

// Adds up the scaled height of each entry before index, which may be one past the end. Where px
// leaves lengths unchanged, the standard menu has its separator at 3 + 5 * 18 = 93 and Close at
// 101.
int item_top(const Menu& m, int index) {
  int y = px(kPad);
  for (int i = 0; i < index; ++i) y += px((m.items[i].flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight);
  return y;
}

// The top of the entry after the last one is the bottom of the list; the standard menu gives 119 +
// 3 = 122 unscaled.
int menu_height(const Menu& m) { return item_top(m, int(m.items.size())) + px(kPad); }

// Returns separators and grayed entries too, as choose does the filtering; the padding above and
// below gives -1.
int item_at(const Menu& m, int y) {
  for (int i = 0; i < int(m.items.size()); ++i) {
    int top = item_top(m, i), h = px((m.items[i].flags & MF_SEPARATOR) ? kSeparatorHeight : kItemHeight);
    if (y >= top && y < top + h) return i;
  }
  return -1;
}

// An index of -1, a separator or a grayed entry is ignored and leaves the menu open.
void choose(int index) {
  Menu* m = menu_of(open_menu().menu);
  HWND owner = open_menu().owner;
  if (!m || index < 0 || index >= int(m->items.size()) || !selectable(m->items[index])) return;
  // The id and the owner are copied first, because close_menu resets the shared state. The command
  // is posted, not sent, so it runs after the popup has gone and the current message is done.
  UINT id = m->items[index].id;
  close_menu();
  PostMessage(owner, WM_SYSCOMMAND, id, 0);
}

void set_hot(HWND hwnd, int hot) {
  if (open_menu().hot == hot) return;
  open_menu().hot = hot;
  // No erase is needed, as paint fills the whole client area itself.
  InvalidateRect(hwnd, nullptr, FALSE);
}

// Moves the highlight to the next entry that can be chosen, wrapping at both ends: in the standard
// menu of seven, down from Maximize (4) passes the separator (5) to Close (6), and up from entry 0
// gives (0 - 1 + 7) % 7 = 6. At most n tries, so a menu with nothing to choose ends the loop.
void step(HWND hwnd, int dir) {
  Menu* m = menu_of(open_menu().menu);
  if (!m || m->items.empty()) return;
  int n = int(m->items.size()), i = open_menu().hot;
  for (int k = 0; k < n; ++k) {
    i = (i + dir + n) % n;
    if (i < 0) i = 0;
    if (selectable(m->items[i])) return set_hot(hwnd, i);
  }
}

void paint(HWND hwnd) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(hwnd, &ps);
  Menu* m = menu_of(open_menu().menu);
  if (dc && m) {
    RECT r;
    GetClientRect(hwnd, &r);
    HBRUSH face = CreateSolidBrush(GetSysColor(COLOR_BTNFACE));
    FillRect(dc, &r, face);
    DeleteObject(face);
    SetBkMode(dc, TRANSPARENT);
    for (int i = 0; i < int(m->items.size()); ++i) {
      const Item& it = m->items[i];
      int top = item_top(*m, i);
      if (it.flags & MF_SEPARATOR) {
        // A line one pixel high in the middle of the separator's height.
        RECT line{2, top + px(kSeparatorHeight) / 2 - 1, r.right - 2, top + px(kSeparatorHeight) / 2};
        HBRUSH b = CreateSolidBrush(RGB(128, 128, 128));
        FillRect(dc, &line, b);
        DeleteObject(b);
        continue;
      }
      RECT row{0, top, r.right, top + px(kItemHeight)};
      if (i == open_menu().hot) {
        HBRUSH hi = CreateSolidBrush(RGB(0, 0, 128));
        FillRect(dc, &row, hi);
        DeleteObject(hi);
      }
      // Gray wins over the highlight: an entry that cannot be chosen keeps gray text even on the
      // dark bar.
      COLORREF ink = !selectable(it)        ? RGB(128, 128, 128)
                     : i == open_menu().hot ? RGB(255, 255, 255)
                                            : RGB(0, 0, 0);
      SetTextColor(dc, ink);
      std::string label = it.text, accel;
      // Label and accelerator share one rectangle, drawn to its left and right edge. Only the
      // label has its & read as a mnemonic mark.
      if (size_t tab = label.find('\t'); tab != std::string::npos)
        accel = label.substr(tab + 1), label.resize(tab);
      RECT text{px(kTextLeft), top, r.right - px(kTextRight), top + px(kItemHeight)};
      DrawText(dc, label.c_str(), -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      if (!accel.empty())
        DrawText(dc, accel.c_str(), -1, &text, DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    }
  }
  // Must run even when there was no menu to draw, to close the BeginPaint above.
  EndPaint(hwnd, &ps);
}

LRESULT menu_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Menu* m = menu_of(open_menu().menu);
  switch (msg) {
    case WM_PAINT:
      paint(hwnd);
      return 0;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
      // Pressing highlights as moving does; the choice is made on release, so the user can still
      // slide to another entry.
      if (m) set_hot(hwnd, item_at(*m, int16_t(HIWORD(uint32_t(lParam)))));
      return 0;
    case WM_LBUTTONUP:
      if (m) {
        int x = int16_t(LOWORD(uint32_t(lParam))), y = int16_t(HIWORD(uint32_t(lParam)));
        RECT r;
        GetClientRect(hwnd, &r);
        // A release outside the popup chooses nothing. A choice destroys this very window, so
        // nothing may use it afterwards.
        if (x >= 0 && x < r.right && y >= 0 && y < r.bottom) choose(item_at(*m, y));
      }
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

// Restore is open to an iconic or maximized window, Maximize to one not maximized, and the other
// grayed ones to a window that is not iconic. The order matters, as open_system_menu compares
// entries place by place.
std::vector<Item> standard_items(const Window& w) {
  bool icon = w.iconic;
  return {
      {UINT(icon || w.maximized ? 0 : MF_GRAYED), SC_RESTORE, "&Restore"},
      {UINT(icon ? MF_GRAYED : 0), SC_MOVE, "&Move"},
      {UINT(icon ? MF_GRAYED : 0), SC_SIZE, "&Size"},
      {UINT(icon ? MF_GRAYED : 0), SC_MINIMIZE, "Mi&nimize"},
      {UINT(w.maximized ? MF_GRAYED : 0), SC_MAXIMIZE, "Ma&ximize"},
      {MF_SEPARATOR, 0, ""},
      {0, SC_CLOSE, "&Close\tAlt+F4"},
  };
}

}  // namespace

// Has to run before open_system_menu, which creates its popup from this class.
void register_builtin_classes() {
  WNDCLASS wc;
  wc.lpfnWndProc = menu_proc;
  wc.lpszClassName = kMenuClass;
  RegisterClass(&wc);
}

void open_system_menu(HWND owner, POINT at) {
  // Only one menu can be open, so an earlier one goes first, with its shared state.
  close_menu();
  Window* w = window(owner);
  HMENU h = GetSystemMenu(owner, FALSE);
  Menu* m = menu_of(h);
  if (!w || !m) return;
  // The iconic state decides which standard entries can be chosen.
  std::vector<Item> fresh = standard_items(*w);
  // Only flags are renewed, and only where the same id still stands in the same place. Entries the
  // program appended come after the seven standard ones and keep theirs.
  for (size_t i = 0; i < fresh.size() && i < m->items.size(); ++i) {
    if (m->items[i].id == fresh[i].id) m->items[i].flags = fresh[i].flags;
  }
  // Set before the popup is created, because menu_proc and paint find the menu through it.
  open_menu() = Open{owner, h, -1};
  RECT s = screen_rect();
  int height = menu_height(*m) + 2;
  int width = px(kMenuWidth);
  // The popup stands above the point and is pushed left to fit the screen. Without room above, as
  // with at.y 100 and a height of 124, it goes one icon height below the point, but not past the
  // bottom edge.
  int x = std::min<int>(at.x, s.right - width), y = at.y - height;
  if (y < 0) y = std::min<int>(at.y + icon_size().y, s.bottom - height);
  HWND popup = CreateWindow(kMenuClass, "", WS_POPUP | WS_BORDER, x, y, width, height, owner, 0, 0, nullptr);
  if (!popup) return;
  state().menu = popup;
  // Shown without taking the activation; its keys arrive through menu_handles_key instead.
  ShowWindow(popup, SW_SHOWNOACTIVATE);
  UpdateWindow(popup);
  // paint_icon highlights the title while a menu is open, so the icon is redrawn here and again in
  // close_menu.
  if (w->iconic) InvalidateRect(owner, nullptr, TRUE);
}

void close_menu() {
  State& st = state();
  HWND popup = st.menu;
  if (!popup) return;
  HWND owner = open_menu().owner;
  // The state is cleared before the window is destroyed, so messages sent meanwhile find no open
  // menu and a nested call returns at once.
  st.menu = 0;
  open_menu() = Open{};
  DestroyWindow(popup);
  if (Window* w = window(owner); w && w->iconic) InvalidateRect(owner, nullptr, TRUE);
}

// Returns true when the key was taken, which is so for every key while a menu is open; false only
// when there is none.
bool menu_handles_key(const drv::Event& e) {
  State& st = state();
  Menu* m = menu_of(open_menu().menu);
  if (!st.menu || !m) return false;
  switch (e.vk) {
    case VK_ESCAPE:
      close_menu();
      return true;
    case VK_UP:
      step(st.menu, -1);
      return true;
    case VK_DOWN:
      step(st.menu, 1);
      return true;
    case VK_RETURN:
      // With nothing highlighted this is -1, which choose ignores, and the menu stays open.
      choose(open_menu().hot);
      return true;
    default:
      break;
  }
  // The accelerator shown beside an entry chooses it ("Close\tAlt+F4").
  if (e.vk == VK_F4 && st.keyDown[VK_MENU]) {
    for (int i = 0; i < int(m->items.size()); ++i) {
      const std::string& t = m->items[i].text;
      size_t tab = t.find('\t');
      // Everything after the tab must match, and choose still refuses the entry when it is grayed.
      if (tab != std::string::npos && t.compare(tab + 1, std::string::npos, "Alt+F4") == 0) {
        choose(i);
        break;
      }
    }
    return true;
  }
  // Mnemonics match what a key types; a key that types nothing (F4, whose code
  // is that of 's') matches none.
  if (e.ch == 0 || e.ch > 0xFF) return true;
  int key = std::toupper(int(e.ch));
  for (int i = 0; i < int(m->items.size()); ++i) {
    const std::string& t = m->items[i].text;
    // Only the first & counts as the mark, compared without regard to case: r or R finds
    // "&Restore". Entries that cannot be chosen are passed over.
    size_t amp = t.find('&');
    if (amp != std::string::npos && amp + 1 < t.size() &&
        std::toupper(static_cast<unsigned char>(t[amp + 1])) == key && selectable(m->items[i])) {
      choose(i);
      return true;
    }
  }
  return true;  // an open menu takes every key
}

}  // namespace qvo::user

using namespace qvo;
using namespace qvo::user;

// The menu is made on first request and then kept with the window, so changes by the program last.
// A revert drops it and returns 0; the next call builds the standard entries anew.
HMENU GetSystemMenu(HWND hwnd, BOOL revert) {
  Window* w = window(hwnd);
  if (!w) return 0;
  if (revert && w->sysmenu) {
    handle_remove(Kind::Menu, w->sysmenu);
    w->sysmenu = 0;
    return 0;
  }
  if (!w->sysmenu) {
    auto m = std::make_unique<Menu>();
    m->items = standard_items(*w);
    w->sysmenu = handle_add(Kind::Menu, std::move(m));
  }
  return w->sysmenu;
}

BOOL AppendMenu(HMENU menu, UINT flags, UINT id, LPCSTR text) {
  Menu* m = menu_of(menu);
  if (!m) return FALSE;
  // A separator is stored with id 0 and no text, whatever was passed; a null text becomes an empty
  // one.
  m->items.push_back(
      Item{flags, UINT((flags & MF_SEPARATOR) ? 0 : id), text && !(flags & MF_SEPARATOR) ? text : ""});
  return TRUE;
}

int GetMenuItemCount(HMENU menu) {
  Menu* m = menu_of(menu);
  return m ? int(m->items.size()) : -1;
}

UINT GetMenuItemID(HMENU menu, int pos) {
  Menu* m = menu_of(menu);
  // A bad menu or position gives UINT(-1), while a separator gives its stored 0.
  if (!m || pos < 0 || pos >= int(m->items.size())) return UINT(-1);
  return m->items[size_t(pos)].id;
}

int GetMenuString(HMENU menu, UINT item, LPSTR text, int size, UINT flags) {
  Menu* m = menu_of(menu);
  if (!m) return 0;
  const Item* found = nullptr;
  if (flags & MF_BYPOSITION) {
    if (item < m->items.size()) found = &m->items[item];
  } else {
    for (const Item& it : m->items) {
      // Separators are passed over, since their stored id 0 would otherwise answer a search for 0.
      if (!(it.flags & MF_SEPARATOR) && it.id == item) {
        found = &it;
        break;
      }
    }
  }
  if (!found) return 0;
  // Without a buffer the full length is returned, not counting the terminator.
  if (!text || size <= 0) return int(found->text.size());
  // One byte is kept for the terminator: "&Move" into a size of 4 gives "&Mo" and returns 3.
  size_t n = std::min(found->text.size(), size_t(size - 1));
  std::memcpy(text, found->text.data(), n);
  text[n] = '\0';
  return int(n);
}
