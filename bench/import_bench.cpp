// qvoimport against ImageMagick's convert, in the same run:
// - Speed: a 6000 x 4000 JPEG made into a 1920 x 1080 photo; wall time and peak RSS
//   of the whole program, against convert -resize 1920x1080 -colors 256 BMP3. These
//   run first, while this process is small: a child's peak RSS includes it.
// - Quality: the same pictures, scaled to the same size, brought to 256 colours by
//   each; the PSNR of each result against the scaled picture, per picture and mean.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <vips/vips8>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string convert_tool() { return access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert"; }
// QVO_BENCH_QVOIMPORT names another build to measure (an earlier commit's, say).
std::string qvoimport() {
  const char* other = getenv("QVO_BENCH_QVOIMPORT");
  return other ? other : std::string(QVO_BINARY_DIR) + "/importer/qvoimport";
}

struct Child {
  bool ok = false;
  double seconds = 0;
  double cpu = 0;  // user and system, its workers included
  long peak_kib = 0;
};

// Runs argv with its output thrown away: its wall time and its own peak resident size.
Child run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  auto start = std::chrono::steady_clock::now();
  pid_t pid;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return c;
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid) return c;
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.peak_kib = usage.ru_maxrss;
  c.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return c;
}

bool magick(const std::string& args) { return std::system((convert_tool() + " " + args).c_str()) == 0; }

