// The photo reader on real files: what it accepts and why it refuses, the block
// it builds, what a show then draws, and that every refusal leaves no block and
// no open file behind.
#include "photo/photofile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/handles.h"
#include "saver/bmp_writer.h"
#include "photo/marker.h"
#include "saver/run_support.h"
#include "support/sandbox.h"
#include "testing/harness.h"

namespace {

// The count takes in ".", ".." and the descriptor opendir itself holds, so it is too high by the
// same amount on each call. Callers compare two counts and never use one alone. If the directory
// cannot be opened the result is 0.
size_t open_files() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

// Reads four bytes in the order the machine keeps them, which fits BMP's low byte first on a
// little-endian machine. A field that does not lie wholly within the file reads as 0.
uint32_t u32(const std::vector<uint8_t>& f, size_t at) {
  uint32_t v = 0;
  if (at + 4 <= f.size()) std::memcpy(&v, f.data() + at, 4);
  return v;
}
// Low byte first: 0x18 0x00 gives 24. The caller must know that both bytes exist, since nothing
// here compares `at` with the length as u32 does.
uint16_t u16(const std::vector<uint8_t>& f, size_t at) { return uint16_t(f[at] | f[at + 1] << 8); }

// A picture as its file means it, decoded here on its own terms: the colour
// index and the colour of every pixel, top row first.
struct Decoded {
  // The height is kept without its sign. A top-down file and a bottom-up one of the same picture
  // therefore give the same record, and the tests need not care which it was.
  int width = 0, height = 0, bits = 0;
  std::vector<uint8_t> index;
  std::vector<uint32_t> rgb;  // 0x00RRGGBB
  // Entries the file does not give stay 0, which is black. The reader's filled-up table is
  // compared with these too, so a photo with 16 colours must come out with 240 black ones behind
  // them.
  uint32_t colours[256] = {};
};

// Meant for files the reader accepts, of 1, 4 or 8 bits: the headers, the table and uncompressed
// rows are read without asking whether the file is long enough. Empty comes back when compressed
// pixels fall outside the padded rows or above the top row.
std::optional<Decoded> decode(const std::vector<uint8_t>& f) {
  Decoded d;
  uint32_t bi_size = u32(f, 14), offbits = u32(f, 10), compression = u32(f, 30), clr_used = u32(f, 46);
  int32_t w = int32_t(u32(f, 18)), h = int32_t(u32(f, 22));
  d.bits = u16(f, 28);
  d.width = w;
  d.height = h < 0 ? -h : h;
  // A count of 0 means a full table, 2^bits entries. The loop also stops at 2^bits, so of 300
  // entries in an 8-bit file 256 are taken, while the rows are still found through bfOffBits.
  uint32_t n = clr_used ? clr_used : 1u << d.bits;
  for (uint32_t i = 0; i < n && i < (1u << d.bits); ++i) {
    const uint8_t* q = f.data() + 14 + bi_size + 4 * i;
    d.colours[i] = uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
  }
  // RLE data may skip pixels with a delta, an early end of line or an early end of bitmap. Those
  // keep index 0 and show the table's first colour, not the background.
  d.index.assign(size_t(d.width) * d.height, 0);
  // Columns in a row once it is filled up to 32 bits. Width 13 at 8 bits is 104 bits, rounded up
  // to 128, so 16 columns; at 4 bits it is 52, rounded up to 64, and again 16.
  const int room = int((size_t(d.width) * d.bits + 31) / 32 * 32 / d.bits);  // with the row's padding
  // Stores one pixel, turning a row counted from the bottom into one counted from the top. False
  // means outside the picture and ends the decoding; a column in the padding is dropped but still
  // counts as good, so with width 13 columns 13 to 15 pass and column 16 does not.
  auto set = [&](int x, int row_from_bottom, int v) {
    if (x < 0 || x >= room || row_from_bottom < 0 || row_from_bottom >= d.height) return false;
    if (x >= d.width) return true;
    d.index[size_t(d.height - 1 - row_from_bottom) * d.width + x] = uint8_t(v);
    return true;
  };
  if (compression == 0) {
    size_t stride = (size_t(d.width) * d.bits + 31) / 32 * 4;
    for (int r = 0; r < d.height; ++r) {
      const uint8_t* row = f.data() + offbits + r * stride;
      for (int x = 0; x < d.width; ++x) {
        // The leftmost pixel sits in the highest bits of a byte. At 4 bits, x = 3 starts at bit
        // 12: byte 1, shifted by 8 - 4 - 4 = 0, the low half. At 1 bit, x = 10 is byte 1 shifted
        // by 5. At 8 bits the shift is 0 and the mask keeps the whole byte.
        int bit = x * d.bits, v = (row[bit / 8] >> (8 - d.bits - bit % 8)) & ((1 << d.bits) - 1);
        set(x, h < 0 ? d.height - 1 - r : r, v);
      }
    }
  } else {
    // RLE8 (1) or RLE4 (2), following the published description of the codes.
    bool four = compression == 2;
    size_t p = offbits;
    int x = 0, y = 0;
    // In RLE4 the even pixels of a run take the high half of the byte and the odd ones the low
    // half, so a run of 5 with 0x12 is 1 2 1 2 1. In RLE8 the byte is the index itself.
    auto nibble = [&](uint8_t b, int i) { return four ? ((i % 2) ? b & 15 : b >> 4) : b; };
    // The end of the file ends the picture as well as the end code does, so data that stops after
    // its last line without a 0 1 still decodes.
    while (p + 1 < f.size()) {
      uint8_t a = f[p], b = f[p + 1];
      p += 2;
      if (a) {
        for (int i = 0; i < a; ++i)
          if (!set(x++, y, nibble(b, i))) return std::nullopt;
      } else if (b == 0) {
        // The row is not checked here. An end of line after the top row is harmless, and only a
        // pixel set beyond it makes the decoding fail.
        x = 0, ++y;
      } else if (b == 1) {
        break;
      } else if (b == 2) {
        // A delta moves right and up from the current place, and x is not set back to 0: from x =
        // 2, the bytes 3 0 lead to x = 5 on the same line.
        x += f[p], y += f[p + 1];
        p += 2;
      } else {
        // Absolute runs are filled up to an even number of bytes. Five RLE4 pixels take 3 bytes
        // and one of padding, so p moves on by 4; without that the padding would be read as the
        // next code.
        size_t bytes = four ? (b + 1) / 2 : b;
        for (int i = 0; i < b; ++i)
          if (!set(x++, y, nibble(f[p + (four ? i / 2 : i)], i))) return std::nullopt;
        p += bytes + (bytes % 2);
      }
    }
  }
  for (uint8_t i : d.index) d.rgb.push_back(d.colours[i]);
  return d;
}

constexpr uint32_t kBlue = 0x0000CC;  // the first photo's background by default

// Runs a headless show of the file as qvopic1.bmp and compares the screen, once
// the photo is in, with the decoded picture centred on the background.
void expect_shown(const std::vector<uint8_t>& file) {
  std::optional<Decoded> d = decode(file);
  // A failed ASSERT leaves this function only; a caller that loops over files goes on with its
  // next one.
  ASSERT_TRUE(d);
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  bmp::write("qvopic1.bmp", file);
  qvotest::Saver run;
  // Small pictures get a 320 x 240 screen, which leaves 76,800 pixels to compare for each file
  // instead of 786,432.
  const bool small = d->width <= 320 && d->height <= 240;
  const int W = small ? 320 : 1024, H = small ? 240 : 768;
  run.lines("screen " + std::to_string(W) + " " + std::to_string(H) + "\n");
  // When the space left over is odd, the smaller half goes to the left and the top: a width of 13
  // on 320 leaves 307, so the picture starts at column 153.
  const int ox = (W - d->width) / 2, oy = (H - d->height) / 2;
  // The show starts after the idle second, at 1000, and then takes 1 ms for each 8 x 8 tile, with
  // a part of a tile counting as a whole one. A 13 x 4 picture has 2 x 1 tiles and is in at 1002;
  // 640 x 480 has 80 x 60 and is in at 5800.
  const uint64_t in = 1000 + uint64_t((d->width + 7) / 8) * ((d->height + 7) / 8);
  bool checked = false;
  run.at(in + 2, [&] {
    checked = true;
    std::vector<uint32_t> s = qvo::headless::screen();
    // Wrong pixels are counted and reported once, since an EXPECT for each would print a failure
    // for every pixel of a bad picture.
    int wrong = 0;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        bool inside = x >= ox && y >= oy && x < ox + d->width && y < oy + d->height;
        uint32_t want = inside ? d->rgb[size_t(y - oy) * d->width + (x - ox)] : kBlue;
        wrong += s[size_t(y) * W + x] != want;
      }
    EXPECT_EQ(wrong, 0) << "pixels of the screen that are not the picture";
  });
  // The key comes 8 ms after the screen is compared and ends the show early, so the test need not
  // sit through the hold and the way out. The quit leaves it 90 ms to end.
  run.lines("at " + std::to_string(in + 10) + " key space\nat " + std::to_string(in + 100) + " quit\n");
  EXPECT_EQ(run.run(), 0);
  // The comparison runs in a callback. If the run ended before `in + 2`, nothing would have been
  // compared and the test would pass without this.
  EXPECT_TRUE(checked) << "the screen was never looked at";
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// Gives each test an empty folder as its current directory, so that photos go by their plain names
// as the reader gets them, and one record that the loads of a test share.
class PhotoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be an array that can be
    // written to.
    char tmpl[] = "/tmp/qvo-photo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::memset(&fi_, 0, sizeof fi_);
  }
  void TearDown() override {
    // The process steps out of the folder before it is removed. The allocator is then set back to
    // normal in case a test stopped while it was made to fail, which would reach into the tests
    // after it.
    chdir("/");
    std::system(("rm -rf " + dir_).c_str());
    qvo::testing::fail_global_alloc_after(-1);
  }

  // Loads the file and checks what every result must leave: a refusal holds
  // nothing and says why; an acceptance holds one unlocked block of the size
  // the file's header gives, in the form GDI draws: the header saying bottom-up
  // and uncompressed, the full table, then the decoded rows bottom row first.
  int load(const std::vector<uint8_t>& file, const char* name = "qvopic1.bmp") {
    // Callers must hold no memory block of their own, since the counts below are of the whole
    // process, and must pass a name of at most 15 characters, since the record is compared with
    // the whole name. The block is freed again before the return, so fi_.picture is not to be used
    // afterwards.
    bmp::write(name, file);
    size_t fds = open_files();
    int r = BitmapToPicture(&fi_, name);
    EXPECT_EQ(open_files(), fds) << "the file is closed";
    EXPECT_STREQ(fi_.filename, name);
    if (r == 0) {
      EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 0u) << "a refusal holds no block";
      EXPECT_NE(PhotoRefusal(), nullptr) << "a refusal says why";
      return 0;
    }
    // An acceptance also clears the reason an earlier refusal left, so the reason always belongs
    // to the last load.
    EXPECT_EQ(PhotoRefusal(), nullptr);
    EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 1u);
    uint32_t bi_size = u32(file, 14);
    // The 1024 bytes are room for 256 table entries of 4 bytes, whatever the depth. At 4 bits the
    // table takes 64 of them, the rows follow it directly, and the other 960 lie unused behind the
    // rows.
    uint32_t size = fi_.memory + bi_size + 1024;
    EXPECT_EQ(GlobalSize(fi_.picture), size);
    const auto* block = static_cast<const uint8_t*>(GlobalLock(fi_.picture));
    EXPECT_NE(block, nullptr);
    // GlobalUnlock returns false once the lock count is back at 0. One lock and one unlock get
    // there only if the reader held no lock when it returned.
    EXPECT_FALSE(GlobalUnlock(fi_.picture)) << "the reader left the block unlocked";
    std::optional<Decoded> d = decode(file);
    if (block && d) {
      BITMAPINFOHEADER h;
      std::memcpy(&h, block, sizeof h);
      EXPECT_EQ(h.biSize, bi_size);
      EXPECT_EQ(h.biWidth, d->width);
      EXPECT_EQ(h.biHeight, d->height) << "bottom-up";
      EXPECT_EQ(h.biCompression, BI_RGB);
      EXPECT_TRUE(h.biClrUsed == 0 || h.biClrUsed == 1u << d->bits) << "the whole table";
      uint32_t entries = 1u << d->bits;
      int wrong = 0;
      for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* q = block + bi_size + 4 * i;
        wrong += (uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0]) != d->colours[i];
        // The record keeps three bytes a colour, red first, while the table in the block keeps
        // four, blue first. Both must give the colour decoded from the file.
        wrong += (uint32_t(fi_.palette[3 * i]) << 16 | uint32_t(fi_.palette[3 * i + 1]) << 8 |
                  fi_.palette[3 * i + 2]) != d->colours[i];
      }
      EXPECT_EQ(wrong, 0) << "colours in the table or the record";
      const uint8_t* rows = block + bi_size + 4 * entries;
      size_t stride = (size_t(d->width) * d->bits + 31) / 32 * 4;
      EXPECT_EQ(fi_.memory, stride * d->height);
      wrong = 0;
      for (int y = 0; y < d->height; ++y)
        for (int x = 0; x < d->width; ++x) {
          // Row y counts from the top here and the block starts with the bottom row, so y = 0 is
          // the last row of the block.
          const uint8_t* row = rows + (d->height - 1 - y) * stride;
          int bit = x * d->bits, v = (row[bit / 8] >> (8 - d->bits - bit % 8)) & ((1 << d->bits) - 1);
          wrong += v != d->index[size_t(y) * d->width + x];
        }
      EXPECT_EQ(wrong, 0) << "pixels of the block";
    }
    EXPECT_EQ(GlobalFree(fi_.picture), 0);
    return r;
  }

  std::string dir_;
  FILEINFO fi_;
};

