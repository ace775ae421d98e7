/*
 * Makes seeded noise and turns float pictures into palette pictures and then into BMP bytes. A
 * Field goes through ramp, while an Image goes through quantise, which fits its own palette, or
 * map_ordered, which is given one. All three return an Indexed, which packed_dib lays out as
 * header, table and rows for write_bmp to save; packed_dib32 takes RGBA pixels and needs no
 * palette. Inside quantise the order matters: histogram, median_cut, refine, and only then the
 * Matcher, which caches answers for a finished palette.
 */
#include "canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

namespace pic {

float clamp01(float x) { return x < 0 ? 0 : x > 1 ? 1 : x; }

// The edges may be given in falling order to get a falling step: with e0 0.07, e1 0.05 and x 0.06,
// t is -0.01 / -0.02 = 0.5 and the result is 0.5. They must differ, since their difference is the
// divisor.
float smoothstep(float e0, float e1, float x) {
  float t = clamp01((x - e0) / (e1 - e0));
  return t * t * (3 - 2 * t);
}

uint64_t Rng::next() {
  uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The shift leaves 24 bits, which a float holds exactly, so the largest result is 1 - 2^-24 and
// rounding can't lift it to 1.
float Rng::uniform() { return float(next() >> 40) * (1.0f / 16777216.0f); }

float Noise::lattice(int32_t x, int32_t y) const {
  // The casts to unsigned make negative coordinates and large products wrap, where signed overflow
  // would be undefined.
  uint32_t h = uint32_t(x) * 0x8DA6B343u ^ uint32_t(y) * 0xD8163841u ^ seed_ * 0xCB1AB31Fu;
  h ^= h >> 16;
  h *= 0x7FEB352Du;
  h ^= h >> 15;
  h *= 0x846CA68Bu;
  h ^= h >> 16;
  return float(h >> 8) * (2.0f / 16777216.0f) - 1.0f;
}

float Noise::at(float x, float y) const {
  // Floor, not a plain cast, which would round -0.3 up to 0 and leave tx negative; this way tx and
  // ty stay in 0..1 on both sides of the origin.
  float fx = std::floor(x), fy = std::floor(y);
  int32_t ix = int32_t(fx), iy = int32_t(fy);
  float tx = x - fx, ty = y - fy;
  // Its first and second derivatives are zero at 0 and 1, so neighbouring cells join without a
  // visible crease.
  auto quintic = [](float t) { return t * t * t * (t * (t * 6 - 15) + 10); };
  float u = quintic(tx), v = quintic(ty);
  float a = mixf(lattice(ix, iy), lattice(ix + 1, iy), u);
  float b = mixf(lattice(ix, iy + 1), lattice(ix + 1, iy + 1), u);
  return mixf(a, b, v);
}

float Noise::fbm(float x, float y, int octaves, float gain, float lacunarity) const {
  float sum = 0, amp = 1, norm = 0;
  for (int i = 0; i < octaves; ++i) {
    // A fixed offset per octave keeps the lattices from lining up at the origin.
    sum += amp * at(x + 17.3f * i, y - 11.7f * i);
    norm += amp;
    amp *= gain;
    x *= lacunarity;
    y *= lacunarity;
  }
  // Dividing by the summed amplitudes keeps the range independent of octaves and gain: two octaves
  // at gain 0.5 divide by 1.5. At least one octave is needed, or this is 0 / 0.
  return sum / norm;
}

void normalise(Field& f) {
  // The field must hold at least one value, as both iterators are dereferenced.
  auto [lo, hi] = std::minmax_element(f.v.begin(), f.v.end());
  float a = *lo, span = *hi - *lo;
  // A flat field comes out as all zeros instead of dividing by zero.
  if (span <= 0) span = 1;
  for (float& x : f.v) x = (x - a) / span;
}

namespace {

uint8_t to_byte(float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 255.0f))); }
Colour to_colour(Rgb c) { return {to_byte(c.r), to_byte(c.g), to_byte(c.b)}; }

float dist2(Rgb a, Colour b) {
  float dr = a.r - b.r, dg = a.g - b.g, db = a.b - b.b;
  // Weighted towards green, as the eye is.
  return 2 * dr * dr + 4 * dg * dg + 3 * db * db;
}

int nearest(const Palette& pal, Rgb c) {
  int best = 0;
  float bestd = std::numeric_limits<float>::max();
  for (size_t i = 0; i < pal.size(); ++i) {
    float d = dist2(c, pal[i]);
    // The strict comparison gives a tie to the lowest index.
    if (d < bestd) bestd = d, best = int(i);
  }
  return best;
}

