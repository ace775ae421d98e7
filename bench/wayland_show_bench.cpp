// The native Wayland show beside the X11 one: qvosaver on headless sway (its
// Wayland driver) and qvosaver on an Xvfb of the same size, at the same time,
// each measured over the same seconds of its dissolve, program and display
// server together (sway; Xvfb), and each of them apart. ratio is the Wayland
// show's over the X11 one's. QVO_BENCH_COMPOSITOR=kwin or mutter: on that
// compositor instead, which here renders in software.
//
//   build/gcc/bench/wayland_show_bench     as root: the desktop runs as a user of its own
//   QVO_BENCH_BASELINE=/path/to/old/build build/gcc/bench/wayland_show_bench
//       --benchmark_enable_random_interleaving=true      the old build's Wayland show beside
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/photos.h"
#include "e2e/spawn.h"
#include "e2e/wayland/desktop.h"

namespace {

using namespace std::chrono_literals;
using qvo::e2e::wl::Compositor;
using qvo::e2e::wl::Desktop;

double now_s() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double cpu_of(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

constexpr uint32_t kBlue = 0x0000CC;  // the photos' background

// sway unless QVO_BENCH_COMPOSITOR names kwin or mutter.
Compositor compositor() {
  std::string name = getenv("QVO_BENCH_COMPOSITOR") ? getenv("QVO_BENCH_COMPOSITOR") : "";
  return name == "kwin" ? Compositor::Kwin : name == "mutter" ? Compositor::Mutter : Compositor::Sway;
}

// wayland_program: the build whose Wayland show is measured; the X11 show
// beside it is always this build's.
void show_beside_x11(benchmark::State& state, const std::string& wayland_program) {
  const std::string program = std::string(QVO_BINARY_DIR) + "/saver/qvosaver";
  for (auto _ : state) {
    Desktop desktop(compositor());
    if (!desktop.ok()) return state.SkipWithError((desktop.unavailable() + desktop.error()).c_str());
    const int w = desktop.width(), h = desktop.height();
    for (int i = 1; i <= 6; ++i) {
      std::string photo = desktop.home() + "/qvopic" + std::to_string(i) + ".bmp";
      qvo::e2e::write_photo(photo, 640, 480);
      desktop.give(photo);
    }
    std::string ini = desktop.home() + "/config/qvosaver/win.ini";
    std::ofstream(ini) << "[PixavellScrn]\r\nTimeBlackness=1\r\n";
    desktop.give(ini);

    // The X11 show, in a folder of its own with the same photos and profile.
    char pattern[] = "/tmp/qvobench-wl-XXXXXX";
    std::string x11_dir = mkdtemp(pattern);
    std::filesystem::create_directories(x11_dir + "/config/qvosaver");
    for (int i = 1; i <= 6; ++i)
      qvo::e2e::write_photo(x11_dir + "/qvopic" + std::to_string(i) + ".bmp", 640, 480);
    std::ofstream(x11_dir + "/config/qvosaver/win.ini") << "[PixavellScrn]\r\nTimeBlackness=1\r\n";
    pid_t xvfb = 0;
    std::string display = qvo::e2e::start_display_server(
        {"Xvfb", "-screen", "0", std::to_string(w) + "x" + std::to_string(h) + "x24", "-nolisten", "tcp"},
        &xvfb);
    if (display.empty()) return state.SkipWithError("Xvfb did not start");

    pid_t native = desktop.start({desktop.program(wayland_program)}, "", "", {"QVO_DRIVER=wayland"}).pid;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (x11_dir + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", x11_dir.c_str(), 1);
    std::string here = std::filesystem::current_path();
    std::filesystem::current_path(x11_dir);
    pid_t x11 = qvo::e2e::spawn({program});
    std::filesystem::current_path(here);
    // The native show is on when the output's corners are its background.
    double end = now_s() + 15, shown = 0;
    while (now_s() < end && !shown) {
      auto p = desktop.shot();
      if (p && p->at(0, 0) == kBlue && p->at(p->width - 1, p->height - 1) == kBlue) shown = now_s();
      std::this_thread::sleep_for(20ms);
    }
    if (!shown) {
      desktop.stop(native), qvo::e2e::stop(x11, 3000ms), qvo::e2e::stop(xvfb, 3000ms);
      std::filesystem::remove_all(x11_dir);
      return state.SkipWithError("the native show never came");
    }
    std::this_thread::sleep_for(300ms);
    const pid_t server = desktop.compositor_pid();
    double c0 = cpu_of(native), s0 = cpu_of(server), k0 = cpu_of(x11), v0 = cpu_of(xvfb), t0 = now_s();
    std::this_thread::sleep_for(3s);
    double c1 = cpu_of(native), s1 = cpu_of(server), k1 = cpu_of(x11), v1 = cpu_of(xvfb), t1 = now_s();
    desktop.stop(native);
    qvo::e2e::stop(x11, 3000ms);
    qvo::e2e::stop(xvfb, 3000ms);
    std::filesystem::remove_all(x11_dir);
    state.SetIterationTime(t1 - t0);
    double n0 = c0 + s0, n1 = c1 + s1, x0 = k0 + v0, x1 = k1 + v1;
    state.counters["wayland_cpu_%"] = 100 * (n1 - n0) / (t1 - t0);
    state.counters["client_cpu_%"] = 100 * (c1 - c0) / (t1 - t0);
    state.counters["compositor_cpu_%"] = 100 * (s1 - s0) / (t1 - t0);
    state.counters["x11_cpu_%"] = 100 * (x1 - x0) / (t1 - t0);
    state.counters["x11_client_cpu_%"] = 100 * (k1 - k0) / (t1 - t0);
    state.counters["xvfb_cpu_%"] = 100 * (v1 - v0) / (t1 - t0);
    state.counters["ratio"] = x1 > x0 ? (n1 - n0) / (x1 - x0) : 0;
  }
}
void BM_WaylandShowBesideX11(benchmark::State& state) {
  show_beside_x11(state, std::string(QVO_BINARY_DIR) + "/saver/qvosaver");
}
BENCHMARK(BM_WaylandShowBesideX11)->UseManualTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);

// QVO_BENCH_BASELINE=another build folder (of an older commit): its Wayland
// show too, for a before and after in one run; with
// --benchmark_enable_random_interleaving the repeats of both alternate.
const bool baseline = [] {
  const char* dir = getenv("QVO_BENCH_BASELINE");
  if (!dir || !*dir) return false;
  std::string program = std::string(dir) + "/saver/qvosaver";
  benchmark::RegisterBenchmark("BM_WaylandShowBesideX11_Baseline",
                               [program](benchmark::State& state) { show_beside_x11(state, program); })
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3)
      ->Unit(benchmark::kSecond);
  return true;
}();

}  // namespace
