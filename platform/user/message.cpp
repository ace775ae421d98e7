// The queue: posted messages (input included), then paints, then timers; the
// hook chain that sees what is retrieved; timers; driver events turned into input.
#include <algorithm>
#include <climits>

#include "kernel/runtime.h"
#include "session/session.h"
#include "user/wm.h"

namespace qvo::user {
namespace {

constexpr size_t kMaxTimers = 32;
// Timers tick at most once a display frame: a faster tick shows nothing more and
// would wake the program a thousand times a second.
constexpr UINT kMinTimerPeriod = 16;

UINT nc_button_message(int button, bool down) {
  switch (button) {
    case 2:
      return down ? WM_NCMBUTTONDOWN : WM_NCMBUTTONUP;
    case 3:
      return down ? WM_NCRBUTTONDOWN : WM_NCRBUTTONUP;
    default:
      return down ? WM_NCLBUTTONDOWN : WM_NCLBUTTONUP;
  }
}

UINT button_message(int button, bool down) {
  switch (button) {
    case 2:
      return down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
    case 3:
      return down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
    default:
      return down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
  }
}

void post(HWND h, UINT msg, WPARAM wParam, LPARAM lParam) {
  MSG m;
  m.hwnd = h;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = timeGetTime();
  m.pt = state().pointer;
  state().posted.push_back(m);
}

void other_program(UINT message, WPARAM wParam = 0) {
  MSG m;
  m.message = message;
  m.wParam = wParam;
  m.time = timeGetTime();
  m.pt = state().pointer;
  call_hook(m);
}

LPARAM client_point(HWND h, POINT screen) {
  POINT p = screen;
  ScreenToClient(h, &p);
  return MAKELPARAM(WORD(int16_t(p.x)), WORD(int16_t(p.y)));
}

// The window a pointer event is for: the capture, an open menu, the window under
// the pointer, else the blank window, which reaches over every monitor beyond
// its rectangle (*beyond is then true).
HWND pointer_target(const drv::Event& e, bool* beyond) {
  State& st = state();
  HWND target = st.capture ? st.capture : st.menu ? st.menu : window_at(POINT{e.x, e.y});
  if (target) return target;
  for (HWND h : st.toplevels) {
    if (Window* t = window(h); t && t->visible && t->drvId == e.window && t->kind == drv::WindowKind::Blank) {
      *beyond = true;
      return h;
    }
  }
  return 0;
}

// A wheel turn goes to the window under the pointer (the grabbing one during a
// show) without activating it or closing an open menu; over no window of ours it
// is another program's button.
void wheel_event(const drv::Event& e) {
  POINT at{e.x, e.y};
  bool beyond = false;
  HWND target = pointer_target(e, &beyond);
  Window* w = window(target);
  if (!w) {
    other_program(WM_MBUTTONDOWN);
    return;
  }
  if (toplevel_of(w)->iconic || !w->enabled) return;
  bool across = e.button >= 6;
  int16_t delta = int16_t(e.button == 4 || e.button == 7 ? WHEEL_DELTA : -WHEEL_DELTA);
  post(target, across ? WM_MOUSEHWHEEL : WM_MOUSEWHEEL, WPARAM(delta),
       MAKELPARAM(WORD(int16_t(at.x)), WORD(int16_t(at.y))));
}

// Buttons 4 to 7 are the wheel: a turn up, down, left or right, whose release means nothing.
bool is_wheel(int button) { return button >= 4 && button <= 7; }

// A caption drag the core carries out: the window follows the pointer until the
// button that began it comes up.
bool drag_event(const drv::Event& e) {
  State& st = state();
  Window* w = window(st.dragging);
  if (!w) {
    st.dragging = 0;
    return false;
  }
  if (e.kind == drv::EventKind::ButtonDown) return true;
  if (e.kind == drv::EventKind::ButtonUp) {
    // The release goes on to the window, over its caption where the drag left it.
    if (e.button == 1) st.dragging = 0;
    return e.button != 1;
  }
  int x = e.x - st.dragGrip.x, y = e.y - st.dragGrip.y;
  if (x != w->rect.left || y != w->rect.top)
    SetWindowPos(w->hwnd, 0, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  return true;
}

void pointer_event(const drv::Event& e) {
  State& st = state();
  st.pointer = POINT{e.x, e.y};
  POINT at{e.x, e.y};
  if (st.dragging && !is_wheel(e.button) && drag_event(e)) return;
  if (is_wheel(e.button) && e.kind != drv::EventKind::Motion) {
    if (e.kind == drv::EventKind::ButtonDown) wheel_event(e);
    return;
  }
  bool down = e.kind == drv::EventKind::ButtonDown;
  if (down && st.menu) {
    Window* m = window(st.menu);
    if (m && (at.x < m->rect.left || at.x >= m->rect.right || at.y < m->rect.top || at.y >= m->rect.bottom))
      close_menu();
  }
  bool beyond = false;  // over the other monitors, which are the blank window's client area too
  HWND target = pointer_target(e, &beyond);
  Window* w = window(target);
  if (!w) {
    if (e.kind == drv::EventKind::Motion) other_program(WM_MOUSEMOVE);
    if (down) other_program(button_message(e.button, true));
    return;
  }
  Window* top = toplevel_of(w);
  if (top->iconic) {
    // A modal dialog disables its owner: the icon's menu waits until it ends.
    if (down && e.button == 1 && top->enabled) icon_button_down(*top, at);
    return;
  }
  if (!w->enabled) return;
  // A top-level window's caption and frame are its non-client area: messages of
  // their own, with the screen point, which no program takes for client input.
  LRESULT hit = HTCLIENT;
  if (!st.capture && !beyond && target != st.menu && !w->parent) hit = hit_test(*w, at);
  LPARAM screen = MAKELPARAM(WORD(int16_t(at.x)), WORD(int16_t(at.y)));
  if (e.kind == drv::EventKind::Motion) {
    st.cursorWindow = target;
    send(target, WM_SETCURSOR, target, MAKELPARAM(WORD(hit), WM_MOUSEMOVE));
    if (hit == HTCLIENT)
      post(target, WM_MOUSEMOVE, 0, client_point(target, at));
    else
      post(target, WM_NCMOUSEMOVE, WPARAM(hit), screen);
    return;
  }
  if (down && target != st.menu && st.active != top->hwnd && top->enabled) activate(top->hwnd);
  if (hit == HTCLIENT)
    post(target, button_message(e.button, down), 0, client_point(target, at));
  else
    post(target, nc_button_message(e.button, down), WPARAM(hit), screen);
}

void key_event(const drv::Event& e) {
  State& st = state();
  bool down = e.kind == drv::EventKind::KeyDown;
  uint8_t vk = uint8_t(e.vk);
  st.keyDown[vk] = down;
  if (down) st.keyChar[vk] = e.ch;
  if (st.menu && down && menu_handles_key(e)) return;
  HWND target = st.focus ? st.focus : st.active;
  if (!target || !st.appActive) {
    // No window of ours has the keyboard: the key went to another program.
    if (down) other_program(WM_KEYDOWN, e.vk);
    return;
  }
  bool sys = st.keyDown[VK_MENU] || e.vk == VK_F10;
  UINT msg = down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP);
  post(target, msg, e.vk, down ? 1 : LPARAM(0xC0000001u));
}

}  // namespace

void begin_drag(HWND top, POINT screen) {
  State& st = state();
  Window* w = window(top);
  if (!w || w->parent || w->iconic) return;
  st.dragging = top;
  st.dragGrip = POINT{screen.x - w->rect.left, screen.y - w->rect.top};
}

void call_hook(const MSG& msg) {
  State& st = state();
  if (st.hooks.empty()) return;
  MSG copy = msg;
  st.hooks.back()(HC_ACTION, 0, reinterpret_cast<LPARAM>(&copy));
}

void process_events() {
  State& st = state();
  // One input at a time: each is routed, and the key state set, only once the
  // messages before it were retrieved, as the capture and focus they set decide.
  while (!st.events.empty() && st.posted.empty()) {
    drv::Event e = st.events.front();
    st.events.pop_front();
    switch (e.kind) {
      case drv::EventKind::KeyDown:
      case drv::EventKind::KeyUp:
        key_event(e);
        break;
      case drv::EventKind::ButtonDown:
      case drv::EventKind::ButtonUp:
      case drv::EventKind::Motion:
        pointer_event(e);
        break;
      case drv::EventKind::Expose:
        // The surface holds what the window shows; show it again without a repaint.
        for (HWND h : st.toplevels) {
          if (Window* w = window(h); w && w->drvId == e.window && w->surface) w->surface->add_damage(e.rect);
        }
        break;
      case drv::EventKind::CloseRequest: {
        HWND target = st.mainWindow;
        for (HWND h : st.toplevels) {
          if (Window* w = window(h); w && e.window && w->drvId == e.window) target = h;
        }
        if (target) post(target, WM_SYSCOMMAND, SC_CLOSE, 0);
        break;
      }
      case drv::EventKind::FocusIn:
        // The desktop gave the keyboard back to one of our windows (after its
        // own move of a dialog, Alt+Tab, a click): it is the active one again.
        for (HWND h : st.toplevels) {
          Window* w = window(h);
          if (w && w->drvId == e.window && w->visible && w->enabled && !w->iconic && h != st.menu &&
              w->kind == drv::WindowKind::Normal && (!st.appActive || st.active != h)) {
            activate(h);
            break;
          }
        }
        break;
      case drv::EventKind::FocusOut:
        if (st.menu) {
          Window* m = window(st.menu);
          if (m && m->drvId == e.window) close_menu();
        }
        if (st.appActive) {
          for (HWND h : st.toplevels) {
            Window* w = window(h);
            if (w && w->drvId == e.window && h == st.active) {
              deactivate_app();
              break;
            }
          }
        }
        break;
      case drv::EventKind::OtherActivity:
        other_program(e.message);
        break;
      case drv::EventKind::OtherActivated:
        other_program(WM_ACTIVATE, WA_ACTIVE);
        if (st.menu) close_menu();
        if (st.appActive) deactivate_app();
        break;
      case drv::EventKind::Moved:
        window_moved(e.window, POINT{e.x, e.y});
        break;
      case drv::EventKind::ScreenChanged:
        screen_changed(RECT{e.rect.left, e.rect.top, e.rect.right, e.rect.bottom});
        break;
    }
  }
}

// The next message in retrieval order, or false when there is none yet.
bool next_message(MSG* msg, bool remove) {
  State& st = state();
  process_events();
  if (st.posted.empty()) user_end_step();
  if (!st.posted.empty()) {
    *msg = st.posted.front();
    if (remove) st.posted.pop_front();
    return true;
  }
  if (st.quitPending > 0) {
    *msg = MSG{};
    msg->message = WM_QUIT;
    msg->wParam = WPARAM(st.quitCode);
    if (remove) --st.quitPending;
    return true;
  }
  if (find_paint(msg)) return true;
  uint64_t now = now_ms();
  Timer* due = nullptr;
  for (Timer& t : st.timers) {
    if (t.due <= now && (!due || t.due < due->due)) due = &t;
  }
  if (due) {
    *msg = MSG{};
    msg->hwnd = due->hwnd;
    msg->message = WM_TIMER;
    msg->wParam = due->id;
    msg->lParam = reinterpret_cast<LPARAM>(due->callback);
    msg->time = timeGetTime();
    msg->pt = st.pointer;
    if (remove) due->due = now + std::max(due->period, kMinTimerPeriod);
    return true;
  }
  return false;
}

void wait_for_input() {
  State& st = state();
  end_pacing();
  flush_all();
  uint64_t deadline = UINT64_MAX;
  for (const Timer& t : st.timers) deadline = std::min(deadline, t.due);
  keep_lock();
  display().wait(deadline);
}

}  // namespace qvo::user

