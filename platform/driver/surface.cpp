// A window's pixels and the rectangles of them not yet shown.
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

#include "kernel/driver.h"

namespace qvo::drv {
namespace {

// Drivers flush every frame or so; a dissolve adds a tile a millisecond, 17 in a
// frame of 60 Hz and more after a late wake. A few frames' worth keep each tile
// apart: a merge would send what lies between two tiles too.
constexpr size_t kMaxDamage = 64;
constexpr size_t kMaxFills = 64;

Rect unite(const Rect& a, const Rect& b) {
  return Rect{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
              std::max(a.bottom, b.bottom)};
}
int64_t area(const Rect& r) { return int64_t(r.right - r.left) * (r.bottom - r.top); }
bool contains(const Rect& outer, const Rect& r) {
  return outer.left <= r.left && outer.top <= r.top && outer.right >= r.right && outer.bottom >= r.bottom;
}

}  // namespace

void Surface::resize(int w, int h) {
  w = std::max(w, 0), h = std::max(h, 0);
  if (w == width && h == height) return;
  // What was there stays where it was; the window paints the rest.
  std::vector<uint32_t> next;
  next.reserve(size_t(w) * size_t(h));
  // A screen-sized surface on huge pages, asked for before its pages are first
  // touched: a tile's rows lie a screen's width apart, each on a page of its
  // own otherwise, which costs a dissolve on a 4K or 8K screen dearly.
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  uintptr_t from = (uintptr_t(next.data()) + kHuge - 1) & ~(kHuge - 1);
  uintptr_t to = (uintptr_t(next.data() + next.capacity())) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  next.resize(size_t(w) * size_t(h));
  int cw = std::min(w, width), ch = std::min(h, height);
  for (int y = 0; y < ch; ++y) std::copy_n(row(y), cw, next.data() + size_t(y) * size_t(w));
  pixels.swap(next);
  width = w, height = h;
  damage.clear();
  fills.clear();
  add_damage(Rect{0, 0, w, h});
}

void Surface::add_fill(Rect r, uint32_t pixel) {
  r = Rect{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, width), std::min(r.bottom, height)};
  if (r.empty()) return;
  // What it covers shows nothing else now.
  std::erase_if(damage, [&](const Rect& d) { return contains(r, d); });
  std::erase_if(fills, [&](const Fill& f) { return contains(r, f.rect); });
  if (fills.size() == kMaxFills) {
    // The oldest is copied instead: damage shows what is there at the flush, after every fill.
    add_damage(fills.front().rect);
    fills.erase(fills.begin());
  }
  fills.push_back(Fill{r, pixel});
}

void Surface::fold_fills() {
  for (const Fill& f : fills) add_damage(f.rect);
  fills.clear();
}

void Surface::add_damage(Rect r) {
  r = Rect{std::max(r.left, 0), std::max(r.top, 0), std::min(r.right, width), std::min(r.bottom, height)};
  if (r.empty()) return;
  // One pass: a dissolve adds a tile a millisecond, which neither lies inside
  // another nor covers one.
  bool covers = false;
  for (const Rect& d : damage) {
    if (contains(d, r)) return;
    covers |= contains(r, d);
  }
  if (covers) std::erase_if(damage, [&](const Rect& d) { return contains(r, d); });
  if (damage.size() < kMaxDamage) {
    damage.push_back(r);
    return;
  }
  // Full: merge into the rectangle that grows least, then absorb what that covers.
  size_t best = 0;
  int64_t best_growth = INT64_MAX;
  for (size_t i = 0; i < damage.size(); ++i) {
    int64_t growth = area(unite(damage[i], r)) - area(damage[i]);
    if (growth < best_growth) best = i, best_growth = growth;
  }
  Rect merged = unite(damage[best], r);
  damage.erase(damage.begin() + ptrdiff_t(best));
  std::erase_if(damage, [&](const Rect& d) { return contains(merged, d); });
  damage.push_back(merged);
}

}  // namespace qvo::drv
