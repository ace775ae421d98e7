// The background a photo stands on: one of four colours filled at once, or one
// of four wallpapers stretched over the whole screen.
#include <cstring>

#include "saver/qvosaver.h"

namespace {
constexpr int kWallpaperWidth = 320, kWallpaperHeight = 240;
}

int FetchAllCells(HWND hwnd, HDC hdc) {
  int16_t i = int16_t(currentcell + 1);
  bkcolor = int16_t(crt::atol(spic[i].wnbr));
  if (std::strncmp(spic[i].fulpic, "0", 1) == 0 && bkcolor > 399) {
    for (int c = 0; c < 4; ++c) {
      if (bkcolor == kColourIds[c]) {
        background = kColours[c];
        bkcolor = kColourIds[c];
      }
    }
    RECT r;
    GetClientRect(hwnd, &r);
    if (HBRUSH brush = CreateSolidBrush(background)) {
      FillRect(hdc, &r, brush);
      DeleteObject(brush);
    }
    return 0;
  }
  int16_t ix = int16_t(bkcolor - 101);
  background = kColours[0];
  bkcolor = kColourIds[0];
  // A wallpaper loaded for this photo in an earlier cycle goes before it is loaded again.
  if (wall[i]) {
    FreeResource(wall[i]);
    wall[i] = 0;
  }
  HRSRC res = FindResource(hInst, MAKEINTRESOURCE(uint16_t(1700 + ix)), RT_BITMAP);
  wall[i] = LoadResource(hInst, res);
  return wall[i] != 0;
}

void DrawImage(HDC hdc, int x, int y, HGLOBAL wdata) {
  if (!wdata) return;
  const BYTE* p = static_cast<const BYTE*>(LockResource(wdata));
  if (!p) return;
  const auto* header = reinterpret_cast<const BITMAPINFOHEADER*>(p);
  unsigned entries = header->biBitCount <= 8 ? 1u << header->biBitCount : 256u;
  const BYTE* bits = p + 40 + 4 * entries;
  HBITMAP bitmap =
      CreateDIBitmap(hdc, header, CBM_INIT, bits, reinterpret_cast<const BITMAPINFO*>(p), DIB_RGB_COLORS);
  if (bitmap) {
    if (HDC memory = CreateCompatibleDC(hdc)) {
      if (HGDIOBJ previous = SelectObject(memory, bitmap)) {
        SetStretchBltMode(hdc, COLORONCOLOR);
        StretchBlt(hdc, x, y, screenwide, screendeep, memory, 0, 0, kWallpaperWidth, kWallpaperHeight,
                   SRCCOPY);
        SelectObject(memory, previous);
      }
      DeleteDC(memory);
    }
    DeleteObject(bitmap);
  }
  GlobalUnlock(wdata);
}