using namespace qvo;
using namespace qvo::user;

BOOL GetMessage(MSG* msg, HWND, UINT, UINT) {
  for (;;) {
    if (next_message(msg, true)) {
      call_hook(*msg);
      return msg->message != WM_QUIT;
    }
    wait_for_input();
  }
}

BOOL PeekMessage(MSG* msg, HWND, UINT, UINT, UINT remove) {
  if (!next_message(msg, remove & PM_REMOVE)) return FALSE;
  if (remove & PM_REMOVE) call_hook(*msg);
  return TRUE;
}

BOOL GetInputState() {
  // The driver hands over what has arrived without waiting, so that a long
  // paint can see input that is already there. It is asked once per
  // millisecond of its clock (the layer's may run ahead): a paced loop takes a
  // frame's steps within one, and what comes during it is seen at the next
  // frame's first look, right after the wake.
  State& st = state();
  if (uint64_t now = display().now_ms(); now != st.inputLook) {
    st.inputLook = now;
    display().wait(now);
  }
  process_events();
  if (!st.events.empty()) return TRUE;
  return std::any_of(st.posted.begin(), st.posted.end(), [](const MSG& m) {
    return (m.message >= WM_KEYDOWN && m.message <= WM_SYSCHAR) ||
           (m.message >= WM_MOUSEMOVE && m.message <= WM_MOUSEHWHEEL);
  });
}