uint8_t ramp_step(float v) { return uint8_t(std::lround(clamp01(v) * 255)); }

}  // namespace

Indexed ramp(const Field& f, Rgb a, Rgb b) {
  Indexed out{f.width, f.height, {}, {}};
  out.palette.resize(256);
  for (int i = 0; i < 256; ++i) out.palette[i] = to_colour(mix(a, b, i / 255.0f));
  out.index.resize(f.v.size());
  for (size_t i = 0; i < f.v.size(); ++i) out.index[i] = ramp_step(f.v[i]);
  return out;
}

// The ramp's average is a + (b - a) * m, solved here for b: with a at 0, a wanted average of 100
// and m 0.5, b is 200. The mean is taken over ramp_step values, the same rounding ramp uses, so it
// matches the indices really written. The result is not clamped here.
Rgb ramp_end(const Field& f, Rgb a, Rgb average) {
  double sum = 0;
  for (float v : f.v) sum += ramp_step(v);
  float m = float(sum / (255.0 * double(f.v.size())));
  // When every pixel falls on step 0 the second colour is never used, so any value would do and
  // the division is avoided.
  if (m <= 0) return average;
  return a + (average - a) * (1 / m);
}

// ---------------------------------------------------------------- quantising
namespace {

// One occupied cell of a 5-bit-per-channel histogram, with the true mean of its pixels.
struct Cell {
  // Sums rather than means, so cells can be merged by plain addition. mean() needs a count above
  // zero.
  double r = 0, g = 0, b = 0;
  uint32_t count = 0;
  Rgb mean() const { return {float(r / count), float(g / count), float(b / count)}; }
};

// The pointers refer to the caller's cell vector, which must not be resized while boxes exist. The
// weight, axis and spread hold only until the cells change; measure must then run again.
struct Box {
  std::vector<Cell*> cells;
  uint64_t weight = 0;
  int axis = 0;
  float spread = 0;
};

float channel(const Cell& c, int axis) {
  Rgb m = c.mean();
  return axis == 0 ? m.r : axis == 1 ? m.g : m.b;
}

void measure(Box& box) {
  float lo[3] = {255, 255, 255}, hi[3] = {0, 0, 0};
  box.weight = 0;
  for (Cell* c : box.cells) {
    box.weight += c->count;
    for (int a = 0; a < 3; ++a) {
      float v = channel(*c, a);
      lo[a] = std::min(lo[a], v);
      hi[a] = std::max(hi[a], v);
    }
  }
  // Green counts most, as in the distance.
  const float w[3] = {1.0f, 1.4f, 1.2f};
  box.spread = 0;
  for (int a = 0; a < 3; ++a) {
    float s = (hi[a] - lo[a]) * w[a];
    if (s > box.spread) box.spread = s, box.axis = a;
  }
}

Palette median_cut(std::vector<Cell>& cells, int colours) {
  std::vector<Box> boxes(1);
  for (Cell& c : cells) boxes[0].cells.push_back(&c);
  measure(boxes[0]);
  while (int(boxes.size()) < colours) {
    // Split the box with the most error to give away: spread times the pixels in it.
    auto it = std::max_element(boxes.begin(), boxes.end(), [](const Box& x, const Box& y) {
      return x.spread * std::sqrt(double(x.weight)) < y.spread * std::sqrt(double(y.weight));
    });
    // If the top box can't be split, none can: a box with one cell has no spread, so it scores
    // zero. The palette then ends up with fewer colours than asked for.
    if (it->cells.size() < 2 || it->spread <= 0) break;
    Box& box = *it;
    int axis = box.axis;
    std::sort(box.cells.begin(), box.cells.end(),
              [axis](const Cell* x, const Cell* y) { return channel(*x, axis) < channel(*y, axis); });
    // Cuts at the median pixel, not the median cell. Counts of 1, 1, 4 and 6 give a half of 6, and
    // the running sum reaches it at cut 3. The loop bound leaves at least one cell on each side.
    uint64_t half = box.weight / 2, run = 0;
    size_t cut = 1;
    for (; cut < box.cells.size() - 1; ++cut) {
      run += box.cells[cut - 1]->count;
      if (run >= half) break;
    }
    Box other;
    other.cells.assign(box.cells.begin() + cut, box.cells.end());
    box.cells.resize(cut);
    measure(box);
    measure(other);
    // This may reallocate boxes and leave the reference box dangling, so it has to come last.
    boxes.push_back(std::move(other));
  }
  Palette pal;
  for (const Box& box : boxes) {
    double r = 0, g = 0, b = 0;
    for (const Cell* c : box.cells) r += c->r, g += c->g, b += c->b;
    double n = double(box.weight);
    pal.push_back(to_colour({float(r / n), float(g / n), float(b / n)}));
  }
  return pal;
}

// Each round assigns whole histogram cells, not pixels, to their nearest entry, then moves each
// entry to the mean of what it received. An entry that received nothing keeps its colour.
void refine(const std::vector<Cell>& cells, Palette& pal, int rounds) {
  for (int round = 0; round < rounds; ++round) {
    std::vector<Cell> sums(pal.size());
    for (const Cell& c : cells) {
      Cell& s = sums[nearest(pal, c.mean())];
      s.r += c.r, s.g += c.g, s.b += c.b, s.count += c.count;
    }
    for (size_t i = 0; i < pal.size(); ++i)
      if (sums[i].count) pal[i] = to_colour(sums[i].mean());
  }
}

// Nearest palette entry, cached per 6-bit colour cell; error diffusion absorbs the rest.
class Matcher {
 public:
  // The palette is held by reference and answers are cached, so it must outlive the matcher and
  // not change. The first colour to land in a cell decides the answer for the whole cell; -1 marks
  // a cell not yet asked for.
  explicit Matcher(const Palette& pal) : pal_(pal), cache_(new int16_t[1 << 18]) {
    std::fill_n(cache_.get(), 1 << 18, int16_t(-1));
  }
  int operator()(Rgb c) {
    int key = (to_byte(c.r) >> 2) << 12 | (to_byte(c.g) >> 2) << 6 | (to_byte(c.b) >> 2);
    int16_t& slot = cache_[key];
    if (slot < 0) slot = int16_t(nearest(pal_, c));
    return slot;
  }

