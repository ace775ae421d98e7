#include "importer/bmp_in.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "importer/fit.h"
#include "importer/picture.h"

namespace qvoimport {

namespace {

constexpr uint32_t kFileHeader = 14;
enum : uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kJpeg = 4, kPng = 5, kAlphaBitFields = 6 };

// The file, mapped: a BMP of a few hundred megapixels is not copied to be read.
class Mapped {
 public:
  explicit Mapped(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw PictureError(std::strerror(errno));
    struct stat st;
    if (fstat(fd, &st) != 0) {
      int e = errno;
      close(fd);
      throw PictureError(std::strerror(e));
    }
    size_ = size_t(st.st_size);
    if (size_ > 0) {
      void* p = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) data_ = static_cast<const uint8_t*>(p);
    }
    int e = errno;
    close(fd);
    if (size_ > 0 && !data_) throw PictureError(std::strerror(e));
  }
  ~Mapped() {
    if (data_) munmap(const_cast<uint8_t*>(data_), size_);
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  // What lies before offset is not read again: its pages may go.
  void done_with(size_t offset) {
    constexpr size_t kChunk = size_t(16) << 20;
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t to = offset / page * page;
    if (to < dropped_ + kChunk) return;
    madvise(const_cast<uint8_t*>(data_) + dropped_, to - dropped_, MADV_DONTNEED);
    dropped_ = to;
  }
  // Before it is read again from the start.
  void rewind() {
    if (dropped_) madvise(const_cast<uint8_t*>(data_), size_, MADV_DONTNEED);
    dropped_ = 0;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0, dropped_ = 0;
};

[[noreturn]] void cut_short() { throw PictureError("cut short"); }

uint32_t u16(const uint8_t* p) { return uint32_t(p[0] | p[1] << 8); }
uint32_t u32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// One colour of a bit-field pixel, brought to 8 bits.
struct Field {
  uint32_t mask = 0;
  int shift = 0;
  uint32_t top = 0;  // the largest value the field holds
  explicit Field(uint32_t m = 0) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    top = m >> shift;
    // A mask with holes is read as if its bits were together.
    top = uint32_t((uint64_t(1) << std::bit_width(top)) - 1);
  }
  uint8_t operator()(uint32_t pixel) const {
    if (!mask) return 0;
    uint64_t v = std::min<uint64_t>((pixel & mask) >> shift, top);
    return uint8_t((v * 255 + top / 2) / top);
  }
};

struct Header {
  uint32_t width = 0, height = 0, bits = 0, compression = kRgb;
  bool top_down = false, core = false;
  uint32_t offbits = 0;
  Field red, green, blue, alpha;
  std::vector<uint8_t> table;  // red, green, blue per entry; 2^bits entries for a table's bits
};

Header read_header(const uint8_t* f, size_t size) {
  if (size < kFileHeader + 4) cut_short();
  Header h;
  h.offbits = u32(f + 10);
  const uint32_t bi_size = u32(f + 14);
  const uint8_t* bi = f + kFileHeader;
  if (bi_size < 12 || (bi_size > 12 && bi_size < 16) || bi_size > 1024)
    throw PictureError("an unknown BMP header");
  if (size < kFileHeader + bi_size) cut_short();
  int64_t width, height;
  if (bi_size == 12) {  // the core header: 16-bit sides, 3-byte table entries
    h.core = true;
    width = u16(bi + 4);  // unsigned, and always bottom-up
    height = u16(bi + 6);
    h.bits = u16(bi + 10);
  } else {
    width = int32_t(u32(bi + 4));
    height = int32_t(u32(bi + 8));
    h.bits = u16(bi + 14);
    h.compression = bi_size >= 20 ? u32(bi + 16) : kRgb;
  }
  if (width <= 0 || height == 0 || height == INT32_MIN) throw PictureError("an impossible size");
  h.top_down = height < 0;
  h.width = uint32_t(width);
  h.height = uint32_t(height < 0 ? -height : height);
  // The second OS/2 header gives 3 and 4 other meanings (Huffman, RLE24).
  const bool os2 = bi_size == 16 || bi_size == 64;
  switch (h.compression) {
    case kRgb:
      if (h.bits != 1 && h.bits != 2 && h.bits != 4 && h.bits != 8 && h.bits != 16 && h.bits != 24 &&
          h.bits != 32)
        throw PictureError("an unusual number of bits per pixel");
      break;
    case kRle8:
    case kRle4:
      if (h.bits != (h.compression == kRle8 ? 8u : 4u) || h.top_down)
        throw PictureError("compressed in a way that cannot be read");
      break;
    case kBitFields:
    case kAlphaBitFields:
      if (os2 || (h.bits != 16 && h.bits != 32))
        throw PictureError("compressed in a way that cannot be read");
      break;
    case kJpeg:
    case kPng:
      if (!os2) throw PictureError("a BMP holding a JPEG or PNG, which is not read");
      [[fallthrough]];
    default:
      throw PictureError("compressed in a way that cannot be read");
  }

  // Bit fields: in the header from its third version, else right after it.
  const uint8_t* masks = bi + 40;
  if (h.compression == kBitFields || h.compression == kAlphaBitFields) {
    if (bi_size < 40) throw PictureError("compressed in a way that cannot be read");
    const bool alpha = h.compression == kAlphaBitFields || bi_size >= 56;
    if (size < kFileHeader + 40 + (alpha ? 16u : 12u)) cut_short();
    h.red = Field(u32(masks));
    h.green = Field(u32(masks + 4));
    h.blue = Field(u32(masks + 8));
    if (alpha) h.alpha = Field(u32(masks + 12));
  } else if (h.bits == 16) {
    h.red = Field(0x7c00), h.green = Field(0x03e0), h.blue = Field(0x001f);
  } else if (h.bits >= 24) {
    h.red = Field(0xff0000), h.green = Field(0x00ff00), h.blue = Field(0x0000ff);
  }

  if (h.bits <= 8) {
    const uint32_t entries = 1u << h.bits, entry = h.core ? 3 : 4;
    const size_t table_at = kFileHeader + bi_size;
    // The count of colours used is in the header from its 36th byte on.
    const uint32_t used = !h.core && bi_size >= 36 ? u32(bi + 32) : 0;
    uint32_t in_file = used == 0 ? entries : std::min(used, entries);
    // A table is never read past the pixels' start, whatever the header claims.
    if (h.offbits > table_at) in_file = std::min<uint32_t>(in_file, uint32_t((h.offbits - table_at) / entry));
    if (size < table_at + size_t(in_file) * entry) cut_short();
    h.table.assign(size_t(entries) * 3, 0);
    for (uint32_t i = 0; i < in_file; ++i) {
      const uint8_t* e = f + table_at + size_t(i) * entry;
      h.table[3 * i] = e[2], h.table[3 * i + 1] = e[1], h.table[3 * i + 2] = e[0];
    }
  }
  return h;
}

// RLE8 or RLE4, row by row from the bottom: every row of the picture goes to
// emit(y, indices, drawn) once, in turn; pixels the data skips keep index 0, and
// drawn is false for a row it skips whole. Only one row is ever held.
template <class Emit>
void unpack(const uint8_t* p, const uint8_t* end, const Header& h, Emit emit) {
  const bool four = h.compression == kRle4;
  std::vector<uint8_t> row(h.width, 0);
  bool drawn = false;
  uint32_t x = 0;
  uint64_t y = 0;  // may run past the picture
  auto put = [&](uint8_t v) {
    if (x < h.width && y < h.height) {
      row[x] = v;
      drawn = true;
    }
    ++x;
  };
  // Row y is done, and the rows up to y + n with it.
  auto down = [&](uint64_t n) {
    const uint64_t to = y + n;
    for (; y < std::min<uint64_t>(to, h.height); ++y) {
      emit(uint32_t(y), row.data(), drawn);
      if (drawn) std::fill(row.begin(), row.end(), 0);
      drawn = false;
    }
    y = to;
  };
  auto rest = [&] { down(y < h.height ? h.height - y : 0); };
  for (;;) {
    if (end - p < 2) {
      if (y >= h.height) return;  // every line ended, only the end mark is missing
      cut_short();
    }
    uint8_t n = p[0], v = p[1];
    p += 2;
    if (n > 0) {
      for (uint32_t i = 0; i < n; ++i) put(four ? uint8_t((i & 1) ? v & 15 : v >> 4) : v);
    } else if (v == 0) {
      down(1);
      x = 0;
    } else if (v == 1) {
      return rest();
    } else if (v == 2) {
      if (end - p < 2) cut_short();
      x += p[0];
      down(p[1]);
      p += 2;
    } else {
      const size_t bytes = four ? (v + 1u) / 2 : v;
      if (size_t(end - p) < bytes) cut_short();
      for (uint32_t i = 0; i < v; ++i) put(four ? uint8_t((i & 1) ? p[i / 2] & 15 : p[i / 2] >> 4) : p[i]);
      p += std::min(bytes + (bytes & 1), size_t(end - p));  // the padding byte may be missing at the end
    }
    if (y > h.height) return;  // beyond the picture: nothing more to draw
  }
}

// The rows of the picture, top first, into the picture as read: shrunk by k as
// they come, each pixel the mean of a k x k block (of what a block cut by the
// edge holds). Colours are weighed by their alpha, so that a transparent
// pixel's colour never shows at its neighbours'. Rows of one block come together.
class Shrink {
 public:
  Shrink(BmpPicture& out, size_t width, size_t height, size_t k, bool weigh)
      : out_(out), width_(width), k_(k), bands_(size_t(out.bands)), weigh_(weigh) {
    out.width = int((width + k - 1) / k);
    out.height = int((height + k - 1) / k);
    out.pixels.resize(size_t(out.width) * size_t(out.height) * bands_);
    if (k > 1) sums_.assign(size_t(out.width) * bands_, 0);
  }