struct Scratch {
  Scratch() {
    char pattern[] = "/tmp/qvobench-import-XXXXXX";
    dir = mkdtemp(pattern);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::string dir;
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

// Pictures of different kinds, made to look like photos: smooth, textured, drawn.
struct Picture {
  const char* name;
  const char* recipe;  // convert arguments before the output file
};
const Picture kPictures[] = {
    {"rose", "rose: -filter Lanczos -resize 1600x1060! -blur 0x1"},
    {"wizard", "wizard: -resize 1200x1600!"},
    {"logo", "logo: -resize 1600x1200! -blur 0x2"},
    {"granite", "-size 1600x1200 tile:granite: -blur 0x0.7"},
    {"clouds", "-size 1600x1200 plasma:fractal -blur 0x3"},
    {"sky",
     "-size 1600x1200 gradient:'#123a88'-'#f4c890' \\( -size 1600x1200 plasma:fractal -blur 0x6 \\) "
     "-compose overlay -composite"},
};

// 8-bit RGB of a picture file, through libvips.
std::vector<uint8_t> rgb_of(const std::string& path, int& width, int& height) {
  vips::VImage image = vips::VImage::new_from_file(path.c_str());
  if (image.has_alpha()) image = image.flatten();
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB) image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  image = image.cast(VIPS_FORMAT_UCHAR);
  width = image.width();
  height = image.height();
  size_t bytes = 0;
  void* data = image.write_to_memory(&bytes);
  std::vector<uint8_t> v(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + bytes);
  g_free(data);
  return v;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
  }
  double mse = sum / double(a.size());
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

void BM_QuantisationQuality(benchmark::State& state) {
  const std::string d = scratch().dir + "/quality";
  fs::create_directories(d);
  double ours_sum = 0, theirs_sum = 0;
  int count = 0;
  for (auto _ : state) {
    for (const Picture& p : kPictures) {
      const std::string original = d + "/" + p.name + ".png", scaled = d + "/" + p.name + "-scaled.png";
      const std::string theirs = d + "/" + p.name + "-convert.bmp";
      if (!magick(std::string(p.recipe) + " " + original)) {
        state.SkipWithError("convert could not make the picture");
        return;
      }
      // Both quantise the very same scaled picture; qvoimport does not scale it again.
      vips::VImage small =
          vips::VImage::thumbnail(original.c_str(), 1024, vips::VImage::option()->set("height", 768));
      small.write_to_file(scaled.c_str());
      const std::string size = std::to_string(small.width()) + "x" + std::to_string(small.height());
      Child ours = run({qvoimport(), "--size", size, "--into", d, scaled});
      Child im = run({convert_tool(), scaled, "-colors", "256", "BMP3:" + theirs});
      if (!ours.ok || !im.ok) {
        state.SkipWithError("a quantiser failed");
        return;
      }
      int w = 0, h = 0, w1 = 0, h1 = 0, w2 = 0, h2 = 0;
      auto reference = rgb_of(scaled, w, h);
      auto by_us = rgb_of(d + "/qvopic1.bmp", w1, h1);
      auto by_them = rgb_of(theirs, w2, h2);
      if (w1 != w || h1 != h || w2 != w || h2 != h) {
        state.SkipWithError("a result has another size");
        return;
      }
      double a = psnr(reference, by_us), b = psnr(reference, by_them);
      state.counters[std::string(p.name) + "_qvoimport_dB"] = a;
      state.counters[std::string(p.name) + "_convert_dB"] = b;
      ours_sum += a;
      theirs_sum += b;
      ++count;
    }
  }
  state.counters["mean_qvoimport_dB"] = ours_sum / count;
  state.counters["mean_convert_dB"] = theirs_sum / count;
}

// A camera-sized JPEG with the grain of a photo.
const std::string& photo_6000x4000() {
  static const std::string path = [] {
    std::string p = scratch().dir + "/photo.jpg";
    magick(
        "-size 1500x1000 plasma:fractal -blur 0x2 -resize 6000x4000! -attenuate 0.4 +noise Gaussian "
        "-quality 90 " +
        p);
    return p;
  }();
  return path;
}

void report(benchmark::State& state, const std::vector<std::string>& args) {
  long peak = 0;
  for (auto _ : state) {
    Child c = run(args);
    if (!c.ok) {
      state.SkipWithError("the program failed");
      return;
    }
    state.SetIterationTime(c.seconds);
    peak = std::max(peak, c.peak_kib);
  }
  state.counters["peak_rss_MiB"] = double(peak) / 1024.0;
  // A child's peak counts from the benchmark's own at the spawn: the floor under both.
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  state.counters["spawner_rss_MiB"] = double(self.ru_maxrss) / 1024.0;
}

void BM_Import6000x4000_qvoimport(benchmark::State& state) {
  const std::string& photo = photo_6000x4000();
  const std::string into = scratch().dir + "/speed";
  fs::create_directories(into);
  report(state, {qvoimport(), "--size", "1920x1080", "--into", into, photo});
}

void BM_Import6000x4000_convert(benchmark::State& state) {
  const std::string& photo = photo_6000x4000();
  const std::string out = scratch().dir + "/speed-convert.bmp";
  report(state, {convert_tool(), photo, "-resize", "1920x1080", "-colors", "256", "-compress", "none",
                 "BMP3:" + out});
}

// ------------------------------------------------------------ a camera's day

// sRGB to CIELAB (D65), for CIEDE2000.
struct Lab {
  double l, a, b;
};
Lab lab_of(const uint8_t* p) {
  auto lin = [](uint8_t v) {
    double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  double r = lin(p[0]), g = lin(p[1]), b = lin(p[2]);
  double x = (0.4124564 * r + 0.3575761 * g + 0.1804375 * b) / 0.95047;
  double y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
  double z = (0.0193339 * r + 0.1191920 * g + 0.9503041 * b) / 1.08883;
  auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
  return Lab{116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// The CIEDE2000 colour difference (Sharma, Wu and Dalal's formulation).
double ciede2000(const Lab& p, const Lab& q) {
  const double kPi = 3.14159265358979323846;
  auto deg = [&](double r) { return r * 180 / kPi; };
  auto rad = [&](double d) { return d * kPi / 180; };
  double c1 = std::hypot(p.a, p.b), c2 = std::hypot(q.a, q.b), cm = (c1 + c2) / 2;
  double g = 0.5 * (1 - std::sqrt(std::pow(cm, 7) / (std::pow(cm, 7) + std::pow(25.0, 7))));
  double a1 = (1 + g) * p.a, a2 = (1 + g) * q.a;
  double c1p = std::hypot(a1, p.b), c2p = std::hypot(a2, q.b);
  auto hue = [&](double b, double a) {
    if (a == 0 && b == 0) return 0.0;
    double h = deg(std::atan2(b, a));
    return h < 0 ? h + 360 : h;
  };
  double h1 = hue(p.b, a1), h2 = hue(q.b, a2);
  double dl = q.l - p.l, dc = c2p - c1p, dh = 0;
  if (c1p * c2p != 0) {
    dh = h2 - h1;
    if (dh > 180) dh -= 360;
    if (dh < -180) dh += 360;
  }
  double dH = 2 * std::sqrt(c1p * c2p) * std::sin(rad(dh / 2));
  double lm = (p.l + q.l) / 2, cmp = (c1p + c2p) / 2, hm = h1 + h2;
  if (c1p * c2p != 0) {
    if (std::fabs(h1 - h2) <= 180)
      hm = (h1 + h2) / 2;
    else
      hm = h1 + h2 < 360 ? (h1 + h2 + 360) / 2 : (h1 + h2 - 360) / 2;
  }
  double t = 1 - 0.17 * std::cos(rad(hm - 30)) + 0.24 * std::cos(rad(2 * hm)) +
             0.32 * std::cos(rad(3 * hm + 6)) - 0.20 * std::cos(rad(4 * hm - 63));
  double dtheta = 30 * std::exp(-std::pow((hm - 275) / 25, 2));
  double rc = 2 * std::sqrt(std::pow(cmp, 7) / (std::pow(cmp, 7) + std::pow(25.0, 7)));
  double sl = 1 + 0.015 * std::pow(lm - 50, 2) / std::sqrt(20 + std::pow(lm - 50, 2));
  double sc = 1 + 0.045 * cmp, sh = 1 + 0.015 * cmp * t;
  double rt = -std::sin(rad(2 * dtheta)) * rc;
  return std::sqrt(std::pow(dl / sl, 2) + std::pow(dc / sc, 2) + std::pow(dH / sh, 2) +
                   rt * (dc / sc) * (dH / sh));
}

double mean_ciede2000(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i + 2 < a.size(); i += 3) sum += ciede2000(lab_of(&a[i]), lab_of(&b[i]));
  return sum / double(a.size() / 3);
}

// 38 camera JPEGs from 0.8 to 12 megapixels, 4:3 and 3:2, every fifth held on its
// side with an EXIF orientation, with the grain of a photo.
const std::vector<std::string>& camera_jpegs() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    const std::string d = scratch().dir + "/camera";
    fs::create_directories(d);
    const std::string base = d + "/base.png";
    magick("-size 1000x750 plasma:fractal -blur 0x1.5 " + base);
    for (int i = 0; i < 38; ++i) {
      double mp = 0.8 * std::pow(12.0 / 0.8, i / 37.0);
      double aspect = i % 2 ? 1.5 : 4.0 / 3;
      int h = int(std::sqrt(mp * 1e6 / aspect)), w = int(h * aspect);
      std::string p = d + "/IMG_" + std::to_string(1000 + i) + ".jpg";
      magick(base + " -resize " + std::to_string(w) + "x" + std::to_string(h) +
             "! -attenuate 0.3 +noise Gaussian" + (i % 5 == 4 ? " -orient RightTop" : "") + " -quality 90 " +
             p);
      out.push_back(p);
    }
    return out;
  }();
  return paths;
}

// All 38 through qvoimport (six a run, as it takes them) and through convert (one a
// run), interleaved, into 1920 x 1080: wall time and CPU, and the quality of each
// against an sRGB resize of the picture to the same size, through libvips.
void BM_CameraJpegs(benchmark::State& state) {
  const std::vector<std::string>& jpegs = camera_jpegs();
  const std::string ours = scratch().dir + "/camera-qvoimport", theirs = scratch().dir + "/camera-convert";
  fs::create_directories(ours);
  fs::create_directories(theirs);
  double q_wall = 0, q_cpu = 0, c_wall = 0, c_cpu = 0;
  int n = 0;
  auto import_all = [&](const std::string& program, const std::string& dir, double& wall, double& cpu) {
    for (size_t i = 0; i < jpegs.size(); i += 6) {
      const std::string into = dir + "/" + std::to_string(i / 6);
      fs::create_directories(into);
      std::vector<std::string> args = {program, "--size", "1920x1080", "--into", into};
      for (size_t k = i; k < std::min(jpegs.size(), i + 6); ++k) args.push_back(jpegs[k]);
      Child c = run(args);
      if (!c.ok) return false;
      wall += c.seconds, cpu += c.cpu;
    }
    return true;
  };
  auto run_ours = [&] { return import_all(qvoimport(), ours, q_wall, q_cpu); };
  auto run_convert = [&] {
    for (size_t i = 0; i < jpegs.size(); ++i) {
      // Shrunk only, as qvoimport does: never enlarged.
      Child c = run({convert_tool(), jpegs[i], "-auto-orient", "-resize", "1920x1080>", "-colors", "256",
                     "BMP3:" + theirs + "/" + std::to_string(i) + ".bmp"});
      if (!c.ok) return false;
      c_wall += c.seconds, c_cpu += c.cpu;
    }
    return true;
  };
  for (auto _ : state) {
    bool ok = n % 2 ? run_convert() && run_ours() : run_ours() && run_convert();
    if (!ok) return state.SkipWithError("a program failed");
    ++n;
  }
  state.counters["qvoimport_s"] = q_wall / n;
  state.counters["convert_s"] = c_wall / n;
  state.counters["wall_ratio"] = q_wall / c_wall;
  state.counters["qvoimport_cpu_s"] = q_cpu / n;
  state.counters["convert_cpu_s"] = c_cpu / n;
  state.counters["cpu_ratio"] = q_cpu / c_cpu;
  // QVO_BENCH_QVOIMPORT_BEFORE names an earlier build, whose quality on the same
  // pictures is the one to keep.
  const char* before_program = getenv("QVO_BENCH_QVOIMPORT_BEFORE");
  const std::string before = scratch().dir + "/camera-before";
  double b_wall = 0, b_cpu = 0;
  if (before_program && !import_all(before_program, before, b_wall, b_cpu))
    return state.SkipWithError("the earlier qvoimport failed");
  if (before_program) {
    state.counters["before_s"] = b_wall;
    state.counters["before_cpu_s"] = b_cpu;
  }
  // Quality, against each picture scaled to the size of the result.
  double psnr_ours = 0, psnr_theirs = 0, de_ours = 0, de_theirs = 0, psnr_before = 0, de_before = 0;
  int compared = 0;
  for (size_t i = 0; i < jpegs.size(); ++i) {
    // Appended, as "/" + to_string makes g++ 12 at -O3 warn of an overlapping copy that cannot happen.
    std::string photo = "/";
    photo += std::to_string(i / 6);
    photo += "/qvopic" + std::to_string(i % 6 + 1) + ".bmp";
    const std::string mine = ours + photo;
    const std::string other = theirs + "/" + std::to_string(i) + ".bmp";
    int w1 = 0, h1 = 0, w2 = 0, h2 = 0, rw = 0, rh = 0;
    auto a = rgb_of(mine, w1, h1), b = rgb_of(other, w2, h2);
    auto reference = [&](int w, int h) {
      vips::VImage scaled = vips::VImage::thumbnail(jpegs[i].c_str(), w,
                                                    vips::VImage::option()
                                                        ->set("height", h)
                                                        ->set("size", VIPS_SIZE_FORCE)
                                                        ->set("export_profile", "srgb"));
      // A name of its own: libvips would hand back an earlier file of the same name.
      const std::string path =
          scratch().dir + "/reference-" + std::to_string(i) + "-" + std::to_string(w) + ".png";
      scaled.write_to_file(path.c_str());
      return rgb_of(path, rw, rh);
    };
    auto ra = reference(w1, h1);
    auto rb = (w2 == w1 && h2 == h1) ? ra : reference(w2, h2);
    psnr_ours += psnr(ra, a), psnr_theirs += psnr(rb, b);
    de_ours += mean_ciede2000(ra, a), de_theirs += mean_ciede2000(rb, b);
    if (before_program) {
      int w3 = 0, h3 = 0;
      auto c = rgb_of(before + photo, w3, h3);
      psnr_before += psnr(ra, c), de_before += mean_ciede2000(ra, c);
    }
    ++compared;
  }
  if (before_program) {
    state.counters["before_dB"] = psnr_before / compared;
    state.counters["before_dE00"] = de_before / compared;
  }
  state.counters["qvoimport_dB"] = psnr_ours / compared;
  state.counters["convert_dB"] = psnr_theirs / compared;
  state.counters["qvoimport_dE00"] = de_ours / compared;
  state.counters["convert_dE00"] = de_theirs / compared;
}
BENCHMARK(BM_CameraJpegs)->Iterations(3)->Unit(benchmark::kSecond);

BENCHMARK(BM_Import6000x4000_qvoimport)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import6000x4000_convert)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantisationQuality)->Iterations(1)->Unit(benchmark::kMillisecond);

// libvips for reading the results back.
struct Vips {
  Vips() { VIPS_INIT("import_bench"); }
  ~Vips() { vips_shutdown(); }
} vips_started;

}  // namespace