TEST_F(PhotoFileTest, RecordIsLaidOutAsStored) {
  // The name has the 16 bytes from 2 to 17, which is 15 characters and the terminating 0, with the
  // width directly behind it. A longer name copied whole would run into the width.
  static_assert(offsetof(FILEINFO, filename) == 2 && offsetof(FILEINFO, width) == 18 &&
                offsetof(FILEINFO, depth) == 20 && offsetof(FILEINFO, bits) == 22 &&
                offsetof(FILEINFO, memory) == 24 && offsetof(FILEINFO, palette) == 28);
  EXPECT_NE(PHOTO_MARKER, 0u);
  EXPECT_GT(PHOTO_MARKER, 256u) << "no bitmap writer puts this into biClrImportant";
}

// Small pictures with all the kinds of pixel rows there are.
std::vector<uint8_t> rle8_data() {
  // Thirteen columns, bottom row first. Row 0 is 5 + 3 + 5 pixels; row 1 is two, a jump to x = 5
  // and four more; the delta 2 1 at the start of row 2 leads to x = 2 of row 3, where 11 pixels
  // fill it to the end. Row 2 is never written and must come out as index 0.
  return {5, 7, 0, 3, 1,  2,   3, 0, 5,  9,  0,  0,         // runs and an odd absolute run, padded
          2, 1, 0, 2, 3,  0,   0, 4, 10, 11, 12, 13, 0, 0,  // a delta along the line
          0, 2, 2, 1, 11, 200, 0, 1};                       // a delta to the next line, the end
}
std::vector<uint8_t> rle4_data() {
  // Row 0 is 5 + 5 + 3 pixels, the five absolute ones taking 3 bytes and a padding byte. Row 1
  // starts at x = 6 and its 7 pixels reach the end. Row 2 has four pixels in two bytes, with no
  // padding, and its other nine stay index 0.
  return {5, 0x12, 0,    5,    0x34, 0x56, 0x70, 0, 3, 0xAB, 0, 0,  // runs of two nibbles, odd absolute
          0, 2,    6,    0,    7,    0xCD, 0,    0,                 // a delta, a run to the end of the line
          0, 4,    0xEF, 0x01, 0,    1};                            // the end before the last pixels
}

