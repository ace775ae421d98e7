// qvoimport against pictures made to hurt and files it must not touch: bombs that
// claim huge sizes, formats it must not read, BMPs of every kind it must, a
// read-only photo and a run killed while it writes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "importer/support.h"
#include "support/sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using qvotest::Colour;
using qvotest::magick;
using qvotest::Result;

Result import(const std::string& args, const std::string& scratch) {
  return qvotest::shell(qvotest::qvoimport() + " " + args, scratch);
}

// Pillow's own scripts, run by Debian's Python, which has it.
void python(const std::string& script) {
  std::string path = fs::temp_directory_path() / ("qvo-pil-" + std::to_string(getpid()) + ".py");
  qvotest::Sandbox::write(path, script);
  int status = std::system(("/usr/bin/python3 " + path).c_str());
  fs::remove(path);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
}

struct Watched {
  bool ended = false;  // by itself, before the watchdog
  int code = -1;
  double cpu_seconds = 0;  // user and system, which a busy machine does not stretch
  long peak_kib = 0;
  std::string err;
};

// Runs qvoimport with args in the current folder under a watchdog that kills it after
// 20 s: the CPU it took and its peak resident size.
Watched watched(const std::vector<std::string>& args, const std::string& scratch) {
  std::vector<std::string> all = {qvotest::qvoimport()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string err = scratch + "/watched.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Watched w;
  pid_t pid;
  auto start = std::chrono::steady_clock::now();
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return w;
  int status = 0;
  struct rusage usage {};
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(20)) {
      kill(pid, SIGKILL);
      wait4(pid, &status, 0, &usage);
      w.peak_kib = usage.ru_maxrss;
      w.err = qvotest::slurp(err);
      return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  w.cpu_seconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  w.ended = true;
  w.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  w.peak_kib = usage.ru_maxrss;
  w.err = qvotest::slurp(err);
  return w;
}

struct BombCase {
  const char* name;
  const char* file;
  const char* make;    // a Python script that writes file, with Pillow at hand
  const char* reason;  // what qvoimport says of it, after "not read: "
};

class Bomb : public ::testing::TestWithParam<BombCase> {};

// A small file that claims a huge picture is refused at once, in little memory, with one line.
TEST_P(Bomb, IsRefusedQuicklyInLittleMemory) {
  const BombCase& c = GetParam();
  qvotest::Sandbox sandbox;
  python("import os, struct, zlib\nos.chdir('" + sandbox.photos() + "')\n" + c.make);
  ASSERT_TRUE(fs::exists(sandbox.photos() + "/" + c.file));
  Watched w = watched({"--size", "1920x1080", c.file}, sandbox.dir());
  ASSERT_TRUE(w.ended) << "still running after 20 s, " << w.peak_kib / 1024 << " MB";
  EXPECT_EQ(w.code, 1) << w.err;
  EXPECT_LT(w.cpu_seconds, 3.0);  // refused from its header, before any decoding
  EXPECT_LT(w.peak_kib, 200 * 1024);
  auto lines = qvotest::lines(w.err);
  ASSERT_EQ(lines.size(), 1u) << w.err;
  EXPECT_TRUE(lines[0].starts_with(std::string("qvoimport: ") + c.file + ": not read: " + c.reason))
      << lines[0];
  EXPECT_FALSE(fs::exists(sandbox.photos() + "/qvopic1.bmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Bomb,
    ::testing::Values(
        // 523 bytes of progressive JPEG whose frame header says 65000 x 65000.
        BombCase{"ProgressiveJpeg", "claims.jpg",
                 "from PIL import Image\n"
                 "Image.new('RGB', (16, 16), (200, 30, 30)).save('small.jpg', progressive=True)\n"
                 "b = bytearray(open('small.jpg', 'rb').read())\n"
                 "i = b.find(b'\\xff\\xc2')\n"
                 "struct.pack_into('>HH', b, i + 5, 65000, 65000)\n"
                 "open('claims.jpg', 'wb').write(b)\n",
                 "too large: 65000 x 65000 is 4225 megapixels, more than the 250 allowed"},
        BombCase{"Svg", "huge.svg",
                 "open('huge.svg', 'w').write('<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10000000\" "
                 "height=\"10000000\"><rect width=\"100%\" height=\"100%\" fill=\"red\"/></svg>')\n",
                 "an SVG drawing, which qvoimport does not read"},
        // A PNG header of 100000 x 100000 and a few bytes of data.
        BombCase{
            "Png", "claims.png",
            "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + "
            "d))\n"
            "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 100000, 100000, 8, 2, "
            "0, "
            "0, 0))\n"
            "png += chunk(b'IDAT', zlib.compress(b'\\0' * 1000)) + chunk(b'IEND', b'')\n"
            "open('claims.png', 'wb').write(png)\n",
            "too large: 100000 x 100000 is 10000 megapixels"}),
    [](const auto& info) { return std::string(info.param.name); });

// A 16 x 16 PNG carrying 200 text chunks that each inflate to 20 MB: the picture is
// real, the text is not used, so it is read without it, at once.
TEST(Bomb, APngWithHugeTextIsReadWithoutIt) {
  qvotest::Sandbox sandbox;
  python("import os, struct, zlib\nos.chdir('" + sandbox.photos() +
         "')\n"
         "def chunk(t, d): return struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d))\n"
         "z = zlib.compress(b'\\0' * (20 << 20), 9)\n"
         "raw = b''.join(b'\\0' + b'\\xff\\x00\\x00' * 16 for _ in range(16))\n"
         "png = b'\\x89PNG\\r\\n\\x1a\\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 16, 16, 8, 2, 0, 0, 0))\n"
         "png += b''.join(chunk(b'zTXt', b'Comment%d\\0\\0' % k + z) for k in range(200))\n"
         "png += chunk(b'IDAT', zlib.compress(raw)) + chunk(b'IEND', b'')\n"
         "open('text.png', 'wb').write(png)\n");
  Watched w = watched({"--size", "100x100", "text.png"}, sandbox.dir());
  ASSERT_TRUE(w.ended) << "still running after 20 s";
  EXPECT_EQ(w.code, 0) << w.err;
  EXPECT_LT(w.cpu_seconds, 3.0);  // inflating the text would take about 10 s
  EXPECT_LT(w.peak_kib, 200 * 1024);
  EXPECT_EQ(w.err, "");
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(sandbox.photos() + "/qvopic1.bmp").at(8, 8), {255, 0, 0}));
}

// 1,086 bytes of RLE8 that claim 16000 x 15625, 250 megapixels, the most allowed:
// the little it draws is read in the memory of the photo, not of the picture.
TEST(Bomb, ARunLengthBmpClaimingTheMostAllowedIsReadInLittleMemory) {
  qvotest::Sandbox sandbox;
  python("import os, struct\nos.chdir('" + sandbox.photos() +
         "')\n"
         "table = b'\\xff\\xff\\xff\\0' + b'\\0\\0\\xff\\0' + b'\\0' * 1016\n"
         "data = b'\\xff\\x01\\0\\0\\xff\\x01\\0\\1'\n"
         "info = struct.pack('<IiiHHIIiiII', 40, 16000, 15625, 1, 8, 1, len(data), 2835, 2835, 0, 0)\n"
         "off = 14 + len(info) + len(table)\n"
         "open('claims.bmp', 'wb').write(b'BM' + struct.pack('<IHHI', off + len(data), 0, 0, off) + info + "
         "table + data)\n");
  ASSERT_EQ(fs::file_size(sandbox.photos() + "/claims.bmp"), 1086u);
  Watched w = watched({"--size", "1920x1080", "claims.bmp"}, sandbox.dir());
  ASSERT_TRUE(w.ended) << "still running after 20 s, " << w.peak_kib / 1024 << " MB";
  EXPECT_EQ(w.code, 0) << w.err;
  EXPECT_LT(w.peak_kib, 200 * 1024);
  // On a busy machine a run of more than a second shows its progress (its
  // stage and a percentage); nothing else is said.
  for (const std::string& line : qvotest::lines(w.err))
    EXPECT_TRUE(line.starts_with("qvoimport: claims.bmp: ") && line.ends_with("%")) << line;
  qvotest::PhotoFile f = qvotest::read_photo(sandbox.photos() + "/qvopic1.bmp");
  EXPECT_EQ(f.width(), 1106);  // 16000 x 15625 fitted to 1080 rows
  EXPECT_EQ(f.height(), 1080);
  EXPECT_TRUE(qvotest::near(f.at(500, 500), {255, 255, 255})) << f.at(500, 500);
}

TEST(Bomb, TheLimitCanBeRaised) {
  qvotest::Sandbox sandbox;
  magick("-size 3000x2000 xc:red " + sandbox.photos() + "/six.png");  // 6 megapixels
  Result refused = import("--size 100x100 --max-megapixels 5 six.png", sandbox.dir());
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(
      refused.err.find("six.png: not read: too large: 3000 x 2000 is 6.0 megapixels, more than the 5 allowed "
                       "(--max-megapixels raises it)"),
      std::string::npos)
      << refused.err;
  Result read = import("--size 100x100 --max-megapixels 6.5 six.png", sandbox.dir());
  EXPECT_EQ(read.code, 0) << read.err;
}

// Kinds of file that libvips could read only with loaders it does not trust with
// files from anywhere: each refused, named for what it is, nothing written.
struct LoaderCase {
  const char* name;
  const char* file;
  const char* make;  // Python, in the folder
  const char* reason;
};

class Untrusted : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(Untrusted, IsRefused) {
  const LoaderCase& c = GetParam();
  qvotest::Sandbox sandbox;
  python("import os, struct\nos.chdir('" + sandbox.photos() + "')\n" + c.make);
  magick("-size 20x20 xc:red " + sandbox.photos() + "/good.png");
  Result r = import(std::string("--size 100x100 ") + c.file + " good.png", sandbox.dir());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, std::string("qvoimport: ") + c.file + ": not read: " + c.reason + "\n");
  // The next picture takes the first number.
  EXPECT_EQ(qvotest::lines(r.out).size(), 1u) << r.out;
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(sandbox.photos() + "/qvopic1.bmp").at(5, 5), {255, 0, 0}));
  EXPECT_FALSE(fs::exists(sandbox.photos() + "/qvopic2.bmp"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, Untrusted,
    ::testing::Values(
        // It would draw a file of its folder into the photo.
        LoaderCase{"SvgWithInclude", "include.svg",
                   "open('secret.txt', 'w').write('the key')\n"
                   "open('include.svg', 'w').write('<svg xmlns=\"http://www.w3.org/2000/svg\" "
                   "xmlns:xi=\"http://www.w3.org/2001/XInclude\" width=\"100\" height=\"50\"><text y=\"20\">"
                   "<xi:include href=\"secret.txt\" parse=\"text\"/></text></svg>')\n",
                   "an SVG drawing, which qvoimport does not read"},
        LoaderCase{
            "Pdf", "page.pdf",
            "objs = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',\n"
            "        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 100] >>']\n"
            "out = b'%PDF-1.4\\n'; offs = []\n"
            "for i, o in enumerate(objs):\n"
            "    offs.append(len(out)); out += b'%d 0 obj\\n' % (i + 1) + o + b'\\nendobj\\n'\n"
            "x = len(out)\n"
            "out += b'xref\\n0 4\\n0000000000 65535 f \\n' + b''.join(b'%010d 00000 n \\n' % o for o in "
            "offs)\n"
            "out += b'trailer\\n<< /Size 4 /Root 1 0 R >>\\nstartxref\\n%d\\n%%%%EOF\\n' % x\n"
            "open('page.pdf', 'wb').write(out)\n",
            "a PDF document, which qvoimport does not read"},
        // A level 5 MAT file holding one 2 x 2 matrix.
        LoaderCase{
            "Matlab", "m.mat",
            "h = b'MATLAB 5.0 MAT-file, Platform: GLNXA64'.ljust(116, b' ') + b'\\0' * 8 + "
            "struct.pack('<H', 0x0100) + b'IM'\n"
            "def el(t, d): return struct.pack('<II', t, len(d)) + d + b'\\0' * ((8 - len(d) % 8) % 8)\n"
            "body = el(6, struct.pack('<II', 6, 0)) + el(5, struct.pack('<ii', 2, 2)) + el(1, b'a') + "
            "el(9, struct.pack('<4d', 1, 2, 3, 4))\n"
            "open('m.mat', 'wb').write(h + el(14, body))\n",
            "a MATLAB file, which qvoimport does not read"},
        LoaderCase{"Fits", "p.fits", "os.system('convert -size 10x10 xc:red p.fits')\n",
                   "a FITS file, which qvoimport does not read"},
        LoaderCase{"Miff", "p.miff", "os.system('convert -size 10x10 xc:red p.miff')\n",
                   "a kind of file only ImageMagick reads, which qvoimport does not read"}),
    [](const auto& info) { return std::string(info.param.name); });

// A BMP written byte by byte, for the kinds the tools here do not write: 40 x 30,
// red on the left half and blue on the right. A 16-byte header (OS/2's second,
// cut to its sides, planes and bits) has no count of colours used: the bytes
// where a longer header has it are the table's fifth entry, here a 1.
std::string handmade_bmp(int bits, uint32_t compression, bool top_down, uint32_t header = 40) {
  const int w = 40, h = 30;
  auto le = [](std::string& s, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) s += char(v >> (8 * i));
  };
  std::string table, masks, rows;
  if (bits == 4) {
    le(table, 0x00ff0000, 4);  // 0: red
    le(table, 0x000000ff, 4);  // 1: blue
    if (header == 16) {
      table.append(8, '\0');
      le(table, 1, 4);
      table.append(44, '\0');
    }
  }
  if (compression == 3) {  // 5-6-5 fields
    le(masks, 0xf800, 4);
    le(masks, 0x07e0, 4);
    le(masks, 0x001f, 4);
  }
  for (int y = 0; y < h; ++y) {
    std::string row;
    if (compression == 2) {  // RLE4: a run of 20 red, one of 20 blue, end of line
      row = std::string("\x14\x00\x14\x11\x00\x00", 6);
      if (y == h - 1) row += std::string("\x00\x01", 2);
    } else {
      for (int x = 0; x < w; ++x) {
        bool red = x < w / 2;
        if (bits == 4) {
          if (x % 2 == 0) row += char(red ? 0x00 : 0x11);
        } else if (bits == 16) {
          le(row, compression == 3 ? (red ? 0xf800 : 0x001f) : (red ? 0x7c00 : 0x001f), 2);
        } else {
          row += red ? std::string("\x00\x00\xff", 3) : std::string("\xff\x00\x00", 3);
        }
      }
      while (row.size() % 4) row += '\0';
    }
    rows += row;
  }
  std::string f = "BM";
  const uint32_t offbits = 14 + header + uint32_t(masks.size() + table.size());
  le(f, offbits + uint32_t(rows.size()), 4);
  le(f, 0, 4);
  le(f, offbits, 4);
  le(f, header, 4);
  le(f, w, 4);
  le(f, uint32_t(top_down ? -h : h), 4);
  le(f, 1, 2);
  le(f, uint32_t(bits), 2);
  if (header == 16) return f + table + rows;
  le(f, compression, 4);
  le(f, uint32_t(rows.size()), 4);
  le(f, 2835, 4);
  le(f, 2835, 4);
  le(f, bits == 4 ? 2 : 0, 4);
  le(f, 0, 4);
  return f + masks + table + rows;
}

