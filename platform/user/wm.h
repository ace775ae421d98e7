// The window manager's shared state: windows, classes, the queue, timers and
// the hook chain. One thread, one queue, as the programs expect.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kernel/driver.h"
#include "kernel/handles.h"
#include "platform/windows.h"

namespace qvo::user {

struct Class {
  std::string name;
  WNDCLASS wc;
};

struct Window : Object {
  HWND hwnd = 0;
  std::string className;
  WNDPROCFN proc = nullptr;
  HINSTANCE instance = 0;
  std::string title;
  DWORD style = 0;
  HWND parent = 0;     // children only
  HWND owner = 0;      // top-level windows only
  HWND lastFocus = 0;  // top-level: where the focus was when the program lost the activation
  int id = 0;          // a child's control id
  RECT rect;           // the whole window: screen coordinates, or the parent's client coordinates
  RECT restored;       // where a top-level window goes back to from an icon or maximised
  bool visible = false, iconic = false, maximized = false, enabled = true, destroying = false;
  HICON icon = 0;
  HCURSOR cursor = 0;
  HBRUSH background = 0;
  std::vector<HWND> children;  // bottom first
  // Painting: the update rectangle in client coordinates.
  RECT update;
  bool needPaint = false, needErase = false, needFrame = false;
  HMENU sysmenu = 0;
  // Top-level windows own a surface and a driver window.
  std::unique_ptr<drv::Surface> surface;
  drv::WindowId drvId = 0;
  drv::WindowKind kind = drv::WindowKind::Normal;
  bool cursorHidden = false;
  std::unique_ptr<Object> data;  // a built-in class's own state (a control's)
};

struct Timer {
  HWND hwnd;
  UINT id;
  UINT period;
  uint64_t due;
  FARPROC callback;
};

struct State {
  std::vector<Class> classes;
  std::deque<MSG> posted;
  std::deque<drv::Event> events;  // from the driver, turned into messages when retrieved
  int quitPending = 0, quitCode = 0;
  std::vector<Timer> timers;
  std::vector<HOOKPROCFN> hooks;  // WH_GETMESSAGE, innermost last
  std::vector<std::pair<FARPROC, int>> instances;
  std::vector<HWND> toplevels;  // z-order, bottom first
  HWND active = 0, focus = 0, capture = 0, menu = 0, mainWindow = 0;
  HWND cursorWindow = 0;  // the window asked for its cursor last
  bool appActive = false;
  POINT pointer{-1, -1};
  HCURSOR cursor = 0;
  uint32_t keyChar[256] = {};
  bool keyDown[256] = {};
  // Double-click on a desktop icon.
  uint64_t lastClickTime = 0;
  POINT lastClick{-10000, -10000};
  HWND lastClickWindow = 0;
  uint64_t lastFlush = 0;
  // A window dragged by its caption where the desktop does not move it: the
  // pointer's place in it, held until the button comes up.
  HWND dragging = 0;
  POINT dragGrip{};
  uint64_t paceSeen = 0;            // the display's clock when a paced loop last read it
  uint64_t inputLook = UINT64_MAX;  // the display's clock when GetInputState last asked it
};

State& state();
Window* window(HWND h);

// Geometry
RECT client_in_window(const Window& w);  // the client area relative to the window's top-left
RECT screen_rect();
POINT client_origin_on_surface(const Window& w);  // for DCs
Window* toplevel_of(Window* w);
HWND window_at(POINT screen);  // deepest visible enabled window of the program, 0 when none

// Painting and showing
void invalidate_all(Window& w, bool erase);
void clip_to_parents(const Window& w, drv::Rect& clip);  // surface coordinates
void paint_nonclient(Window& w);
LRESULT hit_test(const Window& w, POINT screen);  // HTCLIENT, HTCAPTION, HTBORDER or HTNOWHERE
void paint_icon(Window& w);
void sync_driver_window(Window& w);             // create, recreate, move, show or hide the driver window
void window_moved(drv::WindowId id, POINT at);  // the window manager put it elsewhere
void begin_drag(HWND top, POINT screen);        // by the core, the desktop declining
void screen_changed(RECT all);  // icons onto the new screen, windows that left every monitor brought back
void restack();
void flush_all();
bool find_paint(MSG* msg);

// Activation
void activate(HWND top);
void deactivate_app();
void set_focus(HWND h);

// Input
void process_events();
void call_hook(const MSG& msg);

// Menus (menu.cpp)
void open_system_menu(HWND owner, POINT at);
void close_menu();
bool menu_handles_key(const drv::Event& e);

// The desktop icon (icon.cpp)
constexpr int kIconWidth = 96, kIconHeight = 64;  // at 96 dpi; icon_size() at the desktop's
POINT icon_size();  // grown with the desktop's resolution, as the system font is
RECT icon_slot(const Window& w);
void icon_button_down(Window& w, POINT screen);

// Built-in classes: registered at the start of each run.
void register_builtin_classes();
void register_dialog_classes();  // the dialog window and its controls (dialog.cpp)

// Sends to a window's procedure, or 0 for a window that is gone.
LRESULT send(HWND h, UINT msg, WPARAM wParam, LPARAM lParam);

}  // namespace qvo::user