BOOL TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return FALSE;
  uint32_t ch = state().keyChar[uint8_t(msg->wParam)];
  if (!ch || ch > 0xFF) return FALSE;
  MSG c = *msg;
  c.message = msg->message == WM_KEYDOWN ? WM_CHAR : WM_SYSCHAR;
  c.wParam = WPARAM(ch);
  state().posted.push_front(c);  // the character comes next
  return TRUE;
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg) return 0;
  if (msg->message == WM_TIMER && msg->lParam) {
    auto cb = reinterpret_cast<void (*)(HWND, UINT, UINT, DWORD)>(msg->lParam);
    cb(msg->hwnd, WM_TIMER, msg->wParam, msg->time);
    return 0;
  }
  return send(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (hwnd && !window(hwnd)) return FALSE;
  post(hwnd, msg, wParam, lParam);
  return TRUE;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return send(hwnd, msg, wParam, lParam);
}

void PostQuitMessage(int exitCode) {
  // Counted, so that a quit posted by a nested loop's window and one by the main
  // window both end their loops.
  ++state().quitPending;
  state().quitCode = exitCode;
}

UINT SetTimer(HWND hwnd, UINT id, UINT ms, FARPROC callback) {
  State& st = state();
  if (hwnd && !window(hwnd)) return 0;
  uint64_t due = now_ms() + std::max(ms, kMinTimerPeriod);
  for (Timer& t : st.timers) {
    if (hwnd && t.hwnd == hwnd && t.id == id) {
      t.period = ms, t.due = due, t.callback = callback;
      return id;
    }
  }
  if (st.timers.size() >= kMaxTimers) return 0;
  if (!hwnd) {
    // A timer without a window gets an identifier of its own.
    id = 1;
    while (std::any_of(st.timers.begin(), st.timers.end(),
                       [&](const Timer& t) { return !t.hwnd && t.id == id; }))
      ++id;
  }
  if (id == 0) return 0;
  st.timers.push_back(Timer{hwnd, id, ms, due, callback});
  return id;
}

