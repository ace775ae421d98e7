// The narrow table of what the core needs from a display, declared here by the
// kernel that calls it and filled in by each driver (platform/driver/). The core
// owns every surface and rasterises into it; a driver only shows surfaces,
// reports input and keeps time. Entries a driver leaves empty get harmless
// defaults.
//
// The shape around it: driver/drivers.h lists the drivers a build has, one
// entry each (its name, whether its desktop is there, the driver, the sound
// device its runs play on), tried in order when the layer starts; a driver's
// state lives from open to close. Screen-saver policy (what counts as
// activity, inhibitions, the desktop's own idle actions) is the
// session's (platform/session/): a driver reports facts through the Sink and
// carries out what the table asks. Sound is a table of its own (Sound, below).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qvo::dbus {
class Connection;
struct Message;
}  // namespace qvo::dbus

namespace qvo::drv {

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool empty() const { return right <= left || bottom <= top; }
};

// A rectangle of a surface that is all one pixel, which a driver can have the
// display fill rather than copy.
struct Fill {
  Rect rect;
  uint32_t pixel = 0;
};

// 32-bit true colour, 0x00RRGGBB per pixel, rows top to bottom, no padding.
struct Surface {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  std::vector<Rect> damage;  // not yet shown; the driver clears it when it flushes
  // Not yet shown either, in the order they were made, and to be shown before
  // damage: what was drawn over a fill since is in damage. A driver that does
  // not fill (Driver::fills) never sees any: the core folds them into damage.
  std::vector<Fill> fills;
  // The colour of the last fill that covered the whole surface, for what a
  // driver shows around it (other monitors beside a full-screen window).
  uint32_t backdrop = 0;
  uint32_t* row(int y) { return pixels.data() + size_t(y) * size_t(width); }
  const uint32_t* row(int y) const { return pixels.data() + size_t(y) * size_t(width); }
  void resize(int w, int h);
  void add_damage(Rect r);                // clipped to the surface; merges into a bounded list
  void add_fill(Rect r, uint32_t pixel);  // r now holds pixel alone: a fill, or damage when too many
  void fold_fills();                      // the fills as damage
  bool shown() const { return damage.empty() && fills.empty(); }
};

using WindowId = uintptr_t;  // the driver's own name for a top-level window; 0 is none

enum class WindowKind : uint8_t {
  Normal,  // an ordinary top-level window (dialogs, message boxes)
  Icon,    // the desktop icon of an iconic main window: never takes the focus
  Popup,   // a menu popup: override-redirect, takes the keyboard while open
  Blank,   // the full-screen blank window: override-redirect, grabs, hides the cursor
};

struct WindowDesc {
  WindowKind kind = WindowKind::Normal;
  int x = 0, y = 0, width = 0, height = 0;  // screen coordinates of the whole window
  const char* title = "";
  WindowId transient_for = 0;  // owner, for dialogs and message boxes
  Surface* surface = nullptr;  // owned by the core, lives until destroy_window
};

enum class EventKind : uint8_t {
  KeyDown,         // vk, ch (0 when the key types nothing), window
  KeyUp,           // vk, window
  ButtonDown,      // button, x, y (screen), window
  ButtonUp,        // button, x, y (screen), window
  Motion,          // x, y (screen), window
  Expose,          // window, rect (surface coordinates): show again what is there
  CloseRequest,    // window: the window manager asks to close it
  FocusIn,         // window got the keyboard focus
  FocusOut,        // window lost the focus or its grab (another client took it)
  OtherActivity,   // another program's input: message (WM_KEYDOWN, WM_LBUTTONDOWN, WM_MOUSEMOVE, ...)
  OtherActivated,  // another program took the activation
  Moved,           // window, x, y (screen): where the window manager really put it
  ScreenChanged,   // rect: all the monitors span; screen_size may say otherwise now
};

struct Event {
  EventKind kind = EventKind::Motion;
  WindowId window = 0;
  int x = 0, y = 0;
  int button = 0;        // 1 left, 2 middle, 3 right; 4 to 7 a wheel turn up, down, left, right
  uint16_t vk = 0;       // virtual-key code
  uint32_t ch = 0;       // character the key types, for WM_CHAR
  uint16_t message = 0;  // for OtherActivity
  Rect rect;
};

// What the desktop itself does or cannot tell, as a driver sees it: while one
// of these holds no show starts, and one that comes during a show ends it.
enum class Desktop : uint8_t {
  Saver,       // the X server's screen saver is on: the screen is blanked
  MonitorOff,  // power saving has switched the monitor off
  Locked,      // a lock screen is up
  NoIdle,      // the desktop tells nobody when its user is idle
  Xwayland,    // an X server of a Wayland desktop: the native programs' input is not seen
  IdleLost,    // the desktop's idle source went away (the session bus was lost)
  kCount
};

// Another source the driver's wait polls beside its own descriptors (the session
// bus): the descriptor and events to poll for (fd -1: none), and when it wants
// its turn at the latest (on the driver's now_ms clock).
struct Watch {
  int fd = -1;
  short events = 0;
  uint64_t deadline = UINT64_MAX;
};

// What a driver sees of the desktop's idle counter where it reads one (X11's):
// the session judges from these whether someone is there.
enum class IdleFact : uint8_t {
  Watched,       // watching begins beside the devices' own events; at: the counter's last input
  WatchedAlone,  // watching begins with the counter alone; at: as for Watched
  Device,        // a device's own event came; at: now
  Reset,         // the counter told of going back itself; at: now
  Read,          // the counter was read; at: the last input it says
  Wait,          // a wait begins; at: now
};

