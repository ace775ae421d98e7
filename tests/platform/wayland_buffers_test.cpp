// The Wayland driver's buffers, each brought up to date with only what it
// lacks: whatever the core drew and filled, in whatever order and however many
// flushes went by since a buffer was last shown, the buffer then holds every
// pixel the core holds. The buffers are plain memory here; no compositor.
#include <gtest/gtest.h>

#ifdef QVO_TEST_WAYLAND
#include <random>
#include <vector>

#include "driver/wayland/wayland.h"

namespace {

using qvo::drv::Rect;
using qvo::drv::Surface;
namespace wl = qvo::drv::wl;

struct Pool {
  Pool(int count, int width, int height) : memory(size_t(count)), buffers(size_t(count)) {
    for (int i = 0; i < count; ++i) {
      memory[size_t(i)].assign(size_t(width) * size_t(height), 0xDEADBEEF);
      wl::Buffer& b = buffers[size_t(i)];
      b.data = memory[size_t(i)].data();
      b.width = width;
      b.height = height;
      wl::lacks_all(b);
    }
  }
  std::vector<std::vector<uint32_t>> memory;
  std::vector<wl::Buffer> buffers;
};

Rect random_rect(std::mt19937& rng, int width, int height, int max_side) {
  int w = 1 + int(rng() % unsigned(max_side)), h = 1 + int(rng() % unsigned(max_side));
  int x = int(rng() % unsigned(width)), y = int(rng() % unsigned(height));
  return Rect{x, y, std::min(x + w, width), std::min(y + h, height)};
}

// The core as the layer draws: pixels first, then the rectangle noted as
// damage or as a fill of one pixel.
void draw(Surface& s, const Rect& r, std::mt19937& rng) {
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) s.row(y)[x] = rng();
  s.add_damage(r);
}
void fill(Surface& s, const Rect& r, uint32_t pixel) {
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) s.row(y)[x] = pixel;
  s.add_fill(r, pixel);
}

// A dissolve's tiles, fills of the whole surface and of parts, drawing over
// fills, and buffers shown in turn or left out for many flushes (their records
// overflow and merge), as a compositor that holds a buffer long makes happen.
TEST(WaylandBuffers, ABufferBroughtUpToDateHoldsEveryPixelTheCoreHolds) {
  constexpr int kW = 96, kH = 64;
  struct Case {
    const char* what;
    int buffers;
    int flushes_between;  // before the next buffer is shown
    int ops_per_flush;
    int fill_percent;
  };
  const Case cases[] = {
      {"two buffers in turn, a dissolve's tiles", 2, 1, 17, 0},
      {"three buffers, tiles and fills", 3, 1, 20, 30},
      {"a buffer held back for many flushes", 3, 9, 25, 20},
      {"mostly fills, some whole", 2, 3, 6, 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mt19937 rng(42);
    Surface core;
    core.resize(kW, kH);
    Pool pool(c.buffers, kW, kH);
    for (int shown = 0; shown < 300; ++shown) {
      for (int f = 0; f < c.flushes_between; ++f) {
        for (int op = 0; op < c.ops_per_flush; ++op) {
          if (int(rng() % 100) < c.fill_percent) {
            Rect r = rng() % 8 == 0 ? Rect{0, 0, kW, kH} : random_rect(rng, kW, kH, 40);
            fill(core, r, rng() % 4);
          } else {
            draw(core, random_rect(rng, kW, kH, 8), rng);
          }
        }
        for (wl::Buffer& b : pool.buffers) wl::lacks(b, core);
        core.damage.clear();
        core.fills.clear();
      }
      wl::Buffer& b = pool.buffers[size_t(shown) % pool.buffers.size()];
      wl::bring_up_to_date(b, core);
      ASSERT_EQ(pool.memory[size_t(shown) % pool.buffers.size()], core.pixels) << "at showing " << shown;
      ASSERT_TRUE(b.lag.damage.empty() && b.lag.fills.empty());
    }
  }
}

// What a buffer lacks stays bounded however long it waits, and a dissolve's
// tiles are copied, not the whole surface.
TEST(WaylandBuffers, ABufferLeftOutLacksABoundedListNotTheWholeSurface) {
  constexpr int kW = 1280, kH = 800;
  std::mt19937 rng(7);
  Surface core;
  core.resize(kW, kH);
  core.damage.clear();
  Pool pool(1, kW, kH);
  wl::bring_up_to_date(pool.buffers[0], core);
  for (int tile = 0; tile < 68; ++tile) {  // two frames of a dissolve at 30 Hz
    int x = int(rng() % (kW / 8)) * 8, y = int(rng() % (kH / 8)) * 8;
    draw(core, Rect{x, y, x + 8, y + 8}, rng);
  }
  wl::lacks(pool.buffers[0], core);
  const Surface& lag = pool.buffers[0].lag;
  EXPECT_LE(lag.damage.size(), 64u);
  int64_t area = 0;
  for (const Rect& r : lag.damage) area += int64_t(r.right - r.left) * (r.bottom - r.top);
  EXPECT_LT(area, int64_t(kW) * kH / 8) << "a few tiles cost a copy of most of the screen";
}

}  // namespace
#else
TEST(WaylandBuffers, NeedsTheWaylandDriver) { GTEST_SKIP() << "the Wayland driver is not built here"; }
#endif