// Width 13 pads to 16 columns at both depths, and the run lengths in the cases are chosen around
// these two limits. The depth follows from the compression, so a case that wants the two to
// disagree changes `bits` afterwards.
bmp::Options rle(uint32_t compression, std::vector<uint8_t> data, int height = 4) {
  bmp::Options o;
  o.width = 13, o.height = height;
  o.bits = compression == BI_RLE8 ? 8 : 4;
  o.compression = compression;
  o.data = std::move(data);
  return o;
}

std::vector<uint8_t> with_data(std::vector<uint8_t> a, std::initializer_list<uint8_t> b) {
  a.insert(a.end(), b);
  return a;
}

// The file is kept as options and built when a test needs it. The reason must match PhotoRefusal()
// word for word, so a change to the reader's wording has to be made here too.
struct ReaderCase {
  const char* what;
  bmp::Options file;
  const char* refusal;  // null: shown
};

const std::vector<ReaderCase>& reader_cases() {
  // Built once and shared, so the reader test and the show test go through the same files, and a
  // case added here is checked by both. The named fields must stand in the order in which
  // bmp::Options declares them, or the list does not compile.
  static const std::vector<ReaderCase> cases = [] {
    // The function gives whole bytes, each of them several pixels below 8 bits. At 4 bits, byte 1
    // of row 0 is 7 * 37 = 259, kept as 3, which makes the pixels 0 and 3.
    auto bits = [](uint16_t b) {
      return [b](int x, int y) { return uint8_t((x * 7 + y * 13) * (b == 8 ? 1 : 37)); };
    };
    std::vector<ReaderCase> c = {
        // Shown.
        {"640 x 480, exact length", {}, nullptr},
        {"a longer file", {.width = 21, .height = 11, .extra = 1000}, nullptr},
        {"width 634 (rows of 636)", {.width = 634, .height = 5}, nullptr},
        {"width 1", {.width = 1, .height = 3}, nullptr},
        {"a gap behind the table", {.width = 21, .height = 11, .gap = 10}, nullptr},
        {"16 colours used", {.width = 21, .height = 11, .colours = 16}, nullptr},
        {"100 colours used", {.width = 21, .height = 11, .colours = 100}, nullptr},
        {"300 colours in the table", {.width = 21, .height = 11, .colours = 300}, nullptr},
        {"biClrUsed 0 means all", {.width = 21, .height = 11, .clr_used = 0}, nullptr},
        {"top-down", {.width = 21, .height = -11}, nullptr},
        {"top-down with a gap", {.width = 21, .height = -11, .colours = 100, .gap = 3}, nullptr},
        {"1 bit", {.width = 37, .height = 9, .bits = 1, .pixels = bits(1)}, nullptr},
        {"1 bit, one colour", {.width = 37, .height = 9, .bits = 1, .colours = 1, .pixels = bits(1)}, nullptr},
        {"4 bits", {.width = 21, .height = 11, .bits = 4, .pixels = bits(4)}, nullptr},
        {"4 bits, 5 colours", {.width = 21, .height = 11, .bits = 4, .colours = 5, .pixels = bits(4)}, nullptr},
        {"4 bits, top-down", {.width = 21, .height = -11, .bits = 4, .pixels = bits(4)}, nullptr},
        {"108-byte header", {.width = 21, .height = 11, .header = 108}, nullptr},
        {"124-byte header, 4 bits", {.width = 21, .height = 11, .bits = 4, .header = 124, .pixels = bits(4)},
         nullptr},
        {"RLE8", rle(BI_RLE8, rle8_data()), nullptr},
        {"RLE8 ending after its last line", rle(BI_RLE8, {13, 1, 0, 0, 13, 2, 0, 0}, 2), nullptr},
        {"RLE8 ending early", rle(BI_RLE8, {4, 1, 0, 1}), nullptr},
        {"RLE4", rle(BI_RLE4, rle4_data(), 3), nullptr},
        {"RLE8 as encoders write it",
         [] {
           bmp::Options o{.width = 37, .height = 11, .compression = BI_RLE8};
           // The first 20 columns of a row are alike and the 17 after them all differ from their
           // neighbours. The encoder therefore writes a run of 20 and an absolute run of 17 with a
           // padding byte, and both kinds meet in every row. The pixels must be set before rle8 is
           // called, which reads them.
           o.pixels = [](int x, int y) { return uint8_t(x < 20 ? y : x * 3 + (x % 4 == 0)); };
           o.data = bmp::rle8(o);
           return o;
         }(),
         nullptr},
        // As ImageMagick writes them: the rows' padding encoded too, and dropped.
        {"RLE8 runs past the end of a line", rle(BI_RLE8, with_data({14, 1, 0, 0}, {10, 2, 0, 4, 3, 4, 5, 6, 0, 1})),
         nullptr},
        {"RLE4 runs past the end of a line", rle(BI_RLE4, {7, 0x11, 9, 0x23, 0, 0, 0, 3, 0x45, 0x60, 0, 1}, 3),
         nullptr},
        // Refused, each for its reason.
        {"one byte short", {.width = 21, .height = 11, .extra = -1}, "cut short"},
        {"width 634, one byte short", {.width = 634, .height = 5, .extra = -1}, "cut short"},
        {"table cut inside an entry", {.width = 8, .height = 1, .rows = false, .extra = -2}, "cut short"},
        {"rows behind a gap the file lacks", {.width = 21, .height = 11, .gap = 10, .extra = -9}, "cut short"},
        {"bfOffBits past the end", {.width = 8, .height = 8, .offbits = 100000}, "cut short"},
        {"bfOffBits inside the table", {.width = 8, .height = 8, .offbits = 54 + 512}, "pixels inside the headers"},
        {"no marker", {.important = 0}, "not stamped"},
        {"256 important colours", {.important = 256}, "not stamped"},
        {"12-byte header", {.header = 12}, "an old or unknown BMP header"},
        {"header smaller than its fields", {.header = 20}, "an old or unknown BMP header"},
        {"header larger than any GDI draws", {.width = 8, .height = 8, .header = 128},
         "an old or unknown BMP header"},
        {"2 bits", {.width = 8, .height = 8, .bits = 2}, "an unusual number of bits per pixel"},
        {"0 bits, 65535 x 65535", {.width = 65535, .height = 65535, .bits = 0, .colours = 256, .rows = false},
         "an unusual number of bits per pixel"},
        {"16 bits", {.width = 8, .height = 8, .bits = 16}, "more than 8 bits per pixel"},
        {"24 bits with bytes to spare", {.width = 8, .height = 8, .bits = 24, .extra = 2000},
         "more than 8 bits per pixel"},
        {"32 bits", {.width = 8, .height = 8, .bits = 32}, "more than 8 bits per pixel"},
        {"bit fields", {.width = 8, .height = 8, .compression = 3}, "compressed in a way not read"},
        {"RLE8 of 4 bits", [] { auto o = rle(BI_RLE8, {13, 1, 0, 1}); o.bits = 4; return o; }(),
         "compressed in a way not read"},
        {"RLE4 of 8 bits", [] { auto o = rle(BI_RLE4, {13, 1, 0, 1}); o.bits = 8; return o; }(),
         "compressed in a way not read"},
        {"RLE top-down", [] { auto o = rle(BI_RLE8, {13, 1, 0, 1}); o.height = -4; return o; }(),
         "compressed in a way not read"},
        {"width 0", {.width = 0, .height = 8}, "an impossible size"},
        {"height 0", {.width = 8, .height = 0}, "an impossible size"},
        {"negative width", {.width = -8, .height = 8, .rows = false}, "an impossible size"},
        {"width 32768", {.width = 32768, .height = 1}, "too large"},
        {"height 40000", {.width = 1, .height = 40000}, "too large"},
        {"width beyond 16 bits", {.width = 65536 + 16, .height = 2, .rows = false}, "too large"},
        {"RLE8 claiming 30000 x 3000", [] { auto o = rle(BI_RLE8, {0, 1}); o.width = 30000, o.height = 3000; return o; }(),
         "too large"},
        {"RLE8 run past the padded line", rle(BI_RLE8, {17, 1, 0, 1}), "compressed pixels outside the picture"},
        {"RLE8 absolute run past the padded line",
         rle(BI_RLE8, with_data({10, 1}, {0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 0, 1})),
         "compressed pixels outside the picture"},
        {"RLE8 delta past the picture", rle(BI_RLE8, {0, 2, 0, 4, 1, 1, 0, 1}),
         "compressed pixels outside the picture"},
        {"RLE8 delta past the padded line", rle(BI_RLE8, {0, 2, 17, 0, 0, 1}),
         "compressed pixels outside the picture"},
        {"RLE8 a line too many", rle(BI_RLE8, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 1}),
         "compressed pixels outside the picture"},
        {"RLE4 run past the padded line", rle(BI_RLE4, {7, 0x11, 10, 0x22, 0, 1}, 3),
         "compressed pixels outside the picture"},
        {"RLE8 cut inside a run", rle(BI_RLE8, {13, 1, 0, 0, 5}), "cut short"},
        {"RLE8 cut inside an absolute run", rle(BI_RLE8, {0, 5, 1, 2}), "cut short"},
        {"RLE8 cut inside a delta", rle(BI_RLE8, {0, 2, 1}), "cut short"},
        {"RLE4 cut inside its padding", rle(BI_RLE4, {0, 3, 0x12}, 3), "cut short"},
        {"RLE8 ending inside the picture", rle(BI_RLE8, {13, 1, 0, 0, 13, 1}), "cut short"},
    };
    return c;
  }();
  return cases;
}

