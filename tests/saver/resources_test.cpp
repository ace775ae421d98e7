// The resources built into qvosaver: what the background painter, the window
// classes and the About dialog load, checked byte for byte where the format binds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <vector>

#include "platform/windows.h"
#include "photo/marker.h"
#include "photo/photofile.h"

namespace {

constexpr HINSTANCE kInst = 1;

// A loaded and locked resource, released at the end of the scope.
class Held {
 public:
  // The members initialise in the order they are declared, so res_ is found before mem_ loads it.
  // A name that isn't found isn't reported here: the tests assert that data() is not null before
  // they read anything through it.
  Held(LPCSTR name, LPCSTR type) : res_(FindResource(kInst, name, type)), mem_(LoadResource(kInst, res_)) {
    data_ = static_cast<const uint8_t*>(LockResource(mem_));
  }
  // The lock is undone before the memory it was taken on is released, and each step is skipped
  // when its own part of the load gave nothing.
  ~Held() {
    if (data_) GlobalUnlock(mem_);
    if (mem_) FreeResource(mem_);
  }
  const uint8_t* data() const { return data_; }
  DWORD size() const { return SizeofResource(kInst, res_); }
  // A bitmap or icon resource starts straight at the info header, with no file header before it.
  // Call this only once data() is known not to be null.
  const BITMAPINFOHEADER& header() const { return *reinterpret_cast<const BITMAPINFOHEADER*>(data_); }

 private:
  // Keep res_ above mem_: the constructor's LoadResource call reads it.
  HRSRC res_;
  HGLOBAL mem_;
  const uint8_t* data_ = nullptr;
};

// One expected picture: its resource id, a label used only in messages, and its average red, green
// and blue on a 0 to 255 scale.
struct Wallpaper {
  uint16_t id;
  const char* label;
  double r, g, b;
};

TEST(Resources, WallpapersArePacked256ColourBitmapsOfTheirCharacter) {
  const Wallpaper walls[] = {
      {1701, "Sky", 192, 156, 218},
      {1702, "Weave", 255, 136, 195},
      {1703, "Swirls", 255, 88, 88},
      {1704, "Blend", 103, 147, 181},
  };
  for (const Wallpaper& w : walls) {
    SCOPED_TRACE(w.label);
    Held bmp(MAKEINTRESOURCE(w.id), RT_BITMAP);
    ASSERT_NE(bmp.data(), nullptr);
    // 40 bytes of header, 256 palette entries of 4 bytes and 320 * 240 pixels: 40 + 1024 + 76800 =
    // 77864. This is an ASSERT because the loop below reads that far.
    ASSERT_EQ(bmp.size(), 77864u);
    const BITMAPINFOHEADER& h = bmp.header();
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 320);
    EXPECT_EQ(h.biHeight, 240);
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 8);
    EXPECT_EQ(h.biCompression, BI_RGB);
    EXPECT_EQ(h.biSizeImage, 76800u);
    // At 8 bits a count of 0 means the full 256 entries, so either value puts the pixels 1024
    // bytes after the palette starts.
    EXPECT_TRUE(h.biClrUsed == 0 || h.biClrUsed == 256);

    auto* table = reinterpret_cast<const RGBQUAD*>(bmp.data() + 40);
    const uint8_t* bits = bmp.data() + 40 + 1024;
    double r = 0, g = 0, b = 0;
    std::set<uint8_t> used;
    // A width of 320 is already a multiple of 4, so rows carry no padding and the pixels can be
    // walked as one run. Row order doesn't matter to an average.
    for (int i = 0; i < 76800; ++i) {
      const RGBQUAD& c = table[bits[i]];
      r += c.rgbRed, g += c.rgbGreen, b += c.rgbBlue;
      used.insert(bits[i]);
    }
    r /= 76800, g /= 76800, b /= 76800;
    std::printf("wallpaper %u %-6s average %.1f %.1f %.1f, %zu colours\n", w.id, w.label, r, g, b,
                used.size());
    EXPECT_NEAR(r, w.r, 10);
    EXPECT_NEAR(g, w.g, 10);
    EXPECT_NEAR(b, w.b, 10);
    EXPECT_GE(used.size(), 128u) << "a smooth picture, not a few flat colours";
  }
}

