// Pixels for visuals other than 24 bits in 32 (16-bit 565, 15-bit, 30-bit
// 10:10:10): each 8-bit channel goes through a table to its bits in a pixel.
#include <bit>
#include <cstring>

#include "driver/x11/x11.h"

namespace qvo::drv::x11 {
namespace {

// An 8-bit channel widened or narrowed to the mask's bits, in place.
void fill_table(uint32_t* table, uint32_t mask) {
  int shift = std::countr_zero(mask);
  int bits = std::popcount(mask);
  for (uint32_t c = 0; c < 256; c++) {
    uint32_t v = 0;
    if (bits <= 8) {
      v = c >> (8 - bits);
    } else {
      // Repeat the high bits into the low ones, so that 0xFF becomes all ones.
      v = c << (bits - 8) | c >> (16 - bits);
    }
    table[c] = (v << shift) & mask;
  }
}

}  // namespace

bool init_format(PixelFormat& f, const XVisualInfo& v, int bits_per_pixel) {
  if (v.c_class != TrueColor || (bits_per_pixel != 16 && bits_per_pixel != 24 && bits_per_pixel != 32))
    return false;
  uint32_t masks[3] = {uint32_t(v.red_mask), uint32_t(v.green_mask), uint32_t(v.blue_mask)};
  for (uint32_t m : masks) {
    // A channel is one run of bits.
    if (!m || std::popcount(m) > 16 || std::popcount((m >> std::countr_zero(m)) + 1) != 1) return false;
  }
  // Bits beyond the colours (an alpha channel) would make the window see-through.
  if (std::popcount(masks[0] | masks[1] | masks[2]) != v.depth) return false;
  f.depth = v.depth;
  f.bytes = bits_per_pixel / 8;
  f.red_mask = masks[0];
  f.green_mask = masks[1];
  f.blue_mask = masks[2];
  f.identity = f.bytes == 4 && masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF;
  for (int i = 0; i < 3; i++) fill_table(f.table[i], masks[i]);
  return true;
}

unsigned long pixel_of(uint32_t rgb) {
  const PixelFormat& f = st().format;
  return f.table[0][(rgb >> 16) & 0xFF] | f.table[1][(rgb >> 8) & 0xFF] | f.table[2][rgb & 0xFF];
}

void convert_row(const uint32_t* src, char* dst, int n) {
  const PixelFormat& f = st().format;
  if (f.identity) {
    std::memcpy(dst, src, size_t(n) * 4);
    return;
  }
  const uint32_t *r = f.table[0], *g = f.table[1], *b = f.table[2];
  switch (f.bytes) {
    case 2: {
      auto* out = reinterpret_cast<uint16_t*>(dst);
      for (int i = 0; i < n; i++) {
        uint32_t p = src[i];
        out[i] = uint16_t(r[(p >> 16) & 0xFF] | g[(p >> 8) & 0xFF] | b[p & 0xFF]);
      }
      break;
    }
    case 4: {
      auto* out = reinterpret_cast<uint32_t*>(dst);
      for (int i = 0; i < n; i++) {
        uint32_t p = src[i];
        out[i] = r[(p >> 16) & 0xFF] | g[(p >> 8) & 0xFF] | b[p & 0xFF];
      }
      break;
    }
    default:  // three bytes a pixel, in host order like the rest
      for (int i = 0; i < n; i++) {
        uint32_t p = src[i];
        uint32_t v = r[(p >> 16) & 0xFF] | g[(p >> 8) & 0xFF] | b[p & 0xFF];
        unsigned char bytes[4];
        std::memcpy(bytes, &v, 4);
        std::memcpy(dst + size_t(i) * 3, std::endian::native == std::endian::little ? bytes : bytes + 1, 3);
      }
      break;
  }
}

void convert_rect(const uint32_t* src, size_t src_stride, char* dst, size_t dst_stride, int w, int h) {
  if (!st().format.identity) {
    for (int i = 0; i < h; i++) convert_row(src + size_t(i) * src_stride, dst + size_t(i) * dst_stride, w);
    return;
  }
  if (w == 8) {  // a dissolve's tile: each row one fixed-size copy, inlined
    for (int i = 0; i < h; i++) std::memcpy(dst + size_t(i) * dst_stride, src + size_t(i) * src_stride, 32);
    return;
  }
  for (int i = 0; i < h; i++)
    std::memcpy(dst + size_t(i) * dst_stride, src + size_t(i) * src_stride, size_t(w) * 4);
}

}  // namespace qvo::drv::x11
