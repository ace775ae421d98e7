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
std::string qvoimport() { return std::string(QVO_BINARY_DIR) + "/importer/qvoimport"; }

struct Child {
  bool ok = false;
  double seconds = 0;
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

BENCHMARK(BM_Import6000x4000_qvoimport)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Import6000x4000_convert)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QuantisationQuality)->Iterations(1)->Unit(benchmark::kMillisecond);

// libvips for reading the results back.
struct Vips {
  Vips() { VIPS_INIT("import_bench"); }
  ~Vips() { vips_shutdown(); }
} vips_started;

}  // namespace