 private:
  const Palette& pal_;
  std::unique_ptr<int16_t[]> cache_;
};

}  // namespace

Indexed quantise(const Image& img, int colours) {
  std::vector<Cell> grid(1 << 15);
  for (const Rgb& p : img.px) {
    Colour c = to_colour(p);
    // Five bits a channel make the 15-bit index: (200, 100, 50) becomes 25, 12, 6 and lands in
    // cell 25990. The sums keep the full 8-bit values, so no precision is lost to the cell size.
    Cell& cell = grid[(c.r >> 3) << 10 | (c.g >> 3) << 5 | (c.b >> 3)];
    cell.r += c.r, cell.g += c.g, cell.b += c.b, ++cell.count;
  }
  std::vector<Cell> cells;
  for (const Cell& c : grid)
    if (c.count) cells.push_back(c);

  Indexed out{img.width, img.height, median_cut(cells, colours), {}};
  refine(cells, out.palette, 4);

  // Floyd-Steinberg, serpentine, with the error carried in two rows.
  Matcher match(out.palette);
  out.index.resize(img.px.size());
  // One spare slot at each end lets pixels on the edge spread error sideways without a bounds
  // check; what lands there is never read.
  std::vector<Rgb> cur(img.width + 2), next(img.width + 2);
  for (int y = 0; y < img.height; ++y) {
    bool ltr = y % 2 == 0;
    // After the swap this row still holds errors already used.
    std::fill(next.begin(), next.end(), Rgb{});
    for (int i = 0; i < img.width; ++i) {
      int x = ltr ? i : img.width - 1 - i, d = ltr ? 1 : -1;
      Rgb want = img.at(x, y) + cur[x + 1];
      // Clamped before matching, so error can't pile up without limit where the palette can't
      // reach the colour.
      want = {std::clamp(want.r, 0.f, 255.f), std::clamp(want.g, 0.f, 255.f), std::clamp(want.b, 0.f, 255.f)};
      int k = match(want);
      out.index[size_t(y) * img.width + x] = uint8_t(k);
      const Colour& got = out.palette[k];
      Rgb err = want - Rgb{float(got.r), float(got.g), float(got.b)};
      // The weights add up to 16/16, and d mirrors them on rows drawn right to left, so error is
      // always pushed towards pixels not yet drawn.
      cur[x + 1 + d] = cur[x + 1 + d] + err * (7 / 16.f);
      next[x + 1 - d] = next[x + 1 - d] + err * (3 / 16.f);
      next[x + 1] = next[x + 1] + err * (5 / 16.f);
      next[x + 1 + d] = next[x + 1 + d] + err * (1 / 16.f);
    }
    std::swap(cur, next);
  }
  return out;
}

