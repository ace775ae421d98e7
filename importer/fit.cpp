#include "importer/fit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "importer/picture.h"
#include "photo/tiles.h"

namespace qvoimport {

namespace {

// The other side for a given one, keeping the picture's aspect.
int64_t other_side(int64_t side, int64_t picture_side, int64_t picture_other) {
  return std::max<int64_t>(1, std::llround(double(side) * double(picture_other) / double(picture_side)));
}

}  // namespace

uint64_t tiles(Size photo) { return PhotoTiles(uint32_t(photo.width), uint32_t(photo.height)); }

double dissolve_seconds(Size photo) { return double(tiles(photo) * PHOTO_TILE_MS) / 1000.0; }

Size fit_photo(Size picture, Size box, double max_seconds) {
  const int64_t pw = std::max(picture.width, 1), ph = std::max(picture.height, 1);
  // The side that limits the fit is the one set; the other follows it, rounded.
  const bool by_width = pw * int64_t(box.height) >= ph * int64_t(box.width);
  const int64_t lead_picture = by_width ? pw : ph, other_picture = by_width ? ph : pw;
  const int64_t lead_box = by_width ? box.width : box.height;
  int64_t lead = std::clamp<int64_t>(std::min(lead_picture, lead_box), 1, kMaxSide);
  auto size = [&](int64_t l) {
    int64_t o = std::min<int64_t>(other_side(l, lead_picture, other_picture), kMaxSide);
    return by_width ? Size{int(l), int(o)} : Size{int(o), int(l)};
  };
  const Size fitted = size(lead);
  if (max_seconds <= 0) return fitted;
  const auto budget = uint64_t(std::max(1.0, std::floor(max_seconds * 1000.0 / PHOTO_TILE_MS + 1e-9)));
  if (tiles(fitted) <= budget) return fitted;
  // Tiles grow with the side: halve the way down along the picture's longer side,
  // whose shortest (1) gives a photo of one tile, within any budget.
  const bool wide = pw >= ph;
  const int64_t long_picture = wide ? pw : ph, short_picture = wide ? ph : pw;
  auto shrunk = [&](int64_t l) {
    int64_t o = other_side(l, long_picture, short_picture);
    return wide ? Size{int(l), int(o)} : Size{int(o), int(l)};
  };
  int64_t low = 1, high = wide ? fitted.width : fitted.height;
  while (high - low > 1) {
    int64_t mid = low + (high - low) / 2;
    (tiles(shrunk(mid)) <= budget ? low : high) = mid;
  }
  return shrunk(low);
}

void check_pixels(Size picture, double megapixels) {
  const double have = double(picture.width) * double(picture.height) / 1e6;
  if (have <= megapixels) return;
  char why[200];
  std::snprintf(
      why, sizeof why,
      "too large: %d x %d is %.*f megapixels, more than the %g allowed (--max-megapixels raises it)",
      picture.width, picture.height, have < 10 ? 1 : 0, have, megapixels);
  throw PictureError(why);
}

}  // namespace qvoimport
