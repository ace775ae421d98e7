// Pushing damaged 8 x 8 tiles of a full-screen surface to a real X server (run
// with DISPLAY set, e.g. under Xvfb at 1920 x 1080): one tile a flush, which is
// a round trip each, and a frame's worth of tiles a flush, as a dissolve does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>

#include "driver/drivers.h"
#include "kernel/driver.h"

namespace {

using qvo::drv::Rect;

struct Screen {
  Screen() {
    if (const qvo::drv::Entry* e = qvo::drv::find_driver("x11")) d = &e->driver();
    qvo::drv::Sink sink;
    sink.event = [](const qvo::drv::Event&) {};
    if (!d || !std::getenv("DISPLAY") || !d->open(sink)) {
      d = nullptr;
      return;
    }
    d->screen_size(&w, &h);
    surface.resize(w, h);
    qvo::drv::WindowDesc desc;
    desc.kind = qvo::drv::WindowKind::Blank;
    desc.width = w, desc.height = h;
    desc.surface = &surface;
    id = d->create_window(desc);
    d->show_window(id, true);
    d->flush(id, surface);
  }
  ~Screen() {
    if (d) d->close();
  }
  // The next tile in a scattered order, painted and damaged.
  void tile() {
    seed = seed * 1103515245u + 12345u;
    int x = int((seed >> 8) % uint32_t(w / 8)) * 8, y = int((seed >> 20) % uint32_t(h / 8)) * 8;
    for (int j = 0; j < 8; j++)
      for (int i = 0; i < 8; i++) surface.row(y + j)[x + i] = seed;
    surface.add_damage(Rect{x, y, x + 8, y + 8});
  }

  const qvo::drv::Driver* d = nullptr;
  qvo::drv::Surface surface;
  qvo::drv::WindowId id = 0;
  int w = 0, h = 0;
  uint32_t seed = 1;
};

Screen& screen() {
  static Screen s;
  return s;
}

void BM_FlushOneTile(benchmark::State& state) {
  Screen& s = screen();
  if (!s.d) return state.SkipWithError("no X display (set DISPLAY)");
  for (auto _ : state) {
    s.tile();
    s.d->flush(s.id, s.surface);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlushOneTile)->Unit(benchmark::kMicrosecond);

// Tiles that stay apart in the damage list, one flush for them all.
void BM_FlushTilesOfAFrame(benchmark::State& state) {
  Screen& s = screen();
  if (!s.d) return state.SkipWithError("no X display (set DISPLAY)");
  const int tiles = int(state.range(0));
  for (auto _ : state) {
    for (int i = 0; i < tiles; i++) s.tile();
    s.d->flush(s.id, s.surface);
  }
  state.SetItemsProcessed(state.iterations() * tiles);
}
BENCHMARK(BM_FlushTilesOfAFrame)->Arg(4)->Arg(16)->Unit(benchmark::kMicrosecond);

// The whole screen at once, as the first paint of the show.
void BM_FlushFullScreen(benchmark::State& state) {
  Screen& s = screen();
  if (!s.d) return state.SkipWithError("no X display (set DISPLAY)");
  for (auto _ : state) {
    s.surface.add_damage(Rect{0, 0, s.w, s.h});
    s.d->flush(s.id, s.surface);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(s.w) * s.h * 4);
}
BENCHMARK(BM_FlushFullScreen)->Unit(benchmark::kMillisecond);

}  // namespace