Indexed map_ordered(const Image& img, const Palette& palette, float strength) {
  static const int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
  Indexed out{img.width, img.height, palette, std::vector<uint8_t>(img.px.size())};
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x) {
      // The half step centres the offsets on zero: at strength 32 they run from -15 to 15, leaving
      // the overall brightness unshifted.
      float o = ((bayer[y & 3][x & 3] + 0.5f) / 16 - 0.5f) * strength;
      Rgb c = img.at(x, y) + Rgb{o, o, o};
      out.index[size_t(y) * img.width + x] = uint8_t(nearest(palette, c));
    }
  return out;
}

Rgb average(const Indexed& img) {
  double r = 0, g = 0, b = 0;
  for (uint8_t i : img.index) {
    const Colour& c = img.palette[i];
    r += c.r, g += c.g, b += c.b;
  }
  double n = double(img.index.size());
  return {float(r / n), float(g / n), float(b / n)};
}

// ---------------------------------------------------------------- files
namespace {

void put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

void put_header(std::vector<uint8_t>& out, int width, int height, int bits, uint32_t sizeImage,
                uint32_t clrImportant) {
  put32(out, 40);
  put32(out, uint32_t(width));
  put32(out, uint32_t(height));  // positive: bottom-up
  put16(out, 1);
  put16(out, uint32_t(bits));
  put32(out, 0);  // BI_RGB
  put32(out, sizeImage);
  put32(out, 2835);  // 72 dpi
  put32(out, 2835);
  put32(out, 0);  // the full table
  put32(out, clrImportant);
}

}  // namespace

std::vector<uint8_t> packed_dib(const Indexed& img, int bits, uint32_t clrImportant) {
  size_t entries = size_t(1) << bits;
  // Rounds the row up to whole 32-bit words: 9 pixels at 4 bits are 36 bits, so 8 bytes.
  size_t stride = (size_t(img.width) * bits + 31) / 32 * 4;
  std::vector<uint8_t> out;
  out.reserve(40 + entries * 4 + stride * img.height);
  put_header(out, img.width, img.height, bits, uint32_t(stride * img.height), clrImportant);
  for (size_t i = 0; i < entries; ++i) {
    // Short palettes are filled up with black, because readers find the rows by the full table
    // size.
    Colour c = i < img.palette.size() ? img.palette[i] : Colour{};
    out.insert(out.end(), {c.b, c.g, c.r, 0});
  }
  for (int y = img.height - 1; y >= 0; --y) {
    size_t start = out.size();
    // The new bytes are zero, which gives clean padding and lets the 4-bit case OR its two halves
    // in. The even pixel takes the high half: indices 3 and 10 make 0x3A.
    out.resize(start + stride);
    const uint8_t* row = &img.index[size_t(y) * img.width];
    for (int x = 0; x < img.width; ++x) {
      if (bits == 8)
        out[start + x] = row[x];
      else
        out[start + x / 2] |= uint8_t((row[x] & 15) << (x % 2 ? 0 : 4));
    }
  }
  return out;
}

std::vector<uint8_t> packed_dib32(int width, int height, const std::vector<std::array<uint8_t, 4>>& rgba) {
  std::vector<uint8_t> out;
  out.reserve(40 + size_t(width) * height * 4);
  put_header(out, width, height, 32, uint32_t(width * height * 4), 0);
  for (int y = height - 1; y >= 0; --y)
    for (int x = 0; x < width; ++x) {
      const auto& p = rgba[size_t(y) * width + x];
      out.insert(out.end(), {p[2], p[1], p[0], p[3]});
    }
  return out;
}

bool write_bmp(const std::string& path, const std::vector<uint8_t>& dib) {
  uint32_t bits = 40;  // header, then the table, then the rows
  // Reads the bit count back from the header, so dib must begin with one. At 8 bits the table
  // takes 4 << 8 = 1024 bytes and the rows start at 14 + 40 + 1024 = 1078; at 32 bits there is no
  // table and they start at 54.
  uint32_t bitCount = uint32_t(dib[14]) | uint32_t(dib[15]) << 8;
  if (bitCount <= 8) bits += 4u << bitCount;
  std::vector<uint8_t> file;
  file.push_back('B');
  file.push_back('M');
  put32(file, uint32_t(14 + dib.size()));
  put32(file, 0);
  put32(file, 14 + bits);
  file.insert(file.end(), dib.begin(), dib.end());

  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  // fclose stands first so the file is closed even after a short write; its own result counts too,
  // since buffered bytes may only fail there.
  ok = std::fclose(f) == 0 && ok;
  // Renamed into place, so a build never sees half a file.
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace pic
