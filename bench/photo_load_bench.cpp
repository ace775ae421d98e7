// Loading a 1280 x 1024 photo against a plain read of the same bytes: the
// reader's checks and its block should cost little beyond the read itself.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "saver/photofile.h"
#include "tests/saver/bmp_writer.h"

namespace {

struct Photo {
  std::string dir, path;
  size_t size = 0;
  Photo() {
    char tmpl[] = "/tmp/qvo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    dir = tmpl;
    path = dir + "/qvopic1.bmp";
    std::vector<uint8_t> bytes = bmp::make({.width = 1280, .height = 1024});
    size = bytes.size();
    bmp::write(path, bytes);
  }
  ~Photo() {
    unlink(path.c_str());
    rmdir(dir.c_str());
  }
};

const Photo& photo() {
  static const Photo p;
  return p;
}

void BM_BitmapToPicture(benchmark::State& state) {
  const Photo& p = photo();
  FILEINFO fi;
  for (auto _ : state) {
    if (!BitmapToPicture(&fi, p.path.c_str())) state.SkipWithError("the photo was refused");
    benchmark::DoNotOptimize(fi.memory);
    GlobalFree(fi.picture);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(p.size));
}
BENCHMARK(BM_BitmapToPicture);

// The same file opened, read whole into a fresh buffer and closed.
void BM_PlainRead(benchmark::State& state) {
  const Photo& p = photo();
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
}
BENCHMARK(BM_PlainRead);

}  // namespace