BOOL KillTimer(HWND hwnd, UINT id) {
  auto& v = state().timers;
  auto it = std::find_if(v.begin(), v.end(), [&](const Timer& t) { return t.hwnd == hwnd && t.id == id; });
  if (it == v.end()) return FALSE;
  v.erase(it);
  return TRUE;
}

HOOKPROCFN SetWindowsHook(int kind, HOOKPROCFN proc) {
  if (kind != WH_GETMESSAGE || !proc) return nullptr;
  auto& hooks = state().hooks;
  HOOKPROCFN previous = hooks.empty() ? nullptr : hooks.back();
  // A message hook sees what every program retrieves: the desktop's activity too.
  if (hooks.empty()) display(), session::watch_activity(true);
  hooks.push_back(proc);
  return previous;
}

LRESULT DefHookProc(int code, WPARAM wParam, LPARAM lParam, HOOKPROCFN* next) {
  if (next && *next) (*next)(code, wParam, lParam);
  return 0;
}

BOOL UnhookWindowsHook(int kind, HOOKPROCFN proc) {
  auto& hooks = state().hooks;
  auto it = std::find(hooks.begin(), hooks.end(), proc);
  if (kind != WH_GETMESSAGE || it == hooks.end()) return FALSE;
  hooks.erase(it);
  if (hooks.empty()) session::watch_activity(false);
  return TRUE;
}

FARPROC MakeProcInstance(FARPROC proc, HINSTANCE) {
  if (!proc) return nullptr;
  auto& v = state().instances;
  for (auto& [p, n] : v) {
    if (p == proc) {
      ++n;
      return proc;
    }
  }
  v.emplace_back(proc, 1);
  return proc;
}

void FreeProcInstance(FARPROC proc) {
  auto& v = state().instances;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it->first == proc && --it->second == 0) {
      v.erase(it);
      return;
    }
  }
}

short GetKeyState(int vk) { return state().keyDown[uint8_t(vk)] ? short(0x8000) : 0; }
