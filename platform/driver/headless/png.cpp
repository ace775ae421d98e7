/*
 * Builds a PNG in memory and writes it to disk in one piece. The rows become plain bytes, are
 * compressed by zlib functions looked up at run time, and are wrapped with the header and end mark
 * into checksummed chunks. A missing library, a failed compression or a file that cannot be opened
 * gives false.
 */
#include "driver/headless/png.h"

#include <zlib.h>

#include <cstdio>
#include <memory>

#include "kernel/library.h"

namespace qvo::headless {
namespace {

// zlib is opened with the first picture written: only the headless driver's
// screenshots need it, and the programs on a desktop never load it.
struct Zlib {
  decltype(&crc32) crc = nullptr;
  decltype(&compressBound) bound = nullptr;
  decltype(&compress2) compress = nullptr;
  bool ok = false;
};

const Zlib* zlib() {
  // Looked up once; a failure is remembered too, so later pictures fail without another try.
  static const Zlib z = [] {
    Zlib made;
    void* lib = open_library("libz.so.1");
    made.ok = find_function(lib, "crc32", made.crc) && find_function(lib, "compressBound", made.bound) &&
              find_function(lib, "compress2", made.compress);
    return made;
  }();
  return z.ok ? &z : nullptr;
}

// PNG stores its numbers high byte first: 258 becomes 0, 0, 1, 2.
void be32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

// The length counts the data alone, while the checksum covers type and data, hence the start taken
// after the length. The type must have four characters.
void chunk(const Zlib& z, std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  be32(out, uint32_t(data.size()));
  size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  be32(out, uint32_t(z.crc(0, out.data() + start, uInt(out.size() - start))));
}

}  // namespace

bool write_png(const std::string& path, int width, int height, const std::vector<uint32_t>& pixels) {
  if (width <= 0 || height <= 0 || pixels.size() < size_t(width) * size_t(height)) return false;
  const Zlib* z = zlib();
  if (!z) return false;
  std::vector<uint8_t> raw;
  raw.reserve(size_t(height) * (size_t(width) * 3 + 1));
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // no filter
    for (int x = 0; x < width; ++x) {
      uint32_t p = pixels[size_t(y) * size_t(width) + size_t(x)];
      raw.push_back(uint8_t(p >> 16));
      raw.push_back(uint8_t(p >> 8));
      raw.push_back(uint8_t(p));
    }
  }
  // Goes in as the room there is, at the worst case, and comes back as the bytes used, to which
  // the buffer is then cut.
  uLongf packedSize = z->bound(uLong(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  if (z->compress(packed.data(), &packedSize, raw.data(), uLong(raw.size()), 6) != Z_OK) return false;
  packed.resize(packedSize);

  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  be32(ihdr, uint32_t(width));
  be32(ihdr, uint32_t(height));
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  chunk(*z, png, "IHDR", ihdr);
  chunk(*z, png, "IDAT", packed);
  chunk(*z, png, "IEND", {});

  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  return f && std::fwrite(png.data(), 1, png.size(), f.get()) == png.size();
}

}  // namespace qvo::headless
