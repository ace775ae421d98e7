// qvoimport on real pictures: what it writes, how the saver takes it, and what
// happens when a picture or the writing fails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "importer/fit.h"
#include "importer/pictures.h"
#include "importer/support.h"
#include "photo/marker.h"
#include "photo/photofile.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;
using qvotest::Colour;
using qvotest::magick;
using qvotest::Result;

// ImageMagick's name for kGreen is lime; its own green is the darker 0, 128, 0, so the commands
// below ask for lime.
constexpr Colour kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlack{0, 0, 0}, kWhite{255, 255, 255};

// Goes through a shell, which splits args into words, and env may be a command prefix such as env
// -u DISPLAY as well as plain assignments. Pictures can be given by bare name because the photos
// folder of the live Sandbox is the current directory; the shell commands in the tests lean on
// that too.
Result import(const std::string& args, const std::string& scratch, const std::string& env = "") {
  return qvotest::shell(env + " " + qvotest::qvoimport() + " " + args, scratch);
}

// Files in a folder that are neither photo files nor the pictures made for the test.
std::vector<std::string> strays(const std::string& dir) {
  // A leftover is known by a leading dot or by qvopic in its name, so the pictures a test makes
  // must have neither. The iterator gives no fixed order, which does not matter as long as callers
  // compare with an empty list.
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    // qvopic1.bmp has 6 + 1 + 4 = 11 characters, so the length leaves room for a single character
    // as the number: qvopic10.bmp counts as a stray, and so does a photo name with a suffix after
    // .bmp.
    bool photo = name.size() == 11 && name.starts_with("qvopic") && name.ends_with(".bmp");
    if (!photo && (name.starts_with(".") || name.find("qvopic") != std::string::npos)) found.push_back(name);
  }
  return found;
}

// What one picture must become. The position in the list matters: entry i is compared with output
// line i and with photo i + 1.
struct Kind {
  const char* name;   // the picture's file in the folder
  int width, height;  // what the photo must be
  struct Probe {
    int x, y;
    Colour colour;
  };
  // Points counted from the photo's top left, although the file stores its rows from the bottom
  // up.
  std::vector<Probe> probes;
};

// Made once: six pictures of the kinds users have, imported into 320 x 240 photos.
class Imported : public ::testing::Test {
 protected:
  // gtest runs this once before the suite's first test, which suits oriented_jpeg, as that may run
  // only once a process. All the tests of the suite then look at the same six photos, so a test
  // added here must not change them.
  static void SetUpTestSuite() {
    sandbox_ = new qvotest::Sandbox;
    const std::string d = sandbox_->photos() + "/";
    qvotest::oriented_jpeg(d + "oriented.jpg");
    // Only the left 32 columns are painted; the rest stays transparent, and PNG32 makes sure the
    // alpha channel reaches the file.
    magick("-size 64x48 xc:none -fill red -draw 'rectangle 0,0 31,47' PNG32:" + d + "alpha.png");
    // PNG48 forces three channels of 16 bits; a grey gradient might otherwise be stored with a
    // single channel.
    magick("-size 60x100 gradient:white-black -depth 16 PNG48:" + d + "deep.png");
    magick("-size 80x60 xc:red -colorspace CMYK -quality 95 " + d + "cmyk.jpg");
    magick("-size 1x1 xc:lime " + d + "one.png");
    magick("-size 6000x4000 gradient:red-lime -quality 90 " + d + "huge.jpg");
    // The order of the names decides the photo numbers, so it must match kKinds.
    result_ = new Result(
        import("--size 320x240 oriented.jpg alpha.png deep.png cmyk.jpg one.png huge.jpg", sandbox_->dir()));
  }
  static void TearDownTestSuite() {
    delete result_;
    delete sandbox_;
  }
  // n counts from 1, as the file names do: photo(n) belongs to kKinds[n - 1].
  static std::string photo(int n) { return sandbox_->photos() + "/qvopic" + std::to_string(n) + ".bmp"; }

  // Static because gtest builds a new fixture object for each test while the sandbox and the
  // result must last for the whole suite. They are valid only between SetUpTestSuite and
  // TearDownTestSuite.
  static inline qvotest::Sandbox* sandbox_ = nullptr;
  static inline Result* result_ = nullptr;
};

// Sizes follow from the 320 x 240 box. The upright 200 x 300 picture is limited by its height, 240
// / 300 = 0.8, which gives 160 x 240 with red in the top left 80 x 120. The 6000 x 4000 one is
// limited by its width: 4000 * 320 / 6000 = 213.3, so 213. The other four already fit and keep
// their size.
const std::vector<Kind> kKinds = {
    {"oriented.jpg", 160, 240, {{20, 20, kRed}, {140, 20, kGreen}, {20, 220, kGreen}, {140, 220, kGreen}}},
    {"alpha.png", 64, 48, {{10, 24, kRed}, {50, 24, kBlack}}},
    {"deep.png", 60, 100, {{30, 1, kWhite}, {30, 98, kBlack}}},
    {"cmyk.jpg", 80, 60, {{40, 30, kRed}}},
    {"one.png", 1, 1, {{0, 0, kGreen}}},
    {"huge.jpg", 320, 213, {{160, 1, kRed}, {160, 211, kGreen}}},  // a gradient from the top down
};

