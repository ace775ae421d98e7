// qvo_pictures: writes qvosaver's built-in pictures into a folder, as .bmp files that
// the resource script names: the four wallpapers, the icon and the About logo.
// Everything is drawn from fixed seeds, so every build writes the same bytes.
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "canvas.h"

namespace {

using namespace pic;

constexpr int kWallW = 320, kWallH = 240;

// ---------------------------------------------------------------- wallpapers
// Each wallpaper is a scalar pattern through a ramp between its two colours. The
// first colour is chosen; the second is solved so that the picture's average is
// the wallpaper's intended average.
struct Wallpaper {
  const char* file;
  uint32_t seed;
  Rgb first, average;
  std::function<float(const Noise&, float u, float v)> pattern;  // u, v in 0..1
};

// Billowing clouds: value noise gently warped by itself, cut into soft-edged patches.
float sky(const Noise& n, float u, float v) {
  float x = u * 3.2f, y = v * 2.4f;
  float wx = n.fbm(x + 3.1f, y + 1.7f, 3), wy = n.fbm(x - 5.2f, y + 8.3f, 3);
  float c = n.fbm(x + 0.35f * wx, y + 0.35f * wy, 6, 0.52f);
  return smoothstep(-0.30f, 0.30f, c);
}

// Two sets of soft diagonal bands crossing, each passing over and under the other.
float weave(const Noise& n, float u, float v) {
  float x = u * kWallW, y = v * kWallH;
  float wobble = 0.5f * n.fbm(u * 3, v * 3, 3);
  float k = 2 * kPi / 56;
  float a = 0.5f + 0.5f * std::sin(k * (x + y) + wobble);
  float b = 0.5f + 0.5f * std::sin(k * (x - y) - wobble);
  float over = 0.5f + 0.5f * std::sin(k * (x + y) / 2) * std::sin(k * (x - y) / 2) * 1.6f;
  over = clamp01(over);
  a = a * a * (0.55f + 0.45f * over);
  b = b * b * (1.0f - 0.45f * over);
  return 1 - (1 - a) * (1 - b);
}

// Upright stripes bent by a doubly warped noise field, so that they curl as they rise.
float swirls(const Noise& n, float u, float v) {
  float x = u * 1.6f, y = v * 1.4f;
  float qx = n.fbm(x, y, 3), qy = n.fbm(x + 5.2f, y + 1.3f, 3);
  float w = n.fbm(x + 1.8f * qx, y + 1.8f * qy, 4);
  float s = 0.5f + 0.5f * std::sin(2 * kPi * (u * 5.5f + 1.3f * w));
  return smoothstep(0.05f, 0.95f, s);
}

// Long horizontal streaks: noise stretched thirty-fold along the rows.
float blend(const Noise& n, float u, float v) {
  float s = n.fbm(u * 1.3f, v * 26.0f, 5, 0.55f);
  float drift = n.fbm(u * 0.8f + 9.0f, v * 2.0f, 2);
  return 0.5f + 0.75f * s + 0.35f * drift;
}

bool g_report = false;

bool write_wallpaper(const std::string& dir, const Wallpaper& w) {
  Noise noise(w.seed);
  Field f(kWallW, kWallH);
  for (int y = 0; y < kWallH; ++y)
    for (int x = 0; x < kWallW; ++x) f.at(x, y) = w.pattern(noise, (x + 0.5f) / kWallW, (y + 0.5f) / kWallH);
  normalise(f);
  Rgb second = ramp_end(f, w.first, w.average);
  if (g_report) {
    Rgb got = average(ramp(f, w.first, second));
    std::printf("%-10s second colour %.0f %.0f %.0f, average %.1f %.1f %.1f\n", w.file, second.r, second.g,
                second.b, got.r, got.g, got.b);
  }
  for (float c : {second.r, second.g, second.b})
    if (c < -0.5f || c > 255.5f) {
      std::fprintf(stderr, "qvo_pictures: %s: the pattern's mean cannot reach the average\n", w.file);
      return false;
    }
  return write_bmp(dir + "/" + w.file, packed_dib(ramp(f, w.first, second), 8));
}

// ---------------------------------------------------------------- drawing helpers
struct Rgba {
  Rgb c;
  float a = 0;
};

// Paints `src` over `dst` (straight alpha).
Rgba over(Rgba dst, Rgba src) {
  float a = src.a + dst.a * (1 - src.a);
  if (a <= 0) return {};
  Rgb c = (src.c * src.a + dst.c * (dst.a * (1 - src.a))) * (1 / a);
  return {c, a};
}

float box(float x, float y, float l, float t, float r, float b) {
  return x >= l && x < r && y >= t && y < b ? 1.0f : 0.0f;
}

// Renders with s x s samples a pixel, so edges are smooth.
std::vector<std::array<uint8_t, 4>> render(int w, int h, int s, const std::function<Rgba(float, float)>& at) {
  std::vector<std::array<uint8_t, 4>> out(size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb sum;
      float alpha = 0;
      for (int j = 0; j < s; ++j)
        for (int i = 0; i < s; ++i) {
          Rgba p = at(x + (i + 0.5f) / s, y + (j + 0.5f) / s);
          sum = sum + p.c * p.a;
          alpha += p.a;
        }
      Rgb c = alpha > 0 ? sum * (1 / alpha) : Rgb{};
      auto byte = [](float v) { return uint8_t(std::lround(std::fmin(std::fmax(v, 0.0f), 255.0f))); };
      out[size_t(y) * w + x] = {byte(c.r), byte(c.g), byte(c.b), byte(alpha / (s * s) * 255)};
    }
  return out;
}

// A small landscape: sky, sun, a snow-capped mountain, a meadow. Coordinates 0..1.
Rgb landscape(float u, float v) {
  Rgb sky = mix(Rgb{52, 108, 214}, Rgb{178, 214, 248}, clamp01(v / 0.62f));
  float sun = std::hypot(u - 0.76f, v - 0.24f);
  Rgb c = mix(sky, Rgb{255, 236, 140}, smoothstep(0.13f, 0.10f, sun));
  float ridge = 0.62f - 0.42f * std::fmax(0.0f, 1 - std::fabs(u - 0.34f) / 0.42f);
  if (v > ridge) {
    bool snow = v < ridge + 0.09f && ridge < 0.36f;
    c = snow ? Rgb{244, 246, 252} : mix(Rgb{98, 112, 158}, Rgb{120, 136, 176}, u);
  }
  float meadow = 0.70f + 0.05f * std::sin(u * 5.0f);
  if (v > meadow) c = mix(Rgb{96, 178, 70}, Rgb{48, 120, 44}, clamp01((v - meadow) / 0.3f));
  return c;
}

// ---------------------------------------------------------------- the icon
// A framed photo standing on the desktop, with a soft shadow.
bool write_icon(const std::string& dir) {
  const float l = 2, t = 5, r = 29, b = 27;  // the frame
  auto at = [&](float x, float y) {
    Rgba p;
    float sx = x - 1.5f, sy = y - 1.5f;  // the shadow, offset and softened
    float edge = std::fmin(std::fmin(sx - l, r - sx), std::fmin(sy - t, b - sy));
    p = over(p, {{0, 0, 0}, 0.35f * smoothstep(-1.2f, 1.0f, edge)});
    if (box(x, y, l, t, r, b)) p = over(p, {{70, 70, 82}, 1});
    if (box(x, y, l + 1, t + 1, r - 1, b - 1)) p = over(p, {{250, 250, 246}, 1});
    const float pl = l + 3, pt = t + 3, pr = r - 3, pb = b - 3;
    if (box(x, y, pl, pt, pr, pb)) p = over(p, {landscape((x - pl) / (pr - pl), (y - pt) / (pb - pt)), 1});
    return p;
  };
  return write_bmp(dir + "/icon.bmp", packed_dib32(32, 32, render(32, 32, 4, at)));
}

// ---------------------------------------------------------------- the logo
// A sunset photo in its frame, its lower right corner coming apart into the tiles
// that the show dissolves photos with, a few of them falling away. Sixteen colours,
// on the dialog's gray.
bool write_logo(const std::string& dir) {
  const int w = 75, h = 78;
  const Palette pal = {{0, 0, 0},      {96, 96, 96},    {192, 192, 192}, {255, 255, 255},
                       {40, 56, 140},  {88, 132, 214},  {170, 200, 240}, {255, 224, 96},
                       {244, 148, 56}, {196, 72, 112},  {118, 68, 168},  {34, 92, 48},
                       {86, 156, 72},  {164, 210, 112}, {116, 76, 48},   {146, 146, 158}};
  const float l = 3, t = 3, r = 67, b = 61;      // the frame
  const float pl = 7, pt = 7, pr = 63, pb = 57;  // the photo inside it
  const int tile = 7;                            // 8 x 7 tiles

  // The photo, in 0..1 over its own area: sky in bands, the sun going down
  // behind hills, its light on a lake.
  auto sunset = [](float u, float v) {
    Rgb c = v < 0.16f ? Rgb{118, 68, 168} : v < 0.34f ? Rgb{196, 72, 112} : Rgb{244, 148, 56};
    if (v > 0.34f && v < 0.60f) c = mix(c, Rgb{255, 224, 96}, smoothstep(0.45f, 0.60f, v));
    if (std::hypot(u - 0.60f, v - 0.56f) < 0.16f) c = {255, 224, 96};
    float hill = 0.58f + 0.07f * std::sin(u * 7.0f + 2.2f) + 0.03f * std::sin(u * 19.0f);
    if (v > hill) c = v < hill + 0.06f ? Rgb{86, 156, 72} : Rgb{34, 92, 48};
    if (v > 0.74f) {
      c = v < 0.86f ? Rgb{88, 132, 214} : Rgb{40, 56, 140};
      // The sun's path on the water, in broken streaks.
      if (std::fabs(u - 0.60f) < 0.13f - (v - 0.74f) * 0.4f && std::sin(v * 90.0f) > 0.1f) c = {255, 224, 96};
    }
    return c;
  };
  // Tiles past the diagonal are gone; along it some are still there.
  auto present = [&](int cx, int cy) {
    int d = cx + cy;
    uint32_t hsh = uint32_t(cx * 73856093) ^ uint32_t(cy * 19349663);
    return d < 8 || (d < 13 && (hsh >> 4) % 6 >= unsigned(d - 7));
  };
  // The tiles falling away: from (cx, cy) to a place below and to the right.
  struct Falling {
    int cx, cy;
    float x, y;
  };
  const Falling falling[] = {{7, 3, 61, 50}, {6, 5, 52, 63}, {7, 5, 63, 66}, {5, 6, 42, 70}};

  auto at = [&](float x, float y) {
    Rgb c{192, 192, 192};
    if (box(x, y, l + 2, t + 2, r + 2, b + 2)) c = {96, 96, 96};  // the frame's shadow
    if (box(x, y, l, t, r, b)) c = {0, 0, 0};
    if (box(x, y, l + 1, t + 1, r - 1, b - 1)) c = {255, 255, 255};
    if (box(x, y, pl, pt, pr, pb)) {
      int cx = int((x - pl) / tile), cy = int((y - pt) / tile);
      c = present(cx, cy) ? sunset((x - pl) / (pr - pl), (y - pt) / (pb - pt)) : Rgb{146, 146, 158};
    }
    for (const Falling& f : falling) {
      if (box(x, y, f.x + 1, f.y + 1, f.x + tile + 1, f.y + tile + 1) &&
          !box(x, y, f.x, f.y, f.x + tile, f.y + tile))
        c = {96, 96, 96};
      if (box(x, y, f.x, f.y, f.x + tile, f.y + tile)) {
        float sx = pl + f.cx * tile + (x - f.x), sy = pt + f.cy * tile + (y - f.y);
        c = sunset((sx - pl) / (pr - pl), (sy - pt) / (pb - pt));
      }
    }
    return c;
  };

  Image img(w, h);
  const int s = 3;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      Rgb acc;
      for (int j = 0; j < s; ++j)
        for (int i = 0; i < s; ++i) acc = acc + at(x + (i + 0.5f) / s, y + (j + 0.5f) / s) * (1.0f / (s * s));
      img.at(x, y) = acc;
    }
  return write_bmp(dir + "/logo.bmp", packed_dib(map_ordered(img, pal, 10), 4));
}

}  // namespace

int main(int argc, char** argv) {
  g_report = argc == 3 && std::string(argv[1]) == "--report";
  if (argc != 2 + g_report) {
    std::fprintf(stderr, "usage: qvo_pictures [--report] <folder>\n");
    return 2;
  }
  std::string dir = argv[argc - 1];
  std::error_code ignored;  // a folder that cannot be made shows up when writing
  std::filesystem::create_directories(dir, ignored);
  const Wallpaper walls[] = {
      {"sky.bmp", 1701, {242, 232, 250}, {192, 156, 218}, sky},
      {"weave.bmp", 1702, {255, 255, 255}, {255, 136, 195}, weave},
      {"swirls.bmp", 1703, {255, 168, 168}, {255, 88, 88}, swirls},
      {"blend.bmp", 1704, {172, 214, 206}, {103, 147, 181}, blend},
  };
  bool ok = true;
  for (const Wallpaper& w : walls) ok = write_wallpaper(dir, w) && ok;
  ok = write_icon(dir) && ok;
  ok = write_logo(dir) && ok;
  if (!ok) std::fprintf(stderr, "qvo_pictures: could not write the pictures into %s\n", dir.c_str());
  return ok ? 0 : 1;
}
