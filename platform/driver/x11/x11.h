// The X11 driver's shared state. Only the files of this folder include Xlib;
// the rest of the layer sees nothing but the table of driver.h.
#pragma once

// The table first: Xlib's macros (Expose, FocusIn, FocusOut) would spoil its names.
// clang-format off
#include "kernel/driver.h"
#include "driver/keysyms.h"
#include "driver/loop.h"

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
#include <X11/extensions/dpms.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/sync.h>
#include <xcb/xcb.h>
#include <errno.h>  // program_invocation_short_name
#include <poll.h>
// clang-format on

#include <cstdint>
#include <string>
#include <vector>

#include "session/session.h"

namespace qvo::drv::x11 {

struct Win {
  ::Window xid = 0;
  WindowKind kind = WindowKind::Normal;
  int x = 0, y = 0, width = 0, height = 0;  // where the core has put it, screen coordinates
  bool mapped = false;
  bool cursor_hidden = false;
  bool activate_on_map = false;
  // The blank window spans the whole X screen; its surface lies at this offset
  // in it (0 for every other window), the rest shows the surface's backdrop.
  int surface_x = 0, surface_y = 0;
  Surface* surface = nullptr;
  uint32_t backdrop_shown = 0;
  unsigned long move_serial = 0;  // of our last move: older ConfigureNotify events are stale
  // The request that last pushed the whole surface: an Expose the server sent
  // before it had read that request asks for nothing that is not there already.
  unsigned long full_push = 0;
};

// How the visual wants its pixels; our surfaces are 0x00RRGGBB.
struct PixelFormat {
  int depth = 24, bytes = 4;  // bytes a pixel in an image
  uint32_t red_mask = 0xFF0000, green_mask = 0xFF00, blue_mask = 0xFF;
  bool identity = true;         // 24 bits in 32, as the surfaces are: a copy is enough
  uint32_t table[3][256] = {};  // red, green, blue to their bits in a pixel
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
  kNetSupported,
  kNetWmMoveresize,
  kMotifWmHints,
  kAtomCount
};

// The active window, watched on a connection of its own (active_window.cpp).
struct ActiveWatch {
  xcb_connection_t* c = nullptr;
  bool selected = false;
  uint64_t resume = 0;  // the root is not listened to until then
  bool asked = false;   // a read of the property is on its way
  unsigned sequence = 0;
  bool again = false;  // and it changed since that read was asked for
  bool more = false;   // events left unread by the last step
  uint64_t last_read = 0;
  ::Window active = 0;  // as last read
};

struct State {
  ::Display* dpy = nullptr;
  int screen = 0;
  ::Window root = 0;
  int screen_w = 0, screen_h = 0;  // the whole X screen
  // The primary monitor, in root coordinates: the layer's screen. Its top-left
  // is the origin of the layer's screen coordinates.
  int origin_x = 0, origin_y = 0, primary_w = 0, primary_h = 0;
  std::vector<Rect> monitors;   // root coordinates
  int randr_event = -1;         // RandR's first event code, -1 without it
  bool randr_monitors = false;  // RandR 1.5
  Visual* visual = nullptr;
  PixelFormat format;
  Colormap colormap = 0;
  GC gc = nullptr;
  Cursor hidden_cursor = 0;  // made on first use: hidden_cursor()
  ::Atom atoms[kAtomCount] = {};
  Sink sink;
  Loop loop;                 // the clock and the wait's one poll
  bool watch_ready = false;  // the active window's watch had something at the last poll
  int delivered = 0;         // events handed to the sink by the current wait

  unsigned long flushed_request = 0;  // XNextRequest when the wait last flushed
  // The millisecond in which a paced sleep ended on its time with nothing come
  // on the connections: a look for input within it need not ask again.
  uint64_t quiet_at = UINT64_MAX;

  std::vector<Win> windows;
  std::vector<::Window> stacked;  // the ordinary windows' order as last asked, top first
  bool use_shm = false;
  Shm shm;
  XImage ring_header{};              // the last image put from the ring (flush.cpp)
  std::vector<XRectangle> fill_run;  // fills of one colour, for one request
  uint32_t fill_pixel = 0;           // the GC's foreground, as a surface pixel
  bool fill_pixel_set = false;