TEST_F(Imported, EachPictureBecomesOneLineAndOnePhoto) {
  EXPECT_EQ(result_->code, 0) << result_->err;
  auto out = qvotest::lines(result_->out);
  // ASSERT rather than EXPECT, since the loop below indexes six lines.
  ASSERT_EQ(out.size(), 6u) << result_->out;
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_TRUE(out[i].starts_with("qvopic" + std::to_string(i + 1) + ".bmp: ")) << out[i];
    EXPECT_NE(out[i].find(kKinds[i].name), std::string::npos) << out[i];
    EXPECT_NE(out[i].find(std::to_string(kKinds[i].width) + " x " + std::to_string(kKinds[i].height)),
              std::string::npos)
        << out[i];
    // The dissolve works in tiles of 8 x 8 pixels, and a part of a tile counts as a whole one,
    // hence the rounding up on each side. 60 x 100 gives 8 * 13 = 104 tiles, 320 x 213 gives 40 *
    // 27 = 1080.
    const int tiles = (kKinds[i].width + 7) / 8 * ((kKinds[i].height + 7) / 8);
    char dissolve[64];
    // A thousand tiles take a second, and %.3g drops trailing zeros: 600 tiles read 0.6, 1080 read
    // 1.08 and the single tile of one.png 0.001. The expected text must use the same format as the
    // program's.
    std::snprintf(dissolve, sizeof dissolve, ", dissolves in %.3g s, ", tiles / 1000.0);
    EXPECT_NE(out[i].find(dissolve), std::string::npos) << out[i] << " wants " << dissolve;
  }
  EXPECT_NE(out[4].find(", 1 colour, "), std::string::npos) << out[4];
  EXPECT_EQ(result_->err, "");
  EXPECT_EQ(strays(sandbox_->photos()), std::vector<std::string>{});
}

// The layout the saver's reader and the presenter rely on, byte by byte.
TEST_F(Imported, PhotosAreStampedUncompressed8BitFilesWithAFullTable) {
  for (int n = 1; n <= 6; ++n) {
    SCOPED_TRACE(photo(n));
    qvotest::PhotoFile f = qvotest::read_photo(photo(n));
    // 1078 is 14 + 40 + 1024: file header, info header and 256 table entries of 4 bytes. The test
    // stops here on a shorter file because the reads below take fields from those headers.
    ASSERT_GE(f.bytes.size(), 1078u);
    EXPECT_EQ(f.bytes.substr(0, 2), "BM");
    EXPECT_EQ(f.u32(2), f.bytes.size()) << "bfSize";
    EXPECT_EQ(f.u32(10), 14u + 40u + 1024u) << "the rows follow a full table";
    EXPECT_EQ(f.u32(14), 40u) << "biSize";
    EXPECT_GT(f.height(), 0) << "bottom-up";
    EXPECT_EQ(f.u16(26), 1u);
    EXPECT_EQ(f.u16(28), 8u) << "biBitCount";
    EXPECT_EQ(f.u32(30), 0u) << "BI_RGB";
    EXPECT_EQ(f.u32(34), f.stride() * uint32_t(f.height())) << "biSizeImage";
    // The table has its full 256 entries even for the one colour of one.png, which keeps the start
    // of the rows at 1078 in each photo.
    EXPECT_EQ(f.u32(46), 256u) << "biClrUsed";
    // Offset 50 is the header's biClrImportant field, 36 bytes into the info header. The marker
    // sits there, where a BMP normally holds only a hint about the palette.
    EXPECT_EQ(f.u32(50), PHOTO_MARKER) << "stamped";
    // one.png is the case that exercises the padding, the other widths being multiples of 4: its
    // one pixel takes a row of 4 bytes, so the file has 1082.
    EXPECT_EQ(f.bytes.size(), 1078u + f.stride() * uint32_t(f.height())) << "rows padded to 4 bytes";
    const Kind& k = kKinds[size_t(n - 1)];
    EXPECT_EQ(f.width(), k.width);
    EXPECT_EQ(f.height(), k.height);
  }
}

// Upright by the orientation tag, transparency on black, 16 bits and CMYK brought to
// sRGB, and scaled to fit with the aspect kept and nothing enlarged.
TEST_F(Imported, PhotosAreUprightInTheirColoursAndFitTheSize) {
  for (int n = 1; n <= 6; ++n) {
    const Kind& k = kKinds[size_t(n - 1)];
    SCOPED_TRACE(k.name);
    qvotest::PhotoFile f = qvotest::read_photo(photo(n));
    // The probes were chosen for the expected size, so a photo of another size must end the test
    // before f.at is asked for points that may lie outside it.
    ASSERT_EQ(f.width(), k.width);
    ASSERT_EQ(f.height(), k.height);
    EXPECT_LE(f.width(), 320);
    EXPECT_LE(f.height(), 240);
    for (const auto& p : k.probes)
      EXPECT_TRUE(qvotest::near(f.at(p.x, p.y), p.colour)) << p.x << "," << p.y << ": " << f.at(p.x, p.y);
  }
  // 6000 x 4000 into 320 x 240: the width is the limit, 3:2 kept.
  qvotest::PhotoFile huge = qvotest::read_photo(photo(6));
  // Rounding to whole pixels shifts the ratio a little: 320 / 213 is 1.502, well within the 0.01
  // allowed.
  EXPECT_NEAR(double(huge.width()) / huge.height(), 1.5, 0.01);
}

