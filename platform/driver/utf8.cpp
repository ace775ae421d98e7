/*
 * Decides byte by byte, so one string may mix copied sequences and converted single bytes.
 */
#include "driver/utf8.h"

namespace qvo::drv {

std::string to_utf8(const char* text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
  while (*p) {
    int n = *p < 0x80 ? 1 : (*p & 0xE0) == 0xC0 ? 2 : (*p & 0xF0) == 0xE0 ? 3 : (*p & 0xF8) == 0xF0 ? 4 : 0;
    bool valid = n > 0 && (n == 1 || *p >= 0xC2);
    // The terminating zero fails this test, so a truncated sequence never reads past the end.
    for (int i = 1; valid && i < n; i++) valid = (p[i] & 0xC0) == 0x80;
    if (valid) {
      out.append(reinterpret_cast<const char*>(p), size_t(n));
      p += n;
    } else {
      // 0xE9 becomes 0xC3 0xA9.
      out += char(0xC0 | (*p >> 6));
      out += char(0x80 | (*p & 0x3F));
      p++;
    }
  }
  return out;
}

}  // namespace qvo::drv