TEST_F(PhotoFileTest, ReaderShowsRightOrRefusesWithAReason) {
  for (const ReaderCase& c : reader_cases()) {
    SCOPED_TRACE(c.what);
    // The record is cleared so that nothing an earlier case left in it can pass for the result of
    // this one.
    std::memset(&fi_, 0, sizeof fi_);
    std::vector<uint8_t> file = bmp::make(c.file);
    int r = load(file);
    EXPECT_EQ(r, c.refusal ? 0 : 1);
    // The reason is compared only after a refusal. A file taken by mistake has none, and the line
    // above has already reported it.
    if (c.refusal && !r) {
      EXPECT_STREQ(PhotoRefusal(), c.refusal);
    }
  }
}

// What the presenter and the dissolves make of each accepted file, pixel for pixel.
TEST(PhotoShow, EveryAcceptedFileIsDrawnAsItsFileMeansIt) {
  for (const ReaderCase& c : reader_cases()) {
    if (c.refusal) continue;
    SCOPED_TRACE(c.what);
    expect_shown(bmp::make(c.file));
  }
}

TEST_F(PhotoFileTest, TheStandardPhotoInNumbers) {
  std::vector<uint8_t> file = bmp::make({});
  // 14 + 40 bytes of headers, 1024 of table and 640 * 480 = 307,200 of pixels. The block lacks
  // just the 14 bytes of the file header, hence 308,264.
  ASSERT_EQ(file.size(), 308278u);
  ASSERT_EQ(load(file), 1);
  EXPECT_EQ(fi_.memory, 307200u);
  EXPECT_EQ(fi_.memory + 40 + 1024, 308264u);
  // The block is the file from offset 14 on, then the room of the table.
  bmp::write("qvopic1.bmp", file);
  // load() has freed its block, so the file is loaded once more to look inside. The comparison
  // byte for byte works because this file is bottom-up, uncompressed and has all 256 entries, so
  // the reader has nothing to convert.
  ASSERT_EQ(BitmapToPicture(&fi_, "qvopic1.bmp"), 1);
  const auto* block = static_cast<const uint8_t*>(GlobalLock(fi_.picture));
  EXPECT_EQ(std::memcmp(block, file.data() + 14, file.size() - 14), 0);
  GlobalUnlock(fi_.picture);
  GlobalFree(fi_.picture);
}

