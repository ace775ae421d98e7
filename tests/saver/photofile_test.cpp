// The photo reader on real files: what it accepts, the block it builds, and that
// every refusal leaves no block and no open file behind.
#include "saver/photofile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/handles.h"
#include "platform/headless.h"
#include "saver/bmp_writer.h"
#include "saver/photo_marker.h"

namespace {

size_t open_files() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class PhotoFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvo-photo-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    std::memset(&fi_, 0, sizeof fi_);
  }
  void TearDown() override {
    chdir("/");
    std::system(("rm -rf " + dir_).c_str());
    qvo::testing::fail_global_alloc_after(-1);
  }

  // Loads the file and checks what every result must leave: a refusal holds
  // nothing; an acceptance holds one unlocked block with the file's bytes.
  int load(const std::vector<uint8_t>& file, const char* name = "qvopic1.bmp") {
    bmp::write(name, file);
    size_t fds = open_files();
    int r = BitmapToPicture(&fi_, name);
    EXPECT_EQ(open_files(), fds) << "the file is closed";
    EXPECT_STREQ(fi_.filename, name);
    if (r == 0) {
      EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 0u) << "a refusal holds no block";
      return 0;
    }
    EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 1u);
    uint32_t bi_size;
    std::memcpy(&bi_size, file.data() + 14, 4);
    uint32_t size = fi_.memory + bi_size + 1024;
    EXPECT_EQ(GlobalSize(fi_.picture), size);
    const auto* block = static_cast<const uint8_t*>(GlobalLock(fi_.picture));
    EXPECT_NE(block, nullptr);
    EXPECT_FALSE(GlobalUnlock(fi_.picture)) << "the reader left the block unlocked";
    if (block) {
      EXPECT_EQ(std::memcmp(block, file.data() + 14, size), 0) << "the file from offset 14";
    }
    EXPECT_EQ(GlobalFree(fi_.picture), 0);
    return r;
  }

  void expect_palette(int entries) {
    for (int i = 0; i < entries; ++i) {
      RGBQUAD q = bmp::colour(i);
      ASSERT_EQ(fi_.palette[3 * i], q.rgbRed) << i;
      ASSERT_EQ(fi_.palette[3 * i + 1], q.rgbGreen) << i;
      ASSERT_EQ(fi_.palette[3 * i + 2], q.rgbBlue) << i;
    }
  }

  std::string dir_;
  FILEINFO fi_;
};

TEST_F(PhotoFileTest, RecordIsLaidOutAsStored) {
  static_assert(offsetof(FILEINFO, filename) == 2 && offsetof(FILEINFO, width) == 18 &&
                offsetof(FILEINFO, depth) == 20 && offsetof(FILEINFO, bits) == 22 &&
                offsetof(FILEINFO, memory) == 24 && offsetof(FILEINFO, palette) == 28);
  EXPECT_NE(PHOTO_MARKER, 0u);
  EXPECT_GT(PHOTO_MARKER, 256u) << "no bitmap writer puts this into biClrImportant";
}

TEST_F(PhotoFileTest, Acceptance) {
  struct Case {
    const char* what;
    bmp::Options file;
    int result;
    uint32_t memory;  // when accepted
  } cases[] = {
      {"640 x 480, exact length", {}, 1, 307200},
      {"one byte short", {.extra = -1}, 0, 0},
      {"a longer file", {.extra = 1000}, 1, 307200},
      {"width 634 (rows of 636)", {.width = 634}, 1, 636 * 480},
      {"width 637 (rows of 640)", {.width = 637}, 1, 640 * 480},
      {"width 639", {.width = 639}, 1, 640 * 480},
      {"width 1", {.width = 1, .height = 3}, 1, 4 * 3},
      {"width 634, one byte short", {.width = 634, .extra = -1}, 0, 0},
      {"no marker", {.important = 0}, 0, 0},
      {"256 important colours", {.important = 256}, 0, 0},
      {"12-byte header", {.header = 12}, 0, 0},
      {"header smaller than its fields", {.header = 20}, 0, 0},
      {"108-byte header", {.header = 108}, 1, 307200},
      {"124-byte header", {.header = 124}, 1, 307200},
      {"4-bit, exact length", {.bits = 4}, 0, 0},
      {"4-bit with room for a full table", {.bits = 4, .extra = 960}, 1, 320 * 480},
      {"24-bit, exact length", {.bits = 24}, 0, 0},
      {"top-down", {.height = -480}, 0, 0},
      {"RLE8 compressed", {.compression = 1}, 0, 0},
      {"width that wrapped a 16-bit sum", {.width = 65530, .height = 1, .rows = false}, 0, 0},
      {"rows of more than 4 GB", {.width = 65535, .height = 65535, .bits = 32, .rows = false}, 0, 0},
      {"width beyond 16 bits", {.width = 65536 + 16, .height = 2}, 0, 0},
      {"table cut inside an entry", {.width = 8, .height = 1, .rows = false, .extra = -2}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(&fi_, 0, sizeof fi_);
    std::vector<uint8_t> file = bmp::make(c.file);
    ASSERT_EQ(load(file), c.result);
    if (c.result) {
      EXPECT_EQ(fi_.memory, c.memory);
      EXPECT_EQ(fi_.width, uint16_t(c.file.width));
      EXPECT_EQ(fi_.depth, uint16_t(c.file.height));
      EXPECT_EQ(fi_.bits, c.file.bits);
      expect_palette(1 << c.file.bits);
    }
  }
}

TEST_F(PhotoFileTest, TheStandardPhotoInNumbers) {
  std::vector<uint8_t> file = bmp::make({});
  ASSERT_EQ(file.size(), 308278u);
  ASSERT_EQ(load(file), 1);
  EXPECT_EQ(fi_.memory, 307200u);
  EXPECT_EQ(fi_.memory + 40 + 1024, 308264u);
  expect_palette(256);
}

TEST_F(PhotoFileTest, PaletteOnTheWayToARefusal) {
  // A 4-bit photo leaves its 16 colours; a 24-bit one leaves the palette alone.
  std::memset(fi_.palette, 0x77, sizeof fi_.palette);
  ASSERT_EQ(load(bmp::make({.bits = 4})), 0);
  expect_palette(16);
  EXPECT_EQ(fi_.palette[3 * 16], 0x77);
  std::memset(fi_.palette, 0x77, sizeof fi_.palette);
  ASSERT_EQ(load(bmp::make({.bits = 24})), 0);
  EXPECT_EQ(fi_.bits, 24);
  for (uint8_t b : fi_.palette) ASSERT_EQ(b, 0x77);
}

TEST_F(PhotoFileTest, ShortAndForeignFiles) {
  std::vector<uint8_t> photo = bmp::make({});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"13 bytes", std::vector<uint8_t>(photo.begin(), photo.begin() + 13)},
      {"the file header alone", std::vector<uint8_t>(photo.begin(), photo.begin() + 14)},
      {"30 bytes", std::vector<uint8_t>(photo.begin(), photo.begin() + 30)},
      {"53 bytes", std::vector<uint8_t>(photo.begin(), photo.begin() + 53)},
      {"54 bytes", std::vector<uint8_t>(photo.begin(), photo.begin() + 54)},
      {"not BM",
       [&] {
         auto b = photo;
         b[1] = 'A';
         return b;
       }()},
      {"text", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load(c.bytes), 0);
  }
}