struct BmpCase {
  const char* name;
  const char* make;  // a shell command in the folder that writes p.bmp; empty: handmade
  int bits = 0;
  uint32_t compression = 0;
  bool top_down = false;
  Colour left{255, 0, 0}, right{0, 0, 255};
  uint32_t header = 40;
};

constexpr Colour kWhite{255, 255, 255}, kBlack{0, 0, 0};

class AnyBmp : public ::testing::TestWithParam<BmpCase> {};

// libvips reads BMP only through ImageMagick, which is not trusted: each is read here.
TEST_P(AnyBmp, IsReadIntoAPhoto) {
  const BmpCase& c = GetParam();
  qvotest::Sandbox sandbox;
  const std::string picture = sandbox.photos() + "/p.bmp";
  if (*c.make) {
    ASSERT_EQ(std::system(c.make), 0) << c.make;
  } else {
    qvotest::Sandbox::write(picture, handmade_bmp(c.bits, c.compression, c.top_down, c.header));
  }
  Result r = import("--size 100x100 p.bmp", sandbox.dir());
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  qvotest::PhotoFile f = qvotest::read_photo(sandbox.photos() + "/qvopic1.bmp");
  EXPECT_EQ(f.width(), 40);
  EXPECT_EQ(f.height(), 30);
  for (int y : {1, 15, 28}) {
    EXPECT_TRUE(qvotest::near(f.at(5, y), c.left)) << "y " << y << ": " << f.at(5, y);
    EXPECT_TRUE(qvotest::near(f.at(35, y), c.right)) << "y " << y << ": " << f.at(35, y);
  }
}