TEST_F(PhotoFileTest, ShortAndForeignFiles) {
  std::vector<uint8_t> photo = bmp::make({});
  // The lengths lie on both sides of each header's end. Below 14 bytes it is no BMP at all; from
  // 14 on the BM is there and the file counts as cut short, even at 54, where both headers are
  // whole but the table is missing.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* refusal;
  } cases[] = {
      {"empty", {}, "not a BMP file"},
      {"13 bytes", std::vector<uint8_t>(photo.begin(), photo.begin() + 13), "not a BMP file"},
      {"the file header alone", std::vector<uint8_t>(photo.begin(), photo.begin() + 14), "cut short"},
      {"30 bytes", std::vector<uint8_t>(photo.begin(), photo.begin() + 30), "cut short"},
      {"53 bytes", std::vector<uint8_t>(photo.begin(), photo.begin() + 53), "cut short"},
      {"54 bytes", std::vector<uint8_t>(photo.begin(), photo.begin() + 54), "cut short"},
      {"not BM",
       [&] {
         auto b = photo;
         b[1] = 'A';
         return b;
       }(),
       "not a BMP file"},
      {"text", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}, "not a BMP file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load(c.bytes), 0);
    EXPECT_STREQ(PhotoRefusal(), c.refusal);
  }
}

