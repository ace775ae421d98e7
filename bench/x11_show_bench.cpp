// The show on a real X server (run with DISPLAY set, e.g. under Xvfb at 1920 x 1080):
// the real time of a 4,800-tile dissolve against its 4,800 ms of pacing, and the CPU
// the whole program spends over a minute of showing photos.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_support.h"
#include "kernel/runtime.h"
#include "saver/qvosaver.h"

namespace {

using qvobench::Folder;
using qvobench::write_photo;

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
  const qvo::drv::Driver* x11 = qvo::drv::x11_driver();
  if (!x11 || !std::getenv("DISPLAY")) {
    state.SkipWithError("needs the X11 driver and a DISPLAY");
    return;
  }
  Folder folder;
  write_photo("qvopic1.bmp");
  for (auto _ : state) {
    qvo::install_driver(*x11);
    qvo::run(Dissolves, "qvobench", 1);
    state.SetIterationTime(g_in / 1000);
  }
  state.counters["tile_in_ratio"] = g_in / 4800;
  state.counters["tile_out_ratio"] = g_out / 4800;
}
BENCHMARK(BM_X11DissolveAgainstItsPacing)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The real program showing six photos for a minute: its CPU time against the wall clock.
void BM_X11ShowCpuOverAMinute(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a DISPLAY");
    return;
  }
  Folder folder;
  for (int i = 1; i <= 6; ++i) write_photo("qvopic" + std::to_string(i) + ".bmp");
  folder.profile("[PixavellScrn]\nTimeBlackness=1\n");
  std::string bin = std::string(QVO_BINARY_DIR) + "/saver/qvosaver";
  const int seconds = int(state.range(0));
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(bin.c_str(), "qvosaver", nullptr);
      _exit(127);
    }
    // The show starts after one idle second; measure what follows it.
    std::this_thread::sleep_for(std::chrono::seconds(1 + seconds));
    kill(pid, SIGTERM);
    int status;
    waitpid(pid, &status, 0);
  }
  rusage ru;
  getrusage(RUSAGE_CHILDREN, &ru);
  double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  state.counters["cpu_percent_of_a_core"] = 100 * cpu / (seconds + 1);
}
BENCHMARK(BM_X11ShowCpuOverAMinute)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
