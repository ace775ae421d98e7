// A second run in one process starts as the first did: whatever the first left
// behind (a window, a timer, a hook, memory, a playing sound, the profile held
// in memory, the icon and blit caches) went with it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/runtime.h"
#include "support/sandbox.h"
#include "testing/harness.h"
#include "user/wm.h"

namespace {

// What the layer holds when a program starts, as far as a program or a test can see.
struct Start {
  size_t handles, toplevels, timers, hooks, parts, profile_reads;
  bool playing;
  int first_rand;
  HBRUSH first_brush;
  bool operator==(const Start&) const = default;
};

std::vector<Start> g_starts;
std::vector<uint8_t> g_wave;

std::vector<uint8_t> wave(uint32_t ms) {
  uint32_t data = 8 * ms;
  std::vector<uint8_t> w(44 + data, 0x80);
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) w[at + i] = uint8_t(v >> (8 * i));
  };
  std::memcpy(&w[0], "RIFF", 4);
  put32(4, 36 + data);
  std::memcpy(&w[8], "WAVEfmt ", 8);
  put32(16, 16);
  const uint8_t fmt[] = {1,    0,    1, 0, 0x40, 0x1F, 0, 0,
                         0x40, 0x1F, 0, 0, 1,    0,    8, 0};  // PCM, mono, 8000 Hz, 8 bits
  std::memcpy(&w[20], fmt, sizeof fmt);
  std::memcpy(&w[36], "data", 4);
  put32(40, data);
  return w;
}

LRESULT plain(HWND h, UINT msg, WPARAM wp, LPARAM lp) { return DefWindowProc(h, msg, wp, lp); }
void hook(int, WPARAM, LPARAM) {}

// Notes how it finds the layer, then leaves behind all it can.
int careless(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  qvo::user::State& st = qvo::user::state();
  Start s{qvo::headless::live_handles(),
          st.toplevels.size(),
          st.timers.size(),
          st.hooks.size(),
          qvo::runtime().parts(),
          qvo::testing::profile_reads(),
          qvo::sound_device().playing(),
          crt::rand(),
          CreateSolidBrush(RGB(1, 2, 3))};
  g_starts.push_back(s);
  DeleteObject(s.first_brush);

  WNDCLASS wc{};
  wc.lpfnWndProc = plain;
  wc.hInstance = inst;
  wc.lpszClassName = "Careless";
  wc.hCursor = LoadCursor(0, IDC_ARROW);
  RegisterClass(&wc);
  HWND w = CreateWindow("Careless", "Careless", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, 0, 0, inst, nullptr);
  ShowWindow(w, SW_SHOWNORMAL);
  SetTimer(w, 1, 1000, nullptr);
  SetWindowsHook(WH_GETMESSAGE, hook);
  GlobalAlloc(GMEM_MOVEABLE, 100);
  char value[16];
  GetProfileString("Careless", "Key", "", value, sizeof value);
  crt::srand(77);
  // A copy within one window (the DC snapshot) and a palette blit (the conversion cache).
  HDC dc = GetDC(w);
  BitBlt(dc, 10, 10, 20, 20, dc, 0, 0, SRCCOPY);
  struct {
    BITMAPINFOHEADER h;
    WORD colors[2];
  } info{};
  info.h.biSize = sizeof info.h;
  info.h.biWidth = 8, info.h.biHeight = 1, info.h.biPlanes = 1, info.h.biBitCount = 1, info.h.biClrUsed = 2;
  info.colors[1] = 1;
  uint8_t bits[4] = {0xAA};
  SetDIBitsToDevice(dc, 0, 0, 8, 1, 0, 0, 0, 1, bits, reinterpret_cast<BITMAPINFO*>(&info), DIB_PAL_COLORS);
  ReleaseDC(w, dc);
  sndPlaySound(g_wave.data(), SND_ASYNC | SND_MEMORY);
  return 0;
}

TEST(SecondRun, FindsTheLayerAsTheFirstDid) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[Careless]\nKey=1\n");
  g_wave = wave(60000);
  g_starts.clear();
  for (int run = 0; run < 2; ++run) {
    qvo::headless::use({});
    ::testing::internal::CaptureStderr();
    qvo::headless::run_program(careless, 1, "careless");
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("still held at exit"), std::string::npos)
        << "the first run left nothing behind: " << said;
  }
  ASSERT_EQ(g_starts.size(), 2u);
  const Start& first = g_starts[0];
  EXPECT_EQ(first.handles, 0u);
  EXPECT_EQ(first.profile_reads, 0u);
  EXPECT_FALSE(first.playing);
  EXPECT_TRUE(g_starts[1] == first) << "handles " << g_starts[1].handles << " vs " << first.handles
                                    << ", windows " << g_starts[1].toplevels << ", timers "
                                    << g_starts[1].timers << ", hooks " << g_starts[1].hooks << ", parts "
                                    << g_starts[1].parts << " vs " << first.parts << ", profile reads "
                                    << g_starts[1].profile_reads << ", playing " << g_starts[1].playing
                                    << ", rand " << g_starts[1].first_rand << " vs " << first.first_rand
                                    << ", brush " << g_starts[1].first_brush << " vs " << first.first_brush;
}

}  // namespace
