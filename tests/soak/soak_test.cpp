// Long runs on the headless driver: a show that lasts a virtual day, and ten
// thousand shows one after the other. Whatever the program holds after its first
// cycle it must hold no more of at the end: handles of every kind, and memory.
// Minutes of real time, so the test command leaves them out (label "soak"):
//   ctest --test-dir build/gcc -L soak --output-on-failure
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "saver/run_support.h"
#include "support/sandbox.h"

#if defined(__SANITIZE_ADDRESS__)
#define QVO_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVO_SOAK_ASAN 1
#endif
#endif

namespace {

using qvotest::Saver;

#ifdef QVO_SOAK_ASAN
// The sanitizer keeps freed memory in quarantine and has its own allocator:
// there only the handles say anything.
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif

// Resident memory of this process, in bytes.
long rss() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return -1;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident * sysconf(_SC_PAGESIZE);
}

struct Sample {
  bool taken = false;
  size_t handles = 0;
  long rss = 0;
  size_t heap = 0;  // bytes allocated and not freed
};

std::function<void()> sample_into(Sample& s) {
  return [&s] {
    s.taken = true;
    s.handles = qvo::headless::live_handles();
    s.rss = rss();
    struct mallinfo2 m = mallinfo2();
    s.heap = m.uordblks + m.hblkhd;
  };
}

// Pages the allocator may keep for itself between two moments; a leak of one
// photo's block (4 KB here) a cycle over thousands of cycles lies far beyond it.
constexpr long kRssSlack = 256 * 1024;
constexpr size_t kHeapSlack = 64 * 1024;

// Large blocks (a screen's surface) always come from and go back to the system,
// so that resident memory measures what is held, not what malloc kept around.
void fixed_malloc_thresholds() {
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 128 * 1024);
}

void six_photos() {
  for (int i = 1; i <= 6; ++i) qvotest::photo("qvopic" + std::to_string(i) + ".bmp", 64 + 8 * i, 48);
}

void expect_no_growth(const char* what, const Sample& first, const Sample& last) {
  ASSERT_TRUE(first.taken) << what << ": the first sample never ran";
  ASSERT_TRUE(last.taken) << what << ": the last sample never ran";
  std::printf(
      "%s: live handles %zu then %zu, resident memory %ld KB then %ld KB, heap in use %zu KB then %zu KB\n",
      what, first.handles, last.handles, first.rss / 1024, last.rss / 1024, first.heap / 1024,
      last.heap / 1024);
  EXPECT_LE(last.handles, first.handles) << what;
  if (!kMemoryMeasured) return;
  EXPECT_LE(last.rss, first.rss + kRssSlack) << what;
  EXPECT_LE(last.heap, first.heap + kHeapSlack) << what;
}

// One show ended after its first photo, then one that runs for 24 hours of the
// virtual clock, both sampled once the program is back to counting idle seconds.
TEST(Soak, ADayLongShowHoldsNoMoreThanItsFirstCycle) {
  fixed_malloc_thresholds();
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\nBackgroundF2=0,2\nBackgroundF3=1,400\n");
  six_photos();
  constexpr uint64_t kDay = 24ull * 3600 * 1000;
  Saver run;
  Sample first, last;
  // The show starts after a second of idleness; its first photo has come and
  // gone well before 12 s; a key ends it, and 300 ms later nothing of it is left.
  run.lines("at 12000 key space\n");
  run.at(12300, sample_into(first));
  run.lines("at 12400 activity\n");  // the next show starts a second after this
  const uint64_t end = 12400 + 1000 + kDay;
  run.lines("at " + std::to_string(end) + " key space\n");
  run.at(end + 300, sample_into(last));
  run.lines("at " + std::to_string(end + 400) + " quit\n");
  EXPECT_EQ(run.run(), 0);
  expect_no_growth("24-hour show", first, last);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// Activity, idleness, a show, a key: ten thousand times. The show starts about a
// second after the activity; every other key comes while the first photo is
// held, the others once it has been dissolved away and the second is showing.
TEST(Soak, TenThousandShowsHoldNoMoreThanTheFirst) {
  fixed_malloc_thresholds();
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\nBackgroundF1=0,3\n");
  six_photos();
  constexpr int kCycles = 10000;
  constexpr uint64_t kCycle = 11000;
  Saver run;
  Sample first, last;
  int shows = 0;
  std::string lines;
  for (int c = 0; c < kCycles; ++c) {
    uint64_t t = 1000 + c * kCycle, key = t + (c % 2 ? 10000 : 3500);
    lines += "at " + std::to_string(t) + " activity\n";
    run.at(key - 100, [&shows] { shows += active != 0; });
    lines += "at " + std::to_string(key) + (c % 4 < 2 ? " key space\n" : " click left 10 10\n");
  }
  run.lines(lines);
  // After the first two cycles, one of each kind, and after the last two.
  run.at(1000 + 2 * kCycle - 500, sample_into(first));
  run.at(1000 + kCycles * kCycle - 500, sample_into(last));
  run.lines("at " + std::to_string(1000 + kCycles * kCycle) + " quit\n");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(shows, kCycles) << "each cycle had its show";
  expect_no_growth("10,000 show cycles", first, last);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

}  // namespace
