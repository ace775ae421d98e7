// Loading a photo against a plain read of the same file's bytes: a 1280 x 1024
// uncompressed photo, whose block is the file, and a 1920 x 1080 RLE8 photo,
// which the reader decodes into its block (and the same picture uncompressed).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "photo/photofile.h"
#include "tests/saver/bmp_writer.h"

namespace {

struct Photo {
  std::string dir, path;
  size_t size = 0;
  explicit Photo(const bmp::Options& o) {
    char tmpl[] = "/tmp/qvo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    path = dir + "/qvopic1.bmp";
    std::vector<uint8_t> bytes = bmp::make(o);
    size = bytes.size();
    bmp::write(path, bytes);
  }
  ~Photo() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

const Photo& plain() {
  static const Photo p(bmp::Options{.width = 1280, .height = 1024});
  return p;
}

// A photo's kind of content: smooth areas that give runs, and detail that
// gives absolute runs; as RLE8 it is about 40% of its uncompressed size.
uint8_t photo_like(int x, int y) {
  bool detail = ((x / 64) + (y / 48)) % 3 == 0;
  return uint8_t(detail ? (x * 7 + y * 13 + (x * y) % 5) : (x / 16 + y / 12));
}

const Photo& rle8() {
  static const Photo p = [] {
    bmp::Options o{.width = 1920, .height = 1080};
    o.pixels = photo_like;
    o.data = bmp::rle8(o);
    o.compression = BI_RLE8;
    return Photo(o);
  }();
  return p;
}

// The same picture uncompressed, for what the decoding costs beyond reading.
const Photo& rle8_uncompressed() {
  static const Photo p = [] {
    bmp::Options o{.width = 1920, .height = 1080};
    o.pixels = photo_like;
    return Photo(o);
  }();
  return p;
}

void load(benchmark::State& state, const Photo& p) {
  FILEINFO fi;
  for (auto _ : state) {
    if (!BitmapToPicture(&fi, p.path.c_str())) state.SkipWithError(PhotoRefusal());
    benchmark::DoNotOptimize(fi.memory);
    GlobalFree(fi.picture);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size));
  state.counters["file_bytes"] = double(p.size);
}

// The same file opened, read whole into a fresh buffer and closed.
void read_plainly(benchmark::State& state, const Photo& p) {
  for (auto _ : state) {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[p.size]);
    int fd = open(p.path.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    while (got < p.size) {
      ssize_t n = read(fd, buf.get() + got, p.size - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    close(fd);
    benchmark::DoNotOptimize(buf.get());
    if (got != p.size) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size));
  state.counters["file_bytes"] = double(p.size);
}

void BM_BitmapToPicture(benchmark::State& state) { load(state, plain()); }
BENCHMARK(BM_BitmapToPicture);
void BM_PlainRead(benchmark::State& state) { read_plainly(state, plain()); }
BENCHMARK(BM_PlainRead);

void BM_BitmapToPicture_RLE8_1920x1080(benchmark::State& state) { load(state, rle8()); }
BENCHMARK(BM_BitmapToPicture_RLE8_1920x1080);
void BM_PlainRead_RLE8_1920x1080(benchmark::State& state) { read_plainly(state, rle8()); }
BENCHMARK(BM_PlainRead_RLE8_1920x1080);
void BM_BitmapToPicture_Uncompressed_1920x1080(benchmark::State& state) { load(state, rle8_uncompressed()); }
BENCHMARK(BM_BitmapToPicture_Uncompressed_1920x1080);

}  // namespace