#define QVO_RED_BLUE "-size 40x30 xc:red -fill blue -draw 'rectangle 20,0 39,29' "
#define QVO_PIL(left, right, mode)                                                                \
  "/usr/bin/python3 -c \"from PIL import Image, ImageDraw; im = Image.new('RGB', (40, 30), " left \
  "); "                                                                                           \
  "ImageDraw.Draw(im).rectangle((20, 0, 39, 29), fill=" right "); " mode ".save('p.bmp')\""
#define QVO_PIL_COLOUR(mode) QVO_PIL("(255, 0, 0)", "(0, 0, 255)", mode)
#define QVO_PIL_GREY(mode) QVO_PIL("(255, 255, 255)", "(0, 0, 0)", mode)

INSTANTIATE_TEST_SUITE_P(
    Kinds, AnyBmp,
    ::testing::Values(
        BmpCase{"Magick1Bit", "convert " QVO_RED_BLUE "-type Palette -colors 2 BMP3:p.bmp"},
        BmpCase{"Magick8Bit", "convert " QVO_RED_BLUE "-type Palette -define bmp:format=bmp3 BMP3:p.bmp"},
        BmpCase{"MagickRle8", "convert " QVO_RED_BLUE "-type Palette -compress RLE BMP3:p.bmp"},
        BmpCase{"Magick24Bit", "convert " QVO_RED_BLUE "-type TrueColor BMP3:p.bmp"},
        BmpCase{"Magick32BitAlphaFields", "convert " QVO_RED_BLUE "-type TrueColorAlpha BMP:p.bmp"},
        BmpCase{"Magick24BitV5", "convert " QVO_RED_BLUE "-type TrueColor BMP:p.bmp"},
        BmpCase{"MagickCoreHeader", "convert " QVO_RED_BLUE "-type TrueColor BMP2:p.bmp"},
        BmpCase{"MagickCoreHeaderPalette", "convert " QVO_RED_BLUE "-type Palette BMP2:p.bmp"},
        BmpCase{"Pillow1Bit", QVO_PIL_GREY("im.convert('1')"), 0, 0, false, kWhite, kBlack},
        BmpCase{"PillowGrey", QVO_PIL_GREY("im.convert('L')"), 0, 0, false, kWhite, kBlack},
        BmpCase{"PillowPalette", QVO_PIL_COLOUR("im.convert('P', palette=Image.ADAPTIVE, colors=4)")},
        BmpCase{"Pillow24Bit", QVO_PIL_COLOUR("im")},
        BmpCase{"Pillow32Bit", QVO_PIL_COLOUR("im.convert('RGBA')")}, BmpCase{"Handmade4Bit", "", 4, 0},
        BmpCase{"HandmadeRle4", "", 4, 2}, BmpCase{"Handmade16Bit", "", 16, 0},
        BmpCase{"Handmade16BitFields", "", 16, 3}, BmpCase{"Handmade24BitTopDown", "", 24, 0, true},
        BmpCase{"Handmade4BitShortHeader", "", 4, 0, false, {255, 0, 0}, {0, 0, 255}, 16}),
    [](const auto& info) { return std::string(info.param.name); });

