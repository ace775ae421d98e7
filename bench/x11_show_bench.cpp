// The show on a real X server. Each case starts its own Xvfb of the size it
// names, runs the real qvosaver on it (or, as the peer, feh on the same photos)
// and counts, over a window of the show, the CPU of the program and of the X
// server (their CPU clocks, in nanoseconds) and the program's wakeups (its
// context switches, voluntary and not). Also: the real time of a 4,800-tile
// dissolve against its 4,800 ms of pacing, and the pointer moving over the icon.
//
//   build/gcc/bench/x11_show_bench                 every case, about six minutes
//   build/gcc/bench/x11_show_bench --benchmark_filter=IdleIcon
//   QVO_BENCH_QVOSAVER=/path/to/qvosaver build/gcc/bench/x11_show_bench
// The layer's headers first: Xlib's macros (Expose, None) would spoil their names.
// clang-format off
#include "driver/drivers.h"
#include "bench/bench_support.h"
#include "kernel/runtime.h"
#include "saver/qvosaver.h"
#include "tests/e2e/spawn.h"
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qvobench::Folder;
using qvobench::write_photo;
using namespace std::chrono_literals;

// QVO_BENCH_QVOSAVER names another build to measure (an earlier commit's, say),
// so that before and after come from the same run.
const std::string kQvosaver = getenv("QVO_BENCH_QVOSAVER") ? getenv("QVO_BENCH_QVOSAVER")
                                                           : std::string(QVO_BINARY_DIR) + "/saver/qvosaver";

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void sleep_until(double t) {
  double left = t - now_s();
  if (left > 0) std::this_thread::sleep_for(std::chrono::duration<double>(left));
}

using qvo::e2e::spawn;

// Up to three seconds for a program to end on SIGTERM.
void stop(pid_t pid) { qvo::e2e::stop(pid, 3000ms); }

// A window may go between the listing and the look at it: no error ends the bench.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// A private Xvfb of the given size, set as DISPLAY while it lives.
struct Server {
  Server(int w, int h) {
    display = qvo::e2e::start_display_server(
        {"Xvfb", "-screen", "0", std::to_string(w) + "x" + std::to_string(h) + "x24", "-nolisten", "tcp",
         "-noreset"},
        &pid);
    if (display.empty()) return;
    setenv("DISPLAY", display.c_str(), 1);
    dpy = XOpenDisplay(display.c_str());
    XSetErrorHandler(ignore_error);
  }
  ~Server() {
    if (dpy) XCloseDisplay(dpy);
    stop(pid);
  }
  bool ok() const { return dpy != nullptr; }

  // A viewable top-level window of at least the size given, or 0.
  Window window_of_size(int w, int h, bool override_redirect) {
    Window r, parent, *children = nullptr, found = 0;
    unsigned n = 0;
    XSync(dpy, False);
    if (!XQueryTree(dpy, DefaultRootWindow(dpy), &r, &parent, &children, &n)) return 0;
    for (unsigned i = 0; i < n && !found; i++) {
      XWindowAttributes a;
      if (XGetWindowAttributes(dpy, children[i], &a) && a.map_state == IsViewable && a.width >= w &&
          a.height >= h && bool(a.override_redirect) == override_redirect)
        found = children[i];
    }
    if (children) XFree(children);
    return found;
  }
  // Waits for such a window; the time it was seen, or 0.
  double wait_window(int w, int h, bool override_redirect, double within = 20) {
    double end = now_s() + within;
    while (now_s() < end) {
      if (window_of_size(w, h, override_redirect)) return now_s();
      std::this_thread::sleep_for(5ms);
    }
    return 0;
  }

  pid_t pid = 0;
  std::string display;
  Display* dpy = nullptr;
};

// What a process has spent: CPU seconds (all its threads) and context switches.
struct Usage {
  double cpu = 0;
  uint64_t switches = 0;
};

Usage usage(pid_t pid) {
  Usage u;
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &t) == 0)
    u.cpu = double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream status(tasks + "/" + e->d_name + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos)
          u.switches += std::stoull(line.substr(line.find(':') + 1));
      }
    }
    closedir(dir);
  }
  return u;
}