  void row(size_t r, const uint8_t* px) {
    if (k_ == 1) {
      std::memcpy(out_.pixels.data() + r * width_ * bands_, px, width_ * bands_);
      return;
    }
    start(r);
    uint64_t* sum = sums_.data();
    for (size_t x = 0; x < width_; x += k_, sum += bands_) {
      for (size_t i = x; i < std::min(x + k_, width_); ++i) add(sum, px + i * bands_, 1);
    }
  }

  // A row of one colour.
  void uniform(size_t r, const uint8_t* colour) {
    if (k_ == 1) {
      uint8_t* dst = out_.pixels.data() + r * width_ * bands_;
      for (size_t x = 0; x < width_; ++x) std::memcpy(dst + x * bands_, colour, bands_);
      return;
    }
    start(r);
    uint64_t* sum = sums_.data();
    for (size_t x = 0; x < width_; x += k_, sum += bands_) add(sum, colour, std::min(k_, width_ - x));
  }

  void finish() {
    if (k_ > 1 && rows_) flush();
  }

 private:
  void add(uint64_t* sum, const uint8_t* px, uint64_t times) const {
    const uint64_t a = bands_ == 4 ? px[3] : 255;
    for (size_t c = 0; c < 3; ++c) sum[c] += (weigh_ ? px[c] * a : px[c]) * times;
    if (bands_ == 4) sum[3] += a * times;
  }
  void start(size_t r) {
    if (rows_ && r / k_ != block_) flush();
    block_ = r / k_;
    ++rows_;
  }
  void flush() {
    uint8_t* dst = out_.pixels.data() + block_ * size_t(out_.width) * bands_;
    uint64_t* sum = sums_.data();
    for (size_t x = 0; x < width_; x += k_, sum += bands_, dst += bands_) {
      const uint64_t n = std::min(k_, width_ - x) * rows_;
      const uint64_t weight = weigh_ ? sum[3] : n;
      for (size_t c = 0; c < 3; ++c) dst[c] = weight ? uint8_t((sum[c] + weight / 2) / weight) : 0;
      if (bands_ == 4) dst[3] = uint8_t((sum[3] + n / 2) / n);
      std::fill(sum, sum + bands_, 0);
    }
    rows_ = 0;
  }

