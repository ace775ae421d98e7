// qvo_icon_png <out.png>: writes qvosaver's own icon, the resource "PixavellScrn",
// as the PNG (8-bit RGBA, with its alpha) that the desktop's icon theme shows in
// the applications menu. Linked with the program's embedded resources, so the
// menu always shows the picture the program itself carries.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/windows.h"

namespace {

void put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += char((v >> shift) & 0xFF);
}

void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, uint32_t(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
}

// Top-down rows of 0xAARRGGBB from a packed 32-bit DIB; empty when it is not one.
std::vector<uint32_t> argb_of(const uint8_t* dib, uint32_t size, int* w, int* h) {
  BITMAPINFOHEADER bi;
  if (size < sizeof bi) return {};
  std::memcpy(&bi, dib, sizeof bi);
  if (bi.biSize < sizeof bi || bi.biSize > size || bi.biBitCount != 32 || bi.biCompression != BI_RGB ||
      bi.biWidth <= 0 || bi.biWidth > 1024 || bi.biHeight == 0 || bi.biHeight > 1024 || bi.biHeight < -1024)
    return {};
  *w = int(bi.biWidth);
  *h = bi.biHeight < 0 ? int(-bi.biHeight) : int(bi.biHeight);
  const size_t row = size_t(*w) * 4;
  if (size - bi.biSize < row * size_t(*h)) return {};
  std::vector<uint32_t> px(size_t(*w) * size_t(*h));
  const uint8_t* bits = dib + bi.biSize;
  for (int y = 0; y < *h; ++y) {
    int src = bi.biHeight > 0 ? *h - 1 - y : y;  // bottom-up unless the height says otherwise
    std::memcpy(&px[size_t(y) * size_t(*w)], bits + size_t(src) * row, row);
  }
  return px;
}

bool write_png(const char* path, int w, int h, const std::vector<uint32_t>& px) {
  std::string raw;
  for (int y = 0; y < h; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < w; ++x) {
      uint32_t p = px[size_t(y) * size_t(w) + size_t(x)];
      raw += char(p >> 16), raw += char(p >> 8), raw += char(p), raw += char(p >> 24);
    }
  }
  uLongf packedSize = compressBound(uLong(raw.size()));
  std::string packed(packedSize, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packedSize,
                reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()), 9) != Z_OK)
    return false;
  packed.resize(packedSize);
  std::string header;
  put32(header, uint32_t(w));
  put32(header, uint32_t(h));
  header += char(8), header += char(6), header += '\0', header += '\0', header += '\0';  // 8-bit RGBA
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", packed);
  chunk(png, "IEND", "");
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvo_icon_png <out.png>\n");
    return 2;
  }
  HRSRC found = FindResource(1, "PixavellScrn", RT_ICON);
  HGLOBAL loaded = found ? LoadResource(1, found) : 0;
  const auto* dib = static_cast<const uint8_t*>(loaded ? LockResource(loaded) : nullptr);
  int w = 0, h = 0;
  std::vector<uint32_t> px = dib ? argb_of(dib, SizeofResource(1, found), &w, &h) : std::vector<uint32_t>{};
  if (loaded) FreeResource(loaded);
  if (px.empty()) {
    std::fprintf(stderr, "qvo_icon_png: the program carries no 32-bit icon \"PixavellScrn\"\n");
    return 1;
  }
  if (!write_png(argv[1], w, h, px)) {
    std::fprintf(stderr, "qvo_icon_png: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