TEST_F(Imported, CheckSaysTheSaverShowsAllSix) {
  Result r = import("--check", sandbox_->dir());
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  auto out = qvotest::lines(r.out);
  // One line for each of the six numbers, then the verdict on the whole show.
  ASSERT_EQ(out.size(), 7u) << r.out;
  for (size_t i = 0; i < 6; ++i) {
    std::string want = "qvopic" + std::to_string(i + 1) + ".bmp: shown, " + std::to_string(kKinds[i].width) +
                       " x " + std::to_string(kKinds[i].height) + ", 8 bits per pixel";
    EXPECT_EQ(out[i], want);
  }
  EXPECT_EQ(out[6], "The show goes through all six photos.");
  Result elsewhere = import("--check " + sandbox_->photos(), "/tmp");
  EXPECT_EQ(elsewhere.code, 0);
  EXPECT_EQ(elsewhere.out, r.out) << "a folder named is the same as the current one";
}

// The real qvosaver on the headless driver shows the first two photos upright.
TEST_F(Imported, TheSaverShowsThem) {
  // Has to be in place before the saver starts. The times in the script below were worked out with
  // this setting, so changing it means working them out again.
  sandbox_->write_profile("[PixavellScrn]\nTimeBlackness=1\n");
  const std::string shot1 = sandbox_->dir() + "/first.png", shot2 = sandbox_->dir() + "/second.png";
  // Photo 1 (160 x 240, 600 tiles) is in by 1600 and out by 9200; photo 2 (48 tiles) follows.
  std::string script = sandbox_->dir() + "/show.txt";
  // The first shot comes 100 after photo 1 is complete, the second 300 after it has gone, which
  // leaves time for the 48 tiles of photo 2. A change to the size of either photo changes its tile
  // count and may call for other times.
  qvotest::Sandbox::write(script, "screen 320 240\nat 1700 shot " + shot1 + "\nat 9500 shot " + shot2 +
                                      "\nat 9600 key space\nat 9700 quit\n");
  Result r = qvotest::shell(
      "QVO_DRIVER=headless QVO_SCRIPT=" + script + " " + QVO_BINARY_DIR + "/saver/qvosaver", sandbox_->dir());
  EXPECT_EQ(r.code, 0) << r.err;

  qvotest::Shot first = qvotest::read_shot(shot1, 320, 240);
  // Without a shot of the full screen width the coordinates below would mean nothing, so the test
  // ends here.
  ASSERT_EQ(first.width, 320) << "the first shot was taken";
  // Centred: x 80 to 239.
  EXPECT_TRUE(qvotest::near(first.at(80 + 20, 20), kRed)) << first.at(100, 20);
  EXPECT_TRUE(qvotest::near(first.at(80 + 140, 20), kGreen)) << first.at(220, 20);
  EXPECT_TRUE(qvotest::near(first.at(80 + 20, 220), kGreen)) << first.at(100, 220);

  qvotest::Shot second = qvotest::read_shot(shot2, 320, 240);
  ASSERT_EQ(second.width, 320) << "the second shot was taken";
  // 64 x 48 centred at (128, 96): red on the left, black where it was transparent.
  EXPECT_TRUE(qvotest::near(second.at(128 + 10, 96 + 24), kRed)) << second.at(138, 120);
  EXPECT_TRUE(qvotest::near(second.at(128 + 50, 96 + 24), kBlack)) << second.at(178, 120);
  // The point 100, 20 was red in the first shot and lies outside photo 2, which covers x 128 to
  // 191 and y 96 to 143. Red here would be a remnant of photo 1.
  EXPECT_FALSE(qvotest::near(second.at(80 + 20, 20), kRed)) << "the first photo is gone";
}

// The formats people keep pictures in, each red on the left and blue on the right.
struct FormatCase {
  const char* name;
  const char* options;  // convert's, before the output
  const char* coder;    // convert's output coder, or ""
  const char* file;
};

// Each case builds a sandbox of its own, so its photo is always qvopic1.bmp and two cases may
// share the name p.bmp.
class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, IsReadIntoAPhoto) {
  const FormatCase& c = GetParam();
  qvotest::Sandbox sandbox;
  const std::string picture = sandbox.photos() + "/" + c.file;
  // Called directly rather than through magick, because a failure is allowed here: not every
  // ImageMagick build can write HEIF or AVIF. Its messages are thrown away for the same reason.
  int made =
      std::system((qvotest::convert_tool() + " -size 40x30 xc:red -fill blue -draw 'rectangle 20,0 39,29' " +
                   c.options + " " + c.coder + picture + " 2>/dev/null")
                      .c_str());
  if (made != 0 || !fs::exists(picture)) GTEST_SKIP() << "this ImageMagick writes no " << c.name;
  // The box is larger than the picture, so the photo stays 40 x 30 and the colours still meet at x
  // 20.
  Result r = import(std::string("--size 100x100 ") + c.file, sandbox.dir());
  EXPECT_EQ(r.code, 0) << r.err;
  qvotest::PhotoFile f = qvotest::read_photo(sandbox.photos() + "/qvopic1.bmp");
  EXPECT_EQ(f.width(), 40);
  EXPECT_EQ(f.height(), 30);
  // Both probes lie 15 pixels from the edge between the colours, out of reach of the blur that
  // lossy formats leave around it.
  EXPECT_TRUE(qvotest::near(f.at(5, 15), kRed)) << f.at(5, 15);
  EXPECT_TRUE(qvotest::near(f.at(35, 15), Colour{0, 0, 255})) << f.at(35, 15);
}