  BmpPicture& out_;
  size_t width_, k_, bands_;
  bool weigh_;
  std::vector<uint64_t> sums_;  // of the block being summed, a pixel's bands each
  size_t block_ = 0, rows_ = 0;
};

}  // namespace

bool looks_like_bmp(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char magic[2] = {};
  bool bmp = read(fd, magic, 2) == 2 && magic[0] == 'B' && magic[1] == 'M';
  close(fd);
  return bmp;
}

namespace {

// The file mapped and its header read, the size checked against the limit.
struct Opened {
  Mapped file;
  Header h;
  Opened(const std::string& path, double max_megapixels) : file(path) {
    if (file.size() < 2 || file.data()[0] != 'B' || file.data()[1] != 'M')
      throw PictureError("not a BMP file");
    h = read_header(file.data(), file.size());
    check_pixels(
        Size{int(std::min<uint32_t>(h.width, INT32_MAX)), int(std::min<uint32_t>(h.height, INT32_MAX))},
        max_megapixels);
  }
};

}  // namespace

Size bmp_size(const std::string& path, double max_megapixels) {
  Opened o(path, max_megapixels);
  return Size{int(o.h.width), int(o.h.height)};
}

BmpPicture read_bmp(const std::string& path, double max_megapixels, Size at_least) {
  Opened o(path, max_megapixels);
  const Header& h = o.h;
  const uint8_t* f = o.file.data();
  const size_t size = o.file.size();
  if (h.offbits >= size) cut_short();

  const size_t w = h.width, rows = h.height;
  const uint8_t* pixels = f + h.offbits;
  const size_t stride = (w * h.bits + 31) / 32 * 4;
  const bool rle = h.compression == kRle8 || h.compression == kRle4;
  if (!rle && size - h.offbits < stride * rows) cut_short();

  // Writers that name an alpha field and leave it 0 everywhere mean an opaque picture.
  bool alpha = false;
  if (h.alpha.mask)
    for (size_t r = 0; r < rows && !alpha; ++r)
      for (size_t x = 0; x < w && !alpha; ++x) {
        const uint8_t* s = pixels + r * stride + x * (h.bits / 8);
        alpha = h.alpha(h.bits == 16 ? u16(s) : u32(s)) != 0;
        if (x == 0) o.file.done_with(size_t(s - f));
      }
  o.file.rewind();

  BmpPicture out;
  out.bands = alpha ? 4 : 3;
  const size_t bands = size_t(out.bands);
  size_t k = 1;
  if (at_least.width > 0 && at_least.height > 0)
    k = std::max<size_t>(1, std::min(w / size_t(at_least.width), rows / size_t(at_least.height)));
  Shrink shrink(out, w, rows, k, alpha);
  auto out_row = [&](size_t file_row) { return h.top_down ? file_row : rows - 1 - file_row; };
  std::vector<uint8_t> line(w * bands);

  if (rle) {
    unpack(pixels, f + size, h, [&](uint32_t y, const uint8_t* index, bool drawn) {
      if (!drawn) return shrink.uniform(out_row(y), &h.table[0]);
      uint8_t* dst = line.data();
      for (size_t x = 0; x < w; ++x, dst += 3) std::memcpy(dst, &h.table[3 * index[x]], 3);
      shrink.row(out_row(y), line.data());
    });
  } else {
    for (size_t r = 0; r < rows; ++r) {
      const uint8_t* src = pixels + r * stride;
      uint8_t* dst = line.data();
      for (size_t x = 0; x < w; ++x, dst += bands) {
        if (h.bits <= 8) {
          uint32_t i =
              uint32_t(src[x * h.bits / 8] >> (8 - h.bits - (x * h.bits) % 8)) & ((1u << h.bits) - 1);
          std::memcpy(dst, &h.table[3 * i], 3);
          continue;
        }
        const uint8_t* s = src + x * (h.bits / 8);
        uint32_t px = h.bits == 16 ? u16(s) : h.bits == 24 ? uint32_t(s[0] | s[1] << 8 | s[2] << 16) : u32(s);
        dst[0] = h.red(px), dst[1] = h.green(px), dst[2] = h.blue(px);
        if (alpha) dst[3] = h.alpha(px);
      }
      shrink.row(out_row(r), line.data());
      o.file.done_with(size_t(src - f));  // a large file is not kept in memory once read
    }
  }
  shrink.finish();
  return out;
}

}  // namespace qvoimport