TEST(Resources, IconIsA32BitFramedPictureFoundByName) {
  // Names match whatever their case, and "#1" is the text form of integer id 1. Both comparisons
  // would also hold if nothing were found, which the null check on the data below rules out.
  EXPECT_EQ(FindResource(kInst, "PixavellScrn", RT_ICON), FindResource(kInst, "pixavellSCRN", RT_ICON));
  EXPECT_EQ(FindResource(kInst, "PixavellScrn", RT_ICON), FindResource(kInst, "#1", RT_ICON));
  Held icon("PixavellScrn", RT_ICON);
  ASSERT_NE(icon.data(), nullptr);
  ASSERT_EQ(icon.size(), 40u + 32 * 32 * 4);
  const BITMAPINFOHEADER& h = icon.header();
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 32);
  EXPECT_EQ(h.biHeight, 32);
  EXPECT_EQ(h.biBitCount, 32);
  EXPECT_EQ(h.biCompression, BI_RGB);
  const uint8_t* px = icon.data() + 40;
  // Rows are stored bottom-up, so y counts from the top here: alpha(0, 0) reads row 31, byte 31 *
  // 32 * 4 + 3 = 3971.
  auto alpha = [&](int x, int y) { return px[((31 - y) * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0) << "the corners show the desktop";
  EXPECT_EQ(alpha(31, 0), 0);
  EXPECT_EQ(alpha(16, 16), 255) << "the photo is opaque";
  int opaque = 0;
  for (int i = 0; i < 32 * 32; ++i) opaque += px[i * 4 + 3] == 255;
  EXPECT_GT(opaque, 400);
  EXPECT_NE(LoadIcon(kInst, "PixavellScrn"), 0) << "the window classes' icon loads";
}

TEST(Resources, LogoIsA16ColourBitmap) {
  Held logo(MAKEINTRESOURCE(1801), RT_BITMAP);
  ASSERT_NE(logo.data(), nullptr);
  const uint32_t stride = 40;  // 75 pixels of 4 bits, padded to 4 bytes
  ASSERT_EQ(logo.size(), 40u + 16 * 4 + stride * 78);
  const BITMAPINFOHEADER& h = logo.header();
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biWidth, 75);
  EXPECT_EQ(h.biHeight, 78);
  EXPECT_EQ(h.biBitCount, 4);
  EXPECT_EQ(h.biCompression, BI_RGB);
  EXPECT_EQ(h.biSizeImage, stride * 78);
  std::set<int> used;
  // The palette is 16 entries of 4 bytes. Each pixel byte holds two pixels, the left one in the
  // high half: x = 0 shifts by 4, x = 1 by 0. Stopping at x = 74 reads byte 37 last and leaves the
  // two padding bytes out of the count.
  const uint8_t* bits = logo.data() + 40 + 64;
  for (uint32_t y = 0; y < 78; ++y)
    for (uint32_t x = 0; x < 75; ++x) used.insert((bits[y * stride + x / 2] >> (x % 2 ? 0 : 4)) & 15);
  EXPECT_GE(used.size(), 10u);
}

TEST(Resources, OnlyTheNamedResourcesExist) {
  EXPECT_EQ(FindResource(kInst, "AboutWave", RT_RCDATA), 0) << "the delivered program is silent";
  // 1700 and 1705 lie just outside the wallpaper ids 1701 to 1704.
  EXPECT_EQ(FindResource(kInst, MAKEINTRESOURCE(1700), RT_BITMAP), 0);
  EXPECT_EQ(FindResource(kInst, MAKEINTRESOURCE(1705), RT_BITMAP), 0);
  EXPECT_EQ(FindResource(kInst, MAKEINTRESOURCE(1998), RT_BITMAP), 0);
  EXPECT_EQ(FindResource(kInst, MAKEINTRESOURCE(1599), RT_BITMAP), 0);
}

