// The glyph cache: text drawn from it is the text FreeType draws, pixel for
// pixel, and whatever may change the answer (a font, fontconfig's configuration
// or caches, the pixel size, a damaged file) has it made again.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "gdi/fonts.h"
#include "gdi_fixture.h"

namespace gdi_test {
namespace {

namespace fs = std::filesystem;
using qvo::gdi::FontMetrics;

constexpr char kRegular[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kBold[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}
// Another mtime, as a copy or an edit would leave.
void touch(const std::string& path) {
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// What a fresh layer writes: every code of both faces, and a line with a
// marked letter, and the metrics it lays text out by.
struct Picture {
  std::vector<uint32_t> pixels;
  FontMetrics regular, bold;
  int rasterized = 0;  // how often FreeType made the faces for it
  bool drew = false;
};

Picture draw(int dpi = 96) {
  qvo::Runtime::Scope layer;
  qvo::gdi::init_stock_objects();
  qvo::gdi::set_system_font_dpi(dpi);
  Surface surface;
  surface.resize(800, 560);
  std::fill(surface.pixels.begin(), surface.pixels.end(), kPaper);
  qvo::gdi::Target t;
  t.surface = &surface;
  t.clip = Rect{0, 0, 800, 560};
  HDC dc = qvo::gdi::create_window_dc(t);
  SetBkMode(dc, TRANSPARENT);
  Picture p;
  int before = qvo::gdi::rasterizations();
  p.regular = qvo::gdi::system_font_metrics(false);
  p.bold = qvo::gdi::system_font_metrics(true);
  int y = 0;
  p.drew = true;
  for (bool bold : {false, true}) {
    qvo::gdi::select_bold(dc, bold);
    for (int row = 0; row < 8; ++row, y += p.regular.height) {
      char codes[32];
      for (int i = 0; i < 32; ++i) codes[i] = char(row * 32 + i);
      p.drew = TextOut(dc, 2, y, codes, 32) && p.drew;
    }
  }
  RECT r{2, y, 400, y + 40};
  DrawText(dc, "&Settings...  Wg", -1, &r, DT_SINGLELINE);
  qvo::gdi::delete_window_dc(dc);
  p.rasterized = qvo::gdi::rasterizations() - before;
  p.pixels = surface.pixels;
  return p;
}

void expect_same(const Picture& a, const Picture& b) {
  EXPECT_TRUE(a.pixels == b.pixels) << "the text differs";
  for (auto [x, y] : {std::pair{a.regular, b.regular}, std::pair{a.bold, b.bold}}) {
    EXPECT_EQ(x.ascent, y.ascent);
    EXPECT_EQ(x.height, y.height);
    EXPECT_EQ(x.avg_char_width, y.avg_char_width);
    EXPECT_EQ(x.base_x64, y.base_x64);
  }
}

// Each case with a home, a cache and, where it asks, a fontconfig of its own.
struct FontCache : ::testing::Test {
  std::string dir;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;

  void SetUp() override {
    char pattern[] = "/tmp/qvotest-fonts-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir = pattern;
    fs::create_directories(dir + "/home");
    set("HOME", dir + "/home");
    set("XDG_CACHE_HOME", dir + "/cache");
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "FONTCONFIG_FILE", "FONTCONFIG_PATH"})
      set(name, std::nullopt);
  }
  void TearDown() override {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }
  std::string cache() const { return dir + "/cache/qvosaver/glyphs"; }

  // fontconfig with the DejaVu files copied into a folder of ours (fonts false:
  // none at all).
  void own_fontconfig(bool fonts = true) {
    fs::create_directories(dir + "/fonts");
    if (fonts) {
      fs::copy_file(kRegular, dir + "/fonts/DejaVuSans.ttf");
      fs::copy_file(kBold, dir + "/fonts/DejaVuSans-Bold.ttf");
    }
    spit(dir + "/fonts.conf",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
         "  <dir>" +
             dir + "/fonts</dir>\n  <cachedir>" + dir +
             "/fc-cache</cachedir>\n"
             "</fontconfig>\n");
    set("FONTCONFIG_FILE", dir + "/fonts.conf");
  }
};

TEST_F(FontCache, TextFromTheCacheIsTheTextFreeTypeDraws) {
  if (!fs::exists(kRegular)) GTEST_SKIP() << "no DejaVu Sans";
  for (int dpi : {96, 144, 30}) {
    SCOPED_TRACE(dpi);
    Picture cold = draw(dpi);
    EXPECT_EQ(cold.rasterized, 1);
    EXPECT_TRUE(cold.drew);
    EXPECT_GT(std::count_if(cold.pixels.begin(), cold.pixels.end(), [](uint32_t px) { return px != kPaper; }),
              2000);
    EXPECT_GT(cold.bold.avg_char_width, 0);
    Picture warm = draw(dpi);
    EXPECT_EQ(warm.rasterized, 0) << "the cache was not used";
    expect_same(cold, warm);
  }
  // One file, written whole: no temporaries beside it, private to the user.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/cache/qvosaver")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"glyphs"});
  struct stat st;
  ASSERT_EQ(stat(cache().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// After the change, the next start makes the faces again (or not) and draws
// what FreeType draws; the start after it finds them in the cache again.
TEST_F(FontCache, WhatMayChangeTheTextMakesItAgain) {
  if (!fs::exists(kRegular) || !fs::exists(kBold)) GTEST_SKIP() << "no DejaVu Sans";
  struct Case {
    const char* name;
    std::function<void(FontCache&)> change;
    bool again;
  };
  const auto edit_file = [](FontCache& t, const std::function<void(std::string&)>& edit) {
    std::string bytes = slurp(t.cache());
    edit(bytes);
    spit(t.cache(), bytes);
  };
  // A file the faces were made from is another one now (the libraries, say).
  const auto restamp = [](FontCache& t, const char* part) {
    std::string bytes = slurp(t.cache());
    qvo::gdi::FontSet set;
    ASSERT_TRUE(
        qvo::gdi::font_cache::decode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &set));
    int found = 0;
    for (qvo::gdi::Stamp& s : set.resolved)
      if (s.path.find(part) != std::string::npos) ++s.inode, ++found;
    ASSERT_GT(found, 0) << part;
    std::vector<uint8_t> out = qvo::gdi::font_cache::encode(set);
    spit(t.cache(), std::string(out.begin(), out.end()));
  };
  const Case cases[] = {
      {"nothing changed", [](FontCache&) {}, false},
      {"the cache rewritten as it was", [&](FontCache& t) { edit_file(t, [](std::string&) {}); }, false},
      {"a font folder touched", [](FontCache& t) { touch(t.dir + "/fonts"); }, true},
      {"a font file replaced", [](FontCache& t) { touch(t.dir + "/fonts/DejaVuSans-Bold.ttf"); }, true},
      {"the configuration edited", [](FontCache& t) { touch(t.dir + "/fonts.conf"); }, true},
      {"another configuration", [](FontCache& t) { t.set("FONTCONFIG_FILE", t.dir + "/./fonts.conf"); },
       true},
      {"fontconfig's user cache made",
       [](FontCache& t) { fs::create_directories(t.dir + "/cache/fontconfig"); }, true},
      {"a font folder of the user's made",
       [](FontCache& t) { fs::create_directories(t.dir + "/home/.fonts"); }, true},
      {"another FreeType", [&](FontCache& t) { restamp(t, "libfreetype"); }, true},
      {"another fontconfig", [&](FontCache& t) { restamp(t, "libfontconfig"); }, true},
      {"a byte of a glyph flipped",
       [&](FontCache& t) { edit_file(t, [](std::string& b) { b[b.size() / 2] ^= 1; }); }, true},
      {"cut short", [&](FontCache& t) { edit_file(t, [](std::string& b) { b.resize(b.size() - 9); }); },
       true},
      {"empty", [&](FontCache& t) { edit_file(t, [](std::string& b) { b.clear(); }); }, true},
      {"more behind it", [&](FontCache& t) { edit_file(t, [](std::string& b) { b += "x"; }); }, true},
      {"a folder in its place",
       [](FontCache& t) {
         fs::remove(t.cache());
         fs::create_directory(t.cache());
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir, ec);
    SetUp();
    own_fontconfig();
    Picture cold = draw();
    ASSERT_EQ(cold.rasterized, 1);
    ASSERT_EQ(draw().rasterized, 0);
    c.change(*this);
    if (HasFatalFailure()) return;
    Picture next = draw();
    EXPECT_EQ(next.rasterized, c.again ? 1 : 0);
    expect_same(cold, next);
    if (c.again && fs::is_regular_file(cache())) {
      EXPECT_EQ(draw().rasterized, 0) << "not stored again";
    }
  }
}

TEST_F(FontCache, AnotherPixelSizeMakesTheFacesForIt) {
  if (!fs::exists(kRegular)) GTEST_SKIP() << "no DejaVu Sans";
  Picture small = draw(96);
  ASSERT_EQ(small.rasterized, 1);
  Picture large = draw(192);
  EXPECT_EQ(large.rasterized, 1);
  EXPECT_GT(large.regular.height, small.regular.height);
  EXPECT_EQ(draw(192).rasterized, 0);
  // The size a layer already drew at changes under it (the display opened).
  qvo::Runtime::Scope layer;
  qvo::gdi::set_system_font_dpi(192);
  EXPECT_EQ(qvo::gdi::system_font_metrics().height, large.regular.height);
  qvo::gdi::set_system_font_dpi(96);
  EXPECT_EQ(qvo::gdi::system_font_metrics().height, small.regular.height);
}

// Without a font, text is what it has always been without one, and the
// failure is not kept: a font installed later is found.
TEST_F(FontCache, WithoutAFontNothingIsCached) {
  own_fontconfig(false);
  Picture none = draw();
  EXPECT_FALSE(none.drew);
  EXPECT_EQ(none.regular.height, 13);
  EXPECT_EQ(none.regular.avg_char_width, 6);
  EXPECT_FALSE(fs::exists(cache()));
  if (!fs::exists(kRegular)) return;
  fs::copy_file(kRegular, dir + "/fonts/DejaVuSans.ttf");
  Picture found = draw();
  EXPECT_TRUE(found.drew);
  EXPECT_EQ(found.rasterized, 1);
  EXPECT_TRUE(fs::exists(cache()));
}

// A reader of a damaged file never reads past it and never takes it.
TEST_F(FontCache, EveryCutOfTheFileIsRefused) {
  if (!fs::exists(kRegular)) GTEST_SKIP() << "no DejaVu Sans";
  ASSERT_EQ(draw().rasterized, 1);
  std::string file = slurp(cache());
  std::vector<uint8_t> bytes(file.begin(), file.end());
  qvo::gdi::FontSet set;
  ASSERT_TRUE(qvo::gdi::font_cache::decode(bytes.data(), bytes.size(), &set));
  EXPECT_EQ(qvo::gdi::font_cache::encode(set), bytes);
  // Cut anywhere and sealed again with a right checksum: the reader itself
  // must see that something is missing.
  for (size_t n = 0; n < bytes.size(); n += 1 + n / 16) {
    // Exactly the bytes on the heap, so that a read past them is caught.
    size_t size = n + 8;
    std::unique_ptr<uint8_t[]> cut(new uint8_t[size]);
    std::copy_n(bytes.begin(), n, cut.get());
    uint64_t sum = qvo::gdi::font_cache::checksum(cut.get(), n);
    for (int i = 0; i < 8; ++i) cut[n + size_t(i)] = uint8_t(sum >> (8 * i));
    EXPECT_FALSE(qvo::gdi::font_cache::decode(cut.get(), size, &set)) << n;
    EXPECT_FALSE(qvo::gdi::font_cache::decode(cut.get(), n, &set)) << n;
  }
}

}  // namespace
}  // namespace gdi_test
