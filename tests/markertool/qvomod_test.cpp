// qvomod on real files in a scratch folder: which files get the marker, where the
// pass ends, and that no byte but the four of biClrImportant ever changes.
#include "markertool/qvomod.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "markertool/unprivileged.h"
#include "photo/marker.h"
#include "saver/bmp_writer.h"

namespace {

// The kinds of content a test can lay at one of the six names. bytes_of turns a kind into bytes,
// lay_out writes them, and expect compares the files with them afterwards. None stands for a
// missing file, so it is never written.
enum class F {
  None,
  Photo,
  Header108,
  Header124,
  Bits4,
  Bits24,
  Marked,
  Exact54,
  Text,
  Tiny,
  Core,
  Cut30,
  Blank30,
  Header16Cut30,
  Cut16,
  Header16,
  Header39Cut
};

// Builds the content from one 16 by 8 bitmap whose biClrImportant is 0: with changes a single
// option of it, cut keeps its first bytes. A new kind needs a case here, else it falls through to
// the empty result at the end.
std::vector<uint8_t> bytes_of(F f) {
  const bmp::Options small{.width = 16, .height = 8, .important = 0};
  auto with = [&](auto change) {
    bmp::Options o = small;
    change(o);
    return bmp::make(o);
  };
  std::vector<uint8_t> photo = bmp::make(small);
  auto cut = [&](size_t n) { return std::vector<uint8_t>(photo.begin(), photo.begin() + n); };
  switch (f) {
    case F::None:
      return {};
    case F::Photo:
      return photo;
    case F::Header108:
      return with([](bmp::Options& o) { o.header = 108; });
    case F::Header124:
      return with([](bmp::Options& o) { o.header = 124; });
    case F::Bits4:
      return with([](bmp::Options& o) { o.bits = 4; });
    case F::Bits24:
      return with([](bmp::Options& o) { o.bits = 24; });
    case F::Marked:
      return with([](bmp::Options& o) { o.important = PHOTO_MARKER; });
    case F::Exact54:
      // 54 is the 14-byte file header plus the 40-byte info header. The last four bytes, 50 to 53,
      // are just the field to be stamped, so this is the shortest file with room for the marker.
      return cut(54);
    case F::Text: {
      std::string t = "These are not the photos you are looking for.\n";
      return std::vector<uint8_t>(t.begin(), t.end());
    }
    case F::Tiny:
      return cut(13);
    case F::Core:
      return with([](bmp::Options& o) { o.header = 12; });
    case F::Cut30:
      return cut(30);
    case F::Blank30: {
      // Signature apart, all is zero, so the header size field at offsets 14 to 17 reads 0.
      std::vector<uint8_t> b(30, 0);
      b[0] = 'B', b[1] = 'M';
      return b;
    }
    case F::Header16Cut30: {
      std::vector<uint8_t> b = with([](bmp::Options& o) { o.header = 16; });
      b.resize(30);
      return b;
    }
    case F::Cut16:
      // The header size takes offsets 14 to 17. A file of 16 bytes holds the first two of them.
      return cut(16);
    case F::Header16:
      return with([](bmp::Options& o) { o.header = 16; });
    case F::Header39Cut: {
      std::vector<uint8_t> b = with([](bmp::Options& o) { o.header = 39; });
      // A 39-byte header after the 14-byte file header would end at 53; at 40 bytes the file stops
      // inside it.
      b.resize(40);
      return b;
    }
  }
  return {};
}

// What a stamped file must hold: the marker's lowest byte at offset 50, the next at 51, up to 53.
// Offset 50 is 14 + 36, where biClrImportant lies in a 40-byte header. b must have at least 54
// bytes.
std::vector<uint8_t> stamped(std::vector<uint8_t> b) {
  for (int i = 0; i < 4; ++i) b[50 + i] = uint8_t(PHOTO_MARKER >> (8 * i));
  return b;
}

std::string name(int k) { return "qvopic" + std::to_string(k) + ".bmp"; }

// Gives each test a new folder and makes it the working directory. GetInfo is handed no path and
// name() is relative, so the whole process has to stand in that folder.
class QvomodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvo-mod-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    chdir("/");
    std::system(("rm -rf " + dir_).c_str());
  }

  // Puts qvopic1.bmp to qvopic6.bmp in place; returns what each held.
  std::array<std::vector<uint8_t>, 6> lay_out(const std::array<F, 6>& files) {
    std::array<std::vector<uint8_t>, 6> before;
    for (int k = 0; k < 6; ++k) {
      before[k] = bytes_of(files[k]);
      // Old files are not removed here. A test that lays out twice clears the folder first, or a
      // None would find the file of the case before.
      if (files[k] != F::None) bmp::write(name(k + 1), before[k]);
    }
    return before;
  }

  // Each file is stamped when its bit is set, else exactly as before (or still absent).
  void expect(const std::array<std::vector<uint8_t>, 6>& before, const std::array<F, 6>& files,
              unsigned stamped_mask) {
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(name(k + 1));
      if (files[k] == F::None) {
        EXPECT_NE(access(name(k + 1).c_str(), F_OK), 0) << "nothing is created";
        continue;
      }
      // With the mask 0b011101 the files 1, 3, 4 and 5 must carry the marker, while 2 and 6 must
      // keep their old bytes.
      bool stamp = stamped_mask & (1u << k);
      EXPECT_EQ(bmp::read(name(k + 1)), stamp ? stamped(before[k]) : before[k]);
    }
  }

  std::string dir_;
};

