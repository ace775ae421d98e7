// qvo_samples: writes the six sample photos of the demo, qvopic1.bmp to qvopic6.bmp,
// into a folder: 640 x 480, 256 colours each, drawn from fixed seeds.
//
//   qvo_samples [--stamp-sixth] <folder>
//
// The photos leave biClrImportant 0, for qvomod to stamp. qvomod stamps only the
// first five, so --stamp-sixth writes the photo marker into the sixth here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "canvas.h"
#include "photo/marker.h"

namespace {

using namespace pic;

constexpr int kW = 640, kH = 480;

Rgb hsv(float h, float s, float v) {
  h = (h - std::floor(h)) * 6;
  int i = int(h);
  float f = h - i, p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
  Rgb c = i == 0   ? Rgb{v, t, p}
          : i == 1 ? Rgb{q, v, p}
          : i == 2 ? Rgb{p, v, t}
          : i == 3 ? Rgb{p, q, v}
          : i == 4 ? Rgb{t, p, v}
                   : Rgb{v, p, q};
  return c * 255;
}

// x in pixels 0..640, y in pixels 0..480, top down.
using Scene = std::function<Rgb(float x, float y)>;

// ---------------------------------------------------------------- 1: meadow under a summer sky
Scene meadow() {
  auto n = std::make_shared<Noise>(101);
  return [n](float x, float y) {
    float u = x / kW, v = y / kH;
    Rgb c = mix(Rgb{46, 104, 200}, Rgb{168, 206, 240}, std::pow(v / 0.6f, 0.8f));
    float cloud = smoothstep(0.05f, 0.55f, n->fbm(u * 5, v * 11, 6) + 0.25f - v * 0.6f);
    c = mix(c, mix(Rgb{255, 255, 255}, Rgb{196, 206, 224}, clamp01(n->fbm(u * 9 + 4, v * 18, 3) + 0.3f)),
            cloud);
    // Three rows of hills, paler with distance.
    struct Hill {
      float base, amp, freq;
      Rgb near, far;
    };
    const Hill hills[] = {{0.55f, 0.06f, 2.5f, {120, 160, 130}, {150, 184, 170}},
                          {0.64f, 0.07f, 3.4f, {84, 148, 66}, {110, 164, 90}},
                          {0.76f, 0.05f, 2.1f, {70, 150, 40}, {110, 178, 56}}};
    for (int i = 0; i < 3; ++i) {
      const Hill& h = hills[i];
      float top = h.base - h.amp * (1 + n->fbm(u * h.freq + i * 7, float(i), 3));
      if (v > top) {
        float grass = n->fbm(u * 60, v * 140, 3) * 0.5f + 0.5f;
        c = mix(h.far, h.near, clamp01((v - top) * 6)) * (0.9f + 0.2f * grass);
      }
    }
    // Trees on the middle row.
    for (int i = 0; i < 7; ++i) {
      float tx = 0.08f + i * 0.14f + 0.03f * std::sin(i * 5.0f), ty = 0.60f - 0.02f * std::cos(i * 3.0f);
      float rad = 0.035f + 0.01f * std::sin(i * 2.0f);
      if (std::fabs(u - tx) < 0.004f && v > ty && v < ty + 0.07f) c = {78, 56, 36};
      float d = std::hypot((u - tx) * 1.33f, v - ty);
      if (d < rad * (1 + 0.25f * n->fbm(u * 40, v * 40, 2))) {
        float shade = clamp01(0.5f + (tx - u) * 12 + (ty - v) * 10);
        c = mix(Rgb{24, 80, 30}, Rgb{76, 140, 50}, shade);
      }
    }
    // Flowers in the near grass.
    if (v > 0.82f) {
      float f = n->at(x * 0.35f, y * 0.35f);
      if (f > 0.82f) c = n->at(x * 0.1f, y * 0.1f) > 0 ? Rgb{250, 240, 90} : Rgb{245, 245, 250};
    }
    return c;
  };
}

// ---------------------------------------------------------------- 2: sunset over the sea
Scene sunset() {
  auto n = std::make_shared<Noise>(202);
  return [n](float x, float y) {
    float u = x / kW, v = y / kH;
    const float horizon = 0.58f, sunx = 0.62f, suny = 0.56f;
    if (v < horizon) {
      float t = v / horizon;
      Rgb c = t < 0.5f ? mix(Rgb{40, 34, 96}, Rgb{170, 70, 110}, t / 0.5f)
                       : mix(Rgb{170, 70, 110}, Rgb{252, 170, 70}, (t - 0.5f) / 0.5f);
      float d = std::hypot((u - sunx) * 1.33f, v - suny);
      c = mix(c, Rgb{255, 214, 120}, 0.6f * std::exp(-d * 9));
      if (d < 0.06f) c = {255, 240, 180};
      // Long thin clouds lit from below.
      float cl = smoothstep(0.2f, 0.6f, n->fbm(u * 3, v * 28, 5) + 0.2f);
      c = mix(c, mix(Rgb{110, 50, 90}, Rgb{255, 150, 120}, t), cl * 0.8f);
      return c;
    }
    float depth = (v - horizon) / (1 - horizon);
    Rgb sea = mix(Rgb{60, 48, 92}, Rgb{14, 20, 48}, std::sqrt(depth));
    float ripple = n->fbm(u * 6 / (depth + 0.05f), v * 120, 4);
    // The sun's path on the water widens towards the viewer and breaks into glints.
    float path = std::exp(-std::pow((u - sunx) / (0.03f + depth * 0.16f), 2.0f));
    float glint = smoothstep(0.0f, 0.5f, ripple + path - 0.6f);
    sea = mix(sea, Rgb{255, 186, 96}, glint * path);
    return sea * (0.9f + 0.15f * ripple);
  };
}

// ---------------------------------------------------------------- 3: snow-capped mountains
Scene mountains() {
  auto n = std::make_shared<Noise>(303);
  // Ridged noise: sharp crests, rounded valleys.
  auto ridge = [n](float u, int range) {
    float h = 0, amp = 0.5f, f = 2.2f + range;
    for (int o = 0; o < 5; ++o, amp *= 0.5f, f *= 2.1f)
      h += amp * (1 - std::fabs(n->at(u * f, range * 7.3f + o)));
    return h;
  };
  return [n, ridge](float x, float y) {
    float u = x / kW, v = y / kH;
    Rgb c = mix(Rgb{86, 140, 214}, Rgb{214, 228, 244}, std::pow(v / 0.75f, 1.4f));
    const float base[] = {0.62f, 0.72f, 0.84f};
    const float lift[] = {0.62f, 0.44f, 0.30f};
    for (int r = 0; r < 3; ++r) {
      float top = base[r] - lift[r] * ridge(u, r);
      if (v < top) continue;
      // Faces turned to the light on the left are bright: the sign of a 2-D field's
      // slope across the rows, strongest near the crest.
      float e = 0.004f;
      float fx = u * (8 + 4 * r), fy = (v - top) * 5;
      float slope = n->fbm(fx - e * 40, fy, 4) - n->fbm(fx + e * 40, fy, 4);
      float crest = (ridge(u - e, r) - ridge(u + e, r)) * 8;
      float light = clamp01(0.5f + 2.2f * slope + crest * std::exp(-(v - top) * 20));
      // Snow above a line that runs down the gullies, on the peaks only.
      float snowline = (r == 0 ? 0.36f : 0.44f) + 0.04f * n->fbm(u * 25, float(r), 3) + 0.05f * slope;
      bool snow = r < 2 && v < snowline;
      Rgb rock = mix(Rgb{66, 70, 92}, Rgb{154, 148, 146}, light);
      Rgb ice = mix(Rgb{160, 180, 220}, Rgb{255, 255, 255}, light);
      c = snow ? ice : rock;
      const float haze[] = {0.42f, 0.18f, 0.0f};
      c = mix(c, Rgb{190, 210, 236}, haze[r]);
      if (r == 2) {
        // Pine forest on the near slopes.
        float trees = n->fbm(u * 120, v * 40, 3);
        c = mix(Rgb{20, 52, 32}, Rgb{52, 96, 54}, clamp01(trees + 0.3f + (light - 0.5f) * 0.6f));
      }
    }
    // A still lake at the foot.
    if (v > 0.92f) c = mix(Rgb{44, 74, 110}, Rgb{100, 140, 180}, clamp01(n->fbm(u * 30, v * 300, 2) + 0.5f));
    return c;
  };
}

// ---------------------------------------------------------------- 4: a flower
Scene flower() {
  auto n = std::make_shared<Noise>(404);
  return [n](float x, float y) {
    // Soft green background with out-of-focus light.
    float u = x / kW, v = y / kH;
    Rgb c = mix(Rgb{30, 70, 40}, Rgb{110, 160, 80}, clamp01(0.5f + 0.6f * n->fbm(u * 2, v * 2, 3)));
    for (int i = 0; i < 9; ++i) {
      float bx = 0.1f + 0.1f * i, by = 0.15f + 0.7f * (0.5f + 0.5f * std::sin(i * 2.4f));
      float d = std::hypot((u - bx) * 1.33f, v - by);
      c = mix(c, Rgb{200, 230, 150}, 0.35f * smoothstep(0.07f, 0.05f, d));
    }
    // Stem and a leaf.
    float stemx = 0.5f + 0.04f * std::sin(v * 4);
    if (v > 0.5f && std::fabs(u - stemx) < 0.008f) c = {60, 120, 40};
    float lx = (u - 0.56f) * 1.33f, ly = v - 0.78f;
    float leaf = std::pow(lx * 0.9f + ly * 0.5f, 2) / 0.012f + std::pow(-lx * 0.5f + ly * 0.9f, 2) / 0.0009f;
    if (leaf < 1 && lx > -0.1f) c = mix(Rgb{40, 110, 40}, Rgb{120, 180, 70}, clamp01(1 - leaf));
    // The blossom: petals from a polar curve, shaded towards their tips.
    float px = (x - 320) / 240.0f, py = (y - 200) / 240.0f;
    float r = std::hypot(px, py), a = std::atan2(py, px);
    float petal = 0.62f * (0.6f + 0.4f * std::fabs(std::cos(a * 3.0f)));
    petal *= 1 + 0.03f * n->at(a * 6, 1.0f);
    if (r < petal) {
      float t = r / petal;
      c = mix(Rgb{250, 215, 235}, Rgb{220, 40, 130}, std::pow(t, 1.6f));
      c = c * (0.85f + 0.15f * std::cos(a * 24.0f + n->at(r * 20, a * 2) * 0.5f));
      float between = std::fabs(std::cos(a * 3.0f));
      c = mix(c * 0.7f, c, smoothstep(0.0f, 0.25f, between));
    }
    if (r < 0.13f) {
      float seeds = 0.5f + 0.5f * std::sin(r * 180) * std::sin(a * 21);
      c = mix(Rgb{200, 120, 20}, Rgb{255, 220, 60}, seeds) * (1 - r * 2);
    }
    return c;
  };
}

// ---------------------------------------------------------------- 5: a city at night
Scene city() {
  auto n = std::make_shared<Noise>(505);
  struct Tower {
    float left, right, top;
    uint32_t seed;
  };
  auto towers = std::make_shared<std::vector<Tower>>();
  Rng rng(505);
  for (float x = -10; x < kW;) {
    float w = rng.range(34, 80), top = rng.range(120, 300);
    towers->push_back({x, x + w, top, uint32_t(rng.next())});
    x += w + rng.range(2, 10);
  }
  const float water = 360;
  auto skyline = [towers, n](float x, float y) -> Rgb {
    Rgb sky = mix(Rgb{6, 8, 30}, Rgb{40, 36, 80}, y / 360);
    // Stars, and the moon.
    if (n->at(x * 0.9f, y * 0.9f) > 0.93f && y < 200) sky = {230, 230, 255};
    float moon = std::hypot(x - 520, y - 70);
    if (moon < 26) sky = {248, 244, 220};
    sky = mix(sky, Rgb{120, 110, 150}, 0.4f * std::exp(-moon / 50));
    for (const Tower& t : *towers) {
      if (x < t.left || x >= t.right || y < t.top) continue;
      Rgb c{20, 22, 40};
      float wx = x - t.left - 4, wy = y - t.top - 6;
      if (wx >= 0 && wy >= 0 && wx < t.right - t.left - 8) {
        int col = int(wx / 7), row = int(wy / 10);
        bool inside = std::fmod(wx, 7.0f) < 4 && std::fmod(wy, 10.0f) < 6;
        uint32_t h = (t.seed ^ uint32_t(col * 2654435761u) ^ uint32_t(row * 40503u)) * 2246822519u;
        if (inside && (h >> 16) % 10 < 4) c = (h >> 8) % 3 ? Rgb{255, 214, 120} : Rgb{190, 220, 255};
      }
      return c;
    }
    return sky;
  };
  return [skyline, n, water](float x, float y) {
    if (y < water) return skyline(x, y);
    // The river mirrors the towers, broken by ripples.
    float depth = (y - water) / (kH - water);
    float wobble = 6 * n->fbm(x * 0.02f, y * 0.5f, 3) * (0.3f + depth);
    Rgb c = skyline(x + wobble, 2 * water - y);
    return mix(c * 0.55f, Rgb{4, 6, 20}, depth * 0.5f);
  };
}

// ---------------------------------------------------------------- 6: abstract
Scene abstract() {
  auto n = std::make_shared<Noise>(606);
  return [n](float x, float y) {
    float u = x / kW * 1.33f, v = y / kH;
    float f =
        std::sin(u * 7 + 2 * n->fbm(u * 1.5f, v * 1.5f, 4)) + std::sin(v * 9 - u * 3 + 3 * n->fbm(u, v, 3));
    Rgb c = hsv(0.55f + 0.18f * f, 0.55f, 0.9f);
    // Soft overlapping discs.
    const float discs[][4] = {{0.3f, 0.35f, 0.22f, 0.02f},
                              {0.85f, 0.6f, 0.28f, 0.9f},
                              {0.6f, 0.2f, 0.12f, 0.15f},
                              {1.1f, 0.25f, 0.16f, 0.7f},
                              {0.45f, 0.8f, 0.18f, 0.1f}};
    for (const auto& d : discs) {
      float dist = std::hypot(u - d[0], v - d[1]);
      float a = smoothstep(d[2], d[2] - 0.015f, dist);
      c = mix(c, hsv(d[3] + 0.05f * f, 0.75f, 1.0f), a * 0.7f);
    }
    return c;
  };
}

// Four samples a pixel; the rows are shared out among the cores (a scene is a pure
// function of its point, so the result does not depend on how).
Image render(const Scene& scene) {
  Image img(kW, kH);
  auto rows = [&](int first, int step) {
    for (int y = first; y < kH; y += step)
      for (int x = 0; x < kW; ++x) {
        Rgb sum;
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i) sum = sum + scene(x + 0.25f + 0.5f * i, y + 0.25f + 0.5f * j);
        img.at(x, y) = sum * 0.25f;
      }
  };
  int n = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::vector<std::thread> workers;
  for (int t = 1; t < n; ++t) workers.emplace_back(rows, t, n);
  rows(0, n);
  for (std::thread& w : workers) w.join();
  return img;
}

}  // namespace

int main(int argc, char** argv) {
  bool stamp = false;
  std::string dir;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--stamp-sixth")
      stamp = true;
    else if (dir.empty() && a[0] != '-')
      dir = a;
    else
      dir.clear(), i = argc;
  }
  if (dir.empty()) {
    std::fprintf(stderr, "usage: qvo_samples [--stamp-sixth] <folder>\n");
    return 2;
  }
  std::error_code ignored;  // a folder that cannot be made shows up when writing
  std::filesystem::create_directories(dir, ignored);
  const std::function<Scene()> scenes[] = {meadow, sunset, mountains, flower, city, abstract};
  for (int i = 0; i < 6; ++i) {
    Indexed pic = quantise(render(scenes[i]()), 256);
    uint32_t important = stamp && i == 5 ? PHOTO_MARKER : 0;
    std::string path = dir + "/qvopic" + std::to_string(i + 1) + ".bmp";
    if (!write_bmp(path, packed_dib(pic, 8, important))) {
      std::fprintf(stderr, "qvo_samples: cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