// What a case shows: its photos, and the parts of the show it measures, in
// seconds from the moment the show (or the peer's window) appeared.
struct Phase {
  const char* name;
  double from, to;
};
struct Scene {
  const char* name;
  int photo_w, photo_h;
  bool stretched;
  std::vector<Phase> phases;
};

// 640 x 480: 4.8 s of tile-in, 7 s of hold, 4.8 s of tile-out, 0.5 s of pause.
const Scene kScenes[] = {
    {"photo", 640, 480, false, {{"dissolve", 0.3, 4.5}, {"hold", 5.5, 11.3}, {"cycle", 0.0, 17.1}}},
    {"stretched", 640, 480, true, {{"cycle", 0.0, 14.2}}},
    {"tiny", 64, 48, false, {{"cycle", 0.0, 14.2}}},
};

void set_photos(const Folder& folder, const Scene& scene) {
  for (int i = 1; i <= 6; ++i)
    write_photo("qvopic" + std::to_string(i) + ".bmp", scene.photo_w, scene.photo_h);
  std::string ini = "[PixavellScrn]\nTimeBlackness=1\n";
  for (int i = 1; scene.stretched && i <= 6; ++i) ini += "BackgroundF" + std::to_string(i) + "=1,400\n";
  folder.profile(ini.c_str());
}

// What a program and its X server spent between two samples, as counters
// named after the part of the show.
void report(benchmark::State& state, const std::string& phase, const Usage& prog0, const Usage& prog1,
            const Usage& x0, const Usage& x1, double seconds) {
  double prog = prog1.cpu - prog0.cpu, x = x1.cpu - x0.cpu;
  std::string p = phase.empty() ? "" : phase + "_";
  state.counters[p + "prog_cpu_%"] = 100 * prog / seconds;
  state.counters[p + "x_cpu_%"] = 100 * x / seconds;
  state.counters[p + "total_cpu_%"] = 100 * (prog + x) / seconds;
  state.counters[p + "wakeups/s"] = double(prog1.switches - prog0.switches) / seconds;
}

void report(benchmark::State& state, const Usage& prog0, const Usage& prog1, const Usage& x0, const Usage& x1,
            double seconds) {
  state.SetIterationTime(seconds);
  report(state, "", prog0, prog1, x0, x1, seconds);
}

enum Peer { kOurs, kFeh, kFloor, kFloorEveryMs };
const char* const kPeerNames[] = {"qvosaver", "feh", "floor", "floor-every-ms"};
const std::string kFloorProgram = std::string(QVO_BINARY_DIR) + "/bench/show_floor";

// The program (qvosaver, or a peer) over the parts of its show.
void measure(benchmark::State& state) {
  const Scene& scene = kScenes[state.range(0)];
  const int w = int(state.range(1)), h = int(state.range(2));
  const Peer peer = Peer(state.range(3));
  state.SetLabel(std::string(kPeerNames[peer]) + " " + scene.name);
  for (auto _ : state) {
    Folder folder;
    set_photos(folder, scene);
    Server server(w, h);
    if (!server.ok()) return state.SkipWithError("Xvfb did not start");
    pid_t pid = 0;
    double shown = 0;
    std::string pw = std::to_string(scene.photo_w), ph = std::to_string(scene.photo_h);
    switch (peer) {
      case kOurs:
        pid = spawn({kQvosaver});
        shown = server.wait_window(w, h, true);
        break;
      case kFeh: {
        std::vector<std::string> args = {"feh", "--fullscreen", "--slideshow-delay", "7"};
        for (int i = 1; i <= 6; ++i) args.push_back("qvopic" + std::to_string(i) + ".bmp");
        pid = spawn(args);
        shown = server.wait_window(w, h, false);
        if (!shown) shown = server.wait_window(w, h, true, 1);
        break;
      }
      case kFloor:
        pid = spawn({kFloorProgram, pw, ph});
        shown = server.wait_window(w, h, true);
        break;
      case kFloorEveryMs:
        pid = spawn({kFloorProgram, "--every-ms", pw, ph});
        shown = server.wait_window(w, h, true);
        break;
    }
    if (!shown) {
      stop(pid);
      return state.SkipWithError("nothing came on the screen");
    }
    // One sample at every edge of a phase, in time order.
    std::vector<double> at;
    for (const Phase& p : scene.phases) at.push_back(p.from), at.push_back(p.to);
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    std::vector<Usage> prog(at.size()), x(at.size());
    std::vector<double> when(at.size());
    for (size_t i = 0; i < at.size(); ++i) {
      sleep_until(shown + at[i]);
      prog[i] = usage(pid), x[i] = usage(server.pid), when[i] = now_s();
    }
    stop(pid);
    auto index = [&](double t) { return size_t(std::find(at.begin(), at.end(), t) - at.begin()); };
    for (const Phase& p : scene.phases) {
      size_t a = index(p.from), b = index(p.to);
      report(state, p.name, prog[a], prog[b], x[a], x[b], when[b] - when[a]);
    }
    state.SetIterationTime(when.back() - when.front());
  }
}

