// The headless driver: a screen in memory, a virtual clock that moves only while
// the program waits, input from a script, and screenshots.
#include "platform/headless.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "driver/drivers.h"
#include "driver/headless/png.h"
#include "session/session.h"
#include "sound/sound.h"

namespace qvo::headless {
namespace {

// As 0x00RRGGBB; pixel() and screen() give it wherever no visible window lies.
constexpr uint32_t kDesktop = 0x3A6EA5;
constexpr uint64_t kTail = 600000;  // a script without quit ends this long after its last command

// The surface belongs to whoever created the window and is only read here, apart from the damage a
// flush clears. A window's size is the size of its surface.
struct Win {
  drv::WindowKind kind = drv::WindowKind::Normal;
  drv::Surface* surface = nullptr;
  int x = 0, y = 0;
  bool visible = false, cursorHidden = false;
};

// All that one run knows, replaced as a whole by use(). The stack holds ids from the bottom up and
// may name a window that is hidden or gone, so whoever walks it looks each id up in windows first.
struct State {
  Script script;
  std::vector<size_t> order;  // command indices in time order
  size_t next = 0;
  // Counts from 0 at the start of the run, while the script's times count from its clock;
  // offset_of() turns one into the other.
  uint64_t now = 0;
  uint64_t quitAt = UINT64_MAX;  // when the quit was given
  std::map<drv::WindowId, Win> windows;
  std::vector<drv::WindowId> stack;
  // Ids start at 1, since 0 stands for no window and for no grab.
  drv::WindowId nextId = 1, grabbed = 0;
  drv::Sink sink;
  // Off the screen until the first move, so that even a first click at 0,0 sends a motion ahead of
  // it.
  int px = -1, py = -1;
  std::vector<uint32_t> sounds;
  uint64_t soundEnd = 0;  // the sound started last plays until then, on the virtual clock
  bool open = false;
  bool loaded = false;  // use() gave a script that no run has opened yet
  uint64_t sleeps = 0, flushes = 0;
};

State& st() {
  static State s;
  return s;
}

// With the clock at 5000, a command at 5200 is due at 200. parse() refuses times before the clock,
// because the unsigned difference would wrap.
uint64_t offset_of(const Command& c) { return c.at - st().script.clock; }

void emit(drv::Event e) {
  if (st().sink.event) st().sink.event(e);
}

// A grab wins wherever the pointer is. Otherwise the topmost visible window that holds the point,
// with its right and bottom edges outside: one at x 10 and 5 wide covers 10 to 14. 0 means the
// bare desktop.
drv::WindowId window_under(int x, int y) {
  State& s = st();
  if (s.grabbed) return s.grabbed;
  for (auto it = s.stack.rbegin(); it != s.stack.rend(); ++it) {
    auto w = s.windows.find(*it);
    if (w == s.windows.end() || !w->second.visible || !w->second.surface) continue;
    const Win& v = w->second;
    if (x >= v.x && y >= v.y && x < v.x + v.surface->width && y < v.y + v.surface->height) return *it;
  }
  return 0;
}

// The new place is stored before the event goes out, so a sink that asks for cursor_visible() gets
// the answer for it.
void pointer_to(int x, int y) {
  State& s = st();
  s.px = x, s.py = y;
  drv::Event e;
  e.x = x, e.y = y;
  if ((e.window = window_under(x, y))) {
    e.kind = drv::EventKind::Motion;
  } else {
    e.kind = drv::EventKind::OtherActivity;
    e.message = WM_MOUSEMOVE;
  }
  emit(e);
}

// A press, and its release unless it is a notch of the wheel (buttons 4 to 7),
// which the desktop drivers report as presses alone.
void click(int button, int x, int y) {
  State& s = st();
  // A motion comes first only if the pointer was elsewhere, so the second click of a double click
  // has none between.
  if (s.px != x || s.py != y) pointer_to(x, y);
  drv::Event e;
  e.x = x, e.y = y, e.button = button;
  // Looked up once for both events: the release goes to the window that was pressed, even if the
  // press moved or hid it.
  if ((e.window = window_under(x, y))) {
    e.kind = drv::EventKind::ButtonDown;
    emit(e);
    if (button >= 4 && button <= 7) return;
    e.kind = drv::EventKind::ButtonUp;
    emit(e);
  } else {
    e.kind = drv::EventKind::OtherActivity;
    e.message = session::activity_button(button);
    emit(e);
  }
}

// A press, moves towards the end in four steps, and the release there: the
// window pressed on has the pointer throughout, as a desktop's implicit grab gives it.
void drag(int button, int x0, int y0, int x1, int y1) {
  State& s = st();
  if (s.px != x0 || s.py != y0) pointer_to(x0, y0);
  drv::Event e;
  e.button = button;
  e.window = window_under(x0, y0);
  // On the bare desktop there is nothing to hold the pointer, so this becomes a click there and
  // one move to the end.
  if (!e.window) {
    click(button, x0, y0);
    pointer_to(x1, y1);
    return;
  }
  e.kind = drv::EventKind::ButtonDown, e.x = x0, e.y = y0;
  emit(e);
  e.button = 0;
  for (int i = 1; i <= 4; i++) {
    e.kind = drv::EventKind::Motion;
    // Multiplied before dividing, so the last step lands exactly on the end: from 10 to 20 gives
    // 12, 15, 17, 20.
    e.x = x0 + (x1 - x0) * i / 4, e.y = y0 + (y1 - y0) * i / 4;
    emit(e);
  }
  // Set directly, as pointer_to() would look for a window anew and send one more motion.
  s.px = x1, s.py = y1;
  e.kind = drv::EventKind::ButtonUp, e.button = button;
  emit(e);
}

void key(uint16_t vk, uint32_t ch) {
  drv::Event e;
  e.kind = drv::EventKind::KeyDown;
  e.vk = vk;
  e.ch = ch;
  emit(e);
  e.kind = drv::EventKind::KeyUp;
  emit(e);
}

// Letters come out lower case, whatever is held around the key; 0 is for keys that type nothing,
// such as the arrows.
uint32_t char_of(uint16_t vk) {
  if (vk >= 'A' && vk <= 'Z') return vk - 'A' + 'a';
  if (vk >= '0' && vk <= '9') return vk;
  switch (vk) {
    case VK_SPACE:
      return ' ';
    case VK_RETURN:
      return '\r';
    case VK_TAB:
      return '\t';
    case VK_BACK:
      return 8;
    case VK_ESCAPE:
      return 27;
    default:
      return 0;
  }
}

void run(const Command& c) {
  switch (c.action) {
    case Action::Shot:
      if (!save_png(c.text)) std::fprintf(stderr, "headless: cannot write %s\n", c.text.c_str());
      break;
    case Action::Key: {
      drv::Event e;
      // Modifiers go down in the order written and come up in reverse, around the key itself. They
      // carry no character.
      for (uint16_t m : c.held) {
        e.kind = drv::EventKind::KeyDown, e.vk = m;
        emit(e);
      }
      key(c.key, char_of(c.key));
      for (auto m = c.held.rbegin(); m != c.held.rend(); ++m) {
        e.kind = drv::EventKind::KeyUp, e.vk = *m;
        emit(e);
      }
      break;
    }
    case Action::Type:
      for (char ch : c.text) {
        // Made unsigned first, as isalnum() and toupper() are undefined for a negative char.
        unsigned char u = static_cast<unsigned char>(ch);
        uint16_t vk = std::isalnum(u) ? uint16_t(std::toupper(u))
                      : u == ' '      ? uint16_t(VK_SPACE)
                                      : uint16_t(0);
        // An 'a' goes out as key 'A' with the character 'a'; punctuation has key 0 and only its
        // character.
        key(vk, u);
      }
      break;
    case Action::Move:
      pointer_to(c.x, c.y);
      break;
    case Action::Click:
      click(c.button, c.x, c.y);
      break;
    case Action::DblClick:
      click(c.button, c.x, c.y);
      click(c.button, c.x, c.y);
      break;
    case Action::Drag:
      drag(c.button, c.x, c.y, c.x2, c.y2);
      break;
    case Action::Wheel:  // a notch: a press of button 4 to 7
      click(c.button, c.x, c.y);
      break;
    case Action::Activity: {
      drv::Event e;
      e.kind = drv::EventKind::OtherActivity;
      e.message = WM_KEYDOWN;
      emit(e);
      break;
    }
    case Action::ActivateOther: {
      drv::Event e;
      e.kind = drv::EventKind::OtherActivated;
      emit(e);
      break;
    }
    case Action::Quit: {
      // Only the first quit starts the countdown of check_runaway(); a later one asks to close
      // again but gives no more time.
      if (st().quitAt == UINT64_MAX) st().quitAt = st().now;
      drv::Event e;
      e.kind = drv::EventKind::CloseRequest;
      emit(e);
      break;
    }
    case Action::Call:
      if (c.fn) c.fn();
      break;
  }
}

// Runs every command due by the current time; true when one ran.
bool run_due() {
  State& s = st();
  bool ran = false;
  while (s.next < s.order.size()) {
    const Command& c = s.script.commands[s.order[s.next]];
    if (offset_of(c) > s.now) break;
    // Moved on before the command runs: should the command lead back into a wait, that wait begins
    // with the next command and does not repeat this one.
    ++s.next;
    run(c);
    ran = true;
  }
  return ran;
}

// A quit at 1000 lets the program run up to 601000 and ends the process after that. The first test
// matters, since adding the tail to UINT64_MAX would wrap to a small number.
void check_runaway() {
  State& s = st();
  if (s.quitAt != UINT64_MAX && s.now > s.quitAt + kTail) {
    std::fprintf(stderr, "headless: the program is still running %llu ms after quit\n",
                 static_cast<unsigned long long>(kTail));
    std::exit(4);
  }
}

// ------------------------------------------------------------ the driver table

bool d_open(const drv::Sink& sink) {
  // Relies on use() for a fresh state and resets nothing but the flag; the clock and the place in
  // the script stay as they are.
  State& s = st();
  s.sink = sink;
  s.open = true;
  s.loaded = false;
  return true;
}

void d_close() {
  // Sounds, counters and the place in the script are kept, so they can still be read after the
  // run.
  st().windows.clear();
  st().stack.clear();
  st().open = false;
}

void d_screen(int* w, int* h) { *w = st().script.width, *h = st().script.height; }
int d_dpi() { return st().script.dpi; }

// The new window is neither visible nor in the stack: it takes a show and a restack before it is
// drawn or gets the pointer.
drv::WindowId d_create(const drv::WindowDesc& desc) {
  State& s = st();
  drv::WindowId id = s.nextId++;
  Win w;
  w.kind = desc.kind;
  w.surface = desc.surface;
  w.x = desc.x, w.y = desc.y;
  s.windows[id] = w;
  return id;
}

void d_destroy(drv::WindowId id) {
  State& s = st();
  s.windows.erase(id);
  s.stack.erase(std::remove(s.stack.begin(), s.stack.end(), id), s.stack.end());
  if (s.grabbed == id) s.grabbed = 0;
}

void d_show(drv::WindowId id, bool visible) {
  auto it = st().windows.find(id);
  if (it == st().windows.end()) return;
  it->second.visible = visible;
  // A hidden window that kept its grab would go on getting all pointer input from window_under().
  if (!visible && st().grabbed == id) st().grabbed = 0;
}

// The size is ignored, as it is read from the surface.
void d_move(drv::WindowId id, int x, int y, int, int) {
  auto it = st().windows.find(id);
  if (it != st().windows.end()) it->second.x = x, it->second.y = y;
}

// The ids come bottom first; the last is the window on top.
void d_restack(const drv::WindowId* ids, int n) { st().stack.assign(ids, ids + n); }

// The clock moves to t; a move is a sleep a real display would have woken from.
void move_to(uint64_t t) {
  State& s = st();
  // The clock never runs backwards, and a wait for a time already reached counts as no sleep.
  if (t <= s.now) return;
  s.now = t;
  ++s.sleeps;
}

// Wakes at the next command or at the deadline, whichever is first. With a deadline of 500 and a
// command at 200, the clock stops at 200 and the call returns, so the program can react before
// time goes on.
void d_wait(uint64_t deadline) {
  State& s = st();
  check_runaway();
  if (s.next < s.order.size()) {
    uint64_t at = offset_of(s.script.commands[s.order[s.next]]);
    if (at <= deadline) {
      move_to(at);
      run_due();
      return;
    }
  } else if (deadline == UINT64_MAX) {
    std::fprintf(stderr, "headless: the script is used up and the program waits for nothing\n");
    std::exit(4);
  }
  move_to(deadline);
  // Still needed when the deadline has passed: after a stall() to 1000, a command at 800 is
  // overdue even for a deadline of 500.
  run_due();
}

// Goes straight to the first millisecond after t; commands due on the way all run there, with the
// clock already at t + 1.
void d_wait_past(uint64_t t) {
  move_to(t + 1);
  run_due();
  check_runaway();
}

uint64_t d_now() { return st().now; }
uint64_t d_frame() { return st().script.frame_ms; }

// The screen is composed from the surfaces themselves; a flush only counts.
void d_flush(drv::WindowId, drv::Surface& surface) {
  surface.damage.clear();
  ++st().flushes;
}
uint32_t d_clock_start() { return st().script.clock; }
// Only whole seconds count: 1999 ms into the run adds 1.
int64_t d_calendar() { return st().script.calendar + int64_t(st().now / 1000); }

bool d_grab(drv::WindowId id) {
  st().grabbed = id;
  return true;
}

void d_ungrab() { st().grabbed = 0; }

void d_cursor(drv::WindowId id, bool visible) {
  auto it = st().windows.find(id);
  if (it != st().windows.end()) it->second.cursorHidden = !visible;
}

// Read as a sound device would read it; only what it could play counts as played,
// and it plays for its length on the virtual clock.
bool s_play(const void* image, uint32_t size) {
  sound::Wave w;
  if (!sound::parse_wave(image, size, &w)) return false;
  State& s = st();
  s.sounds.push_back(size);
  // Bytes a second, despite the name: 2 channels of 16 bits at 22050 give 88200, so 44100 bytes
  // last 500 ms. The division below rounds up, so the shortest sound lasts 1 ms; a rate of 0 ends
  // at once.
  uint64_t frame = uint64_t(w.channels) * (w.bits / 8) * w.rate;
  s.soundEnd = frame ? s.now + (uint64_t(w.size) * 1000 + frame - 1) / frame : s.now;
  return true;
}

// An end of 0 is never after now, so nothing plays; the list of sounds played stays.
void s_stop() { st().soundEnd = 0; }
bool s_playing() { return st().now < st().soundEnd; }

}  // namespace

// The sound functions are not set here: they form kRecorder, which the headless entry in
// drivers.cpp gives as its device.
const drv::Driver kDriver = [] {
  drv::Driver d;
  d.name = "headless";
  d.open = d_open;
  d.close = d_close;
  d.screen_size = d_screen;
  d.dpi = d_dpi;
  d.create_window = d_create;
  d.destroy_window = d_destroy;
  d.show_window = d_show;
  d.move_window = d_move;
  d.restack = d_restack;
  d.wait = d_wait;
  d.wait_past = d_wait_past;
  d.frame_ms = d_frame;
  d.flush = d_flush;
  d.now_ms = d_now;
  d.clock_start = d_clock_start;
  d.calendar = d_calendar;
  d.grab = d_grab;
  d.ungrab = d_ungrab;
  d.set_cursor_visible = d_cursor;
  return d;
}();

constexpr drv::Sound kRecorder{"headless", s_play, s_stop, s_playing};

// Must come before the run opens: it discards the old state, counters and recorded sounds
// included, and puts the commands in order.
void use(Script script) {
  State& s = st();
  s = State{};
  s.script = std::move(script);
  bool hasQuit = false;
  uint64_t last = s.script.clock;
  for (const Command& c : s.script.commands) {
    hasQuit = hasQuit || c.action == Action::Quit;
    last = std::max(last, c.at);
  }
  // Without a quit the program might never be asked to close. For an empty script with its clock
  // at 5000 the added one lies at 605000.
  if (!hasQuit) {
    Command q;
    q.at = last + kTail;
    q.action = Action::Quit;
    s.script.commands.push_back(q);
  }
  for (size_t i = 0; i < s.script.commands.size(); ++i) s.order.push_back(i);
  // Stable, so that commands with the same time run as written, such as a click and the shot that
  // follows it. Only the indices move.
  std::stable_sort(s.order.begin(), s.order.end(),
                   [&](size_t a, size_t b) { return s.script.commands[a].at < s.script.commands[b].at; });
  s.loaded = true;
}

bool script_pending() { return st().loaded; }

uint64_t sleeps() { return st().sleeps; }
uint64_t flushes() { return st().flushes; }
// Time passes as if the program had been busy: no sleep is counted, and commands that fall due run
// only at the next wait.
void stall(uint64_t ms) { st().now += ms; }

// Whatever lies from next onwards has not run. Only calls are reported, as a check that never ran
// would otherwise look like one that passed.
std::vector<std::string> unrun_calls() {
  State& s = st();
  std::vector<std::string> out;
  for (size_t i = s.next; i < s.order.size(); ++i) {
    const Command& c = s.script.commands[s.order[i]];
    if (c.action != Action::Call) continue;
    std::string line = "the check at " + std::to_string(c.at);
    if (!c.text.empty()) line += " (" + c.text + ")";
    out.push_back(line + " never ran");
  }
  return out;
}

// Finds the topmost window as window_under() does, but a grab plays no part and the point may lie
// off the screen.
uint32_t pixel(int x, int y) {
  State& s = st();
  for (auto it = s.stack.rbegin(); it != s.stack.rend(); ++it) {
    auto w = s.windows.find(*it);
    if (w == s.windows.end() || !w->second.visible || !w->second.surface) continue;
    const Win& v = w->second;
    int lx = x - v.x, ly = y - v.y;
    if (lx >= 0 && ly >= 0 && lx < v.surface->width && ly < v.surface->height) return v.surface->row(ly)[lx];
  }
  return kDesktop;
}

std::vector<uint32_t> screen() {
  State& s = st();
  int W = s.script.width, H = s.script.height;
  std::vector<uint32_t> out(size_t(W) * size_t(H), kDesktop);
  // Painted from the bottom up, so that higher windows overwrite lower ones.
  for (drv::WindowId id : s.stack) {
    auto w = s.windows.find(id);
    if (w == s.windows.end() || !w->second.visible || !w->second.surface) continue;
    const Win& v = w->second;
    const drv::Surface& sf = *v.surface;
    // Cuts the window to the screen: one at x -10 and 50 wide fills columns 0 to 39 from its own
    // column 10. Where x0 is not below x1, it lies wholly to one side and nothing is copied.
    int x0 = std::max(0, v.x), x1 = std::min(W, v.x + sf.width);
    for (int y = std::max(0, v.y); y < std::min(H, v.y + sf.height) && x0 < x1; ++y)
      std::copy_n(sf.row(y - v.y) + (x0 - v.x), x1 - x0, out.data() + size_t(y) * size_t(W) + size_t(x0));
  }
  return out;
}

int screen_width() { return st().script.width; }
int screen_height() { return st().script.height; }

// The search starts at 1 to pass over the slash of an absolute path. Results of mkdir are ignored,
// as a folder may well exist; one that could not be made shows when the file fails to open.
bool save_png(const std::string& path) {
  // Folders on the way are made, as a user of "shot out/a.png" expects.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  return write_png(path, screen_width(), screen_height(), screen());
}

bool cursor_visible() {
  State& s = st();
  auto it = s.windows.find(window_under(s.px, s.py));
  // Over the desktop the id is 0, which no window has, so the cursor counts as visible.
  return it == s.windows.end() || !it->second.cursorHidden;
}

// The byte size of each whole wave image, in the order played.
std::vector<uint32_t> sounds_played() { return st().sounds; }

}  // namespace qvo::headless

// kDriver is filled during static initialisation. The registration in display_part.cpp happens
// then too, but keeps this function without calling it, so the order of the two does not matter.
const qvo::drv::Driver& qvo::drv::headless_driver() { return qvo::headless::kDriver; }
const qvo::drv::Sound& qvo::drv::headless_sound() { return qvo::headless::kRecorder; }