// BMP3 asks ImageMagick for the plain Windows header instead of a later one. The two BMP cases
// cover what the program itself does not write: compressed rows, and rows with fewer than 8 bits
// per pixel. gtest allows only letters, digits and underscores in the names, so FormatCase names
// must keep to these.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Format,
    ::testing::Values(FormatCase{"WebP", "", "", "p.webp"}, FormatCase{"TIFF", "", "", "p.tif"},
                      FormatCase{"GIF", "", "", "p.gif"}, FormatCase{"HEIF", "", "", "p.heic"},
                      FormatCase{"AVIF", "", "", "p.avif"},
                      FormatCase{"RLE8", "-type Palette -compress RLE", "BMP3:", "p.bmp"},
                      FormatCase{"OneBitBMP", "-colors 2 -type Palette", "BMP3:", "p.bmp"}),
    [](const auto& info) { return std::string(info.param.name); });

// A picture that cannot be read: named with a reason on a line of its own, the next
// picture takes its number, photo files past the last written stay as they were, and
// the run ends with 1.
struct BadCase {
  const char* name;
  const char* make;  // a shell command run in the folder; empty: nothing made
  const char* reason;
};

class BadPicture : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadPicture, IsNamedAndTheNextTakesItsNumber) {
  const BadCase& c = GetParam();
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  magick("-size 40x30 xc:red " + d + "/a.png");
  magick("-size 40x30 xc:blue " + d + "/c.png");
  // Source for the cut picture. The fractal's fine detail keeps the JPEG well above 9000 bytes, so
  // cutting it there ends it in the middle of the image data.
  magick("-size 400x300 plasma:fractal -quality 90 " + d + "/whole.jpg");
  // missing.jpg has an empty command, as its case needs the file not to exist.
  if (*c.make) {
    ASSERT_EQ(std::system(c.make), 0);
  }
  // An older qvopic3.bmp, which must stay as it is.
  magick("-size 8x8 xc:white " + d + "/old.png");
  // Imported into the parent folder, which is sandbox.dir(), so that the file can be moved in as
  // number 3 while 1 and 2 stay free in the photos folder.
  ASSERT_EQ(import("old.png --into " + d + "/..", sandbox.dir()).code, 0);
  fs::rename(sandbox.dir() + "/qvopic1.bmp", d + "/qvopic3.bmp");
  // Kept as bytes, so that even a rewrite with the same picture but another header would show.
  const std::string before = qvotest::slurp(d + "/qvopic3.bmp");

  Result r = import("--size 100x100 a.png " + std::string(c.name) + " c.png", sandbox.dir());
  EXPECT_EQ(r.code, 1);
  // The whole error stream is compared: one line for the bad picture and nothing about the good
  // ones.
  EXPECT_EQ(r.err, "qvoimport: " + std::string(c.name) + ": not read: " + c.reason + "\n");
  // Three pictures were named but two were read, so number 3 is not reached and the older file
  // must survive.
  EXPECT_EQ(qvotest::slurp(d + "/qvopic3.bmp"), before);
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(d + "/qvopic1.bmp").at(5, 5), kRed));
  // Blue under number 2 shows that the failed picture in between used up no number.
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(d + "/qvopic2.bmp").at(5, 5), Colour{0, 0, 255}));
  auto out = qvotest::lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_TRUE(out[0].starts_with("qvopic1.bmp: ")) << out[0];
  EXPECT_TRUE(out[1].starts_with("qvopic2.bmp: ")) << out[1];
  EXPECT_EQ(strays(d), std::vector<std::string>{});
}

// The cut file's reason carries the library's own words in brackets, so this case also depends on
// the text of the JPEG decoder. The other reasons come without such an addition.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BadPicture,
    ::testing::Values(BadCase{"cut.jpg", "head -c 9000 whole.jpg > cut.jpg",
                              "cut short (the picture library: premature end of input file)"},
                      BadCase{"notes.jpg", "echo 'shopping: milk, bread' > notes.jpg",
                              "not a picture format that can be read"},
                      BadCase{"missing.jpg", "", "no such file"},
                      BadCase{"folder", "mkdir folder", "a folder, not a picture"}),
    [](const auto& info) {
      // gtest does not accept a dot in a test name, so cut.jpg becomes cut. For folder, find
      // returns npos and substr keeps the whole name.
      std::string n = info.param.name;
      return n.substr(0, n.find('.'));
    });

// The photos are numbered densely whatever sits among the pictures, and --check says
// where the show ends. Entries: a colour makes a picture of it; "folder", "missing"
// and "corrupt" (a JPEG cut short) are not read.
struct NumberingCase {
  const char* name;
  std::vector<std::string> entries;
  std::vector<Colour> photos;  // qvopic1.bmp on
  const char* left_out;        // the entry named as left out, or ""
  const char* ends;            // the last line of --check
};

class Numbering : public ::testing::TestWithParam<NumberingCase> {};

