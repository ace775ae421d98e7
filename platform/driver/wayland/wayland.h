// The Wayland driver's shared state. Only the files of this folder include the
// Wayland headers; the rest of the layer sees nothing but the table of driver.h.
#pragma once

#include <wayland-client.h>
#include <wayland-cursor.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver/loop.h"
#include "ext-idle-notify-v1.h"
#include "foreign-toplevel.h"
#include "kernel/driver.h"
#include "layer-shell.h"
#include "output-power.h"
#include "viewporter.h"
#include "xdg-output-unstable-v1.h"
#include "xdg-shell.h"
#ifdef QVO_HAVE_KDE_IDLE
#include "idle.h"
#endif
#ifdef QVO_HAVE_KDE_DPMS
#include "dpms.h"
#endif

namespace qvo::drv::wl {

// One wl_shm buffer of a window's size: what the compositor shows while it
// holds it, and what of the core's surface it lacks since it was last brought
// up to date (buffers.cpp).
struct Buffer {
  wl_buffer* buffer = nullptr;
  uint32_t* data = nullptr;
  size_t bytes = 0;
  int width = 0, height = 0;
  bool busy = false;  // the compositor still reads it
  Surface lag;        // the fills and rectangles drawn since; no pixels of its own
};

struct Output {
  wl_output* output = nullptr;
  uint32_t name = 0;  // the registry's
  zxdg_output_v1* xdg = nullptr;
  int x = 0, y = 0, width = 0, height = 0;  // logical (compositor) coordinates
  bool have_logical = false;
  int mode_w = 0, mode_h = 0;  // pixels
  int refresh_mhz = 0;         // of the current mode; 0: not announced
  int scale = 1;               // the integer scale the compositor announces
  std::string label;
  zwlr_output_power_v1* power = nullptr;
#ifdef QVO_HAVE_KDE_DPMS
  org_kde_kwin_dpms* dpms = nullptr;
  bool dpms_supported = false;
  uint32_t dpms_mode = 0;  // announced, taken at done
#endif
  bool powered_off = false;  // the desktop's power saving switched it off
};

// A surface of ours beside a window's own: the backdrop of the blank window on
// the outputs that do not show the show.
struct Side {
  Output* output = nullptr;
  wl_surface* surface = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  // Without a layer shell, a fullscreen toplevel of its own on that output.
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  wp_viewport* viewport = nullptr;
  Buffer buffer;
  uint32_t colour = 0;
  int logical_w = 0, logical_h = 0;
  int pending_w = 1, pending_h = 1;  // a toplevel's size, until its surface's configure
  bool configured = false;
  // mutter: fullscreen once it is on the screen, the pointer once it is on its output.
  enum class Place { Done, AtFirstFrame, Asked, Configured, AtNextFrame } place = Place::Done;
  wl_callback* frame = nullptr;
};

struct Win {
  WindowId id = 0;
  WindowKind kind = WindowKind::Normal;
  int x = 0, y = 0, width = 0, height = 0;  // where the core has put it, screen pixels
  WindowId parent = 0;
  std::string title;
  Surface* surface = nullptr;
  bool visible = false;
  bool cursor_hidden = false;

  wl_surface* wsurface = nullptr;
  xdg_surface* xsurface = nullptr;
  xdg_toplevel* toplevel = nullptr;
  xdg_popup* popup = nullptr;
  zwlr_layer_surface_v1* layer = nullptr;
  Output* output = nullptr;  // a layer surface's, while it lasts
  bool layer_gone = false;   // the compositor closed the layer surface (its output went)
  wp_viewport* viewport = nullptr;
  int logical_w = 0, logical_h = 0;  // the size the compositor shows it at
  bool configured = false;           // may be given a buffer
  bool shown_once = false;           // a buffer has been committed since it was mapped
  wl_callback* frame = nullptr;      // a commit waits for this before the next
  bool pending = false;              // damage waits for the next frame
  std::vector<Buffer> buffers;
  Surface unshown;                           // what changed since the last commit, as rectangles: its damage
  int shown_w = 0, shown_h = 0;              // the size of the buffer committed last
  std::vector<std::unique_ptr<Side>> sides;  // the listeners hold their addresses
  // mutter: fullscreen is asked for once the first frame is shown; until a
  // frame has been shown fullscreen, the window is not where the core put it.
  enum class Fullscreen { Done, AtFirstFrame, Asked, Configured, AtNextFrame } fullscreen = Fullscreen::Done;
};

struct State {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm_base = nullptr;
  zwlr_layer_shell_v1* layer_shell = nullptr;
  wp_viewporter* viewporter = nullptr;
  zxdg_output_manager_v1* output_manager = nullptr;
  zwlr_output_power_manager_v1* power_manager = nullptr;
#ifdef QVO_HAVE_KDE_DPMS
  org_kde_kwin_dpms_manager* kde_dpms = nullptr;
#endif
  ext_idle_notifier_v1* idle_notifier = nullptr;
#ifdef QVO_HAVE_KDE_IDLE
  org_kde_kwin_idle* kde_idle = nullptr;
#endif
  wl_seat* seat = nullptr;
  uint32_t compositor_version = 0;
  uint32_t layer_shell_version = 0;
  bool gnome = false;  // mutter: it offers its toolkit's gtk_shell1
  // Other programs' windows, listed while a show is on (toplevels.cpp).
  uint32_t toplevel_manager_name = 0;  // the registry's, 0 when there is none
  zwlr_foreign_toplevel_manager_v1* toplevel_manager = nullptr;
  std::vector<zwlr_foreign_toplevel_handle_v1*> toplevels;
  bool toplevels_known = false;  // those there at the start have been announced
  std::vector<Output*> outputs;
  bool outputs_changed = false;
  bool power_changed = false;  // an output's power came or went
  bool power_save = false;     // GNOME's display configuration has the monitors in power saving

