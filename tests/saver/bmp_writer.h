// A small BMP writer for tests: photos of any size, depth and header, with or
// without the photo marker, and files cut short or made longer on purpose.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "photo/marker.h"

namespace bmp {

// Entry i of the colour table the writer puts in, unless told otherwise.
inline RGBQUAD colour(int i) { return RGBQUAD{uint8_t(255 - i), uint8_t(i * 3), uint8_t(i), 0}; }
// The byte at column x of row y (0 is the top row), unless told otherwise.
inline uint8_t byte_at(int x, int y) { return uint8_t(x * 3 + y * 5); }

inline uint32_t row_bytes(int32_t width, uint16_t bits) { return (uint32_t(width) * bits + 31) / 32 * 4; }

struct Options {
  int32_t width = 640, height = 480;  // a negative height is a top-down file
  uint16_t bits = 8;
  uint32_t header = 40;  // biSize; 108 and 124 get the later fields, zeroed but for sRGB
  uint32_t compression = BI_RGB;
  uint32_t important = PHOTO_MARKER;
  int colours = -1;                // table entries; -1: 2^bits up to 8 bits, none above
  long clr_used = -1;              // biClrUsed; -1: the number of entries written
  uint32_t gap = 0;                // bytes between the table and the rows, counted in bfOffBits
  long offbits = -1;               // bfOffBits as written, whatever it should be
  std::vector<uint8_t> data = {};  // RLE data written in place of the rows
  bool rows = true;                // the pixel rows; without them only the headers and the table
  long extra = 0;                  // bytes added to the end, or cut from it when negative
  std::function<RGBQUAD(int i)> table = colour;
  std::function<uint8_t(int x, int y)> pixels = byte_at;  // one call per byte of a row
};

inline std::vector<uint8_t> make(const Options& o) {
  int colours = o.colours >= 0 ? o.colours : o.bits <= 8 ? 1 << o.bits : 0;
  uint32_t header = o.header < 40 ? 40 : o.header;  // a smaller biSize still gets the fields read
  uint32_t stride = row_bytes(o.width, o.bits);
  uint32_t depth = uint32_t(o.height < 0 ? -int64_t(o.height) : o.height);
  uint32_t offbits = 14 + header + 4 * uint32_t(colours) + o.gap;

  std::vector<uint8_t> f(offbits, 0);
  BITMAPFILEHEADER bf{0x4D42, 0, 0, 0, o.offbits >= 0 ? uint32_t(o.offbits) : offbits};
  uint32_t image = o.data.empty() ? stride * depth : uint32_t(o.data.size());
  uint32_t used = o.clr_used >= 0 ? uint32_t(o.clr_used) : uint32_t(colours);
  BITMAPINFOHEADER bi{o.header, o.width, o.height, 1,    o.bits,     o.compression,
                      image,    2835,    2835,     used, o.important};
  std::memcpy(f.data() + 14, &bi, sizeof bi);
  if (header >= 108) std::memcpy(f.data() + 14 + 56, "BGRs", 4);  // LCS_sRGB
  for (int i = 0; i < colours; ++i) {
    RGBQUAD q = o.table(i);
    std::memcpy(f.data() + 14 + header + 4 * i, &q, 4);
  }
  for (uint32_t i = 0; i < o.gap; ++i) f[offbits - o.gap + i] = uint8_t(0x5A + i);  // never a pixel
  if (!o.data.empty()) {
    f.insert(f.end(), o.data.begin(), o.data.end());
  } else if (o.rows) {
    f.reserve(f.size() + size_t(stride) * depth + 64);
    for (uint32_t r = 0; r < depth; ++r) {
      int y = o.height < 0 ? int(r) : int(depth - 1 - r);  // bottom row first, unless top-down
      for (uint32_t b = 0; b < stride; ++b) f.push_back(o.pixels(int(b), y));
    }
  }
  if (o.extra < 0) f.resize(f.size() - size_t(-o.extra));
  for (long i = 0; i < o.extra; ++i) f.push_back(uint8_t(0xA5 ^ i));
  bf.bfSize = uint32_t(f.size());
  std::memcpy(f.data(), &bf, sizeof bf);
  return f;
}

// The picture o describes (8 bits, bottom-up) as RLE8 data the way encoders
// write it: runs of three or more alike, absolute runs between them, an end of
// line after each row and an end of bitmap.
inline std::vector<uint8_t> rle8(const Options& o) {
  std::vector<uint8_t> out;
  for (int r = 0; r < o.height; ++r) {
    int y = o.height - 1 - r;
    std::vector<uint8_t> row;
    for (int x = 0; x < o.width; ++x) row.push_back(o.pixels(x, y));
    size_t x = 0;
    while (x < row.size()) {
      size_t run = 1;
      while (x + run < row.size() && run < 255 && row[x + run] == row[x]) ++run;
      if (run >= 3 || row.size() - x < 3) {
        out.push_back(uint8_t(run));
        out.push_back(row[x]);
        x += run;
        continue;
      }
      // Up to the next run of three alike.
      size_t n = 0;
      while (x + n < row.size() && n < 255 &&
             !(x + n + 2 < row.size() && row[x + n] == row[x + n + 1] && row[x + n] == row[x + n + 2]))
        ++n;
      if (n < 3) n = std::min<size_t>(3, row.size() - x);
      out.push_back(0);
      out.push_back(uint8_t(n));
      out.insert(out.end(), row.begin() + long(x), row.begin() + long(x + n));
      if (n % 2) out.push_back(0);
      x += n;
    }
    out.push_back(0);
    out.push_back(0);
  }
  out.push_back(0);
  out.push_back(1);
  return out;
}

inline void write(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

inline std::vector<uint8_t> read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

}  // namespace bmp