TEST_P(Numbering, LeavesNoHole) {
  const NumberingCase& c = GetParam();
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  magick("-size 400x300 plasma:fractal -quality 90 " + d + "/whole.jpg");
  // Both are made in every case, whether its entries use them or not; only naming them on the
  // command line matters. Nothing is made for missing.
  ASSERT_EQ(std::system("head -c 9000 whole.jpg > corrupt.jpg && mkdir folder"), 0);
  std::string args;
  for (const std::string& e : c.entries) {
    std::string file = e;
    // A colour entry serves twice, as the ImageMagick colour and as the file's name, so it has to
    // be a name ImageMagick knows.
    if (e != "folder" && e != "missing" && e != "corrupt") {
      file = e + ".png";
      magick("-size 16x16 xc:" + e + " " + d + "/" + file);
    } else if (e == "corrupt") {
      file = "corrupt.jpg";
    }
    args += " " + file;
  }
  Result r = import("--size 64x64" + args, sandbox.dir());
  // A picture left out for want of a number is no failure; one that cannot be read is. With eight
  // entries, six photos and one left out, 6 + 1 = 7 is not 8, so one was unreadable and the code
  // is 1. left_out holds a single name, so a case may leave out one entry at most.
  const bool all_read = c.photos.size() + (*c.left_out ? 1 : 0) == c.entries.size();
  EXPECT_EQ(r.code, all_read ? 0 : 1) << r.err;
  EXPECT_EQ(qvotest::lines(r.out).size(), c.photos.size()) << r.out;
  for (size_t n = 1; n <= 6; ++n) {
    const std::string photo = d + "/qvopic" + std::to_string(n) + ".bmp";
    // Numbers past the last photo must have no file, which together with the colour check below
    // rules out both a gap and an extra photo.
    if (n > c.photos.size()) {
      EXPECT_FALSE(fs::exists(photo)) << photo;
      continue;
    }
    EXPECT_TRUE(qvotest::near(qvotest::read_photo(photo).at(8, 8), c.photos[n - 1], 8))
        << photo << ": " << qvotest::read_photo(photo).at(8, 8);
  }
  if (*c.left_out) {
    EXPECT_NE(r.err.find(std::string(c.left_out) + ": left out"), std::string::npos) << r.err;
  }
  auto check = qvotest::lines(import("--check", sandbox.dir()).out);
  ASSERT_FALSE(check.empty());
  EXPECT_EQ(check.back(), c.ends);
}

// kLime equals kGreen; it has its own name so that the lists of photos read like the lists of
// entries.
const Colour kLime{0, 255, 0}, kBlue{0, 0, 255}, kYellow{255, 255, 0}, kCyan{0, 255, 255},
    kMagenta{255, 0, 255};

// In the last case corrupt takes no number, so magenta, the seventh entry, becomes photo 6 and
// white is the one left over. In the others fewer than six photos are written, and --check names
// the first missing number.
INSTANTIATE_TEST_SUITE_P(
    Cases, Numbering,
    ::testing::Values(NumberingCase{"BadAt1And3And6",
                                    {"folder", "red", "missing", "lime", "blue", "corrupt", "yellow", "cyan"},
                                    {kRed, kLime, kBlue, kYellow, kCyan},
                                    "",
                                    "qvopic6.bmp is missing: the show ends after photo 5"},
                      NumberingCase{"AFolderFirst",
                                    {"folder", "red"},
                                    {kRed},
                                    "",
                                    "qvopic2.bmp is missing: the show ends after photo 1"},
                      NumberingCase{"NothingRead",
                                    {"folder", "missing", "corrupt"},
                                    {},
                                    "",
                                    "qvopic1.bmp is missing: the show has no photo to show"},
                      NumberingCase{"ABadOneMakesRoomForTheSeventh",
                                    {"red", "corrupt", "lime", "blue", "yellow", "cyan", "magenta", "white"},
                                    {kRed, kLime, kBlue, kYellow, kCyan, kMagenta},
                                    "white.png",
                                    "The show goes through all six photos."}),
    [](const auto& info) { return std::string(info.param.name); });

// A write that fails half-way (here: the file size limit) leaves the old photo file
// whole and no temporary behind; the next picture takes the number.
TEST(Writing, AFailedWriteLeavesTheOldFileAndNoTemporary) {
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  magick("-size 8x8 xc:white " + d + "/old.png");
  // Puts a good photo under number 1, the file the failing write would replace.
  ASSERT_EQ(import("old.png", sandbox.dir()).code, 0);
  const std::string before = qvotest::slurp(d + "/qvopic1.bmp");
  // 400 x 300 at a byte a pixel is 120,000 bytes plus 1078 for headers and table. The small
  // picture needs 64 + 1078, which stays under the limit, so the same limit lets one through and
  // stops the other.
  magick("-size 400x300 plasma:fractal " + d + "/large.png");
  magick("-size 8x8 xc:red " + d + "/small.png");

  // 20 blocks are at most 20 KiB; the large photo needs 121,078 bytes, the small one 1,142.
  Result r = qvotest::shell(
      "sh -c \"trap '' XFSZ; ulimit -f 20; exec " + qvotest::qvoimport() + " --size 400x300 large.png\"",
      sandbox.dir());
  // The picture itself was read without trouble; a failed write alone is enough for exit code 1.
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("qvopic1.bmp: cannot write"), std::string::npos) << r.err;
  EXPECT_EQ(qvotest::slurp(d + "/qvopic1.bmp"), before);
  EXPECT_EQ(strays(d), std::vector<std::string>{});

  // With XFSZ ignored, a setting that survives exec, the write past the limit returns an error.
  // Otherwise the signal would kill the program before it could report the failure or remove its
  // temporary.
  r = qvotest::shell("sh -c \"trap '' XFSZ; ulimit -f 20; exec " + qvotest::qvoimport() +
                         " --size 400x300 large.png small.png\"",
                     sandbox.dir());
  EXPECT_EQ(r.code, 1);
  // This time the old white photo is replaced: large.png fails and leaves number 1 free, and
  // small.png takes it. Hence red here and no qvopic2.bmp.
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(d + "/qvopic1.bmp").at(3, 3), kRed));
  EXPECT_FALSE(fs::exists(d + "/qvopic2.bmp"));
  EXPECT_EQ(strays(d), std::vector<std::string>{});
}

