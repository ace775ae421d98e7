// Start-up with a huge profile: the time to the icon (the first GetMessage) and
// the peak memory of the real program, beside a plain read of the same file.
// The profile is blank lines with the saver's section at its end, the worst
// case for a reader that splits the file on every call.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "bench/bench_support.h"
#include "platform/headless.h"
#include "saver/qvosaver.h"

namespace {

using qvobench::Folder;

std::string profile_file(const Folder& f) { return f.dir + "/config/qvosaver/win.ini"; }

// Blank lines, or (dense) short sections and keys, the most lines an index must hold.
void write_profile(const Folder& f, size_t megabytes, bool dense = false) {
  std::ofstream out(profile_file(f), std::ios::binary);
  std::string block(1 << 20, '\n');
  if (dense) {
    for (size_t i = 0; i + 8 <= block.size(); i += 8) block.replace(i, 8, i % 64 ? "k=value\n" : "[other]\n");
  }
  for (size_t i = 0; i < megabytes; ++i) out.write(block.data(), std::streamsize(block.size()));
  out << "[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=1,103\n";
}

// The real binary from exec to its end after "at 0 quit", with its peak
// resident memory. First of all, while this process is still small: a forked
// child counts the pages it shares with its parent until it execs.
void BM_BinaryPeakMemory(benchmark::State& state) {
  Folder folder;
  write_profile(folder, size_t(state.range(0)), state.range(1) != 0);
  std::string script = folder.dir + "/quit.txt";
  std::ofstream(script) << "at 0 quit\n";
  setenv("QVO_DRIVER", "headless", 1);
  setenv("QVO_SCRIPT", script.c_str(), 1);
  std::string bin = std::string(QVO_BINARY_DIR) + "/saver/qvosaver";
  long peak_kb = 0;
  for (auto _ : state) {
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(bin.c_str(), bin.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the program failed");
    peak_kb = std::max(peak_kb, ru.ru_maxrss);
  }
  state.counters["file_MB"] = double(state.range(0));
  state.counters["peak_MB"] = double(peak_kb) / 1024.0;
  if (state.range(0)) state.counters["peak_per_file"] = double(peak_kb) / 1024.0 / double(state.range(0));
}
BENCHMARK(BM_BinaryPeakMemory)
    ->Args({0, 0})
    ->Args({63, 0})
    ->Args({100, 0})
    ->Args({63, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_StartupToIcon(benchmark::State& state) {
  Folder folder;
  write_profile(folder, size_t(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    state.SetIterationTime(qvobench::seconds_to_first_get_message());
  }
  state.counters["file_MB"] = double(state.range(0));
  std::string kind = state.range(1) ? "dense, " : "blank lines, ";
  state.SetLabel(kind +
                 (size_t(state.range(0)) << 20 > 64u << 20 ? "over the limit: not read" : "read once"));
}
BENCHMARK(BM_StartupToIcon)
    ->Args({1, 0})
    ->Args({16, 0})
    ->Args({63, 0})
    ->Args({100, 0})
    ->Args({63, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The peer: one plain read of the same file into memory.
void BM_PlainRead(benchmark::State& state) {
  Folder folder;
  write_profile(folder, size_t(state.range(0)));
  for (auto _ : state) {
    std::string text;
    int fd = open(profile_file(folder).c_str(), O_RDONLY);
    text.resize(size_t(lseek(fd, 0, SEEK_END)));
    pread(fd, text.data(), text.size(), 0);
    close(fd);
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["file_MB"] = double(state.range(0));
}
BENCHMARK(BM_PlainRead)->Arg(63)->Arg(100)->Unit(benchmark::kMillisecond);

// One save as Setup makes it (two keys, each a new value) of a small profile,
// and the peer below: the least a whole-file replace costs, one write, fsync
// and rename of the same text.
void BM_Save(benchmark::State& state) {
  Folder folder;
  folder.profile("; mine\n[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=1,103\n[Other]\nX=1\n");
  int n = 0;
  for (auto _ : state) {
    ++n;
    WriteProfileString("PixavellScrn", "TimeBlackness", n % 2 ? "30" : "20");
    WriteProfileString("PixavellScrn", "BackgroundF1", n % 2 ? "0,401" : "1,103");
  }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMicrosecond);

void BM_PlainReplace(benchmark::State& state) {
  Folder folder;
  const std::string text = "; mine\n[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=1,103\n[Other]\nX=1\n";
  const std::string file = profile_file(folder), tmp = file + ".tmp";
  for (auto _ : state) {
    for (int key = 0; key < 2; ++key) {
      int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      benchmark::DoNotOptimize(write(fd, text.data(), text.size()));
      fsync(fd);
      close(fd);
      rename(tmp.c_str(), file.c_str());
    }
  }
}
BENCHMARK(BM_PlainReplace)->Unit(benchmark::kMicrosecond);

}  // namespace