// The name is put into the record before anything can fail, so it is there for a message even when
// the file cannot be opened.
TEST_F(PhotoFileTest, MissingFileKeepsItsName) {
  size_t fds = open_files();
  EXPECT_EQ(BitmapToPicture(&fi_, "qvopic4.bmp"), 0);
  EXPECT_STREQ(fi_.filename, "qvopic4.bmp");
  EXPECT_STREQ(PhotoRefusal(), "missing or unreadable");
  EXPECT_EQ(open_files(), fds);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 0u);
}

TEST_F(PhotoFileTest, LongNameIsCutToTheRecord) {
  const char* name = "a-photo-with-a-long-name.bmp";
  bmp::write(name, bmp::make({.width = 8, .height = 8}));
  // This calls the reader directly, since load() expects the record to hold the whole name.
  ASSERT_EQ(BitmapToPicture(&fi_, name), 1) << "the file is opened by its whole name";
  EXPECT_EQ(std::string(fi_.filename), std::string(name, 15));
  EXPECT_EQ(fi_.width, 8) << "nothing written past the name";
  GlobalFree(fi_.picture);
}

TEST_F(PhotoFileTest, MemoryRunningOutHoldsNothing) {
  // One file is copied as it is and the other has to be decoded, so both ways through the reader
  // meet the failure. The second load shows that it leaves nothing behind that would stop a later
  // one.
  for (auto file : {bmp::make({}), bmp::make(rle(BI_RLE8, rle8_data()))}) {
    qvo::testing::fail_global_alloc_after(0);
    EXPECT_EQ(load(file), 0);
    EXPECT_STREQ(PhotoRefusal(), "out of memory");
    qvo::testing::fail_global_alloc_after(-1);
    EXPECT_EQ(load(file), 1);
  }
}