  // The layer's screen: the primary output, in pixels; its top-left is the
  // origin of the layer's coordinates.
  Output* primary = nullptr;
  double scale = 1;  // pixels per logical unit on the primary
  int screen_w = 0, screen_h = 0;

  Sink sink;
  Loop loop;                 // the clock and the wait's one poll
  bool woken = false;        // the core's wake came at the last poll
  std::vector<Event> queue;  // read from the connection, not yet handed to the core
  bool reported = false;     // the session handed the core events itself: the wait ends
  WindowId next_id = 0;
  std::vector<Win*> windows;

  // Input.
  wl_keyboard* keyboard = nullptr;
  wl_pointer* pointer = nullptr;
  xkb_context* xkb = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* xkb_state_ = nullptr;
  WindowId key_focus = 0, pointer_focus = 0;
  WindowId lost_focus = 0;              // left by the keyboard; a loss unless one of ours gets it
  bool show_lost_pointer = false;       // the show's surfaces lost the pointer to another's
  uint32_t serial = 0;                  // of the latest press, for popups and moves
  uint32_t pointer_serial = 0;          // of the last pointer enter, for the cursor
  double pointer_x = 0, pointer_y = 0;  // surface coordinates of the pointer focus, logical
  double scroll_x = 0, scroll_y = 0;    // smooth scrolling not yet a whole notch
  bool discrete_pending = false;        // a wheel's notches came; its axis event follows
  int32_t repeat_rate = 25, repeat_delay = 600;
  uint32_t repeat_key = 0;  // the evdev code repeating, 0 for none
  uint64_t repeat_at = 0;
  wl_cursor_theme* cursor_theme = nullptr;
  wl_surface* cursor_surface = nullptr;

  // Other programs' activity.
  bool global = false;
  bool user_active = false;  // the source says someone is there: activity goes on being reported
  uint64_t next_tick = UINT64_MAX;
};

State& st();
uint64_t now_ms();
void post(const Event& e);            // to the core, at the end of this wait
void desktop(Desktop what, bool on);  // a state of the desktop's, for the session
void read_now();                      // what has come on the connection, to the listeners, without blocking
Win* find(WindowId id);
Win* find(wl_surface* s);  // also for a backdrop's surface: the blank window's

// output.cpp
void add_output(wl_registry* r, uint32_t name, uint32_t version);
bool remove_output(uint32_t name);
void output_manager_ready();  // asks every output for its logical place
void power_manager_ready();   // watches every output's power
void power_update();          // the monitors off or on, for the session
void forget_outputs();
void choose_primary();  // after the outputs told all; posts ScreenChanged when it moved
int dpi();

// buffers.cpp
bool make_buffer(Buffer& b, int width, int height, const wl_buffer_listener* listener, void* owner);
void drop_buffer(Buffer& b);
void lacks_all(Buffer& b);                      // every pixel is copied before it is shown again
void lacks(Buffer& b, const Surface& changes);  // a flush's fills and damage
void bring_up_to_date(Buffer& b, const Surface& src);

// window.cpp
WindowId create_window(const WindowDesc& desc);
void destroy_window(WindowId w);
void set_title(WindowId w, const char* title);
void show_window(WindowId w, bool visible);
void move_window(WindowId w, int x, int y, int width, int height);
void flush(WindowId w, Surface& s);
void set_cursor_visible(WindowId w, bool visible);
bool begin_move(WindowId w);  // xdg_toplevel.move: the compositor drags it
void destroy_all_windows();
void outputs_changed();  // the blank window's backdrops follow the outputs
bool grab(WindowId w);
void ungrab();

// toplevels.cpp
void watch_toplevels(bool on);  // while the show is on
void toplevels_known();         // after a roundtrip: every window announced from now on is new

// input.cpp
void seat_added(wl_seat* seat);
void release_input();
void apply_cursor();  // the pointer's picture over the window it is on
uint64_t repeat_deadline();
void repeat_due();
const wl_keyboard_listener& keyboard_listener();  // what the seat's keyboard is told

// activity.cpp
void global_activity(bool on);
uint64_t activity_deadline();
void activity_due();
// A show is due: true once the compositor has said the seat is idle now, which
// it never says while an inhibitor holds (waits for that a moment).
bool show_due();
void activity_process();  // after the session bus's turn: GNOME's monitor follows its connection

}  // namespace qvo::drv::wl
