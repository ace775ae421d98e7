// What the rest of the layer asks of GDI: drawing contexts over a window's
// surface, the stock objects, and icons.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/driver.h"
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

// The system font and its bold form (captions, default buttons). A DC starts
// with the regular one; returns the previous choice.
bool select_bold(HDC hdc, bool bold);
struct FontMetrics {
  int avg_char_width = 0;  // of "A".."Z" "a".."z", rounded, as dialog base units want it
  int height = 0;          // line height in pixels
  int ascent = 0;          // baseline below the top of the line
  int base_x64 = 0;        // the dialog base width in 1/64 pixel: avg_char_width at 96 dpi
};
FontMetrics system_font_metrics(bool bold = false);
// The desktop's resolution decides the system font's size: 10 pixels at 96 dpi.
void set_system_font_dpi(int dpi);
// A length of the layer's own drawing (captions, menus) given for 96 dpi, grown
// as the system font is.
int system_font_scale(int pixels);
// An icon drawn size x size pixels, each pixel of the picture's nearest: sharp
// at every resolution.
bool draw_icon(HDC dc, int x, int y, HICON icon, int size);

struct Icon : Object {
  int width = 0, height = 0;
  std::vector<uint32_t> argb;  // 0xAARRGGBB, top row first, not premultiplied
};
// An icon from the layer's icon resource format: a packed DIB, a BITMAPINFOHEADER
// then the pixels, 32 x 32 at 32 bits per pixel, BGRA, bottom-up; alpha 0 is
// transparent, any other alpha is blended. 0 when the data is not that.
HICON create_icon_from_dib(const void* packed, uint32_t size);
const Icon* icon(HICON h);

// 0x00BBGGRR colour to the surface's 0x00RRGGBB.
constexpr uint32_t to_pixel(COLORREF c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }
constexpr COLORREF to_colorref(uint32_t p) { return ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF); }

}  // namespace qvo::gdi
