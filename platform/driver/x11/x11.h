// The X11 driver's shared state. Only the files of this folder include Xlib;
// the rest of the layer sees nothing but the table of driver.h.
#pragma once

// The table first: Xlib's macros (Expose, FocusIn, FocusOut) would spoil its names.
// clang-format off
#include "driver/driver.h"
#include "driver/x11/keymap.h"

namespace qvo::drv::x11 {
inline constexpr EventKind kExposeEvent = EventKind::Expose;
inline constexpr EventKind kFocusInEvent = EventKind::FocusIn;
inline constexpr EventKind kFocusOutEvent = EventKind::FocusOut;
}  // namespace qvo::drv::x11

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/scrnsaver.h>
#include <errno.h>  // program_invocation_short_name
#include <poll.h>
// clang-format on

#include <cstdint>
#include <vector>

namespace qvo::drv::x11 {

struct Win {
  ::Window xid = 0;
  WindowKind kind = WindowKind::Normal;
  int x = 0, y = 0, width = 0, height = 0;  // where the core has put it, screen coordinates
  bool mapped = false;
  bool cursor_hidden = false;
  bool activate_on_map = false;
  // The request that last pushed the whole surface: an Expose the server sent
  // before it had read that request asks for nothing that is not there already.
  unsigned long full_push = 0;
};

// Staging memory for XShmPutImage: a flush packs its rectangles into it one
// after another and syncs only when it runs full.
struct Shm {
  XShmSegmentInfo info{};
  size_t size = 0;
  size_t used = 0;
};

enum Atom_ : int {
  kWmProtocols,
  kWmDeleteWindow,
  kWmTransientFor,
  kUtf8String,
  kNetWmName,
  kNetWmIcon,
  kNetWmPid,
  kNetWmUserTime,
  kNetWmDesktop,
  kNetWmWindowType,
  kNetWmWindowTypeNormal,
  kNetWmWindowTypeDialog,
  kNetWmWindowTypeDesktop,
  kNetWmWindowTypePopupMenu,
  kNetWmState,
  kNetWmStateSkipTaskbar,
  kNetWmStateSkipPager,
  kNetWmStateBelow,
  kNetActiveWindow,
  kNetSupportingWmCheck,
  kMotifWmHints,
  kAtomCount
};

struct State {
  ::Display* dpy = nullptr;
  int screen = 0;
  ::Window root = 0;
  int screen_w = 0, screen_h = 0;
  Visual* visual = nullptr;
  Colormap colormap = 0;
  GC gc = nullptr;
  Cursor hidden_cursor = 0;
  ::Atom atoms[kAtomCount] = {};
  Sink sink;
  uint64_t origin_ns = 0;  // CLOCK_MONOTONIC at open
  int delivered = 0;       // events handed to the sink by the current wait

  unsigned long flushed_request = 0;  // XNextRequest when the wait last flushed

  std::vector<Win> windows;
  std::vector<::Window> stacked;  // the ordinary windows' order as last asked, top first
  bool use_shm = false;
  Shm shm;

  // The grab: keyboard and pointer, on grab_window (ours) or on the root while
  // the blank window is being mapped.
  ::Window grab_window = 0;
  bool grab_on_root = false;
  // After the grabbing window goes, the keyboard stays grabbed on the root until
  // the keys and buttons that ended it are released, so that no release lands
  // in another program's window.
  bool draining = false;
  uint64_t drain_until = 0;
  Time last_time = CurrentTime;     // of the last user event, for EWMH requests
  ::Window focus_before_blank = 0;  // given back when the blank window goes

  // Other programs' activity.
  bool global = false;
  int xi_opcode = -1;  // -1: the server has no XInput2
  bool motion_selected = false;
  uint64_t motion_resume = 0;  // raw motion is deselected until then, once seen
  bool idle_ext = false;       // MIT-SCREEN-SAVER
  bool idle_warned = false;
  int64_t last_input_ms = 0;   // from the server's idle time, on our clock
  int64_t last_raw_ms = INT64_MIN / 2;  // when the last XInput2 raw event came: long ago
  bool reset_pending = false;  // the idle time went back; was it input we saw?
  int reset_echoes = 0;        // polls at which a client's reset counts once more
  ::Window last_active = 0;    // _NET_ACTIVE_WINDOW as last seen
};

State& st();
::Atom atom(Atom_ a);
uint64_t now_ms();

Win* find(::Window xid);
bool ours(::Window xid);
void deliver(const Event& e);

// Error handling: X errors about windows that went away are ignored.
void trap_errors();
int untrap_errors();  // syncs and returns the error code seen since trap_errors, 0 for none
void install_error_handlers();

// window.cpp
WindowId create_window(const WindowDesc& desc);
void destroy_window(WindowId w);
void set_title(WindowId w, const char* title);
void set_icon(WindowId w, const uint32_t* argb, int width, int height);
void show_window(WindowId w, bool visible);
void move_window(WindowId w, int x, int y, int width, int height);
void restack(const WindowId* ids, int count);
void activate(WindowId w);
void set_cursor_visible(WindowId w, bool visible);
void destroy_all_windows();

// flush.cpp
void flush(WindowId w, Surface& s);
void init_flush();
void release_flush();

// grab.cpp
bool grab(WindowId w);
void ungrab();
void release_grab_of(::Window xid);
void check_drain(bool force);

// activity.cpp
void init_activity();
void pretend_no_xinput2(bool on);  // for tests: the next open sees a server without XInput2
void global_activity(bool on);
void handle_raw(XGenericEventCookie* cookie);
void active_window_changed();
void poll_activity();          // at every wait: resume motion, read the idle time
uint64_t activity_deadline();  // when poll_activity wants to run next

// inhibit.cpp: the session bus service org.freedesktop.ScreenSaver
void inhibit_start();  // offers it, unless another program does
void inhibit_stop();
bool inhibited();
void inhibit_poll(pollfd* p);          // the bus's descriptor and events for the wait's poll, or fd -1
uint64_t inhibit_deadline();          // when inhibit_process wants to run next
void inhibit_process(bool ready);     // ready: poll found the bus readable or writable

}  // namespace qvo::drv::x11
