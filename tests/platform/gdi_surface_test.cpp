// A surface's damage list: clipped, short, and never losing a damaged pixel.
#include <random>

#include "gdi_fixture.h"

namespace gdi_test {
namespace {

bool covered(const Surface& s, const Rect& r) {
  for (int y = r.top; y < r.bottom; ++y)
    for (int x = r.left; x < r.right; ++x) {
      bool in = false;
      for (const Rect& d : s.damage) in |= x >= d.left && x < d.right && y >= d.top && y < d.bottom;
      if (!in) return false;
    }
  return true;
}

TEST(SurfaceDamage, IsClippedAndSkipsWhatIsAlreadyThere) {
  Surface s;
  s.resize(100, 50);
  EXPECT_EQ(s.damage, (std::vector<Rect>{{0, 0, 100, 50}}));  // a new size is shown whole
  s.damage.clear();
  struct {
    Rect add;
    std::vector<Rect> after;
  } steps[] = {
      {{-10, -10, 5, 5}, {{0, 0, 5, 5}}},
      {{1, 1, 3, 3}, {{0, 0, 5, 5}}},  // inside one already there
      {{90, 40, 200, 200}, {{0, 0, 5, 5}, {90, 40, 100, 50}}},
      {{200, 0, 300, 10}, {{0, 0, 5, 5}, {90, 40, 100, 50}}},  // off the surface
      {{5, 5, 5, 9}, {{0, 0, 5, 5}, {90, 40, 100, 50}}},       // empty
      {{0, 0, 10, 10}, {{90, 40, 100, 50}, {0, 0, 10, 10}}},   // swallows one
  };
  for (const auto& st : steps) {
    s.add_damage(st.add);
    EXPECT_EQ(s.damage, st.after) << st.add;
  }
}

// A dissolve's worth of random tiles: the list stays short, every tile stays
// covered, and neighbours merge rather than blowing up to the whole surface.
TEST(SurfaceDamage, StaysShortAndCoversEveryTile) {
  Surface s;
  s.resize(640, 480);
  s.damage.clear();
  std::mt19937 rng(7);
  std::vector<Rect> added;
  for (int i = 0; i < 200; ++i) {
    int x = int(rng() % 80) * 8, y = int(rng() % 60) * 8;
    added.push_back(Rect{x, y, x + 8, y + 8});
    s.add_damage(added.back());
    ASSERT_LE(s.damage.size(), 64u);
  }
  for (const Rect& r : added) ASSERT_TRUE(covered(s, r)) << r;

  // A few frames of tiles apart stay apart: nothing is damaged that was not drawn.
  s.damage.clear();
  for (int i = 0; i < 64; ++i) s.add_damage(Rect{i % 8 * 80, i / 8 * 60, i % 8 * 80 + 8, i / 8 * 60 + 8});
  int64_t area = 0;
  for (const Rect& d : s.damage) area += int64_t(d.right - d.left) * (d.bottom - d.top);
  EXPECT_EQ(area, 64 * 64);
}

// A display that is shown the fills in their order, then the damaged pixels,
// ends up as the surface is, whatever was filled or drawn over what, and
// however many fills came between two flushes.
TEST(SurfaceFills, ShownInOrderThenDamageLeaveTheDisplayAsTheSurface) {
  Surface s;
  s.resize(96, 64);
  std::vector<uint32_t> display(s.pixels.size());
  std::mt19937 rng(11);
  auto random_rect = [&] {
    int l = int(rng() % 100) - 2, t = int(rng() % 68) - 2;
    return Rect{l, t, l + 1 + int(rng() % 40), t + 1 + int(rng() % 30)};
  };
  int fills_seen = 0;
  for (int flush = 0; flush < 300; ++flush) {
    int ops = 1 + int(rng() % (flush % 10 == 0 ? 200 : 12));
    for (int op = 0; op < ops; ++op) {
      Rect r = random_rect();
      Rect c{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, s.width),
             std::min(r.bottom, s.height)};
      uint32_t pixel = rng() % 4;  // few colours: neighbouring fills often agree
      bool solid = rng() % 3 != 0;
      for (int y = c.top; y < c.bottom; ++y)
        for (int x = c.left; x < c.right; ++x) s.row(y)[x] = solid ? pixel : uint32_t(rng());
      if (solid)
        s.add_fill(r, pixel);
      else
        s.add_damage(r);
      ASSERT_LE(s.fills.size(), 64u);
    }
    fills_seen += int(s.fills.size());
    for (const Fill& f : s.fills)
      for (int y = f.rect.top; y < f.rect.bottom; ++y)
        for (int x = f.rect.left; x < f.rect.right; ++x) display[size_t(y) * 96 + size_t(x)] = f.pixel;
    for (const Rect& d : s.damage)
      for (int y = d.top; y < d.bottom; ++y)
        for (int x = d.left; x < d.right; ++x) display[size_t(y) * 96 + size_t(x)] = s.row(y)[x];
    s.damage.clear();
    s.fills.clear();
    ASSERT_EQ(display, s.pixels) << "after flush " << flush;
  }
  EXPECT_GT(fills_seen, 300);  // the display was mostly filled, not copied
}

// A driver that does not fill sees the fills as damage.
TEST(SurfaceFills, FoldIntoDamage) {
  Surface s;
  s.resize(64, 48);
  s.damage.clear();
  s.add_fill(Rect{0, 0, 8, 8}, 7);
  s.add_fill(Rect{-4, 40, 8, 60}, 9);
  s.fold_fills();
  EXPECT_TRUE(s.fills.empty());
  EXPECT_EQ(s.damage, (std::vector<Rect>{{0, 0, 8, 8}, {0, 40, 8, 48}}));
}

TEST(SurfaceDamage, ResizeKeepsWhatWasThere) {
  Surface s;
  s.resize(4, 3);
  for (size_t i = 0; i < s.pixels.size(); ++i) s.pixels[i] = uint32_t(i);
  s.resize(6, 2);
  EXPECT_EQ(s.pixels, (std::vector<uint32_t>{0, 1, 2, 3, 0, 0, 4, 5, 6, 7, 0, 0}));
  EXPECT_EQ(s.damage, (std::vector<Rect>{{0, 0, 6, 2}}));
  s.resize(0, -5);
  EXPECT_EQ(s.width, 0);
  EXPECT_EQ(s.height, 0);
  EXPECT_TRUE(s.damage.empty());
}

}  // namespace
}  // namespace gdi_test