void BM_X11Show(benchmark::State& state) { measure(state); }

// One busy loop per core while it lives: a machine whose other work keeps
// every core busy, as a user's often is.
struct BusyMachine {
  explicit BusyMachine(bool on) {
    for (unsigned i = 0; on && i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (unsigned long n = 0;; ++n) benchmark::DoNotOptimize(n);
      }
      if (pid > 0) loops.push_back(pid);
    }
  }
  ~BusyMachine() {
    for (pid_t pid : loops) kill(pid, SIGKILL);
    for (pid_t pid : loops) waitpid(pid, nullptr, 0);
  }
  std::vector<pid_t> loops;
};

// qvosaver's dissolve and the floor's, side by side: each on an Xvfb of its own
// of the size given, the floor started as the show appears, both measured over
// the same 4.2 s of their dissolves (program and X server), so that whatever
// else the machine does hits both alike. ratio is qvosaver's total over the
// floor's; load runs one busy loop per core beside both.
void BM_X11DissolveBesideTheFloor(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  const bool loaded = state.range(2) != 0;
  state.SetLabel(loaded ? "busy machine" : "");
  for (auto _ : state) {
    Folder folder;
    for (int i = 1; i <= 6; ++i) write_photo("qvopic" + std::to_string(i) + ".bmp", 640, 480);
    folder.profile("[PixavellScrn]\nTimeBlackness=1\n");
    Server ours(w, h), floor(w, h);
    if (!ours.ok() || !floor.ok()) return state.SkipWithError("Xvfb did not start");
    BusyMachine busy(loaded);
    setenv("DISPLAY", ours.display.c_str(), 1);
    pid_t saver = spawn({kQvosaver});
    double shown = ours.wait_window(w, h, true);
    setenv("DISPLAY", floor.display.c_str(), 1);
    pid_t peer = spawn({kFloorProgram, "640", "480"});
    double floor_shown = floor.wait_window(w, h, true);
    if (!shown || !floor_shown) {
      stop(saver), stop(peer);
      return state.SkipWithError("nothing came on the screen");
    }
    sleep_until(std::max(shown, floor_shown) + 0.3);
    Usage p0 = usage(saver), x0 = usage(ours.pid), f0 = usage(peer), fx0 = usage(floor.pid);
    double t0 = now_s();
    sleep_until(t0 + 4.2);
    Usage p1 = usage(saver), x1 = usage(ours.pid), f1 = usage(peer), fx1 = usage(floor.pid);
    double t1 = now_s();
    stop(saver), stop(peer);
    const double seconds = t1 - t0;
    const double mine = (p1.cpu - p0.cpu) + (x1.cpu - x0.cpu),
                 theirs = (f1.cpu - f0.cpu) + (fx1.cpu - fx0.cpu);
    state.SetIterationTime(seconds);
    state.counters["qvosaver_cpu_%"] = 100 * mine / seconds;
    state.counters["floor_cpu_%"] = 100 * theirs / seconds;
    state.counters["ratio"] = theirs > 0 ? mine / theirs : 0;
    state.counters["qvosaver_prog_%"] = 100 * (p1.cpu - p0.cpu) / seconds;
    state.counters["floor_prog_%"] = 100 * (f1.cpu - f0.cpu) / seconds;
    state.counters["qvosaver_wakeups/s"] = double(p1.switches - p0.switches) / seconds;
    state.counters["floor_wakeups/s"] = double(f1.switches - f0.switches) / seconds;
  }
}