TEST(Limits, MoreThanSixPicturesUseTheFirstSixAndNameTheRest) {
  qvotest::Sandbox sandbox;
  const char* colours[] = {"red", "lime", "blue", "yellow", "cyan", "magenta", "white", "gray"};
  // Six values for eight names: white and gray come after the sixth and never become photos.
  const Colour rgb[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}, {0, 255, 255}, {255, 0, 255}};
  std::string args;
  for (int i = 0; i < 8; ++i) {
    std::string name = std::string(colours[i]) + ".png";
    magick("-size 16x16 xc:" + std::string(colours[i]) + " " + sandbox.photos() + "/" + name);
    args += " " + name;
  }
  Result r = import(args, sandbox.dir());
  // Pictures beyond the sixth are named on the error stream, yet the run still counts as a
  // success.
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(qvotest::lines(r.out).size(), 6u) << r.out;
  for (int n = 1; n <= 6; ++n)
    EXPECT_TRUE(
        qvotest::near(qvotest::read_photo(sandbox.photos() + "/qvopic" + std::to_string(n) + ".bmp").at(8, 8),
                      rgb[n - 1], 8))
        << "qvopic" << n << " holds picture " << n;
  EXPECT_FALSE(fs::exists(sandbox.photos() + "/qvopic7.bmp"));
  EXPECT_NE(r.err.find("white.png: left out"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("gray.png: left out"), std::string::npos) << r.err;
  // The sixth picture is the last one used, so naming it here would mean the limit is off by one.
  EXPECT_EQ(r.err.find("magenta.png"), std::string::npos) << r.err;
}

// A 24-bit file with the marker, written here byte by byte.
void deep_photo(const std::string& path) {
  // Four pixels of 3 bytes make rows of 12, already a multiple of 4, so no padding is needed and
  // the file has 54 + 24 = 78 bytes. What is not set below stays zero, which gives black pixels
  // and, at offset 30, no compression.
  const int w = 4, h = 2;
  std::string f(54 + size_t(w) * 3 * h, '\0');
  // Writes the lowest n bytes of v, lowest first, as BMP wants: put(10, 54, 4) stores 54, 0, 0, 0.
  // It does not check the range, so at + n must stay within the file's 78 bytes.
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + size_t(i)] = char(v >> (8 * i));
  };
  f[0] = 'B', f[1] = 'M';
  put(2, uint32_t(f.size()), 4);
  put(10, 54, 4);
  put(14, 40, 4);
  put(18, w, 4);
  put(22, h, 4);
  put(26, 1, 2);
  put(28, 24, 2);
  put(34, uint32_t(w * 3 * h), 4);
  // Stamped like a real photo, so that the depth is what the reader objects to and not a missing
  // marker.
  put(50, PHOTO_MARKER, 4);
  qvotest::Sandbox::write(path, f);
}

// --check says what the saver's reader says of each file, and that the show ends at
// the first it refuses.
TEST(Check, SaysWhyAPhotoIsNotShown) {
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  magick("-size 30x20 xc:red " + d + "/red.png");
  ASSERT_EQ(import("red.png", sandbox.dir()).code, 0);                                   // 1: shown
  magick("-size 30x20 xc:red -type Palette -compress none BMP3:" + d + "/qvopic2.bmp");  // not stamped
  deep_photo(d + "/qvopic3.bmp");                                                        // 24 bits
  // A good file at a number the show cannot reach, to tell a photo that is faulty from one that is
  // merely cut off.
  fs::copy_file(d + "/qvopic1.bmp", d + "/qvopic5.bmp");                                 // 4 is missing

  Result r = import("--check", sandbox.dir());
  EXPECT_EQ(r.code, 1);
  auto out = qvotest::lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out[0], "qvopic1.bmp: shown, 30 x 20, 8 bits per pixel");
  EXPECT_EQ(out[1], "qvopic2.bmp: not shown: not stamped");
  EXPECT_EQ(out[2], "qvopic3.bmp: not shown: more than 8 bits per pixel");
  EXPECT_EQ(out[3], "qvopic4.bmp: not shown: missing or unreadable");
  // A file's own fault comes first: 3 and 4 give theirs although they too lie behind 2. Only a
  // file with nothing wrong, like 5, is told that the show stops earlier, and it names the first
  // refused file, not the nearest.
  EXPECT_EQ(out[4], "qvopic5.bmp: not shown: the show never gets past qvopic2.bmp");
  EXPECT_EQ(out[5], "qvopic6.bmp: not shown: missing or unreadable");
  EXPECT_EQ(out[6], "qvopic2.bmp is not shown (not stamped): the show ends after photo 1");

  Result none = import("--check " + d + "/nowhere", sandbox.dir());
  // A folder that does not exist gives 1, not 2: the command line is well formed, only the work
  // fails.
  EXPECT_EQ(none.code, 1);
  EXPECT_NE(none.err.find("nowhere: No such file or directory"), std::string::npos) << none.err;
}