// A BMP cut short is not read, whether its rows are plain or run-length coded.
TEST(AnyBmp, ACutShortBmpIsNotRead) {
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  magick(QVO_RED_BLUE "-type TrueColor BMP3:" + d + "/whole.bmp");
  magick(QVO_RED_BLUE "-type Palette -compress RLE BMP3:" + d + "/whole-rle.bmp");
  ASSERT_EQ(std::system("head -c 2000 whole.bmp > cut.bmp && head -c 1100 whole-rle.bmp > cut-rle.bmp && "
                        "head -c 30 whole.bmp > header.bmp"),
            0);
  Result r = import("--size 100x100 cut.bmp cut-rle.bmp header.bmp", sandbox.dir());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err,
            "qvoimport: cut.bmp: not read: cut short\n"
            "qvoimport: cut-rle.bmp: not read: cut short\n"
            "qvoimport: header.bmp: not read: cut short\n");
  EXPECT_EQ(r.out, "");
}

// A read-only photo file is the user's to keep, also when root runs qvoimport: it
// keeps its number and the pictures take the others.
TEST(Writing, AReadOnlyPhotoIsLeftAlone) {
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  magick("-size 8x8 xc:white " + d + "/old.png");
  magick("-size 8x8 xc:red " + d + "/red.png");
  magick("-size 8x8 xc:blue " + d + "/blue.png");
  ASSERT_EQ(import("old.png", sandbox.dir()).code, 0);
  ASSERT_EQ(chmod((d + "/qvopic1.bmp").c_str(), 0444), 0);
  const std::string before = qvotest::slurp(d + "/qvopic1.bmp");

  Result r = import("red.png blue.png", sandbox.dir());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "qvoimport: qvopic1.bmp is read-only: left as it is\n");
  EXPECT_EQ(qvotest::slurp(d + "/qvopic1.bmp"), before);
  struct stat st;
  ASSERT_EQ(stat((d + "/qvopic1.bmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(d + "/qvopic2.bmp").at(3, 3), {255, 0, 0}));
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(d + "/qvopic3.bmp").at(3, 3), {0, 0, 255}));
}

