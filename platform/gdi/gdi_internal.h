// What the rest of the layer asks of GDI: drawing contexts over a window's
// surface, the stock objects, and icons.
#pragma once

#include <cstdint>
#include <vector>

#include "driver/driver.h"
#include "kernel/handles.h"
#include "platform/windows.h"

namespace qvo::gdi {

// Where a window DC draws: client (0, 0) lies at (ox, oy) of the surface, and
// nothing outside clip (surface coordinates) is touched.
struct Target {
  drv::Surface* surface = nullptr;
  int ox = 0, oy = 0;
  drv::Rect clip;
};

HDC create_window_dc(const Target& t);
// Ends a window DC made above (ReleaseDC, EndPaint); false when it is not one.
bool delete_window_dc(HDC hdc);
// A window moved or its surface was resized: its DCs still open follow.
void retarget_window_dcs(const drv::Surface* surface, const Target& t);

// Creates the stock objects; called once per run, before the program starts.
void init_stock_objects();

struct Icon : Object {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;  // alpha 0 is transparent
};
// An icon from the layer's icon resource format (a packed DIB, 8 or 32 bits per
// pixel, whose top half is the picture; palette index 0 or alpha 0 is transparent).
HICON create_icon_from_dib(const void* packed, uint32_t size);
const Icon* icon(HICON h);

// 0x00BBGGRR colour to the surface's 0x00RRGGBB.
constexpr uint32_t to_pixel(COLORREF c) {
  return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
}
constexpr COLORREF to_colorref(uint32_t p) {
  return ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF);
}

}  // namespace qvo::gdi
