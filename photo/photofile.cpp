// The photo reader: a stamped bitmap of 1, 4 or 8 bits per pixel, uncompressed or
// RLE, becomes a FILEINFO and one picture block in the form GDI draws: the info
// header, a full colour table, the pixel rows bottom row first.
#include "photo/photofile.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "photo/marker.h"

static_assert(std::endian::native == std::endian::little, "the file's headers are read as they lie");

namespace {

constexpr uint32_t kFileHeader = 14;
constexpr uint32_t kTableRoom = 1024;        // a full table of 256 entries, whatever the picture has
constexpr uint32_t kLargestHeader = 124;     // BITMAPV5HEADER; GDI draws nothing with a larger one
constexpr int32_t kLargestSide = 32767;      // what GDI draws
constexpr uint64_t kLargestRle = 64u << 20;  // a few bytes of RLE can claim any size

const char* refusal = nullptr;

int Refuse(const char* why) {
  refusal = why;
  return 0;
}

// What the checks found, read once from the file: everything the block is built
// from comes from here, never from a second read of the headers.
struct Checked {
  uint8_t header[kLargestHeader];  // the info header, biSize bytes of it
  BITMAPINFOHEADER bmi;            // its first 40 bytes
  uint32_t offbits;                // where the pixel rows or the RLE data start
  uint32_t width, depth, stride;
  bool top_down;
  RGBQUAD table[256];  // 2^bits entries, black past the file's own
};

// The file read in chunks, for RLE data of any length.
class Bytes {
 public:
  explicit Bytes(HFILE fh) : fh_(fh) {}
  // False at the end of the file.
  bool next(uint8_t* b) {
    if (at_ == end_ && !fill()) return false;
    *b = buf_[at_++];
    return true;
  }
  // The next n bytes into to, or past them when to is null; false at the end.
  bool take(uint8_t* to, uint32_t n) {
    while (n) {
      if (at_ == end_ && !fill()) return false;
      uint32_t k = std::min<uint32_t>(n, end_ - at_);
      if (to) std::memcpy(to, buf_ + at_, k), to += k;
      at_ += k, n -= k;
    }
    return true;
  }

 private:
  bool fill() {
    UINT got = _lread(fh_, buf_, sizeof buf_);
    if (got == 0 || got == UINT(HFILE_ERROR)) return false;
    at_ = 0, end_ = got;
    return true;
  }

