#include "kernel/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "kernel/handles.h"
#include "kernel/instance.h"
#include "kernel/profile.h"

namespace qvo {
namespace {

// The kernel's part of a runtime.
struct Kernel {
  drv::Driver driver;
  drv::Sound sound;
  bool installed = false;
  bool open = false;
  bool unlocked = false;         // no lock file could be taken for this run
  InstanceLock* lock = nullptr;  // the run's own, kept while it runs
  uint64_t next_keep = 0;
  uint64_t clock_ahead = 0;  // now_ms() reads at least this: the last paced step
  bool pacing = false;       // now_ms() reads clock_ahead (pace_to)
  uint32_t paced_reads = 0;  // since the last step
  std::string program = "program";
  std::vector<std::string> leaks;  // of the last run that ended
  const DisplayPart* part = nullptr;
  bool caught = false;  // the end signals are ours
  struct sigaction old_actions[3];
  char command_line[1] = "";
};

Kernel& kernel() { return runtime().get<Kernel>(); }

bool no_open(const drv::Sink&) { return true; }
void no_close() {}
void no_screen(int* w, int* h) { *w = 640, *h = 480; }
int no_dpi() { return 96; }
drv::WindowId no_create(const drv::WindowDesc&) { return 0; }
void no_window(drv::WindowId) {}
bool no_drag(drv::WindowId) { return false; }
void no_title(drv::WindowId, const char*) {}
void no_icon(drv::WindowId, const uint32_t*, int, int) {}
void no_show(drv::WindowId, bool) {}
void no_move(drv::WindowId, int, int, int, int) {}
void no_restack(const drv::WindowId*, int) {}
void no_flush(drv::WindowId, drv::Surface& s) {
  s.damage.clear();
  s.fills.clear();
}
void no_wait(uint64_t) {}
void no_wait_past(uint64_t) {}
uint64_t no_frame() { return 0; }
uint64_t no_now() { return 0; }
uint32_t no_clock_start() { return 0; }
int64_t no_calendar() { return 0; }
bool no_grab(drv::WindowId) { return true; }
void no_ungrab() {}
void no_cursor(drv::WindowId, bool) {}
void no_activity(bool) {}
bool no_play(const void*, uint32_t) { return false; }
void no_stop() {}
bool no_playing() { return false; }
void no_event(const drv::Event&) {}

// A program without the display part: real clocks, and no display to open.
bool none_open(const drv::Sink&) { return false; }
uint64_t none_now() {
  static const auto start = std::chrono::steady_clock::now();
  return uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}
int64_t none_calendar() { return int64_t(std::time(nullptr)); }
const drv::Driver& none_driver() {
  static const drv::Driver d = [] {
    drv::Driver n;
    n.name = "none";
    n.open = none_open;
    n.now_ms = none_now;
    n.calendar = none_calendar;
    return n;
  }();
  return d;
}
const char* no_identity() { return kernel().driver.name; }

// The signals that end the program: the handler only notes them and wakes the
// wait through a pipe, and the program ends from its own loop. What the handler
// touches is all it can reach: process-wide, as signals are.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t g_end_signal = 0;
int g_wake[2] = {-1, -1};

void on_end_signal(int sig) {
  int saved = errno;
  g_end_signal = 1;
  if (g_wake[1] >= 0) {
    char c = 1;
    ssize_t n = write(g_wake[1], &c, 1);
    (void)n;  // full: a wake is waiting already
  }
  signal(sig, SIG_DFL);  // a second one ends a program that does not listen
  errno = saved;
}

void catch_end_signals() {
  Kernel& k = kernel();
  if (k.caught) return;
  k.caught = true;
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  g_end_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < 3; ++i) sigaction(kEndSignals[i], &sa, &k.old_actions[i]);
}

void release_end_signals() {
  Kernel& k = kernel();
  if (!k.caught) return;
  k.caught = false;
  for (size_t i = 0; i < 3; ++i) sigaction(kEndSignals[i], &k.old_actions[i], nullptr);
  for (int& fd : g_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  g_end_signal = 0;
}

template <class F>
void fill(F& slot, F fallback) {
  if (!slot) slot = fallback;
}

Runtime* g_current = nullptr;  // the runtime in use

}  // namespace

// ------------------------------------------------------------ the runtime

size_t Runtime::next_slot() {
  static size_t next = 0;
  return next++;
}

void* Runtime::keep(size_t slot, void* object, void (*destroy)(void*)) {
  if (slot >= parts_.size()) parts_.resize(slot + 1);
  parts_[slot] = Part{object, destroy};
  order_.push_back(slot);
  return object;
}

void Runtime::drop_slot(size_t slot) {
  if (slot >= parts_.size() || !parts_[slot].object) return;
  Part part = parts_[slot];
  parts_[slot] = Part{};
  std::erase(order_, slot);
  part.destroy(part.object);
}

Runtime::~Runtime() {
  // A part's end may reach for another part, which is then still there (or
  // made again, and ended in its turn).
  while (!order_.empty()) drop_slot(order_.back());
}

Runtime& Runtime::current() {
  if (!g_current) g_current = new Runtime;  // outside any run: lasts as the process does
  return *g_current;
}

Runtime::Scope::Scope() : outer_(&current()), fresh_(new Runtime) {
  const Kernel& outer = outer_->get<Kernel>();
  Kernel& k = fresh_->get<Kernel>();
  k.driver = outer.driver;
  k.sound = outer.sound;
  k.installed = outer.installed;
  g_current = fresh_;
}

Runtime::Scope::~Scope() {
  delete fresh_;  // still the one in use while its parts end
  g_current = outer_;
}

// ------------------------------------------------------------ the driver

const drv::Driver& driver() {
  Kernel& k = kernel();
  if (!k.installed) install_driver(none_driver());
  return k.driver;
}

const drv::Sound& sound_device() {
  driver();
  return kernel().sound;
}

void install_driver(const drv::Driver& d, const drv::Sound* sound) {
  Kernel& k = kernel();
  k.driver = d;
  k.clock_ahead = 0;  // a new driver, a new clock
  k.pacing = false;
  fill(k.driver.open, no_open);
  fill(k.driver.close, no_close);
  fill(k.driver.screen_size, no_screen);
  fill(k.driver.dpi, no_dpi);
  fill(k.driver.create_window, no_create);
  fill(k.driver.destroy_window, no_window);
  fill(k.driver.set_title, no_title);
  fill(k.driver.set_icon, no_icon);
  fill(k.driver.show_window, no_show);
  fill(k.driver.move_window, no_move);
  fill(k.driver.restack, no_restack);
  fill(k.driver.activate, no_window);
  fill(k.driver.begin_move, no_drag);
  fill(k.driver.flush, no_flush);
  fill(k.driver.wait, no_wait);
  fill(k.driver.wait_past, no_wait_past);
  fill(k.driver.now_ms, no_now);
  fill(k.driver.frame_ms, no_frame);
  fill(k.driver.clock_start, no_clock_start);
  fill(k.driver.calendar, no_calendar);
  fill(k.driver.grab, no_grab);
  fill(k.driver.ungrab, no_ungrab);
  fill(k.driver.set_cursor_visible, no_cursor);
  fill(k.driver.global_activity, no_activity);
  fill(k.driver.display_identity, no_identity);
  k.sound = sound ? *sound : drv::Sound{};
  fill(k.sound.play, no_play);
  fill(k.sound.stop, no_stop);
  fill(k.sound.playing, no_playing);
  k.installed = true;
}

const drv::Driver& display() {
  const drv::Driver& d = driver();
  Kernel& k = kernel();
  if (!k.open && k.unlocked) {
    // Without a lock of its own a second copy could run a second show; a
    // program that never shows anything (qvomod) does not need one.
    std::fprintf(stderr,
                 "%s: not started: no lock file of its own could be taken, so it could not be sure to be the "
                 "only copy\n",
                 k.program.c_str());
    std::exit(1);
  }
  if (!k.open) {
    // A program with windows ends from its loop when told to; one without any
    // (qvomod) keeps the signals' usual meaning.
    catch_end_signals();
    drv::Sink sink;
    const DisplayPart* part = k.part;
    sink.event = part && part->deliver ? part->deliver : no_event;
    sink.wake_fd = g_wake[0];
    if (part)
      sink.watch = part->watch, sink.serve = part->serve, sink.desktop = part->desktop,
      sink.idle = part->idle, sink.idle_times = part->idle_times, sink.bus = part->bus,
      sink.bus_signals = part->bus_signals;
    // The driver has said why.
    if (!d.open(sink)) std::exit(1);
    k.open = true;
    if (part && part->opened) part->opened(d, sink);
  }
  return d;
}

const std::vector<std::string>& last_leaks() { return kernel().leaks; }

bool take_end_signal() {
  if (!g_end_signal) return false;
  g_end_signal = 0;
  char buf[16];
  while (g_wake[0] >= 0 && read(g_wake[0], buf, sizeof buf) > 0) {
  }
  return true;
}

// A loop that reads the clock this often without taking a step is not a paced
// loop: it gets the driver's clock again rather than waiting on a still one.
constexpr uint32_t kMostPacedReads = 4096;

uint64_t now_ms() {
  Kernel& k = kernel();
  if (k.pacing && ++k.paced_reads < kMostPacedReads) return k.clock_ahead;
  k.pacing = false;
  return std::max(driver().now_ms(), k.clock_ahead);
}

void pace_to(uint64_t t) {
  Kernel& k = kernel();
  k.clock_ahead = std::max(k.clock_ahead, t);
  k.pacing = true;
  k.paced_reads = 0;
}

void end_pacing() { kernel().pacing = false; }

void keep_lock() {
  Kernel& k = kernel();
  if (!k.lock) return;
  uint64_t now = now_ms();
  if (now < k.next_keep) return;
  k.next_keep = now + 1000;
  k.lock->keep();
}

const std::string& program_name() { return kernel().program; }

int run(WinMainFn winMain, const std::string& programName, int nCmdShow, const DisplayPart* part) {
  std::vector<std::string> leaks;
  int code;
  {
    Runtime::Scope scope;  // everything of this run, and nothing of an earlier one
    Kernel& k = kernel();
    const drv::Driver& d = driver();
    k.part = part;
    k.program = programName;
    if (part && part->start) part->start();
    {
      InstanceLock lock(programName);
      k.unlocked = lock.state() == InstanceLock::State::None;
      k.lock = lock.state() == InstanceLock::State::One ? &lock : nullptr;
      code = winMain(1, lock.previous() ? 1 : 0, k.command_line, nCmdShow);
      k.lock = nullptr;
    }
    // A sound may still be playing from memory the program held; it ends before
    // anything is released.
    k.sound.stop();
    if (part && part->leaks) part->leaks(leaks);
    for (size_t n = size_t(Kind::Window); n < size_t(Kind::Count); ++n) {
      if (size_t held = handle_count(Kind(n)))
        leaks.push_back(std::to_string(held) + " " + kind_name(Kind(n)));
    }
    for (std::string& leak : leaks) leak = "still held at exit: " + leak;
    if (size_t n = handle_stale_releases())
      leaks.push_back("released after it was freed: " + std::to_string(n));
    for (const std::string& leak : leaks) std::fprintf(stderr, "%s: %s\n", programName.c_str(), leak.c_str());
    if (part && part->end) part->end();
    if (k.open) {
      d.close();
      release_end_signals();
    }
  }
  kernel().leaks = std::move(leaks);  // for whoever ran it
  return code;
}

}  // namespace qvo
