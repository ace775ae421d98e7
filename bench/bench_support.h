// What the saver's benchmarks share: a private folder for the profile and the
// photos, a 640 x 480 photo with the marker, and the time the program takes on
// the headless driver to reach its first GetMessage.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "photo/marker.h"
#include "testing/harness.h"

namespace qvobench {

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
  void profile(const char* text) const { std::ofstream(dir + "/config/qvosaver/win.ini") << text; }
  std::string dir;
  std::filesystem::path old;
};

// Widths that are multiples of 4 only: the rows carry no padding.
inline void write_photo(const std::string& name, int w = 640, int h = 480) {
  std::vector<uint8_t> f(14 + 40 + 1024 + size_t(w) * h);
  BITMAPFILEHEADER bf{0x4D42, uint32_t(f.size()), 0, 0, 14 + 40 + 1024};
  BITMAPINFOHEADER bi{40, w, h, 1, 8, 0, uint32_t(w * h), 0, 0, 256, PHOTO_MARKER};
  std::memcpy(f.data(), &bf, 14);
  std::memcpy(f.data() + 14, &bi, 40);
  for (int i = 0; i < 256; ++i)
    f[54 + 4 * i] = uint8_t(i), f[55 + 4 * i] = uint8_t(255 - i), f[56 + 4 * i] = 128;
  for (size_t i = 0; i < size_t(w) * h; ++i) f[1078 + i] = uint8_t(i / size_t(w) + i % size_t(w));
  std::ofstream(name, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
}

// One run of the program on the headless driver, from its start to its first
// GetMessage (where the script's first command runs), in seconds.
inline double seconds_to_first_get_message() {
  static std::chrono::steady_clock::time_point reached;
  qvo::headless::Script s;
  qvo::headless::Command first;  // runs in the first wait, inside the first GetMessage
  first.at = 0;
  first.action = qvo::headless::Action::Call;
  first.fn = [] { reached = std::chrono::steady_clock::now(); };
  qvo::headless::Command quit;
  quit.at = 1;
  quit.action = qvo::headless::Action::Quit;
  s.commands = {first, quit};
  qvo::headless::use(s);
  auto start = std::chrono::steady_clock::now();
  qvo::headless::run_program(WinMain);
  return std::chrono::duration<double>(reached - start).count();
}

}  // namespace qvobench
