// Sounds on the headless driver play for their length on the virtual clock, so
// that what sndPlaySound promises while one plays can be tried: SND_NOSTOP leaves
// a playing sound alone, a stop ends it, a synchronous one returns when it ends.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/headless.h"
#include "support/harness.h"
#include "support/sandbox.h"

namespace {

// A RIFF/WAVE image of ms milliseconds: 8000 Hz, mono, 8 bits.
std::vector<uint8_t> wave(uint32_t ms) {
  uint32_t data = 8 * ms;
  std::vector<uint8_t> w(44 + data, 0x80);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) w[at + i] = uint8_t(v >> (8 * i));
  };
  auto put16 = [&](size_t at, uint16_t v) { w[at] = uint8_t(v), w[at + 1] = uint8_t(v >> 8); };
  std::memcpy(&w[0], "RIFF", 4);
  put32(4, 36 + data);
  std::memcpy(&w[8], "WAVEfmt ", 8);
  put32(16, 16);
  put16(20, 1);  // PCM
  put16(22, 1);
  put32(24, 8000);
  put32(28, 8000);
  put16(32, 1);
  put16(34, 8);
  std::memcpy(&w[36], "data", 4);
  put32(40, data);
  return w;
}

std::vector<uint8_t> g_long, g_short;
constexpr UINT kAsync = SND_ASYNC | SND_MEMORY | SND_NOSTOP;  // what the About dialog asks

TEST(HeadlessSound, NoStopLeavesAPlayingSoundAloneUntilItEndsOrIsStopped) {
  qvotest::Sandbox sandbox;
  g_long = wave(1000), g_short = wave(100);
  std::vector<BOOL> results;
  qvo::headless::Script s;
  s.commands = {
      qvotest::call(100, [&] { results.push_back(sndPlaySound(g_long.data(), kAsync)); }),   // plays to 1100
      qvotest::call(600, [&] { results.push_back(sndPlaySound(g_short.data(), kAsync)); }),  // refused
      qvotest::call(1200,
                    [&] { results.push_back(sndPlaySound(g_short.data(), kAsync)); }),  // the first ended
      qvotest::call(2000, [&] { results.push_back(sndPlaySound(g_long.data(), kAsync)); }),   // plays to 3000
      qvotest::call(2100, [&] { results.push_back(sndPlaySound(nullptr, 0)); }),              // stops it
      qvotest::call(2200, [&] { results.push_back(sndPlaySound(g_short.data(), kAsync)); }),  // plays
      qvotest::call(
          2250, [&] { results.push_back(sndPlaySound(g_long.data(), SND_ASYNC | SND_MEMORY)); }),  // cuts in
      qvotest::call(3000, [] { PostQuitMessage(0); }),
  };
  qvo::headless::use(std::move(s));
  qvotest::run_checked(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    MSG msg;
    while (GetMessage(&msg, 0, 0, 0)) DispatchMessage(&msg);
    return 0;
  });
  EXPECT_EQ(results, (std::vector<BOOL>{TRUE, FALSE, TRUE, TRUE, TRUE, TRUE, TRUE}));
  const uint32_t big = uint32_t(g_long.size()), small = uint32_t(g_short.size());
  EXPECT_EQ(qvo::headless::sounds_played(), (std::vector<uint32_t>{big, small, big, small, big}));
}

TEST(HeadlessSound, ASynchronousSoundReturnsWhenItHasPlayed) {
  qvotest::Sandbox sandbox;
  g_long = wave(1000);
  qvo::headless::use(qvo::headless::Script{});
  DWORD took = 0;
  static DWORD* out;
  out = &took;
  qvotest::run_checked(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
    DWORD start = timeGetTime();
    sndPlaySound(g_long.data(), SND_MEMORY);
    *out = timeGetTime() - start;
    return 0;
  });
  EXPECT_GE(took, 1000u);
  EXPECT_LT(took, 1100u);
}

}  // namespace