// A file rewritten while it loads: its header flips between two photos of very
// different sizes, and between a photo and a forged header. Every load either
// refuses or gives a record and a block that agree with each other, and the block
// is drawn (under the sanitizer a reach past it would show).
class RewrittenPhotoTest : public PhotoFileTest {
 protected:
  void SetUp() override {
    // The base comes first, because it makes the folder that the photo below is written to.
    PhotoFileTest::SetUp();
    std::vector<uint8_t> forged = small_;
    uint32_t huge = 30000;
    // biWidth lies at 14 + 4 and biBitCount at 14 + 14. The forged header asks for 30000 columns
    // of 24 bits over the few bytes of the small photo, so sizes taken from it after the checks
    // would reach far past the block.
    std::memcpy(forged.data() + 18, &huge, 4);  // biWidth
    forged[28] = 24;                            // biBitCount
    heads_ = {small_, wide_, forged};
    bmp::write("qvopic1.bmp", small_);
    // Kept open and written in place, without being cut to length. The reader's own descriptor
    // sees each change, and the file stays as long as the small photo, 5238 bytes, which also
    // covers the 706 of the wide one.
    fd_ = open("qvopic1.bmp", O_WRONLY);
    ASSERT_GE(fd_, 0);
    dc_ = CreateCompatibleDC(0);
    BITMAPINFOHEADER surface{40, 80, 80, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    target_ = CreateDIBitmap(dc_, &surface, 0, nullptr, nullptr, DIB_RGB_COLORS);
    ASSERT_NE(target_, 0);
    old_ = SelectObject(dc_, target_);
  }
  void TearDown() override {
    // The hook goes first, as it refers to variables of a test that has ended. The old bitmap then
    // goes back into the DC, because GDI does not delete one that is still selected.
    qvo::testing::on_file_read(nullptr);
    if (dc_) {
      SelectObject(dc_, old_);
      DeleteObject(target_);
      DeleteDC(dc_);
    }
    if (fd_ >= 0) close(fd_);
    PhotoFileTest::TearDown();
  }
  // The headers and what follows them, as far as the largest header reaches.
  void put(const std::vector<uint8_t>& head) const {
    ASSERT_EQ(pwrite(fd_, head.data(), kHead, 0), ssize_t(kHead));
  }
  // Loads the file, checks what it gave and draws it; whether it loaded.
  bool load_and_draw() {
    if (!BitmapToPicture(&fi_, "qvopic1.bmp")) {
      EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 0u) << "a refusal holds no block";
      return false;
    }
    EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 1u);
    const auto* block = static_cast<uint8_t*>(GlobalLock(fi_.picture));
    BITMAPINFOHEADER h;
    std::memcpy(&h, block, sizeof h);
    uint32_t stride = (uint32_t(fi_.width) * fi_.bits + 31) / 32 * 4;
    // The record's fields are held against the block's header and the block's real size. A size
    // taken from one version of the file and a depth from another would show here, and nothing is
    // drawn from a block that fails.
    bool agree = h.biWidth == fi_.width && h.biHeight == fi_.depth && h.biBitCount == fi_.bits &&
                 fi_.bits <= 8 && fi_.memory == stride * fi_.depth &&
                 GlobalSize(fi_.picture) == fi_.memory + h.biSize + 1024;
    EXPECT_TRUE(agree) << "the record says " << fi_.width << " x " << fi_.depth << " x " << fi_.bits << ", "
                       << fi_.memory << " bytes; the block " << h.biWidth << " x " << h.biHeight << " x "
                       << h.biBitCount << ", " << GlobalSize(fi_.picture) << " bytes";
    if (agree)
      StretchDIBits(dc_, 0, 0, 80, 80, 0, 0, fi_.width, fi_.depth, block + h.biSize + (4u << fi_.bits),
                    reinterpret_cast<const BITMAPINFO*>(block), DIB_RGB_COLORS, SRCCOPY);
    GlobalUnlock(fi_.picture);
    GlobalFree(fi_.picture);
    return true;
  }

  // The file header and the largest info header, 138 bytes. For a photo with the 40-byte header
  // this also covers the first 21 table entries, so its colours may be mixed as well; only sizes
  // are checked.
  static constexpr size_t kHead = 14 + 124;
  std::vector<uint8_t> small_ = bmp::make({.width = 8, .height = 8, .extra = 4096});
  std::vector<uint8_t> wide_ = bmp::make({.width = 64, .height = 70, .bits = 1, .header = 124});
  std::vector<std::vector<uint8_t>> heads_;
  int fd_ = -1;
  HDC dc_ = 0;
  HBITMAP target_ = 0;
  HGDIOBJ old_ = 0;
};

// Before each read of a load in turn, the file is rewritten once, from each of
// the three headers to each other one.
TEST_F(RewrittenPhotoTest, AtEachReadOfTheLoadNeverGivesABlockUnlikeItsRecord) {
  int loaded = 0, refused = 0;
  for (size_t from = 0; from < heads_.size(); ++from)
    for (size_t to = 0; to < heads_.size(); ++to) {
      if (to == from) continue;
      // Read 0 is before the load's first: the file is the other one throughout.
      for (int at = 0;; ++at) {
        SCOPED_TRACE("header " + std::to_string(from) + " rewritten with " + std::to_string(to) +
                     " before read " + std::to_string(at));
        // The starting header is written before the hook is set, so each round begins from the
        // same file whatever the last one left.
        put(heads_[from]);
        int reads = 0;
        bool rewritten = false;
        qvo::testing::on_file_read([&](int) {
          if (reads++ == at) {
            put(heads_[to]);
            rewritten = true;
          }
        });
        (load_and_draw() ? loaded : refused)++;
        qvo::testing::on_file_read(nullptr);
        // If a load makes three reads, rounds 0, 1 and 2 rewrite the file and round 3 does not,
        // which ends the loop. The number of reads need not be known here and may change with the
        // reader.
        if (!rewritten) break;  // past the load's last read
        ASSERT_LT(at, 16) << "a load of a small photo takes no more reads than that";
      }
    }
  // Both outcomes must turn up. If each load were refused, no block would ever have been compared
  // with its record.
  EXPECT_GT(loaded, 0);
  EXPECT_GT(refused, 0);
}

