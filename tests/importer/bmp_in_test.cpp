// The BMP reader on files written byte by byte: run-length data at the edges
// of the picture and of the file, rows cut short, and pictures shrunk as they
// are read. A file that must end where a page ends is made exactly 4096 bytes
// long, so that a byte read past it faults instead of reading the page's rest.
#include "importer/bmp_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "importer/picture.h"
#include "support/sandbox.h"

namespace {

using qvoimport::BmpPicture;
using qvoimport::read_bmp;

constexpr size_t kPage = 4096;

void le(std::string& s, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
}

// A BMP of 4 or 8 bits whose table begins white, red, green, blue; data is its
// pixel data as stored, ending the file, which at_page_end makes a page long.
std::string indexed(int w, int h, int bits, uint32_t compression, const std::string& data,
                    bool at_page_end = false) {
  std::string table;
  for (uint32_t c : {0xffffffu, 0xff0000u, 0x00ff00u, 0x0000ffu}) le(table, c, 4);
  table.resize(size_t(4) << bits, '\0');
  const size_t head = 14 + 40 + table.size();
  const size_t offbits = at_page_end ? kPage - data.size() : head;
  std::string f = "BM";
  le(f, uint32_t(offbits + data.size()), 4);
  le(f, 0, 4);
  le(f, uint32_t(offbits), 4);
  le(f, 40, 4);
  le(f, uint32_t(w), 4);
  le(f, uint32_t(h), 4);
  le(f, 1, 2);
  le(f, uint32_t(bits), 2);
  le(f, compression, 4);
  le(f, uint32_t(data.size()), 4);
  le(f, 2835, 4);
  le(f, 2835, 4);
  le(f, 0, 4);
  le(f, 0, 4);
  f += table;
  f.resize(offbits, '\0');
  return f + data;
}

// A 32-bit BMP with an alpha field; pixels as 0xAARRGGBB, top row first.
std::string with_alpha(int w, int h, const std::vector<uint32_t>& pixels) {
  std::string f = "BM", rows;
  for (int y = h - 1; y >= 0; --y)
    for (int x = 0; x < w; ++x) le(rows, pixels[size_t(y * w + x)], 4);
  le(f, uint32_t(14 + 56 + rows.size()), 4);
  le(f, 0, 4);
  le(f, 14 + 56, 4);
  le(f, 40, 4);
  le(f, uint32_t(w), 4);
  le(f, uint32_t(h), 4);
  le(f, 1, 2);
  le(f, 32, 2);
  le(f, 6, 4);  // alpha bit fields
  le(f, uint32_t(rows.size()), 4);
  f.append(16, '\0');
  for (uint32_t m : {0x00ff0000u, 0x0000ff00u, 0x000000ffu, 0xff000000u}) le(f, m, 4);
  return f + rows;
}

BmpPicture read(const std::string& bytes, qvoimport::Size at_least = {}) {
  qvotest::Sandbox sandbox;
  const std::string path = sandbox.photos() + "/p.bmp";
  qvotest::Sandbox::write(path, bytes);
  return read_bmp(path, 250, at_least);
}

// The picture as letters, top row first: W R G B for the table's colours.
std::vector<std::string> letters(const BmpPicture& p) {
  std::vector<std::string> rows;
  for (int y = 0; y < p.height; ++y) {
    std::string row;
    for (int x = 0; x < p.width; ++x) {
      const uint8_t* c = &p.pixels[(size_t(y) * size_t(p.width) + size_t(x)) * size_t(p.bands)];
      uint32_t rgb = uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
      row += rgb == 0xffffff   ? 'W'
             : rgb == 0xff0000 ? 'R'
             : rgb == 0x00ff00 ? 'G'
             : rgb == 0x0000ff ? 'B'
                               : '?';
    }
    rows.push_back(row);
  }
  return rows;
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += char(v);
  return s;
}

TEST(BmpReader, RunLengthDataAtTheEdgesOfThePictureAndOfTheFile) {
  using Rows = std::vector<std::string>;
  struct Case {
    const char* what;
    int w, h, bits;
    std::string data;
    bool at_page_end;
    Rows want;  // empty: "cut short"
  } cases[] = {
      {"a run per row", 4, 2, 8, bytes({4, 1, 0, 0, 4, 2, 0, 1}), false, {"GGGG", "RRRR"}},
      {"a run past the row's end, cut at the edge",
       4,
       2,
       8,
       bytes({6, 1, 0, 0, 2, 2, 0, 1}),
       false,
       {"GGWW", "RRRR"}},
      {"every row ended, the end mark missing",
       4,
       2,
       8,
       bytes({4, 1, 0, 0, 4, 2, 0, 0}),
       true,
       {"GGGG", "RRRR"}},
      {"the last row not ended, no end mark", 4, 2, 8, bytes({4, 1, 0, 0, 4, 2}), true, {}},
      {"data past the last row, not read",
       4,
       2,
       8,
       bytes({4, 1, 0, 0, 4, 2, 0, 0, 0, 0, 0, 5, 1}),
       true,
       {"GGGG", "RRRR"}},
      {"a delta past the last row", 4, 2, 8, bytes({4, 1, 0, 2, 0, 5, 0, 5, 1}), true, {"WWWW", "RRRR"}},
      {"a delta within the picture",
       4,
       3,
       8,
       bytes({1, 1, 0, 2, 2, 1, 1, 3, 0, 1}),
       false,
       {"WWWW", "WWWB", "RWWW"}},
      {"a delta cut short", 4, 2, 8, bytes({4, 1, 0, 2, 1}), true, {}},
      {"an absolute run", 4, 2, 8, bytes({0, 4, 1, 2, 3, 0, 0, 0, 4, 3, 0, 1}), false, {"BBBB", "RGBW"}},
      {"an odd absolute run and its padding",
       3,
       2,
       8,
       bytes({0, 3, 1, 2, 3, 0, 0, 0, 3, 1, 0, 1}),
       false,
       {"RRR", "RGB"}},
      {"an absolute run cut short", 4, 2, 8, bytes({0, 4, 1, 2, 3}), true, {}},
      {"an absolute run cut short after the last row",
       4,
       2,
       8,
       bytes({4, 1, 0, 0, 4, 2, 0, 0, 0, 4, 1, 2, 3}),
       true,
       {}},
      {"RLE4 runs of two colours", 5, 1, 4, bytes({5, 0x12, 0, 1}), false, {"RGRGR"}},
      {"RLE4 absolute", 4, 1, 4, bytes({0, 4, 0x12, 0x30, 0, 1}), false, {"RGBW"}},
      {"RLE4 absolute cut short", 4, 1, 4, bytes({0, 4, 0x12}), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = indexed(c.w, c.h, c.bits, c.bits == 8 ? 1 : 2, c.data, c.at_page_end);
    if (c.at_page_end) {
      ASSERT_EQ(file.size(), kPage);
    }
    if (c.want.empty()) {
      EXPECT_THROW(read(file), qvoimport::PictureError);
    } else {
      EXPECT_EQ(letters(read(file)), c.want);
    }
  }
}

TEST(BmpReader, PlainRowsAreReadWholeOrNotAtAll) {
  // 40 x 75 red, one byte a pixel: 3000 bytes of rows, ending a page.
  const std::string rows(3000, '\1');
  BmpPicture whole = read(indexed(40, 75, 8, 0, rows, true));
  EXPECT_EQ(letters(whole), std::vector<std::string>(75, std::string(40, 'R')));
  EXPECT_THROW(read(indexed(40, 75, 8, 0, rows.substr(1), true)), qvoimport::PictureError);
}

// Shrunk by the largest whole factor that keeps it at least as large as asked:
// each pixel the mean of its block, a block cut by the edge of what it holds.
TEST(BmpReader, APictureIsShrunkAsItIsRead) {
  // 7 x 4: red, white, red and white in turn by column, then green.
  std::string rows;
  for (int y = 0; y < 4; ++y) rows += bytes({1, 1, 0, 0, 1, 0, 2, 0});
  BmpPicture p = read(indexed(7, 4, 8, 0, rows), {3, 2});
  ASSERT_EQ(p.width, 4);  // 7 / 2, the last column alone
  ASSERT_EQ(p.height, 2);
  ASSERT_EQ(p.bands, 3);
  auto at = [&](int x, int y) {
    const uint8_t* c = &p.pixels[size_t(y * p.width + x) * 3];
    return std::vector<int>{c[0], c[1], c[2]};
  };
  for (int y = 0; y < 2; ++y) {
    EXPECT_EQ(at(0, y), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ(at(1, y), (std::vector<int>{255, 255, 255}));
    EXPECT_EQ(at(2, y), (std::vector<int>{255, 128, 128}));
    EXPECT_EQ(at(3, y), (std::vector<int>{0, 255, 0}));
  }
  // Asked for no more than it is, or nothing asked: read as it is.
  EXPECT_EQ(read(indexed(7, 4, 8, 0, rows), {7, 4}).width, 7);
  EXPECT_EQ(read(indexed(7, 4, 8, 0, rows)).width, 7);
}

// A transparent pixel's colour does not show in its block; alpha 0 everywhere is opaque.
TEST(BmpReader, AlphaWeighsTheColoursOfABlock) {
  const uint32_t red = 0xffff0000, clear_blue = 0x000000ff;
  BmpPicture p = read(with_alpha(2, 2, {red, clear_blue, clear_blue, red}), {1, 1});
  ASSERT_EQ(p.width, 1);
  ASSERT_EQ(p.bands, 4);
  EXPECT_EQ((std::vector<int>{p.pixels[0], p.pixels[1], p.pixels[2], p.pixels[3]}),
            (std::vector<int>{255, 0, 0, 128}));
  BmpPicture opaque = read(with_alpha(2, 1, {0x00ff0000, 0x000000ff}));
  EXPECT_EQ(opaque.bands, 3);
  EXPECT_EQ(letters(opaque), std::vector<std::string>{"RB"});
}

}  // namespace