// Three runs of each, so that the notes can give the least, the middle and the most.
void Repeated(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);
  b->ComputeStatistics("min",
                       [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); });
  b->ComputeStatistics("max",
                       [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}

void Scenes(benchmark::internal::Benchmark* b) {
  for (int peer : {kOurs, kFeh, kFloor, kFloorEveryMs}) b->Args({0, 1920, 1080, peer});
  for (int peer : {kOurs, kFeh, kFloor}) b->Args({0, 3840, 2160, peer});
  for (int peer : {kOurs, kFeh}) b->Args({1, 1920, 1080, peer}), b->Args({2, 1920, 1080, peer});
  b->ArgNames({"scene", "w", "h", "peer"});
  Repeated(b);
}
BENCHMARK(BM_X11Show)->Apply(Scenes);

void BesideTheFloor(benchmark::internal::Benchmark* b) {
  b->Args({1920, 1080, 0})->Args({1920, 1080, 1})->Args({3840, 2160, 0})->Args({7680, 4320, 0});
  b->ArgNames({"w", "h", "load"});
  Repeated(b);
}
BENCHMARK(BM_X11DissolveBesideTheFloor)->Apply(BesideTheFloor);

// The pointer moving over the idle icon a thousand times a second.
void BM_X11PointerOverTheIcon(benchmark::State& state) {
  const double seconds = 5;
  for (auto _ : state) {
    Folder folder;
    folder.profile("[PixavellScrn]\nTimeBlackness=600\n");
    Server server(1920, 1080);
    if (!server.ok()) return state.SkipWithError("Xvfb did not start");
    pid_t pid = spawn({kQvosaver});
    // The icon: the only window of ours under 200 pixels, along the bottom of the screen.
    double end = now_s() + 10;
    while (now_s() < end && !server.window_of_size(1, 1, false)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(300ms);
    Usage p0 = usage(pid), x0 = usage(server.pid);
    double t0 = now_s();
    for (int i = 0; i < int(seconds * 1000); ++i) {
      XTestFakeMotionEvent(server.dpy, 0, 20 + i % 70, 1080 - 60 + (i / 70) % 40, CurrentTime);
      XFlush(server.dpy);
      sleep_until(t0 + (i + 1) / 1000.0);
    }
    Usage p1 = usage(pid), x1 = usage(server.pid);
    double t1 = now_s();
    stop(pid);
    report(state, p0, p1, x0, x1, t1 - t0);
  }
}
BENCHMARK(BM_X11PointerOverTheIcon)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Resident memory, in MiB: now, or the most the process has held.
double rss_mib(pid_t pid, const char* key = "VmRSS:") {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key))) / 1024;
  return 0;
}

// Waits on the bench's own connection for an event that says the program is
// ready; the time it came, or 0.
double wait_ready(Display* dpy, const std::function<bool(const XEvent&)>& ready, double within = 10) {
  double end = now_s() + within;
  while (now_s() < end) {
    while (XPending(dpy)) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (ready(e)) return now_s();
    }
    pollfd p{ConnectionNumber(dpy), POLLIN, 0};
    poll(&p, 1, 10);
  }
  return 0;
}