// The same from a writer of its own, at whatever points the machine gives it:
// that can also land inside a read.
TEST_F(RewrittenPhotoTest, FromAnotherThreadNeverGivesABlockUnlikeItsRecord) {
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // It writes without a pause, so a load may see a different header at each read. The result is
    // not checked, since ASSERT works only by leaving the function it stands in and would not stop
    // the test.
    for (size_t i = 0; !stop; ++i) pwrite(fd_, heads_[i % heads_.size()].data(), kHead, 0);
  });
  int loaded = 0;
  // Stops at the first failure, so that one disagreement is not reported thousands of times. How
  // many loads succeed is up to chance, and the test asks for one at least.
  for (int i = 0; i < 3000 && !HasFailure(); ++i) loaded += load_and_draw();
  // The flag must be set before the join, or the thread would never end, and the join must come
  // before TearDown closes the descriptor it writes to.
  stop = true;
  flipper.join();
  EXPECT_GT(loaded, 0) << "no load got as far as its checks";
}

// Files made by the tools people use, stamped by qvomod, then shown with the
// colours the tool was given.
TEST_F(PhotoFileTest, FilesOfImageMagickAndPillowStampedByTheTool) {
  const bool magick = std::system("command -v convert >/dev/null 2>&1") == 0;
  const bool pillow = std::system("/usr/bin/python3 -c 'import PIL' >/dev/null 2>&1") == 0;
  if (!magick || !pillow) GTEST_SKIP() << "ImageMagick or Pillow is not installed";
  const std::string qvomod = std::string(QVO_BINARY_DIR) + "/markertool/qvomod";
  // A missing ImageMagick or Pillow skips the test, but a missing qvomod fails it.
  ASSERT_EQ(access(qvomod.c_str(), X_OK), 0) << qvomod << " is built with the tests";

  // 200 different colours over a 61 x 40 picture, in runs as photos have them.
  constexpr int kW = 61, kH = 40;
  auto rgb = [](int x, int y) {
    // The first component is i itself, so no two of the 200 colours are alike, and they fit a
    // table of 256 without being merged. Pixel (7, 2) has i = 2 + 10 = 12 and the colour 12, 188,
    // 243, where 12 * 37 = 444 is kept as 188.
    int i = ((x / 3) + y * 5) % 200;
    return std::array<uint8_t, 3>{uint8_t(i), uint8_t(i * 37), uint8_t(255 - i)};
  };
  std::string ppm = "P6 " + std::to_string(kW) + " " + std::to_string(kH) + " 255\n";
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (uint8_t c : rgb(x, y)) ppm.push_back(char(c));
  bmp::write("in.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end()));
  ASSERT_EQ(std::system(
                "convert in.ppm -colors 256 qvopic1.bmp && "
                "convert in.ppm -type Palette -compress None BMP3:qvopic2.bmp && "
                "convert in.ppm -type Palette -compress None qvopic3.bmp && "
                "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('in.ppm'); "
                "im.quantize(200).save('qvopic4.bmp'); "
                "im.convert('L').point(lambda v: 255 if v > 100 else 0).convert('1').save('qvopic5.bmp')\""),
            0);
  ASSERT_EQ(std::system(("env -u DISPLAY -u QVO_DRIVER " + qvomod + " >/dev/null 2>&1").c_str()), 0);
  // These four checks are about the tools and not the reader: they make sure that the files really
  // are the RLE8, 40-byte, larger-header and 1-bit kinds this test is for. Byte 14 is the low byte
  // of biSize, which is enough for sizes up to 255.
  EXPECT_EQ(u32(bmp::read("qvopic1.bmp"), 30), BI_RLE8) << "ImageMagick's default for 256 colours";
  EXPECT_EQ(bmp::read("qvopic2.bmp")[14], 40) << "BMP3 has the 40-byte header";
  EXPECT_GT(bmp::read("qvopic3.bmp")[14], 40) << "the default is a larger header";
  EXPECT_EQ(u16(bmp::read("qvopic5.bmp"), 28), 1) << "Pillow's mode 1";

  for (const char* name : {"qvopic1.bmp", "qvopic2.bmp", "qvopic3.bmp", "qvopic4.bmp"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> file = bmp::read(name);
    ASSERT_EQ(load(file, name), 1) << PhotoRefusal();
    std::optional<Decoded> d = decode(file);
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        auto want = rgb(x, y);
        // Compares the decoder with the colours the picture was made from. load() and
        // expect_shown() measure the reader against the decoder, so this is what ties both to the
        // real picture.
        wrong += d->rgb[size_t(y) * kW + x] != (uint32_t(want[0]) << 16 | uint32_t(want[1]) << 8 | want[2]);
      }
    EXPECT_EQ(wrong, 0) << "pixels in a colour the tool was not given";
    expect_shown(file);
  }
  // The black and white file was reduced by a threshold and no longer has the colours of rgb(), so
  // it is measured against its own decoding only.
  std::vector<uint8_t> bw = bmp::read("qvopic5.bmp");
  ASSERT_EQ(load(bw, "qvopic5.bmp"), 1) << PhotoRefusal();
  expect_shown(bw);
}

}  // namespace