  HFILE fh_;
  uint8_t buf_[32768];
  UINT at_ = 0, end_ = 0;
};

// Writes one 4-bit pixel into bottom-up rows that were zeroed.
void put(uint8_t* rows, const Checked& c, uint32_t x, uint32_t y, uint8_t v) {
  if (x >= c.width) return;  // the row's padding
  uint8_t* row = rows + size_t(y) * c.stride;
  row[x >> 1] = uint8_t(row[x >> 1] | ((v & 15) << ((x & 1) ? 0 : 4)));
}

// RLE8 or RLE4 from the file's current position into the zeroed rows. Pixels
// the data skips keep index 0. Encoders write runs into a row's padding, as if
// it were pixels: those are dropped. Refuses data that leaves the padded rows
// or the file.
int Unpack(HFILE fh, const Checked& c, uint16_t bits, uint8_t* rows) {
  constexpr const char* kOutside = "compressed pixels outside the picture";
  const uint32_t room = c.stride * 8 / bits;  // pixels a padded row holds
  Bytes in(fh);
  uint32_t x = 0, y = 0;
  for (;;) {
    uint8_t n, v;
    if (!in.next(&n)) return y >= c.depth ? 1 : Refuse("cut short");  // every line ended: whole
    if (!in.next(&v)) return Refuse("cut short");
    if (n > 0) {
      // A run: n pixels of v, or of v's two nibbles in turn.
      if (y >= c.depth || n > room - x) return Refuse(kOutside);
      if (bits == 8) {
        if (x < c.width) std::memset(rows + size_t(y) * c.stride + x, v, std::min<uint32_t>(n, c.width - x));
        x += n;
      } else {
        for (uint32_t i = 0; i < n; ++i, ++x) put(rows, c, x, y, uint8_t((i & 1) ? v & 15 : v >> 4));
      }
      continue;
    }
    if (v == 0) {  // end of line
      x = 0;
      if (++y > c.depth) return Refuse(kOutside);
    } else if (v == 1) {  // end of bitmap
      return 1;
    } else if (v == 2) {  // delta
      uint8_t dx, dy;
      if (!in.next(&dx) || !in.next(&dy)) return Refuse("cut short");
      x += dx, y += dy;
      if (x > room || y >= c.depth) return Refuse(kOutside);
    } else {
      // Absolute: v pixels as they are, padded to a whole 16-bit word.
      if (y >= c.depth || v > room - x) return Refuse(kOutside);
      uint32_t bytes = bits == 8 ? v : (v + 1u) / 2;
      uint8_t b = 0;
      if (bits == 8) {
        uint32_t shown = x < c.width ? std::min<uint32_t>(v, c.width - x) : 0;
        if (!in.take(rows + size_t(y) * c.stride + x, shown) || !in.take(nullptr, v - shown))
          return Refuse("cut short");
        x += v;
      } else {
        for (uint32_t i = 0; i < v; ++i, ++x) {
          if ((i & 1) == 0 && !in.next(&b)) return Refuse("cut short");
          put(rows, c, x, y, uint8_t((i & 1) ? b & 15 : b >> 4));
        }
      }
      if ((bytes & 1) && !in.next(&b)) return Refuse("cut short");
    }
  }
}

// Reverses the order of the rows, for top-down files.
void Flip(uint8_t* rows, uint32_t stride, uint32_t depth) {
  for (uint32_t top = 0, bottom = depth - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(rows + size_t(top) * stride, rows + size_t(top + 1) * stride,
                     rows + size_t(bottom) * stride);
}

// Everything after the open; the caller closes the file on every path.
int Load(FILEINFO* fi, HFILE fh) {
  BITMAPFILEHEADER bmf;
  Checked c;
  BITMAPINFOHEADER& bmi = c.bmi;
  if (_lread(fh, &bmf, sizeof bmf) < sizeof bmf) return Refuse("not a BMP file");
  if (std::memcmp(&bmf.bfType, "BM", 2) != 0) return Refuse("not a BMP file");
  uint32_t bi_size;
  if (_lread(fh, &bi_size, 4) < 4) return Refuse("cut short");
  // 12 is the older core header. Anything under 40 would put the colour table
  // inside the very header the block hands to GDI.
  if (bi_size < sizeof bmi) return Refuse("an old or unknown BMP header");
  std::memcpy(c.header, &bi_size, 4);
  if (_lread(fh, c.header + 4, sizeof bmi - 4) < sizeof bmi - 4) return Refuse("cut short");
  std::memcpy(&bmi, c.header, sizeof bmi);
  if (bmi.biClrImportant != PHOTO_MARKER) return Refuse("not stamped");
  if (bi_size > kLargestHeader) return Refuse("an old or unknown BMP header");
  if (_lread(fh, c.header + sizeof bmi, bi_size - sizeof bmi) < bi_size - sizeof bmi)
    return Refuse("cut short");

  uint16_t bits = bmi.biBitCount;
  if (bits > 8) return Refuse("more than 8 bits per pixel");
  if (bits != 1 && bits != 4 && bits != 8) return Refuse("an unusual number of bits per pixel");
  bool rle = bmi.biCompression != BI_RGB;
  if (rle && !(bmi.biCompression == BI_RLE8 && bits == 8) && !(bmi.biCompression == BI_RLE4 && bits == 4))
    return Refuse("compressed in a way not read");
  c.top_down = bmi.biHeight < 0;
  if (rle && c.top_down) return Refuse("compressed in a way not read");  // RLE is bottom-up only
  if (bmi.biWidth <= 0 || bmi.biHeight == 0 || bmi.biHeight == INT32_MIN) return Refuse("an impossible size");
  c.width = uint32_t(bmi.biWidth);
  c.depth = uint32_t(c.top_down ? -bmi.biHeight : bmi.biHeight);
  if (c.width > uint32_t(kLargestSide) || c.depth > uint32_t(kLargestSide)) return Refuse("too large");
  c.stride = (c.width * bits + 31) / 32 * 4;
  uint32_t memory = c.stride * c.depth;  // below 2^31 for sides up to 32767
  if (rle && memory > kLargestRle) return Refuse("too large");

  // The table follows the header. biClrUsed says how long it is; only the first
  // 2^bits entries can be used, and a short one is completed with black.
  uint32_t entries = 1u << bits;
  uint32_t in_file = bmi.biClrUsed == 0 ? entries : bmi.biClrUsed;
  uint32_t used = std::min(in_file, entries);
  std::memset(c.table, 0, sizeof c.table);
  if (_lread(fh, c.table, UINT(4 * used)) < 4 * used) return Refuse("cut short");
  for (uint32_t i = 0; i < used; ++i) c.table[i].rgbReserved = 0;
  // The rows lie where bfOffBits says, behind whatever of the table is used.
  c.offbits = bmf.bfOffBits;
  if (c.offbits < kFileHeader + bi_size + 4 * used) return Refuse("pixels inside the headers");

  LONG length = _llseek(fh, 0, 2);
  if (length == HFILE_ERROR || uint64_t(length) <= c.offbits) return Refuse("cut short");
  // Never ask for more memory than an uncompressed file can fill.
  if (!rle && uint64_t(length) < uint64_t(c.offbits) + memory) return Refuse("cut short");

  fi->width = uint16_t(c.width);
  fi->depth = uint16_t(c.depth);
  fi->bits = bits;
  fi->memory = memory;
  for (uint32_t i = 0; i < entries; ++i) {
    fi->palette[3 * i] = c.table[i].rgbRed;
    fi->palette[3 * i + 1] = c.table[i].rgbGreen;
    fi->palette[3 * i + 2] = c.table[i].rgbBlue;
  }

  uint32_t size = memory + bi_size + kTableRoom;
  if (_llseek(fh, LONG(c.offbits), 0) != LONG(c.offbits)) return Refuse("cut short");
  fi->picture = GlobalAlloc(GMEM_MOVEABLE, DWORD(size));
  if (!fi->picture) return Refuse("out of memory");
  auto* block = static_cast<uint8_t*>(GlobalLock(fi->picture));
  if (!block) {
    GlobalFree(fi->picture);
    fi->picture = 0;
    return Refuse("out of memory");
  }
  // The header as checked, saying what the block holds: bottom-up, uncompressed,
  // a full table.
  BITMAPINFOHEADER out = bmi;
  out.biHeight = int32_t(c.depth);
  out.biCompression = BI_RGB;
  out.biSizeImage = memory;
  if (out.biClrUsed != 0) out.biClrUsed = entries;
  std::memcpy(block, c.header, bi_size);
  std::memcpy(block, &out, sizeof out);
  std::memcpy(block + bi_size, c.table, 4 * entries);
  uint8_t* rows = block + bi_size + 4 * entries;
  std::memset(rows + memory, 0, kTableRoom - 4 * entries);  // the room the smaller tables leave

  int ok;
  if (rle) {
    std::memset(rows, 0, memory);
    ok = Unpack(fh, c, bits, rows);
  } else {
    ok = _hread(fh, rows, LONG(memory)) == LONG(memory) ? 1 : Refuse("cut short");
    if (ok && c.top_down) Flip(rows, c.stride, c.depth);
  }
  GlobalUnlock(fi->picture);
  if (!ok) {
    GlobalFree(fi->picture);
    fi->picture = 0;
  }
  return ok;
}

}  // namespace

int BitmapToPicture(FILEINFO* fi, const char* path) {
  // A name longer than the record holds is cut, not written past its end.
  size_t n = strnlen(path, sizeof fi->filename - 1);
  std::memcpy(fi->filename, path, n);
  fi->filename[n] = '\0';

  refusal = nullptr;
  HFILE fh = _lopen(path, OF_READ);
  if (fh == HFILE_ERROR) return Refuse("missing or unreadable");
  int loaded = Load(fi, fh);
  _lclose(fh);
  return loaded;
}

const char* PhotoRefusal() { return refusal; }