// The idle icon against xscreensaver's daemon, each alone on its Xvfb: the time
// from the start of the process until it is ready (qvosaver: its icon mapped;
// xscreensaver: its status on the root window), its resident memory, and what
// ten idle seconds cost it and its X server. Each is started once before it is
// measured, in the same home, as at every login but the first: what it keeps
// between runs (its profile, caches) is there, and the files it reads are in
// the page cache.
void BM_X11IdleIcon(benchmark::State& state) {
  const bool peer = state.range(0) != 0;
  state.SetLabel(peer ? "xscreensaver" : "qvosaver");
  const double seconds = 10;
  for (auto _ : state) {
    Folder folder;
    folder.profile("[PixavellScrn]\nTimeBlackness=600\n");
    Server server(1920, 1080);
    if (!server.ok()) return state.SkipWithError("Xvfb did not start");
    Display* dpy = server.dpy;
    ::Atom status = XInternAtom(dpy, "_SCREENSAVER_STATUS", False);
    std::string home = getenv("HOME") ? getenv("HOME") : "";
    // Starts the program and waits until it is ready; its pid, and when it was ready.
    auto start = [&](double* t0) {
      XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask | PropertyChangeMask);
      XSync(dpy, False);
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
      }
      setenv("HOME", folder.dir.c_str(), 1);
      *t0 = now_s();
      pid_t pid = peer ? spawn({"xscreensaver", "-no-splash"}) : spawn({kQvosaver});
      double ready = wait_ready(dpy, [&](const XEvent& e) {
        if (peer) return e.type == PropertyNotify && e.xproperty.atom == status;
        return e.type == MapNotify && !e.xmap.override_redirect;
      });
      setenv("HOME", home.c_str(), 1);
      XSelectInput(dpy, DefaultRootWindow(dpy), NoEventMask);
      return std::pair(pid, ready);
    };
    double t_first = 0, t0 = 0;
    auto [first, first_ready] = start(&t_first);
    std::this_thread::sleep_for(500ms);  // what it writes at start is written
    stop(first);
    if (!first_ready) return state.SkipWithError("the program never came up");
    XDeleteProperty(dpy, DefaultRootWindow(dpy), status);
    XSync(dpy, False);
    auto [pid, ready] = start(&t0);
    if (!ready) {
      stop(pid);
      return state.SkipWithError("the program never came up");
    }
    std::this_thread::sleep_for(1s);
    Usage p0 = usage(pid), x0 = usage(server.pid);
    double t1 = now_s();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    Usage p1 = usage(pid), x1 = usage(server.pid);
    double t2 = now_s();
    state.counters["startup_ms"] = 1000 * (ready - t0);
    state.counters["first_startup_ms"] = 1000 * (first_ready - t_first);
    state.counters["rss_MiB"] = rss_mib(pid);
    stop(pid);
    report(state, p0, p1, x0, x1, t2 - t1);
  }
}
BENCHMARK(BM_X11IdleIcon)->Arg(0)->Arg(1)->ArgName("xscreensaver")->Apply(Repeated);

// What the icon holds before its first show, at the height of a show, and once
// the show has ended (a key press), at the screen size given. Beside it: what
// the show needs beyond its surface (the screen, 4 bytes a pixel) and its photo.
void BM_X11MemoryAroundAShow(benchmark::State& state) {
  const int w = int(state.range(0)), h = int(state.range(1));
  for (auto _ : state) {
    Folder folder;
    for (int i = 1; i <= 6; ++i) write_photo("qvopic" + std::to_string(i) + ".bmp");
    folder.profile("[PixavellScrn]\nTimeBlackness=3\n");
    Server server(w, h);
    if (!server.ok()) return state.SkipWithError("Xvfb did not start");
    pid_t pid = spawn({kQvosaver});
    double end = now_s() + 10;
    while (now_s() < end && !server.window_of_size(1, 1, false)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(1s);
    double before = rss_mib(pid);
    if (!server.wait_window(w, h, true)) {
      stop(pid);
      return state.SkipWithError("no show");
    }
    std::this_thread::sleep_for(6s);  // into the hold of the first photo
    double during = rss_mib(pid);
    XTestFakeKeyEvent(server.dpy, XKeysymToKeycode(server.dpy, XK_space), True, CurrentTime);
    XTestFakeKeyEvent(server.dpy, XKeysymToKeycode(server.dpy, XK_space), False, CurrentTime);
    XFlush(server.dpy);
    end = now_s() + 5;
    while (now_s() < end && server.window_of_size(w, h, true)) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(1500ms);  // the next show comes 3 s after the key
    double after = rss_mib(pid), peak = rss_mib(pid, "VmHWM:");
    stop(pid);
    const double surface = double(w) * h * 4 / (1 << 20), photo = 640.0 * 480 / (1 << 20);
    state.SetIterationTime(1);
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_show_MiB"] = during;
    state.counters["rss_after_MiB"] = after;
    state.counters["after_over_before"] = after / before;
    state.counters["peak_beyond_surface_photo_MiB"] = peak - before - surface - photo;
  }
}
BENCHMARK(BM_X11MemoryAroundAShow)
    ->Args({1920, 1080})
    ->Args({7680, 4320})
    ->ArgNames({"w", "h"})
    ->Apply(Repeated);

// What waking alone costs on this machine: a process that does nothing but
// sleep in ppoll for the period given (16 ms: the show's tick; 1 ms: the
// dissolve's pacing). The floor under the figures above.
void BM_WakeupFloor(benchmark::State& state) {
  const long period_ns = long(state.range(0)) * 1000000;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      timespec t{0, period_ns};
      for (;;) ppoll(nullptr, 0, &t, nullptr);
    }
    std::this_thread::sleep_for(500ms);
    Usage u0 = usage(pid);
    double t0 = now_s();
    std::this_thread::sleep_for(5s);
    Usage u1 = usage(pid);
    double t1 = now_s();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    state.SetIterationTime(t1 - t0);
    state.counters["prog_cpu_%"] = 100 * (u1.cpu - u0.cpu) / (t1 - t0);
    state.counters["wakeups/s"] = double(u1.switches - u0.switches) / (t1 - t0);
  }
}
BENCHMARK(BM_WakeupFloor)
    ->Arg(16)
    ->Arg(1)
    ->ArgName("ms")
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