// Files in the folder whose names start with a dot: temporaries of the photo files.
std::vector<std::string> hidden(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with(".")) found.push_back(e.path().filename().string());
  return found;
}

// A photo file that is a link (a shared pictures folder, say) stays one, as the
// profile does: the file it names is written, or left alone when read-only.
TEST(Writing, APhotoFileThatIsALinkIsFollowed) {
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos(), shared = sandbox.dir() + "/shared";
  fs::create_directories(shared);
  magick("-size 8x8 xc:white " + shared + "/old.bmp");
  magick("-size 8x8 xc:white " + shared + "/kept.bmp");
  ASSERT_EQ(chmod((shared + "/kept.bmp").c_str(), 0444), 0);
  const std::string kept = qvotest::slurp(shared + "/kept.bmp");
  ASSERT_EQ(symlink("../shared/old.bmp", (d + "/qvopic1.bmp").c_str()), 0);
  ASSERT_EQ(symlink((shared + "/kept.bmp").c_str(), (d + "/qvopic2.bmp").c_str()), 0);
  ASSERT_EQ(symlink("../shared/new.bmp", (d + "/qvopic3.bmp").c_str()), 0);  // names a file not yet there
  magick("-size 8x8 xc:red " + d + "/red.png");
  magick("-size 8x8 xc:blue " + d + "/blue.png");

  Result r = import("red.png blue.png", sandbox.dir());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "qvoimport: qvopic2.bmp is read-only: left as it is\n");
  for (const char* link : {"/qvopic1.bmp", "/qvopic2.bmp", "/qvopic3.bmp"})
    EXPECT_TRUE(fs::is_symlink(d + link)) << link << " is still a link";
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(shared + "/old.bmp").at(3, 3), {255, 0, 0}));
  EXPECT_EQ(qvotest::slurp(shared + "/kept.bmp"), kept);
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(shared + "/new.bmp").at(3, 3), {0, 0, 255}));
  EXPECT_EQ(hidden(shared), std::vector<std::string>{});
}

