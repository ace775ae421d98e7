// The whole show with any file as its first photo: qvosaver runs on the headless
// driver, reads the file as qvopic1.bmp, lays it out, dissolves it in, holds it
// and dissolves it out (or stretches it), then the program is closed. It must end
// with exit code 0 and nothing held, whatever the file says.
#include <stdlib.h>

#include <cstring>
#include <string>

#include "fuzz/scratch.h"
#include "platform/headless.h"
#include "saver/qvosaver.h"
#include "testing/harness.h"

namespace {

// A dissolve takes a millisecond of the virtual clock per tile; larger pictures
// are left to the reader's own target, so that one input cannot take minutes.
constexpr uint64_t kTileBudget = 8192;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The tiles the file's header asks for, as the dissolves would cut them.
uint64_t tiles_of(const uint8_t* data, size_t size) {
  if (size < 26) return 0;
  int64_t w = int32_t(le32(data + 18)), h = int32_t(le32(data + 22));
  w = w < 0 ? -w : w, h = h < 0 ? -h : h;
  return uint64_t((w + 7) / 8) * uint64_t((h + 7) / 8);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string& dir = qvo::fuzz::enter_scratch({"config/qvosaver", "run"});
  setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir + "/run").c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint64_t tiles = tiles_of(data, size);
  if (tiles > kTileBudget) return -1;  // not kept in the corpus either
  qvo::fuzz::put("qvopic1.bmp", data, size);
  // Odd sizes show the photo stretched over the screen, even ones dissolve it.
  std::string profile =
      std::string("[PixavellScrn]\nTimeBlackness=1\nBackgroundF1=") + (size & 1 ? "1" : "0") + ",400\n";
  qvo::fuzz::put("config/qvosaver/win.ini", reinterpret_cast<const uint8_t*>(profile.data()), profile.size());
  // The show starts after a second of idleness: tile-in, 7 s held, tile-out,
  // half a second, then the missing second photo ends it.
  qvo::headless::Script script;
  script.width = 160, script.height = 120;
  qvo::headless::Command quit;
  quit.action = qvo::headless::Action::Quit;
  quit.at = 2000 + 2 * tiles + 7000 + 500 + 1000;
  script.commands.push_back(quit);
  qvo::headless::use(std::move(script));
  int code = qvo::headless::run_program(WinMain, SW_SHOWNORMAL, "qvosaver");
  if (code != 0 || !qvo::headless::leaks().empty()) std::abort();
  return 0;
}