double g_in, g_out;

LRESULT Plain(HWND h, UINT m, WPARAM w, LPARAM l) { return DefWindowProc(h, m, w, l); }

// One tile-in and one tile-out of a 640 x 480 photo on a full-screen window.
int Dissolves(HINSTANCE, HINSTANCE, LPSTR, int) {
  WNDCLASS wc;
  wc.lpfnWndProc = Plain;
  wc.lpszClassName = "Bench";
  RegisterClass(&wc);
  screenwide = uint16_t(GetSystemMetrics(SM_CXSCREEN));
  screendeep = uint16_t(GetSystemMetrics(SM_CYSCREEN));
  HWND hwnd = CreateWindow("Bench", "Bench", WS_POPUP, 0, 0, screenwide, screendeep, 0, 0, 0, nullptr);
  ShowWindow(hwnd, SW_SHOWMAXIMIZED);
  InitSettings();
  currentcell = 0;
  FILEINFO fi;
  if (!BitmapToPicture(&fi, "qvopic1.bmp")) return 1;
  HDC dc = GetDC(hwnd);
  SetWindowOrg(dc, -int(screenwide - 640) / 2, -int(screendeep - 480) / 2);
  HPALETTE pal = RealizePicturePalette(dc, &fi);
  auto t0 = std::chrono::steady_clock::now();
  TileFromPicture(dc, &fi);
  auto t1 = std::chrono::steady_clock::now();
  TileToColour(dc, &fi, 0x00CC0000);
  auto t2 = std::chrono::steady_clock::now();
  g_in = std::chrono::duration<double, std::milli>(t1 - t0).count();
  g_out = std::chrono::duration<double, std::milli>(t2 - t1).count();
  ReleaseDC(hwnd, dc);
  DeleteObject(pal);
  GlobalFree(fi.picture);
  DestroyWindow(hwnd);
  UnregisterClass("Bench", 0);
  return 0;
}

void BM_X11DissolveAgainstItsPacing(benchmark::State& state) {
  const qvo::drv::Entry* x11_entry = qvo::drv::find_driver("x11");
  const qvo::drv::Driver* x11 = x11_entry ? &x11_entry->driver() : nullptr;
  if (!x11) return state.SkipWithError("built without the X11 driver");
  Folder folder;
  write_photo("qvopic1.bmp", 640, 480);
  Server server(1920, 1080);
  if (!server.ok()) return state.SkipWithError("Xvfb did not start");
  state.SetLabel(state.range(0) ? "busy machine" : "");
  for (auto _ : state) {
    BusyMachine busy(state.range(0) != 0);
    qvo::install_driver(*x11, &x11_entry->sound());
    qvo::run(Dissolves, "qvobench", 1, &qvo::display_part());
    state.SetIterationTime(g_in / 1000);
  }
  state.counters["tile_in_ratio"] = g_in / 4800;
  state.counters["tile_out_ratio"] = g_out / 4800;
}
BENCHMARK(BM_X11DissolveAgainstItsPacing)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("load")
    ->Apply(Repeated)
    ->Unit(benchmark::kMillisecond);

}  // namespace