TEST_F(QvomodTest, PassOverTheFiveNames) {
  using enum F;
  // In these rows the result is 1 when the pass got through all five names and 0 when it ended
  // early. A file passed over leaves a gap in the mask (0b011101); a file that ends the pass
  // leaves every bit from its own upwards clear (0b000011 for the third).
  struct Case {
    const char* what;
    std::array<F, 6> files;
    unsigned stamped;  // bit k: qvopic(k+1).bmp
    int result;
  } cases[] = {
      {"all five and a sixth", {Photo, Photo, Photo, Photo, Photo, Photo}, 0b011111, 1},
      {"the third missing", {Photo, Photo, None, Photo, Photo, Photo}, 0b000011, 0},
      {"the first missing", {None, Photo, Photo, Photo, Photo, Photo}, 0, 0},
      {"the second a text file", {Photo, Text, Photo, Photo, Photo, Photo}, 0b011101, 1},
      {"the second 13 bytes", {Photo, Tiny, Photo, Photo, Photo, Photo}, 0b011101, 1},
      {"the second of the older format", {Photo, Core, Photo, Photo, Photo, Photo}, 0b000001, 0},
      {"the second 30 bytes", {Photo, Cut30, Photo, Photo, Photo, Photo}, 0b000001, 0},
      {"the second \"BM\" and 28 zeros", {Photo, Blank30, Photo, Photo, Photo, Photo}, 0b000001, 0},
      {"the second a 16-byte header cut at 30",
       {Photo, Header16Cut30, Photo, Photo, Photo, Photo},
       0b000001,
       0},
      {"the second without a whole size field", {Photo, Cut16, Photo, Photo, Photo, Photo}, 0b000001, 0},
      {"larger headers and other depths", {Header108, Header124, Bits4, Bits24, Exact54, Photo}, 0b011111, 1},
      {"already stamped", {Marked, Marked, Marked, Marked, Marked, Marked}, 0b011111, 1},
      // Offset 50 of this one lies in its colour table.
      {"a header shorter than 40 bytes", {Photo, Header16, Photo, Photo, Photo, Photo}, 0b011101, 1},
      {"a 39-byte header in a 40-byte file", {Photo, Photo, Header39Cut, Photo, Photo, Photo}, 0b000011, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system("rm -f qvopic*.bmp");
    auto before = lay_out(c.files);
    EXPECT_EQ(GetInfo(), c.result);
    expect(before, c.files, c.stamped);
  }
}

// The second pass meets its own marker and must write the same bytes again. The text file clears
// bit 2 and the sixth name is beyond the pass, hence 0b011011.
TEST_F(QvomodTest, TwiceIsOnce) {
  std::array<F, 6> files{F::Photo, F::Header124, F::Text, F::Bits24, F::Photo, F::Photo};
  auto before = lay_out(files);
  EXPECT_EQ(GetInfo(), 1);
  EXPECT_EQ(GetInfo(), 1);
  expect(before, files, 0b011011);
}

TEST_F(QvomodTest, ReadOnlyPhotoEndsThePass) {
  std::array<F, 6> files{F::Photo, F::Photo, F::Photo, F::Photo, F::Photo, F::Photo};
  auto before = lay_out(files);
  // mkdtemp makes the folder for its owner alone; the unprivileged child must be able to look up
  // names in it.
  chmod(dir_.c_str(), 0777);
  // The others are writable for everyone, so that the mode of the fourth is the one thing that can
  // stop the child. Files 1 to 3 are stamped before it, which gives 0b000111.
  for (int k = 1; k <= 6; ++k) chmod(name(k).c_str(), k == 4 ? 0444 : 0666);
  int result = qvo::test::as_unprivileged([] { return GetInfo(); });
  if (result == qvo::test::kNoUser) GTEST_SKIP() << "no user without rights to the file can be had here";
  EXPECT_EQ(result, 0);
  expect(before, files, 0b000111);
}

TEST_F(QvomodTest, WinMainIgnoresItsArgumentsAndEndsWithZero) {
  std::array<F, 6> files{F::Photo, F::Photo, F::Text, F::Photo, F::Photo, F::Photo};
  auto before = lay_out(files);
  char cmd[] = "qvopic6.bmp --all";
  // The command line names qvopic6.bmp, yet the mask below leaves the sixth unstamped and has 1,
  // 2, 4 and 5 stamped as in a plain pass.
  EXPECT_EQ(WinMain(1, 1, cmd, 3), 0);
  expect(before, files, 0b011011);
}

TEST_F(QvomodTest, TheProgramEndsWithZeroInEveryCase) {
  const std::string qvomod = std::string(QVO_BINARY_DIR) + "/markertool/qvomod";
  ASSERT_EQ(access(qvomod.c_str(), X_OK), 0) << qvomod << " is built with the tests";
  std::array<F, 6> files{F::Photo, F::Core, F::Photo, F::Photo, F::Photo, F::Photo};
  auto before = lay_out(files);
  EXPECT_EQ(std::system(("env -u DISPLAY -u QVO_DRIVER " + qvomod + " qvopic6.bmp 2>&1").c_str()), 0);
  expect(before, files, 0b000001);
  std::system("rm -f qvopic*.bmp");
  EXPECT_EQ(std::system(("env -u DISPLAY -u QVO_DRIVER " + qvomod + " 2>&1").c_str()), 0)
      << "no files, no display";
}

// The one line about an unstamped sixth photo, from the real program: said when
// qvopic6.bmp is there without the marker, never otherwise, and the file untouched.
TEST_F(QvomodTest, SaysWhenTheSixthPhotoIsUnstamped) {
  const std::string qvomod = std::string(QVO_BINARY_DIR) + "/markertool/qvomod";
  const std::string line =
      "qvomod: qvopic6.bmp has no photo marker and is not shown; qvomod stamps qvopic1.bmp to qvopic5.bmp "
      "only, qvoimport makes and stamps all six\n";
  using enum F;
  // Whether the line is said hangs on the sixth file alone: a pass that ended at the second name,
  // or a sixth that is plain text, still brings it.
  struct Case {
    const char* what;
    std::array<F, 6> files;
    bool said;
  } cases[] = {
      {"no sixth", {Photo, Photo, Photo, Photo, Photo, None}, false},
      {"the sixth stamped", {Photo, Photo, Photo, Photo, Photo, Marked}, false},
      {"the sixth unstamped", {Photo, Photo, Photo, Photo, Photo, Photo}, true},
      {"the sixth unstamped, the pass ended early", {Photo, None, Photo, Photo, Photo, Photo}, true},
      {"the sixth not a bitmap", {Photo, Photo, Photo, Photo, Photo, Text}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::system("rm -f qvopic*.bmp");
    auto before = lay_out(c.files);
    // The order of the redirections matters: stderr is first joined to the pipe, then stdout alone
    // goes to /dev/null. The other way round both would be lost.
    FILE* p = popen(("env -u DISPLAY -u QVO_DRIVER " + qvomod + " 2>&1 >/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string said;
    char buf[512];
    while (size_t n = fread(buf, 1, sizeof buf, p)) said.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    EXPECT_EQ(said, c.said ? line : "");
    EXPECT_EQ(bmp::read(name(6)), before[5]);
  }
}

}  // namespace