// The demo's sample photos, as qvo_samples writes them: the saver's own reader must
// take them once stamped, so they are checked against it as well as byte by byte.
TEST(SamplePhotos, AreUncompressed256ColourPhotosStampedOnlyWhereAsked) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(QVO_BINARY_DIR) / "tests" / "sample_photos";
  // Files left by an earlier run must go first, or they could pass for this run's output.
  fs::remove_all(dir);
  std::string cmd = std::string(QVO_BINARY_DIR) + "/tools/qvo_samples --stamp-sixth " + dir.string();
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

  std::set<uint32_t> averages;
  for (int i = 1; i <= 6; ++i) {
    fs::path path = dir / ("qvopic" + std::to_string(i) + ".bmp");
    SCOPED_TRACE(path.string());
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> file(std::istreambuf_iterator<char>(in), {});
    // 14 + 40 + 1024 + 307200 = 308278 bytes. The copies and pixel loops below rely on this
    // length.
    ASSERT_EQ(file.size(), 14u + 40 + 1024 + 640 * 480);
    BITMAPFILEHEADER fh;
    BITMAPINFOHEADER h;
    std::memcpy(&fh, file.data(), sizeof fh);
    std::memcpy(&h, file.data() + 14, sizeof h);
    // Copies of the packed fields: the file header leaves them unaligned.
    EXPECT_EQ(WORD(fh.bfType), 0x4D42);
    EXPECT_EQ(DWORD(fh.bfSize), file.size());
    EXPECT_EQ(DWORD(fh.bfOffBits), 14u + 40 + 1024);
    EXPECT_EQ(h.biSize, 40u);
    EXPECT_EQ(h.biWidth, 640);
    EXPECT_EQ(h.biHeight, 480) << "bottom-up";
    EXPECT_EQ(h.biPlanes, 1);
    EXPECT_EQ(h.biBitCount, 8);
    EXPECT_EQ(h.biCompression, BI_RGB);
    EXPECT_EQ(h.biSizeImage, 640u * 480);
    EXPECT_EQ(h.biClrUsed, 0u);
    // The marker sits in the header's important-colours field, and only the sixth file was asked
    // to carry it.
    EXPECT_EQ(h.biClrImportant, i == 6 ? PHOTO_MARKER : 0u);

    auto* table = reinterpret_cast<const RGBQUAD*>(file.data() + 54);
    const uint8_t* bits = file.data() + 1078;
    std::set<uint8_t> used(bits, bits + 640 * 480);
    EXPECT_GE(used.size(), 100u) << "a palette fitted to the picture, not a few flat colours";
    double r = 0, g = 0, b = 0;
    for (int p = 0; p < 640 * 480; ++p)
      r += table[bits[p]].rgbRed, g += table[bits[p]].rgbGreen, b += table[bits[p]].rgbBlue;
    // Each average is cut to whole channel values, so two files with the same picture would fall
    // together and leave fewer than six entries.
    averages.insert(RGB(BYTE(r / (640 * 480)), BYTE(g / (640 * 480)), BYTE(b / (640 * 480))));
  }
  EXPECT_EQ(averages.size(), 6u) << "six different scenes";

  FILEINFO fi{};
  // Success hands back a picture the test must free, so this has to hold before GlobalFree is
  // reached.
  ASSERT_EQ(BitmapToPicture(&fi, (dir / "qvopic6.bmp").c_str()), 1) << "the stamped sixth is a photo";
  EXPECT_EQ(fi.width, 640);
  EXPECT_EQ(fi.depth, 480);
  GlobalFree(fi.picture);
  // The first file passed the same layout checks as the sixth and differs in the marker field, so
  // a refusal here shows that the reader asks for the stamp.
  EXPECT_EQ(BitmapToPicture(&fi, (dir / "qvopic1.bmp").c_str()), 0) << "the rest wait for qvomod";
  fs::remove_all(dir);
}

}  // namespace