// When the session wants the counter's next facts, on the driver's now_ms clock.
struct IdleTimes {
  uint64_t read_every = 1000;    // how often a read of the counter is worth it, in ms
  int64_t judge_at = INT64_MAX;  // when a Wait has something to decide (0: at once)
  int64_t last_input = 0;        // the last input the session knows of
};

// What the core offers a driver: the one way input reaches the program.
struct Sink {
  void (*event)(const Event& e) = nullptr;
  // Readable when the core wants a wait to end at once (a signal came); the
  // driver polls it beside its own descriptors and leaves reading it to the core.
  int wake_fd = -1;
  // The session's bus, for the same poll: what it waits for before each poll,
  // and its turn after it (ready: poll found the descriptor ready). serve
  // returns true when it delivered events, which ends the wait as input does.
  Watch (*watch)() = nullptr;
  bool (*serve)(bool ready) = nullptr;
  // One of the desktop's states came or went (on). True when that reported
  // events, which ends the wait as input does.
  bool (*desktop)(Desktop what, bool on) = nullptr;
  // A fact of the desktop's idle counter, and when the session wants the next
  // ones. True when it reported activity, which ends the wait as input does.
  bool (*idle)(IdleFact fact, int64_t at) = nullptr;
  IdleTimes (*idle_times)() = nullptr;
  // The session's bus, one connection a run, for what a driver asks of the
  // desktop over it (GNOME's idle monitor): the connection now, null while
  // there is none, and which one it is (a new number each time it connects);
  // the signals that come on it reach the handler given (null: none).
  dbus::Connection* (*bus)(uint32_t* generation) = nullptr;
  void (*bus_signals)(void (*handler)(const dbus::Message& m)) = nullptr;
};

struct Driver {
  const char* name = "";
  // Connects; false when the display cannot be used, after one line on stderr
  // that says why (the layer then exits 1).
  bool (*open)(const Sink& sink) = nullptr;
  void (*close)() = nullptr;
  // The primary monitor's size. Screen coordinates have their origin at its
  // top-left corner; other monitors may lie at negative coordinates.
  void (*screen_size)(int* w, int* h) = nullptr;
  int (*dpi)() = nullptr;  // the desktop's dots per inch, for the system font's size (96 by default)

  WindowId (*create_window)(const WindowDesc& desc) = nullptr;
  void (*destroy_window)(WindowId w) = nullptr;
  void (*set_title)(WindowId w, const char* title) = nullptr;
  // ARGB pixels, for the window manager's picture of the program.
  void (*set_icon)(WindowId w, const uint32_t* argb, int width, int height) = nullptr;
  void (*show_window)(WindowId w, bool visible) = nullptr;
  void (*move_window)(WindowId w, int x, int y, int width, int height) = nullptr;  // surface resized already
  // The stacking order of the visible top-level windows, bottom first.
  void (*restack)(const WindowId* ids, int count) = nullptr;
  void (*activate)(WindowId w) = nullptr;
  // A press on the window's caption: true when the desktop takes it (it moves
  // the window with the pointer, where only it can); false (the default) leaves
  // the drag to the core, which then moves the window itself.
  bool (*begin_move)(WindowId w) = nullptr;
  // Shows the surface's damaged rectangles and clears them.
  void (*flush)(WindowId w, Surface& s) = nullptr;
  // flush shows the surface's fills too (and clears them), filling them itself.
  bool fills = false;

  // Sleeps until an event arrives or the monotonic clock reaches deadline_ms
  // (now_ms() based); events go to the sink before it returns. A deadline of
  // UINT64_MAX waits for an event only.
  void (*wait)(uint64_t deadline_ms) = nullptr;
  // Sleeps until now_ms() has moved past t; on a virtual clock this advances it by 1 ms.
  void (*wait_past)(uint64_t t) = nullptr;
  uint64_t (*now_ms)() = nullptr;  // monotonic milliseconds since the layer started
  // How long a frame of the display lasts: a paced loop takes the steps that fall
  // within one at once and sleeps once per frame. 0 (a virtual clock): every step waits.
  uint64_t (*frame_ms)() = nullptr;
  uint32_t (*clock_start)() = nullptr;  // timeGetTime() at now_ms() == 0
  int64_t (*calendar)() = nullptr;      // seconds since 1970

  bool (*grab)(WindowId w) = nullptr;  // keyboard and pointer; false when nobody could take them
  void (*ungrab)() = nullptr;
  void (*set_cursor_visible)(WindowId w, bool visible) = nullptr;
  // Reports other programs' activity (OtherActivity, OtherActivated) while on.
  void (*global_activity)(bool on) = nullptr;
  // The display this driver shows on, one name however it is reached; the
  // single-instance lock is named after it. Default: the driver's name.
  const char* (*display_identity)() = nullptr;
};

// The sound device a run plays on, beside its display driver.
struct Sound {
  const char* name = "";
  // Plays a RIFF/WAVE image from memory, asynchronously; false when nothing could be started.
  bool (*play)(const void* data, uint32_t size) = nullptr;
  void (*stop)() = nullptr;
  bool (*playing)() = nullptr;
};

}  // namespace qvo::drv
