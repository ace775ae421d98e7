// The photo reader: a 256-colour bitmap with the photo marker becomes a FILEINFO
// and one picture block holding the file from offset 14 on.
#include "saver/photofile.h"

#include <bit>
#include <cstring>

#include "saver/photo_marker.h"

static_assert(std::endian::native == std::endian::little, "the file's headers are read as they lie");

namespace {

constexpr uint32_t kFileHeader = 14;
constexpr uint32_t kTableRoom = 1024;  // a full table of 256 entries, whatever the picture has

const char* refusal = nullptr;

int Refuse(const char* why) {
  refusal = why;
  return 0;
}

// Everything after the open; the caller closes the file on every path.
int Load(FILEINFO* fi, HFILE fh) {
  BITMAPFILEHEADER bmf;
  BITMAPINFOHEADER bmi;
  if (_lread(fh, &bmf, sizeof bmf) < sizeof bmf) return Refuse("not a BMP file");
  if (std::memcmp(&bmf.bfType, "BM", 2) != 0) return Refuse("not a BMP file");
  if (_lread(fh, &bmi, sizeof bmi) < sizeof bmi) return Refuse("cut short");
  // 12 is the older core header. Anything under 40 would put the colour table
  // inside the very header the presenter reads back from the block.
  if (bmi.biSize < sizeof bmi) return Refuse("an old or unknown BMP header");
  if (bmi.biClrImportant != PHOTO_MARKER) return Refuse("not stamped");
  if (bmi.biCompression != BI_RGB) return Refuse("compressed in a way not read");
  // The record keeps 16 bits of each side; the block's own header must agree
  // with it, or a reader of the block would walk rows that are not there.
  if (bmi.biWidth < 0 || bmi.biWidth > 0xFFFF || bmi.biHeight < 0 || bmi.biHeight > 0xFFFF)
    return Refuse("a size not shown");

  fi->width = uint16_t(bmi.biWidth);
  fi->depth = uint16_t(bmi.biHeight);
  fi->bits = bmi.biBitCount;
  // Rows are padded to 4 bytes; 64 bits, so that no size can wrap into a small one.
  uint64_t memory = (uint64_t(fi->width) * fi->bits + 31) / 32 * 4 * fi->depth;
  if (memory > UINT32_MAX) return Refuse("too large");
  fi->memory = uint32_t(memory);

  uint64_t size = memory + bmi.biSize + kTableRoom;
  if (size > uint64_t(INT32_MAX) - kFileHeader) return Refuse("too large");

  if (fi->bits <= 8) {
    // The table follows the header, whatever its size.
    RGBQUAD table[256];
    UINT entries = UINT(1u << fi->bits);
    if (_llseek(fh, LONG(kFileHeader + bmi.biSize), 0) == HFILE_ERROR) return Refuse("cut short");
    UINT whole = _lread(fh, table, UINT(entries * sizeof(RGBQUAD))) / sizeof(RGBQUAD);
    for (UINT i = 0; i < whole; ++i) {
      fi->palette[3 * i] = table[i].rgbRed;
      fi->palette[3 * i + 1] = table[i].rgbGreen;
      fi->palette[3 * i + 2] = table[i].rgbBlue;
    }
    if (whole < entries) return Refuse("cut short");
  }

  // Never ask for more memory than the file can fill.
  LONG length = _llseek(fh, 0, 2);
  if (length == HFILE_ERROR || uint64_t(length) < kFileHeader + size) return Refuse("cut short");
  if (_llseek(fh, kFileHeader, 0) != LONG(kFileHeader)) return Refuse("cut short");

  fi->picture = GlobalAlloc(GMEM_MOVEABLE, DWORD(size));
  if (!fi->picture) return Refuse("out of memory");
  void* block = GlobalLock(fi->picture);
  bool whole = block && _hread(fh, block, LONG(size)) == LONG(size);
  if (block) GlobalUnlock(fi->picture);
  if (!whole) {
    GlobalFree(fi->picture);
    fi->picture = 0;
    return Refuse(block ? "cut short" : "out of memory");
  }
  return 1;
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
