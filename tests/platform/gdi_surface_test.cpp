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
    ASSERT_LE(s.damage.size(), 16u);
  }
  for (const Rect& r : added) ASSERT_TRUE(covered(s, r)) << r;

  // Sixteen tiles apart stay sixteen rectangles: nothing is damaged that was not drawn.
  s.damage.clear();
  for (int i = 0; i < 16; ++i) s.add_damage(Rect{i * 40, i * 30, i * 40 + 8, i * 30 + 8});
  int64_t area = 0;
  for (const Rect& d : s.damage) area += int64_t(d.right - d.left) * (d.bottom - d.top);
  EXPECT_EQ(area, 16 * 64);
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
