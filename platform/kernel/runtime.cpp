#include "kernel/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

drv::Driver g_driver;
drv::Sound g_sound;
bool g_installed = false;
bool g_open = false;
bool g_unlocked = false;  // no lock file could be taken for this run
InstanceLock* g_lock = nullptr;
uint64_t g_next_keep = 0;
std::string g_program = "program";
std::vector<std::string> g_leaks;
const DisplayPart* g_part = nullptr;  // of the run going on

bool no_open(const drv::Sink&) { return true; }
void no_close() {}
void no_screen(int* w, int* h) { *w = 640, *h = 480; }
int no_dpi() { return 96; }
drv::WindowId no_create(const drv::WindowDesc&) { return 0; }
void no_window(drv::WindowId) {}
void no_title(drv::WindowId, const char*) {}
void no_icon(drv::WindowId, const uint32_t*, int, int) {}
void no_show(drv::WindowId, bool) {}
void no_move(drv::WindowId, int, int, int, int) {}
void no_restack(const drv::WindowId*, int) {}
void no_flush(drv::WindowId, drv::Surface& s) { s.damage.clear(); }
void no_wait(uint64_t) {}
void no_wait_past(uint64_t) {}
uint64_t no_now() { return 0; }
uint32_t no_clock_start() { return 0; }
int64_t no_calendar() { return 0; }
bool no_grab(drv::WindowId) { return true; }
void no_ungrab() {}
void no_cursor(drv::WindowId, bool) {}
void no_activity(bool) {}
void no_hold(bool) {}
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
const char* no_identity() { return g_driver.name; }

// The signals that end the program: the handler only notes them and wakes the
// wait through a pipe, and the program ends from its own loop.
constexpr int kEndSignals[] = {SIGTERM, SIGINT, SIGHUP};
volatile sig_atomic_t g_end_signal = 0;
int g_wake[2] = {-1, -1};
struct sigaction g_old_actions[3];
bool g_caught = false;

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
  if (g_caught) return;
  g_caught = true;
  if (pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  g_end_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = on_end_signal;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < 3; ++i) sigaction(kEndSignals[i], &sa, &g_old_actions[i]);
}

void release_end_signals() {
  if (!g_caught) return;
  g_caught = false;
  for (size_t i = 0; i < 3; ++i) sigaction(kEndSignals[i], &g_old_actions[i], nullptr);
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

}  // namespace

const drv::Driver& driver() {
  if (!g_installed) install_driver(none_driver());
  return g_driver;
}

const drv::Sound& sound_device() {
  driver();
  return g_sound;
}

void install_driver(const drv::Driver& d, const drv::Sound* sound) {
  g_driver = d;
  fill(g_driver.open, no_open);
  fill(g_driver.close, no_close);
  fill(g_driver.screen_size, no_screen);
  fill(g_driver.dpi, no_dpi);
  fill(g_driver.create_window, no_create);
  fill(g_driver.destroy_window, no_window);
  fill(g_driver.set_title, no_title);
  fill(g_driver.set_icon, no_icon);
  fill(g_driver.show_window, no_show);
  fill(g_driver.move_window, no_move);
  fill(g_driver.restack, no_restack);
  fill(g_driver.activate, no_window);
  fill(g_driver.begin_move, no_window);
  fill(g_driver.flush, no_flush);
  fill(g_driver.wait, no_wait);
  fill(g_driver.wait_past, no_wait_past);
  fill(g_driver.now_ms, no_now);
  fill(g_driver.clock_start, no_clock_start);
  fill(g_driver.calendar, no_calendar);
  fill(g_driver.grab, no_grab);
  fill(g_driver.ungrab, no_ungrab);
  fill(g_driver.set_cursor_visible, no_cursor);
  fill(g_driver.global_activity, no_activity);
  fill(g_driver.hold_blanking, no_hold);
  fill(g_driver.display_identity, no_identity);
  g_sound = sound ? *sound : drv::Sound{};
  fill(g_sound.play, no_play);
  fill(g_sound.stop, no_stop);
  fill(g_sound.playing, no_playing);
  g_installed = true;
}

const drv::Driver& display() {
  const drv::Driver& d = driver();
  if (!g_open && g_unlocked) {
    // Without a lock of its own a second copy could run a second show; a
    // program that never shows anything (qvomod) does not need one.
    std::fprintf(stderr,
                 "%s: not started: no lock file of its own could be taken, so it could not be sure to be the "
                 "only copy\n",
                 g_program.c_str());
    std::exit(1);
  }
  if (!g_open) {
    // A program with windows ends from its loop when told to; one without any
    // (qvomod) keeps the signals' usual meaning.
    catch_end_signals();
    drv::Sink sink;
    sink.event = g_part && g_part->deliver ? g_part->deliver : no_event;
    sink.wake_fd = g_wake[0];
    if (g_part) sink.watch = g_part->watch, sink.serve = g_part->serve;
    // The driver has said why.
    if (!d.open(sink)) std::exit(1);
    g_open = true;
    if (g_part && g_part->opened) g_part->opened(d, sink);
  }
  return d;
}

const std::vector<std::string>& last_leaks() { return g_leaks; }

bool take_end_signal() {
  if (!g_end_signal) return false;
  g_end_signal = 0;
  char buf[16];
  while (g_wake[0] >= 0 && read(g_wake[0], buf, sizeof buf) > 0) {
  }
  return true;
}

uint64_t now_ms() { return driver().now_ms(); }

void keep_lock() {
  if (!g_lock) return;
  uint64_t now = now_ms();
  if (now < g_next_keep) return;
  g_next_keep = now + 1000;
  g_lock->keep();
}

const std::string& program_name() { return g_program; }

int run(WinMainFn winMain, const std::string& programName, int nCmdShow, const DisplayPart* part) {
  const drv::Driver& d = driver();
  g_part = part;
  handles_reset();
  if (g_part && g_part->start) g_part->start();
  profile::forget();
  g_program = programName;
  g_open = false;
  int code;
  {
    InstanceLock lock(programName);
    g_unlocked = lock.state() == InstanceLock::State::None;
    g_lock = lock.state() == InstanceLock::State::One ? &lock : nullptr;
    g_next_keep = 0;
    static char empty[] = "";
    code = winMain(1, lock.previous() ? 1 : 0, empty, nCmdShow);
    g_lock = nullptr;
  }
  // A sound may still be playing from memory the program held; it ends before
  // anything is released.
  g_sound.stop();
  g_leaks.clear();
  if (g_part && g_part->leaks) g_part->leaks(g_leaks);
  for (size_t k = size_t(Kind::Window); k < size_t(Kind::Count); ++k) {
    if (size_t n = handle_count(Kind(k))) g_leaks.push_back(std::to_string(n) + " " + kind_name(Kind(k)));
  }
  for (std::string& leak : g_leaks) leak = "still held at exit: " + leak;
  if (size_t n = handle_stale_releases())
    g_leaks.push_back("released after it was freed: " + std::to_string(n));
  for (const std::string& leak : g_leaks) std::fprintf(stderr, "%s: %s\n", programName.c_str(), leak.c_str());
  if (g_part && g_part->end) g_part->end();
  if (g_open) {
    d.close();
    release_end_signals();
  }
  g_part = nullptr;
  g_open = false;
  g_unlocked = false;
  handles_reset();
  return code;
}

}  // namespace qvo
