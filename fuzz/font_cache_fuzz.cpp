// The glyph cache's reader on any bytes. The last eight are made the right
// checksum of the rest, so that what is fuzzed is the reader and not the
// checksum; a file it takes writes back as the same bytes.
#include <cstdint>
#include <vector>

#include "gdi/fonts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= 8) {
    uint64_t sum = qvo::gdi::font_cache::checksum(bytes.data(), size - 8);
    for (int i = 0; i < 8; ++i) bytes[size - 8 + size_t(i)] = uint8_t(sum >> (8 * i));
  }
  qvo::gdi::FontSet set;
  if (qvo::gdi::font_cache::decode(bytes.data(), bytes.size(), &set) &&
      qvo::gdi::font_cache::encode(set) != bytes)
    __builtin_trap();
  return 0;
}
