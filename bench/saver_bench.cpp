// qvosaver on the headless driver: how long the program takes to reach its first
// GetMessage, and how much real time ten minutes of virtual time cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "bench/bench_support.h"
#include "saver/qvosaver.h"
#include "testing/harness.h"

namespace {

using qvobench::Folder;
using qvobench::write_photo;

// A 640 x 480 photo with the marker, for the show.

void BM_StartupToFirstGetMessage(benchmark::State& state) {
  Folder folder;
  folder.profile("[PixavellScrn]\nTimeBlackness=20\n");
  for (auto _ : state) {
    state.SetIterationTime(qvobench::seconds_to_first_get_message());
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
