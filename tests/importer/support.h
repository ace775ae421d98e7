// What the qvoimport tests share: running the real program, making pictures with
// ImageMagick, and an independent reader of the photo files it writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qvotest {

struct Result {
  int code = -1;
  std::string out, err;
};

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell command line; its output is caught in files beside the folder given.
inline Result shell(const std::string& command, const std::string& scratch) {
  std::string out = scratch + "/stdout.txt", err = scratch + "/stderr.txt";
  int status = std::system((command + " >" + out + " 2>" + err).c_str());
  Result r;
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = slurp(out);
  r.err = slurp(err);
  std::filesystem::remove(out);
  std::filesystem::remove(err);
  return r;
}

inline std::string qvoimport() { return std::string(QVO_BINARY_DIR) + "/importer/qvoimport"; }

// ImageMagick's own convert, not a wrapper that may stand in front of it.
inline std::string convert_tool() {
  return access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert";
}

inline void magick(const std::string& args) {
  int status = std::system((convert_tool() + " " + args + " 2>/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "convert " << args;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

struct Colour {
  int r, g, b;
};

inline bool near(Colour c, Colour want, int tolerance = 40) {
  return std::abs(c.r - want.r) <= tolerance && std::abs(c.g - want.g) <= tolerance &&
         std::abs(c.b - want.b) <= tolerance;
}

inline std::ostream& operator<<(std::ostream& o, Colour c) {
  return o << "rgb(" << c.r << "," << c.g << "," << c.b << ")";
}

// A photo file read back by its bytes, the way the format lays them out.
struct PhotoFile {
  std::string bytes;
  uint32_t u32(size_t at) const {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(bytes[at + size_t(i)]);
    return v;
  }
  uint16_t u16(size_t at) const { return uint16_t(uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8); }
  int width() const { return int(u32(18)); }
  int height() const { return int(int32_t(u32(22))); }
  uint32_t stride() const { return (uint32_t(width()) + 3) / 4 * 4; }
  // (0, 0) is the top-left pixel: the file holds the bottom row first.
  Colour at(int x, int y) const {
    if (bytes.size() < 1078 || x < 0 || y < 0 || x >= width() || y >= height()) return Colour{-1, -1, -1};
    size_t row = size_t(height() - 1 - y), at = u32(10) + row * stride() + size_t(x);
    if (at >= bytes.size()) return Colour{-1, -1, -1};
    uint8_t index = uint8_t(bytes[at]);
    size_t e = 54 + 4 * size_t(index);
    return Colour{uint8_t(bytes[e + 2]), uint8_t(bytes[e + 1]), uint8_t(bytes[e])};
  }
};

inline PhotoFile read_photo(const std::string& path) { return PhotoFile{slurp(path)}; }

// A screenshot as rows of RGB, by way of ImageMagick.
struct Shot {
  int width = 0, height = 0;
  std::string rgb;
  Colour at(int x, int y) const {
    size_t i = (size_t(y) * size_t(width) + size_t(x)) * 3;
    return Colour{uint8_t(rgb[i]), uint8_t(rgb[i + 1]), uint8_t(rgb[i + 2])};
  }
};

inline Shot read_shot(const std::string& png, int width, int height) {
  Shot s{width, height, {}};
  std::string raw = png + ".rgb";
  int status = std::system((convert_tool() + " " + png + " -depth 8 rgb:" + raw).c_str());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) s.rgb = slurp(raw);
  if (s.rgb.size() != size_t(width) * size_t(height) * 3) s.width = s.height = 0;
  return s;
}

}  // namespace qvotest
