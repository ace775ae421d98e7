// Global memory: large contiguous blocks, lock counts, stale handles refused,
// allocation failures on request and on sizes that cannot be met.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "kernel/handles.h"
#include "platform/windows.h"
#include "testing/harness.h"

#if defined(__SANITIZE_ADDRESS__)
#define QVO_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits on a line of its own, because a compiler without __has_feature could not
// parse the call even after a defined() check in the same condition.
#define QVO_ASAN 1
#endif
#endif

namespace {

TEST(Memory, LargeBlockIsOneRange) {
  constexpr DWORD kSize = 3u << 20;
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, kSize);
  ASSERT_NE(h, 0);
  EXPECT_EQ(GlobalSize(h), kSize);
  auto* p = static_cast<uint8_t*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  // The pattern differs from one 64 KB unit to the next: byte 0 holds 0 and byte 65536 holds 1. If
  // two units shared storage, the later write would spoil the earlier one and the read below would
  // count it.
  for (DWORD i = 0; i < kSize; ++i) p[i] = uint8_t(i ^ (i >> 16));
  GlobalUnlock(h);
  p = static_cast<uint8_t*>(GlobalLock(h));
  DWORD bad = 0;
  for (DWORD i = 0; i < kSize; ++i) bad += p[i] != uint8_t(i ^ (i >> 16));
  EXPECT_EQ(bad, 0u);
  GlobalUnlock(h);
  EXPECT_EQ(GlobalFree(h), 0);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 0u);
}

TEST(Memory, ZeroInitFillsWithZeros) {
  for (UINT flags : {UINT(GMEM_ZEROINIT), UINT(GMEM_MOVEABLE | GMEM_ZEROINIT)}) {
    HGLOBAL h = GlobalAlloc(flags, 200000);
    auto* p = static_cast<const uint8_t*>(GlobalLock(h));
    ASSERT_NE(p, nullptr);
    size_t nonzero = 0;
    for (size_t i = 0; i < 200000; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u);
    GlobalUnlock(h);
    GlobalFree(h);
  }
}

TEST(Memory, LocksAreCounted) {
  HGLOBAL h = GlobalAlloc(GMEM_FIXED, 16);
  void* a = GlobalLock(h);
  void* b = GlobalLock(h);
  EXPECT_EQ(a, b);
  EXPECT_TRUE(GlobalUnlock(h)) << "still locked once";
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_FALSE(GlobalUnlock(h)) << "not locked at all";
  GlobalFree(h);
}

TEST(Memory, StaleAndForeignHandlesAreRefused) {
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 0);
  ASSERT_NE(h, 0) << "an empty block is still a block";
  EXPECT_EQ(GlobalSize(h), 0u);
  EXPECT_EQ(GlobalFree(h), 0);
  // GlobalFree returns 0 for success and the handle itself for failure, so getting h back means
  // the second free was refused.
  EXPECT_EQ(GlobalFree(h), h) << "freed twice";
  EXPECT_EQ(GlobalLock(h), nullptr);
  EXPECT_EQ(GlobalSize(h), 0u);
  EXPECT_FALSE(GlobalUnlock(h));
  EXPECT_EQ(GlobalLock(0), nullptr);
  EXPECT_EQ(GlobalLock(40000), nullptr);
}

// The handle table makes room as handles land and gives it back as they go: a
// handle held while the round-robin passes its neighbours twice around the whole
// range keeps its block, and the handles freed around it stay refused.
TEST(Memory, AHeldHandleOutlastsTwoTurnsOfTheWholeRange) {
  HGLOBAL kept = GlobalAlloc(GMEM_MOVEABLE, 4);
  ASSERT_NE(kept, 0);
  std::memcpy(GlobalLock(kept), "keep", 4);
  GlobalUnlock(kept);
  HGLOBAL first_freed = 0;
  // 2 * 65536 allocations take a 16-bit handle number round its range twice. The number in kept
  // stays in use, so it must be passed over on both turns, while first_freed comes up again and
  // must be refused on the turns between.
  for (int i = 0; i < 2 * 65536; ++i) {
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, 1);
    ASSERT_NE(h, 0) << "turn " << i;
    ASSERT_NE(h, kept);
    if (!first_freed) first_freed = h;
    GlobalFree(h);
    if (h != first_freed) {
      EXPECT_EQ(GlobalLock(first_freed), nullptr) << "freed, then found, at turn " << i;
    }
  }
  auto* p = static_cast<const char*>(GlobalLock(kept));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::memcmp(p, "keep", 4), 0);
  GlobalUnlock(kept);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 1u);
  GlobalFree(kept);
}

TEST(Memory, FailsOnRequest) {
  // Two allocations succeed and later ones fail until -1 lifts the limit. Without that reset the
  // failures would carry over into the tests that follow.
  qvo::testing::fail_global_alloc_after(2);
  HGLOBAL a = GlobalAlloc(GMEM_MOVEABLE, 10), b = GlobalAlloc(GMEM_MOVEABLE, 10);
  EXPECT_NE(a, 0);
  EXPECT_NE(b, 0);
  EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 10), 0);
  EXPECT_EQ(GlobalAlloc(GMEM_ZEROINIT, 10), 0);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 2u) << "a failed allocation holds nothing";
  qvo::testing::fail_global_alloc_after(-1);
  HGLOBAL c = GlobalAlloc(GMEM_MOVEABLE, 10);
  EXPECT_NE(c, 0);
  for (HGLOBAL h : {a, b, c}) GlobalFree(h);
}

TEST(Memory, ImpossibleSizeGivesNothing) {
#ifdef QVO_ASAN
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  // In a child whose address space is smaller than the request: 0, not a crash.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit is 512 MB, far below the two requests of nearly 4 GB and 3.75 GB. It is set in the
    // child because it covers the whole process and would otherwise bind the tests that follow.
    rlimit lim{512u << 20, 512u << 20};
    setrlimit(RLIMIT_AS, &lim);
    bool refused =
        GlobalAlloc(GMEM_MOVEABLE, 0xFFFFFF00u) == 0 && GlobalAlloc(GMEM_ZEROINIT, 0xF0000000u) == 0;
    HGLOBAL small = GlobalAlloc(GMEM_MOVEABLE, 100);
    // The small block shows that allocation still works after the refusals. _exit skips the exit
    // handlers and buffers copied from the parent, and a crash would fail the WIFEXITED check
    // there.
    _exit(refused && small && GlobalFree(small) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