// A photo file that takes no picture (a folder under its name) is named once,
// and the run ends there, as the show would.
TEST(Writing, APhotoFileThatCannotBeWrittenEndsTheRun) {
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  fs::create_directories(d + "/qvopic2.bmp");
  for (const char* c : {"red", "blue", "lime"})
    magick(std::string("-size 8x8 xc:") + c + " " + d + "/" + c + ".png");

  Result r = import("red.png blue.png lime.png", sandbox.dir());
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "qvoimport: qvopic2.bmp: is a folder; left as it was (picture blue.png)\n");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_TRUE(qvotest::near(qvotest::read_photo(d + "/qvopic1.bmp").at(3, 3), {255, 0, 0}));
  EXPECT_TRUE(fs::is_directory(d + "/qvopic2.bmp"));
  EXPECT_FALSE(fs::exists(d + "/qvopic3.bmp"));
}

// Whether pid has a file open in dir that is not yet a photo file: the one it writes.
bool writing_in(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (!ec && target.starts_with(dir + "/") &&
        (target.find("/.qvopic") != std::string::npos ||
         target.find("/#") != std::string::npos))  // an unnamed file
      return true;
  }
  return false;
}

// Killed while it writes a photo, qvoimport leaves the old photo file or the whole new
// one, and never a temporary.
TEST(Writing, AKillWhileWritingLeavesNoTemporary) {
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  // Quick to read and to quantise, 3 MB to write. Not larger: libimagequant 2.17 loses a
  // few rows' buffers on pictures past 4 megapixels, which the sanitizer build would report.
  magick("-size 2000x1500 gradient:red-blue " + d + "/big.png");
  const std::vector<std::string> args = {
      qvotest::qvoimport(), "--size", "2000x1500", "big.png", "big.png", "big.png"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  struct Quiet {
    posix_spawn_file_actions_t actions;
    Quiet() {
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    ~Quiet() { posix_spawn_file_actions_destroy(&actions); }
  } quiet;
  auto spawn = [&] {
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &quiet.actions, nullptr, argv.data(), environ), 0);
    return pid;
  };
  int status = 0;
  waitpid(spawn(), &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string good = qvotest::slurp(d + "/qvopic1.bmp");

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> after(0, 3000);  // microseconds into the write
  int caught = 0;
  for (int i = 0; i < 20; ++i) {
    pid_t pid = spawn();
    for (;;) {
      if (waitpid(pid, &status, WNOHANG) == pid) break;
      if (writing_in(pid, d)) {
        std::this_thread::sleep_for(std::chrono::microseconds(after(random)));
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        caught += WIFSIGNALED(status) ? 1 : 0;
        break;
      }
    }
    for (const char* photo : {"/qvopic1.bmp", "/qvopic2.bmp", "/qvopic3.bmp"}) {
      if (fs::exists(d + photo)) {
        EXPECT_EQ(qvotest::slurp(d + photo), good) << photo << " after kill " << i;
      }
    }
  }
  EXPECT_GE(caught, 10) << "too few kills fell while a photo was written";
  EXPECT_EQ(hidden(d), std::vector<std::string>{});
}

// A temporary that no running qvoimport holds is a killed run's: the next run takes it
// away. One that another run holds locked is left to it.
TEST(Writing, StaleTemporariesAreTakenAwayHeldOnesAreNot) {
  qvotest::Sandbox sandbox;
  const std::string d = sandbox.photos();
  qvotest::Sandbox::write(d + "/.qvopic1.bmp.AbC123", "half a photo");
  qvotest::Sandbox::write(d + "/.qvopic2.bmp.xyz789", "another run's");
  qvotest::Sandbox::write(d + "/.qvopic1.bmp.notours", "not a temporary's name");
  int held = open((d + "/.qvopic2.bmp.xyz789").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  magick("-size 8x8 xc:red " + d + "/red.png");

  Result r = import("red.png", sandbox.dir());
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_FALSE(fs::exists(d + "/.qvopic1.bmp.AbC123"));
  EXPECT_TRUE(fs::exists(d + "/.qvopic2.bmp.xyz789"));
  EXPECT_TRUE(fs::exists(d + "/.qvopic1.bmp.notours"));
  close(held);
}

}  // namespace