TEST_F(PhotoFileTest, MissingFileKeepsItsName) {
  size_t fds = open_files();
  EXPECT_EQ(BitmapToPicture(&fi_, "qvopic4.bmp"), 0);
  EXPECT_STREQ(fi_.filename, "qvopic4.bmp");
  EXPECT_EQ(open_files(), fds);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Memory), 0u);
}

TEST_F(PhotoFileTest, LongNameIsCutToTheRecord) {
  const char* name = "a-photo-with-a-long-name.bmp";
  bmp::write(name, bmp::make({.width = 8, .height = 8}));
  ASSERT_EQ(BitmapToPicture(&fi_, name), 1) << "the file is opened by its whole name";
  EXPECT_EQ(std::string(fi_.filename), std::string(name, 15));
  EXPECT_EQ(fi_.width, 8) << "nothing written past the name";
  GlobalFree(fi_.picture);
}

TEST_F(PhotoFileTest, MemoryRunningOutHoldsNothing) {
  qvo::testing::fail_global_alloc_after(0);
  EXPECT_EQ(load(bmp::make({})), 0);
  qvo::testing::fail_global_alloc_after(-1);
  EXPECT_EQ(load(bmp::make({})), 1);
}

// ImageMagick's own files: one written as BMP3, one with its default header,
// both stamped by qvomod, then shown with the colours ImageMagick put in.
TEST_F(PhotoFileTest, ImageMagickFilesStampedByTheTool) {
  if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick is not installed";
  const std::string qvomod = std::string(QVO_BINARY_DIR) + "/markertool/qvomod";
  ASSERT_EQ(access(qvomod.c_str(), X_OK), 0) << qvomod << " is built with the tests";

  // 256 different colours over a 60 x 40 picture, rows not a multiple of 8 long.
  constexpr int kW = 60, kH = 40;
  auto rgb = [](int x, int y) {
    int i = (x + y * kW) % 256;
    return std::array<uint8_t, 3>{uint8_t(i), uint8_t(i * 37), uint8_t(255 - i)};
  };
  std::string ppm = "P6 " + std::to_string(kW) + " " + std::to_string(kH) + " 255\n";
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (uint8_t c : rgb(x, y)) ppm.push_back(char(c));
  bmp::write("in.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end()));
  ASSERT_EQ(std::system("convert in.ppm -type Palette -compress None BMP3:qvopic1.bmp && "
                        "convert in.ppm -type Palette -compress None qvopic2.bmp"),
            0);
  ASSERT_EQ(std::system(("env -u DISPLAY -u QVO_DRIVER " + qvomod + " >/dev/null 2>&1").c_str()), 0);

  for (const char* name : {"qvopic1.bmp", "qvopic2.bmp"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> file = bmp::read(name);
    ASSERT_EQ(BitmapToPicture(&fi_, name), 1);
    EXPECT_EQ(fi_.width, kW);
    EXPECT_EQ(fi_.depth, kH);
    uint32_t bi_size;
    std::memcpy(&bi_size, file.data() + 14, 4);
    const auto* block = static_cast<const uint8_t*>(GlobalLock(fi_.picture));
    const uint8_t* rows = block + bi_size + 1024;
    int wrong = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        uint8_t i = rows[(kH - 1 - y) * bmp::row_bytes(kW, 8) + x];
        auto want = rgb(x, y);
        wrong += std::memcmp(&fi_.palette[3 * i], want.data(), 3) != 0;
      }
    EXPECT_EQ(wrong, 0) << "pixels shown in a colour ImageMagick did not write";
    GlobalUnlock(fi_.picture);
    GlobalFree(fi_.picture);
  }
  EXPECT_EQ(bmp::read("qvopic1.bmp")[14], 40) << "BMP3 has the 40-byte header";
  EXPECT_GT(bmp::read("qvopic2.bmp")[14], 40) << "the default is a larger header";
}

}  // namespace
