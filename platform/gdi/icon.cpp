// Icons: 32-bit BGRA pictures with alpha, drawn at their own size, or larger
// on a high-density screen.
#include <cstring>

#include "gdi/objects.h"

namespace qvo::gdi {

HICON create_icon_from_dib(const void* packed, uint32_t size) {
  constexpr int kSide = 32;
  if (!packed || size < sizeof(BITMAPINFOHEADER)) return 0;
  BITMAPINFOHEADER h;
  // Copied out rather than read in place, since the resource bytes need not be aligned for the
  // header.
  std::memcpy(&h, packed, sizeof h);
  if (h.biSize < sizeof h || h.biSize > 124 || h.biWidth != kSide ||
      (h.biHeight != kSide && h.biHeight != -kSide) || h.biBitCount != 32 || h.biCompression != BI_RGB)
    return 0;
  const size_t bytes = size_t(kSide) * kSide * 4;
  // The first test keeps the unsigned subtraction from wrapping. With a 40-byte header the data
  // must hold at least 40 + 4096 = 4136 bytes.
  if (size < h.biSize || size - h.biSize < bytes) return 0;
  auto icon = std::make_unique<Icon>();
  icon->width = icon->height = kSide;
  icon->argb.resize(size_t(kSide) * kSide);
  const uint8_t* px = static_cast<const uint8_t*>(packed) + h.biSize;
  for (int y = 0; y < kSide; ++y) {
    // For a positive height, row 0 comes from stored row 31.
    int src = h.biHeight > 0 ? kSide - 1 - y : y;  // bottom-up unless the height says otherwise
    // On a little-endian machine the bytes B, G, R, A read as 0xAARRGGBB, so whole rows copy
    // unchanged.
    std::memcpy(&icon->argb[size_t(y) * kSide], px + size_t(src) * kSide * 4, kSide * 4);
  }
  return handle_add(Kind::Icon, std::move(icon));
}

const Icon* icon(HICON h) { return handle_get<Icon>(Kind::Icon, h); }

bool draw_icon(HDC hdc, int x, int y, HICON h, int size) {
  DC* dc = dc_get(hdc);
  const Icon* ic = icon(h);
  Canvas c;
  if (!dc || !ic || size <= 0 || !canvas_of(*dc, &c)) return false;
  int64_t w = size, ht = int64_t(ic->height) * size / ic->width;
  drv::Rect r = to_buffer(c, x, y, int64_t(x) + w, int64_t(y) + ht);
  // An icon clipped away entirely still counts as drawn.
  if (r.empty()) return true;
  // The unclipped corner: source pixels are counted from here, so a partly clipped icon isn't
  // shifted or rescaled.
  int64_t ox = int64_t(x) + c.dx, oy = int64_t(y) + c.dy;
  for (int py = r.top; py < r.bottom; ++py) {
    // Rounds down, so the index stays inside the picture: at size 48, row 47 takes 47 * 32 / 48 =
    // 31.
    const uint32_t* src = ic->argb.data() + size_t((py - oy) * ic->height / ht) * size_t(ic->width);
    uint32_t* dst = c.row(py);
    for (int px = r.left; px < r.right; ++px) {
      uint32_t s = src[(px - ox) * ic->width / w];
      dst[px] = blend(dst[px], s & 0x00FFFFFF, s >> 24);
    }
  }
  c.touched(r);
  return true;
}

}  // namespace qvo::gdi

using namespace qvo;
using namespace qvo::gdi;

BOOL DrawIcon(HDC hdc, int x, int y, HICON h) {
  const gdi::Icon* ic = gdi::icon(h);
  return ic && gdi::draw_icon(hdc, x, y, h, ic->width);
}
