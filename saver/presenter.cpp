// Showing one phase of a photo on the blank window, centred and in its own colours.
#include <cstdlib>
#include <cstring>

#include "saver/qvosaver.h"

LONG PICTUREPROC(HWND hwnd, FILEINFO* fi, int16_t seq) {
  RECT r;
  GetWindowRect(hwnd, &r);
  HDC hdc = GetDC(hwnd);
  uint16_t rw = uint16_t(r.right - r.left), rh = uint16_t(r.bottom - r.top);
  uint16_t ox = rw > fi->width ? uint16_t((rw - fi->width) / 2) : 0;
  uint16_t oy = rh > fi->depth ? uint16_t((rh - fi->depth) / 2) : 0;
  SetWindowOrg(hdc, -int(ox), -int(oy));
  HPALETTE hPal = RealizePicturePalette(hdc, fi);
  if (!hPal) {
    ReleaseDC(hwnd, hdc);
    return 0;
  }
  if (seq == 0) {
    TileFromPicture(hdc, fi);
    ReleaseDC(hwnd, hdc);
    DeleteObject(hPal);
    return 0;
  }
  // A stretched photo stays until the next photo's background covers it.
  if (spic[currentcell + 1].fulpic[0] == '0') TileToColour(hdc, fi, background);
  ReleaseDC(hwnd, hdc);
  DeleteObject(hPal);
  return 1;
}

HPALETTE RealizePicturePalette(HDC hdc, FILEINFO* fi) {
  BYTE* block = static_cast<BYTE*>(GlobalLock(fi->picture));
  if (!block) return 0;
  // Deeper pictures have no palette to build.
  if (fi->bits > 8) {
    GlobalUnlock(fi->picture);
    return 0;
  }
  uint16_t colours = uint16_t(1u << fi->bits);
  BYTE* buffer = static_cast<BYTE*>(std::malloc(8 + 4 * size_t(colours)));
  if (!buffer) {
    GlobalUnlock(fi->picture);
    return 0;
  }
  auto* lp = reinterpret_cast<LOGPALETTE*>(buffer);
  lp->palVersion = 0x300;
  lp->palNumEntries = colours;
  auto* entries = reinterpret_cast<PALETTEENTRY*>(buffer + offsetof(LOGPALETTE, palPalEntry));
  for (uint16_t i = 0; i < colours; ++i)
    entries[i] = PALETTEENTRY{fi->palette[3 * i], fi->palette[3 * i + 1], fi->palette[3 * i + 2], 0};
  HPALETTE hPal = CreatePalette(lp);
  if (hPal) {
    SelectPalette(hdc, hPal, FALSE);
    RealizePalette(hdc);
  }
  // The colour table becomes palette indices, where the header says it lies.
  uint16_t biSize = uint16_t(block[0] | (block[1] << 8));
  for (uint16_t i = 0; i < colours; ++i) {
    block[biSize + 2 * i] = BYTE(i);
    block[biSize + 2 * i + 1] = BYTE(i >> 8);
  }
  std::free(buffer);
  GlobalUnlock(fi->picture);
  return hPal;
}
