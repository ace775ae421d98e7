// qvosaver on the headless driver: how long the program takes to reach its first
// GetMessage, and how much real time ten minutes of virtual time cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/headless.h"
#include "saver/qvosaver.h"

namespace {

struct Folder {
  Folder() {
    char pattern[] = "/tmp/qvobench-XXXXXX";
    dir = mkdtemp(pattern);
    std::filesystem::create_directories(dir + "/config/qvosaver");
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
  }
  ~Folder() {
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  void profile(const char* text) { std::ofstream(dir + "/config/qvosaver/win.ini") << text; }
  std::string dir;
  std::filesystem::path old;
};

// A 640 x 480 photo with the marker, for the show.
void write_photo(const std::string& name) {
  const int w = 640, h = 480;
  std::vector<uint8_t> f(14 + 40 + 1024 + size_t(w) * h);
  BITMAPFILEHEADER bf{0x4D42, uint32_t(f.size()), 0, 0, 14 + 40 + 1024};
  BITMAPINFOHEADER bi{40, w, h, 1, 8, 0, uint32_t(w * h), 0, 0, 256, 0x504F5651};
  std::memcpy(f.data(), &bf, 14);
  std::memcpy(f.data() + 14, &bi, 40);
  for (int i = 0; i < 256; ++i) f[54 + 4 * i] = f[55 + 4 * i] = f[56 + 4 * i] = uint8_t(i);
  for (size_t i = 0; i < size_t(w) * h; ++i) f[1078 + i] = uint8_t(i * 7);
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
}

std::chrono::steady_clock::time_point g_reached;

void BM_StartupToFirstGetMessage(benchmark::State& state) {
  Folder folder;
  folder.profile("[PixavellScrn]\nTimeBlackness=20\n");
  for (auto _ : state) {
    qvo::headless::Script s;
    qvo::headless::Command first;  // runs in the first wait, inside the first GetMessage
    first.at = 0;
    first.action = qvo::headless::Action::Call;
    first.fn = [] { g_reached = std::chrono::steady_clock::now(); };
    qvo::headless::Command quit;
    quit.at = 1;
    quit.action = qvo::headless::Action::Quit;
    s.commands = {first, quit};
    qvo::headless::use(s);
    auto start = std::chrono::steady_clock::now();
    qvo::headless::run_program(WinMain);
    state.SetIterationTime(std::chrono::duration<double>(g_reached - start).count());
  }
}
BENCHMARK(BM_StartupToFirstGetMessage)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Ten minutes of virtual time: counting idle seconds, or a show of 640 x 480 photos.
void BM_TenVirtualMinutes(benchmark::State& state) {
  Folder folder;
  bool show = state.range(0) != 0;
  folder.profile(show ? "[PixavellScrn]\nTimeBlackness=1\n" : "[PixavellScrn]\nTimeBlackness=3600\n");
  if (show) {
    for (int i = 1; i <= 6; ++i) write_photo("qvopic" + std::to_string(i) + ".bmp");
  }
  for (auto _ : state) {
    qvo::headless::Script s;
    qvo::headless::Command key;
    key.at = 600000;
    key.action = qvo::headless::Action::Key;
    key.key = VK_SPACE;
    qvo::headless::Command quit;
    quit.at = 600001;
    quit.action = qvo::headless::Action::Quit;
    s.commands = {key, quit};
    qvo::headless::use(s);
    qvo::headless::run_program(WinMain);
  }
  state.SetLabel(show ? "showing" : "idle");
}
BENCHMARK(BM_TenVirtualMinutes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
