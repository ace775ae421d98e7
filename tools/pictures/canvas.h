// A small raster toolkit for the picture generators: float colour images, a seeded
// generator and value noise (so every build writes the same bytes), palettes, and
// packed DIBs and BMP files as Windows reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pic {

// ---------------------------------------------------------------- colour and scalars
struct Rgb {
  float r = 0, g = 0, b = 0;  // 0 to 255
};
inline Rgb operator+(Rgb a, Rgb b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
inline Rgb operator-(Rgb a, Rgb b) { return {a.r - b.r, a.g - b.g, a.b - b.b}; }
inline Rgb operator*(Rgb a, float k) { return {a.r * k, a.g * k, a.b * k}; }
inline Rgb mix(Rgb a, Rgb b, float t) { return a + (b - a) * t; }

float clamp01(float x);
float smoothstep(float e0, float e1, float x);
inline float mixf(float a, float b, float t) { return a + (b - a) * t; }
constexpr float kPi = 3.14159265358979f;

// ---------------------------------------------------------------- randomness
// SplitMix64: tiny, fast and fully determined by its seed.
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next();
  float uniform();  // [0, 1)
  float range(float lo, float hi) { return lo + (hi - lo) * uniform(); }

 private:
  uint64_t s_;
};

// Value noise on a hashed integer lattice with quintic smoothing; -1 to 1.
class Noise {
 public:
  explicit Noise(uint32_t seed) : seed_(seed) {}
  float at(float x, float y) const;
  // Fractal sum of octaves, normalised back to about -1 to 1.
  float fbm(float x, float y, int octaves, float gain = 0.5f, float lacunarity = 2.0f) const;

 private:
  float lattice(int32_t x, int32_t y) const;
  uint32_t seed_;
};

// ---------------------------------------------------------------- images
struct Image {
  Image(int w, int h) : width(w), height(h), px(size_t(w) * h) {}
  Rgb& at(int x, int y) { return px[size_t(y) * width + x]; }
  const Rgb& at(int x, int y) const { return px[size_t(y) * width + x]; }
  int width, height;
  std::vector<Rgb> px;  // top row first
};

// A scalar picture in 0..1, quantised later through a colour ramp.
struct Field {
  Field(int w, int h) : width(w), height(h), v(size_t(w) * h) {}
  float& at(int x, int y) { return v[size_t(y) * width + x]; }
  int width, height;
  std::vector<float> v;
};

// Stretches the field to exactly 0..1.
void normalise(Field& f);

// ---------------------------------------------------------------- palettes
struct Colour {
  uint8_t r = 0, g = 0, b = 0;
};
using Palette = std::vector<Colour>;

// An indexed picture: one palette index a pixel, top row first.
struct Indexed {
  int width = 0, height = 0;
  Palette palette;
  std::vector<uint8_t> index;
};

// Index i of 256 is the colour a + (b - a) * i / 255; each pixel takes the nearest step.
Indexed ramp(const Field& f, Rgb a, Rgb b);
// The second ramp colour that puts the picture's average on `average`, given the
// first colour and the field: a + (average - a) / mean(field).
Rgb ramp_end(const Field& f, Rgb a, Rgb average);

// A palette of up to `colours` entries fitted to the picture (median cut, then
// k-means refinement), and the picture mapped to it with error diffusion.
Indexed quantise(const Image& img, int colours);
// The picture mapped to a given palette with ordered dithering (for small icons
// and logos, where error diffusion looks noisy).
Indexed map_ordered(const Image& img, const Palette& palette, float strength);

// The mean colour of an indexed picture.
Rgb average(const Indexed& img);

// ---------------------------------------------------------------- files
// A packed DIB: BITMAPINFOHEADER, the colour table, then the rows bottom-up, each
// padded to 4 bytes. bits is 4 or 8; the table always has 2^bits entries.
std::vector<uint8_t> packed_dib(const Indexed& img, int bits, uint32_t clrImportant = 0);
// A 32-bit BGRA packed DIB, bottom-up, straight (not premultiplied) alpha.
std::vector<uint8_t> packed_dib32(int width, int height, const std::vector<std::array<uint8_t, 4>>& rgba);
// Writes the DIB as a .bmp file (a BITMAPFILEHEADER in front); false on failure.
bool write_bmp(const std::string& path, const std::vector<uint8_t>& dib);

}  // namespace pic
