// What the show draws, on a 1920 x 1080 window surface: one dissolve tile, a
// stretched photo, a background fill, a stretched wallpaper, a line of text.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"

namespace {

using namespace qvo;

struct Screen {
  Runtime::Scope layer;  // a fresh layer for each benchmark
  drv::Surface surface;
  HDC dc = 0;
  Screen() {
    gdi::init_stock_objects();
    surface.resize(1920, 1080);
    gdi::Target t;
    t.surface = &surface;
    t.clip = drv::Rect{0, 0, 1920, 1080};
    dc = gdi::create_window_dc(t);
  }
  ~Screen() { gdi::delete_window_dc(dc); }
};

// A 640 x 480 8-bit photo with its table in index form, as the presenter leaves it.
struct Photo {
  std::vector<uint8_t> info = std::vector<uint8_t>(40 + 256 * 4);
  std::vector<uint8_t> bits = std::vector<uint8_t>(640 * 480);
  Photo(bool pal_colors) {
    BITMAPINFOHEADER h{};
    h.biSize = 40, h.biWidth = 640, h.biHeight = 480, h.biPlanes = 1, h.biBitCount = 8;
    std::memcpy(info.data(), &h, sizeof h);
    for (int i = 0; i < 256; ++i) {
      uint8_t* e = info.data() + 40 + (pal_colors ? 2 : 4) * i;
      if (pal_colors) {
        e[0] = uint8_t(i), e[1] = 0;
      } else {
        e[0] = uint8_t(i), e[1] = uint8_t(255 - i), e[2] = uint8_t(i * 7);
      }
    }
    for (size_t i = 0; i < bits.size(); ++i) bits[i] = uint8_t(i * 31 + i / 640);
  }
  const BITMAPINFO* bmi() const { return reinterpret_cast<const BITMAPINFO*>(info.data()); }
};

HPALETTE photo_palette() {
  std::vector<uint8_t> buf(4 + 256 * 4);
  auto* lp = reinterpret_cast<LOGPALETTE*>(buf.data());
  lp->palVersion = 0x300, lp->palNumEntries = 256;
  PALETTEENTRY* e = lp->palPalEntry;
  for (int i = 0; i < 256; ++i) e[i] = PALETTEENTRY{uint8_t(i), uint8_t(i / 2), uint8_t(255 - i), 0};
  return CreatePalette(lp);
}

void BM_DissolveTile(benchmark::State& state) {
  Screen s;
  Photo p(true);
  HPALETTE pal = photo_palette();
  SelectPalette(s.dc, pal, FALSE);
  RealizePalette(s.dc);
  SetWindowOrg(s.dc, -640, -300);
  int i = 0;
  for (auto _ : state) {
    int x = (i % 80) * 8, y = ((i / 80) % 60) * 8;
    benchmark::DoNotOptimize(
        SetDIBitsToDevice(s.dc, x, 480 - y - 8, 8, 8, x, y, 0, 480, p.bits.data(), p.bmi(), DIB_PAL_COLORS));
    if (++i % 16 == 0) s.surface.damage.clear();  // the driver flushes about once a frame
  }
  DeleteObject(pal);
}
BENCHMARK(BM_DissolveTile);

// The same tile as the show draws it: in the dissolve's random order, each after
// the wait for the next millisecond, with the caches as the wait leaves them.
// Only the blit is timed. With the argument 1 the palette is realised again
// before every tile, so each blit prepares its colour conversion anew, as every
// blit did before the conversion was kept: the peer, in the same run.
void BM_DissolveTileInPlace(benchmark::State& state) {
  const bool rebuilt = state.range(0) == 1;
  Screen s;
  Photo p(true);
  HPALETTE pal = photo_palette();
  SelectPalette(s.dc, pal, FALSE);
  RealizePalette(s.dc);
  SetWindowOrg(s.dc, -640, -300);
  std::vector<int> order(80 * 60);
  std::iota(order.begin(), order.end(), 0);
  uint32_t r = 12345;
  for (size_t i = order.size() - 1; i > 0; --i) {
    r = r * 22695477u + 1;
    std::swap(order[i], order[(r >> 16) % (i + 1)]);
  }
  size_t i = 0;
  std::vector<double> took;
  took.reserve(size_t(state.max_iterations));
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (auto _ : state) {
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    if (rebuilt) RealizePalette(s.dc);
    int t = order[i++ % order.size()];
    int x = (t % 80) * 8, y = (t / 80) * 8;
    timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    benchmark::DoNotOptimize(
        SetDIBitsToDevice(s.dc, x, 480 - y - 8, 8, 8, x, y, 0, 480, p.bits.data(), p.bmi(), DIB_PAL_COLORS));
    clock_gettime(CLOCK_MONOTONIC, &b);
    took.push_back(double(b.tv_sec - a.tv_sec) + double(b.tv_nsec - a.tv_nsec) * 1e-9);
    state.SetIterationTime(took.back());
    if (i % 16 == 0) s.surface.damage.clear();  // a frame's flush
  }
  // The mean above carries the odd tile the scheduler interrupted; the median does not.
  std::sort(took.begin(), took.end());
  state.counters["median_us"] = took[took.size() / 2] * 1e6;
  state.counters["p90_us"] = took[took.size() * 9 / 10] * 1e6;
  DeleteObject(pal);
}
BENCHMARK(BM_DissolveTileInPlace)
    ->ArgName("rebuilt")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(4000);

void BM_StretchedPhoto(benchmark::State& state) {
  Screen s;
  Photo p(true);
  HPALETTE pal = photo_palette();
  SelectPalette(s.dc, pal, FALSE);
  for (auto _ : state) {
    benchmark::DoNotOptimize(StretchDIBits(s.dc, 0, 0, 1920, 1080, 0, 0, 640, 480, p.bits.data(), p.bmi(),
                                           DIB_PAL_COLORS, SRCCOPY));
    s.surface.damage.clear();
  }
  DeleteObject(pal);
}
BENCHMARK(BM_StretchedPhoto)->Unit(benchmark::kMillisecond);

void BM_FillScreen(benchmark::State& state) {
  Screen s;
  HBRUSH b = CreateSolidBrush(RGB(0, 0, 128));
  RECT r{0, 0, 1920, 1080};
  for (auto _ : state) {
    benchmark::DoNotOptimize(FillRect(s.dc, &r, b));
    s.surface.damage.clear();
  }
  DeleteObject(b);
}
BENCHMARK(BM_FillScreen)->Unit(benchmark::kMillisecond);

void BM_WallpaperStretchBlt(benchmark::State& state) {
  Screen s;
  Photo p(false);
  HBITMAP bm = CreateDIBitmap(s.dc, &p.bmi()->bmiHeader, CBM_INIT, p.bits.data(), p.bmi(), DIB_RGB_COLORS);
  HDC mem = CreateCompatibleDC(s.dc);
  HGDIOBJ old = SelectObject(mem, bm);
  SetStretchBltMode(s.dc, COLORONCOLOR);
  for (auto _ : state) {
    benchmark::DoNotOptimize(StretchBlt(s.dc, 0, 0, 1920, 1080, mem, 0, 0, 320, 240, SRCCOPY));
    s.surface.damage.clear();
  }
  SelectObject(mem, old);
  DeleteDC(mem);
  DeleteObject(bm);
}
BENCHMARK(BM_WallpaperStretchBlt)->Unit(benchmark::kMillisecond);

void BM_TextLine(benchmark::State& state) {
  Screen s;
  SetBkMode(s.dc, TRANSPARENT);
  RECT r{10, 10, 400, 30};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        DrawText(s.dc, "The Screen Saver is already running.", -1, &r, DT_LEFT | DT_SINGLELINE));
    s.surface.damage.clear();
  }
}
BENCHMARK(BM_TextLine)->Unit(benchmark::kMicrosecond);

}  // namespace