struct UsageCase {
  const char* name;
  const char* args;
  const char* message;
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

TEST_P(Usage, AWrongCommandLineEndsWith2AndSaysWhy) {
  qvotest::Sandbox sandbox;
  // The a.jpg in the cases is never made. The expected complaint is about the options all the
  // same, and the code is 2 rather than the 1 of an unreadable picture.
  Result r = import(GetParam().args, sandbox.dir());
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--help"), std::string::npos) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(fs::is_empty(sandbox.photos()));
}

// Values are given both as a separate word and after an equals sign, and both forms must be
// checked alike. In MegapixelsNegative the -5 has to be taken as the option's value, not as
// another option.
INSTANTIATE_TEST_SUITE_P(
    Cases, Usage,
    ::testing::Values(UsageCase{"NoPicture", "", "no picture given"},
                      UsageCase{"ZeroWidth", "--size 0x100 a.jpg", "--size wants"},
                      UsageCase{"OneNumber", "--size 1920 a.jpg", "--size wants"},
                      UsageCase{"TooWide", "--size 40000x100 a.jpg", "--size wants"},
                      UsageCase{"Negative", "--size=12x-3 a.jpg", "--size wants"},
                      UsageCase{"SizeAlone", "--size", "needs a value"},
                      UsageCase{"IntoAlone", "--into", "needs a value"},
                      UsageCase{"Unknown", "--colours 16 a.jpg", "unknown option --colours"},
                      UsageCase{"CheckTwoFolders", "--check a b", "one folder"},
                      UsageCase{"CheckWithSize", "--check --size 10x10", "only a folder"},
                      UsageCase{"CheckWithDissolve", "--check --dissolve 3", "only a folder"},
                      UsageCase{"DissolveZero", "--dissolve 0 a.jpg", "--dissolve wants seconds above 0"},
                      UsageCase{"DissolveWord", "--dissolve=fast a.jpg", "--dissolve wants seconds above 0"},
                      UsageCase{"DissolveTooLong", "--dissolve 7200 a.jpg", "up to 3600"},
                      UsageCase{"MegapixelsNegative", "--max-megapixels -5 a.jpg", "--max-megapixels wants"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, HelpVersionAndAPictureNamedLikeAnOption) {
  qvotest::Sandbox sandbox;
  Result help = import("--help", sandbox.dir());
  EXPECT_EQ(help.code, 0);
  for (const char* part :
       {"Usage: qvoimport", "--size WxH", "--into DIR", "--check", "Exit status", "Examples"})
    EXPECT_NE(help.out.find(part), std::string::npos) << part;
  Result version = import("--version", sandbox.dir());
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(version.out.starts_with("qvoimport (qvosaver) ")) << version.out;

  // The full path in front keeps ImageMagick from taking the name for an option; qvoimport gets
  // the bare name below.
  magick("-size 10x10 xc:red " + sandbox.photos() + "/-dash.png");
  // After -- everything is a picture, even with a leading dash.
  Result dash = import("--size=50x50 -- -dash.png", sandbox.dir());
  EXPECT_EQ(dash.code, 0) << dash.err;
  EXPECT_TRUE(fs::exists(sandbox.photos() + "/qvopic1.bmp"));

  Result nowhere = import("--into nowhere -- -dash.png", sandbox.dir());
  // The folder for --into must already exist; a missing one ends the run with 1 and the system's
  // reason.
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_NE(nowhere.err.find("nowhere: No such file or directory"), std::string::npos) << nowhere.err;
}

// The photo's size: the largest that fits the box and dissolves within the bound.
// A 4:3 picture into 1920 x 1080 within 10 s: 917 x 688 is 115 x 86 = 9890 tiles,
// while 918 x 689 would be 115 x 87 = 10005.
struct FitCase {
  const char* name;
  qvoimport::Size picture, box;
  // The bound on the dissolve; 0 means there is none and the box alone decides.
  double seconds;
  qvoimport::Size photo;
};

class Fit : public ::testing::TestWithParam<FitCase> {};

TEST_P(Fit, IsTheLargestWithinTheBounds) {
  const FitCase& c = GetParam();
  qvoimport::Size got = qvoimport::fit_photo(c.picture, c.box, c.seconds);
  EXPECT_EQ(got.width, c.photo.width);
  EXPECT_EQ(got.height, c.photo.height);
  EXPECT_LE(got.width, c.box.width);
  EXPECT_LE(got.height, c.box.height);
  if (c.seconds > 0) {
    // The small allowance is for rounding in the floating-point seconds.
    EXPECT_LE(qvoimport::dissolve_seconds(got), c.seconds + 1e-9);
    // One pixel more on the side that leads would break a bound.
    qvoimport::Size wider = qvoimport::fit_photo(c.picture, c.box, 0);
    // True only if the dissolve bound, and not the box or the picture's own size, held back both
    // sides. When a side is as long as without the bound, as with TallIntoATallBox, the check
    // below does not apply.
    if (got.width < wider.width && got.height < wider.height) {
      // Adding 8 pixels adds exactly one tile to a side, wherever in a tile it ended. For 917 x
      // 688 that is 116 * 87 = 10092, above the 10000 tiles of 10 s.
      EXPECT_GT(qvoimport::tiles({got.width + 8, got.height + 8}), uint64_t(c.seconds * 1000));
    }
  }
}

// ThreeByTwo stops at 972 x 648, 122 * 81 = 9882 tiles, because 973 x 649 would need 122 * 82 =
// 10004. In TallIntoATallBox the photo is one tile wide, so 1 s allows 1000 tiles on top of each
// other, 8000 pixels. Panorama is limited by the box: 1000 * 1920 / 20000 = 96.
INSTANTIATE_TEST_SUITE_P(
    Cases, Fit,
    ::testing::Values(FitCase{"FourByThreeInto1080p", {4000, 3000}, {1920, 1080}, 10, {917, 688}},
                      FitCase{"ThreeByTwo", {6000, 4000}, {1920, 1080}, 10, {972, 648}},
                      FitCase{"SixteenByNineInto4k", {3840, 2160}, {3840, 2160}, 10, {1064, 599}},
                      FitCase{"Portrait", {3000, 4000}, {1920, 1080}, 10, {688, 917}},
                      FitCase{"SmallStaysWhole", {600, 400}, {1920, 1080}, 10, {600, 400}},
                      FitCase{"NoBound", {4000, 3000}, {1920, 1080}, 0, {1440, 1080}},
                      FitCase{"ShortBound", {4000, 3000}, {1920, 1080}, 0.001, {8, 6}},
                      FitCase{"Panorama", {20000, 1000}, {1920, 1080}, 10, {1920, 96}},
                      FitCase{"OnePixel", {1, 1}, {1920, 1080}, 10, {1, 1}},
                      // The box's narrow side leads the fit, the picture's long side the bound.
                      FitCase{"TallIntoATallBox", {1, 20000}, {1, 32767}, 1, {1, 8000}}),
    [](const auto& info) { return std::string(info.param.name); });

// Without --size and without a display the photos are made for 1920 x 1080 and kept
// within a 10 s dissolve; --dissolve sets another bound; --size alone sets the size.
struct DefaultCase {
  const char* name;
  const char* options;
  int width, height;  // of a 4000 x 3000 picture
  const char* dissolve;
  // Usually the full 600, but a tight bound shrinks a small picture as well.
  int small_width;  // of a 600 x 400 one
};

class DefaultSize : public ::testing::TestWithParam<DefaultCase> {};

TEST_P(DefaultSize, WithoutADisplay) {
  const DefaultCase& c = GetParam();
  qvotest::Sandbox sandbox;
  magick("-size 4000x3000 gradient: " + sandbox.photos() + "/wide.jpg");
  magick("-size 600x400 gradient: " + sandbox.photos() + "/small.jpg");
  // Both variables are removed so that the screen of the machine running the test has no say in
  // the size.
  Result r = import(std::string(c.options) + " wide.jpg small.jpg", sandbox.dir(),
                    "env -u DISPLAY -u WAYLAND_DISPLAY");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(qvotest::read_photo(sandbox.photos() + "/qvopic1.bmp").width(), c.width);
  EXPECT_EQ(qvotest::read_photo(sandbox.photos() + "/qvopic1.bmp").height(), c.height);
  EXPECT_EQ(qvotest::read_photo(sandbox.photos() + "/qvopic2.bmp").width(), c.small_width)
      << "never enlarged";
  auto out = qvotest::lines(r.out);
  ASSERT_EQ(out.size(), 2u) << r.out;
  EXPECT_TRUE(
      out[0].starts_with("qvopic1.bmp: " + std::to_string(c.width) + " x " + std::to_string(c.height) + ", "))
      << out[0];
  EXPECT_TRUE(out[0].ends_with(std::string(" colours, dissolves in ") + c.dissolve + " s, from wide.jpg"))
      << out[0];
}

// --size alone also lifts the 10 s bound: 1440 x 1080 is 180 * 135 = 24300 tiles, shown as 24.3.
// With 2.5 s the small picture shrinks too, to 480 x 320 or 60 * 40 = 2400 tiles, as 481 x 321
// would take 61 * 41 = 2501. 648 x 486 is 81 * 61 = 4941, shown as 4.94.
INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultSize,
    ::testing::Values(DefaultCase{"TenSeconds", "", 917, 688, "9.89", 600},
                      DefaultCase{"DissolveBound", "--dissolve 2.5", 459, 344, "2.49", 480},
                      DefaultCase{"SizeWins", "--size 1920x1080", 1440, 1080, "24.3", 600},
                      DefaultCase{"SizeAndBound", "--size 800x800 --dissolve 5", 648, 486, "4.94", 600}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// What the decoder got past is said in our words, its own text after them.
TEST(Words, ADamagedJpegIsUsedWithOneLineSayingSo) {
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  magick("-size 400x300 gradient:red-blue -quality 90 " + d + "/whole.jpg");
  // Forty bytes from the middle on are overwritten in place, so the length, the headers and the
  // end of the file stay as they were. That sets this picture apart from cut.jpg, which lacks its
  // end and is refused.
  std::string jpeg = qvotest::slurp(d + "/whole.jpg");
  // Restart markers in the middle of the scan, where none belong.
  for (size_t i = 0; i < 40; i += 2) jpeg.replace(jpeg.size() / 2 + i, 2, "\xff\xd0");
  qvotest::Sandbox::write(d + "/damaged.jpg", jpeg);
  Result r = import("--size 100x100 damaged.jpg", sandbox.dir());
  // Damage the decoder can get past still yields a photo, so the run counts as a success and the
  // warning alone tells of it.
  EXPECT_EQ(r.code, 0) << r.err;
  // Compared as a whole, so twenty stray markers must still lead to one line, not one for each.
  EXPECT_EQ(
      r.err,
      "qvoimport: damaged.jpg: damaged: part of it may be missing or grey (the picture library: corrupt "
      "JPEG data: premature end of data segment)\n");
  EXPECT_EQ(qvotest::lines(r.out).size(), 1u) << r.out;
}

}  // namespace