  // The grab: keyboard and pointer, on grab_window (ours) or on the root while
  // the blank window is being mapped.
  ::Window grab_window = 0;
  bool grab_on_root = false;
  // After the grabbing window goes, the keyboard stays grabbed on the root until
  // the keys and buttons that ended it are released, so that no release lands
  // in another program's window.
  bool draining = false;
  uint64_t drain_until = 0;         // when the key map is read again, in case a release went missing
  bool said_input_held = false;     // the blank window's grab was refused: said once until one succeeds
  Time last_time = CurrentTime;     // of the last user event, for EWMH requests
  ::Window focus_before_blank = 0;  // given back when the blank window goes

  // Other programs' activity.
  bool global = false;
  int xi_opcode = -1;  // -1: the server has no XInput2
  bool motion_selected = false;
  uint64_t motion_resume = 0;  // raw motion is deselected until then, once seen
  bool idle_ext = false;       // MIT-SCREEN-SAVER
  int saver_event = -1;        // its first event code: the server's own saver comes and goes
  bool xwayland = false;       // the server is a Wayland desktop's: its native programs' input is unseen
  bool dpms = false;           // the server can switch the monitor off
  uint64_t next_dpms_check = 0;
  bool idle_warned = false;
  uint64_t next_idle_poll = 0;
  ActiveWatch active_watch;
  // The idle time's own word that it went back (SYNC's IDLETIME counter), so
  // that it need not be read every second; 0 where the server has none.
  XSyncCounter idle_counter = 0;
  XSyncAlarm idle_alarm = 0;
  bool alarm_heard = false;  // its rings reach us: the devices have been quiet a while
  uint64_t raw_at = 0;       // the last raw event
  int sync_event = -1;

  bool trapping = false;  // X errors are noted, not reported
  int trapped = 0;
  std::string identity;  // display_identity's answer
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
bool begin_move(WindowId w);  // _NET_WM_MOVERESIZE, where the window manager offers it
void set_cursor_visible(WindowId w, bool visible);
void destroy_all_windows();
void configured(const XConfigureEvent& c);  // where the window manager put one of ours

// screen.cpp
void init_screen();
bool screen_event(XEvent& ev);  // RandR and the root's size; true when it was one
void place_blank(Win& w);       // over the whole X screen, its surface on the primary
void show_backdrop(Win& w);     // the blank window around its surface, when the backdrop changed

// convert.cpp
bool init_format(PixelFormat& f, const XVisualInfo& v, int bits_per_pixel);
void convert_row(const uint32_t* src, char* dst, int n);  // into the visual's pixels, host order
// Rows of w pixels, src_stride pixels apart, to rows dst_stride bytes apart.
void convert_rect(const uint32_t* src, size_t src_stride, char* dst, size_t dst_stride, int w, int h);
unsigned long pixel_of(uint32_t rgb);

// flush.cpp
void flush(WindowId w, Surface& s);
void init_flush();
void release_flush();  // also when the blank window goes: what stays flushes little, and the ring grows back

Cursor hidden_cursor();  // driver.cpp: the show's, made on first use

// grab.cpp
bool grab(WindowId w);
// The input on the root for a blank window about to be made, so that nothing
// of a show appears while another client holds it; false after a second.
bool grab_before_blank();
void ungrab();
void release_grab_of(::Window xid);
void check_drain();

// activity.cpp
void init_activity();
void global_activity(bool on);
void handle_raw(XGenericEventCookie* cookie);
bool handle_idle_alarm(const XEvent& ev);  // false: not the idle time's alarm
bool handle_saver(const XEvent& ev);       // false: not the server's screen saver
bool monitor_off();                        // the server's power saving has switched the monitor off
void poll_activity();                      // at every wait: resume motion, read the idle time
uint64_t activity_deadline();              // when poll_activity wants to run next

// active_window.cpp: _NET_ACTIVE_WINDOW, watched on a connection of its own
void watch_active_window(bool on);
void active_window_poll(pollfd* p);      // its descriptor for the wait's poll, or fd -1
uint64_t active_window_deadline();       // when active_window_process wants to run next
void active_window_process(bool ready);  // ready: poll found it readable

// dpi.cpp
int dpi();                                      // the desktop's resolution, 96 when unknown
int dpi_from_resources(const char* resources);  // Xft.dpi in a resource string, 0 when absent

}  // namespace qvo::drv::x11
