// The tile dissolves: a photo revealed, or covered with a colour, 8 x 8 pixels at
// a time in random order, one tile on the screen per tick of the millisecond
// clock, until input ends the show.
#include "photo/tiles.h"
#include "saver/qvosaver.h"

namespace {

constexpr uint16_t kTile = PHOTO_TILE;

// Tiles on the right and top edges of a photo whose sides are not multiples of 8
// are cut to the photo, so a dissolve covers it exactly.
uint16_t tile_side(uint16_t at, uint16_t limit) { return uint16_t(limit - at < kTile ? limit - at : kTile); }

// Waits until the clock has moved on from t; at once when it reads below t
// (it wrapped) or when t + 1 wraps to 0. Returns the clock as last read.
uint32_t pace(uint32_t t) {
  for (;;) {
    uint32_t now = timeGetTime();
    if (!(t <= now && now < t + 1u)) return now;
    timeWaitPast(t);
  }
}

struct Table {
  HGLOBAL handle = 0;
  TILE* tiles = nullptr;
  uint32_t count = 0;
};

bool make_table(Table& table, uint16_t width, uint16_t depth) {
  uint32_t count = BuildTileTable(nullptr, width, depth);
  if (count == 0) return true;
  table.handle = GlobalAlloc(GMEM_ZEROINIT, DWORD(4ull * count));
  if (!table.handle) return false;
  table.tiles = static_cast<TILE*>(GlobalLock(table.handle));
  if (!table.tiles) {
    GlobalFree(table.handle);
    return false;
  }
  table.count = BuildTileTable(table.tiles, width, depth);
  return true;
}

void free_table(Table& table) {
  if (!table.handle) return;
  GlobalUnlock(table.handle);
  GlobalFree(table.handle);
}

// How often a dissolve looks for input that ends the show, in milliseconds:
// often enough that the show ends at once, seldom enough to cost nothing.
constexpr uint32_t kLookEvery = 4;

// Whether any of a tile whose top-left corner is at (x, y) of the photo lies on
// the screen. A photo that fits is centred; one that does not starts at the
// screen's edge, so its part beyond screenwide or screendeep is off the screen.
bool on_screen(uint32_t x, uint32_t y) { return x < screenwide && y < screendeep; }

// The dissolve loop: draw picks a tile, then the last undrawn tile takes its
// place. draw says whether the tile can be seen; only those are paced. Input
// that ends the show stops the loop.
// The clock is read where the pacing reads it anyway: the time a tile is paced
// from is the time its predecessor's wait ended at.
template <class Draw>
void dissolve(Table& table, Draw draw) {
  uint32_t t = timeGetTime(), looked = t;
  for (uint32_t tiles = table.count; tiles != 0; --tiles) {
    int r = crt::rand();
    uint32_t k = TilePick(tiles, r);
    bool seen = draw(table.tiles[k]);
    table.tiles[k] = table.tiles[tiles - 1];
    if (!seen) continue;
    t = pace(t);
    if (t - looked >= kLookEvery) {
      looked = t;
      if (ShowEnding()) return;
    }
  }
}

void seed() { crt::srand(uint16_t(crt::time(nullptr))); }

}  // namespace

uint32_t BuildTileTable(TILE* table, uint16_t width, uint16_t depth) {
  uint32_t across = (uint32_t(width) + kTile - 1) / kTile, down = (uint32_t(depth) + kTile - 1) / kTile;
  if (table) {
    uint32_t i = 0;
    for (uint32_t y = 0; y < down; ++y) {
      for (uint32_t x = 0; x < across; ++x) table[i++] = TILE{uint16_t(x * kTile), uint16_t(y * kTile)};
    }
  }
  return across * down;
}

uint32_t TilePick(uint32_t tiles, int r) {
  if (tiles <= 32767) return uint32_t((int32_t(int16_t(tiles)) * r) / 32768);
  // Beyond what 15 random bits can address, a second draw keeps the pick uniform.
  uint32_t wide = (uint32_t(r) << 15) | uint32_t(crt::rand());
  return uint32_t((uint64_t(tiles) * wide) >> 30);
}

int TileFromPicture(HDC hdc, FILEINFO* fi) {
  Table table;
  if (!make_table(table, fi->width, fi->depth)) return 0;
  seed();
  BYTE* block = static_cast<BYTE*>(GlobalLock(fi->picture));
  if (!block) {
    free_table(table);
    return 0;
  }
  const auto* bmp = reinterpret_cast<const BITMAPINFO*>(block);
  uint16_t biSize = uint16_t(block[0] | (block[1] << 8));
  uint32_t entries = fi->bits <= 8 ? 1u << fi->bits : 256u;
  const BYTE* image = block + biSize + 4 * entries;
  char flag = spic[currentcell + 1].fulpic[0];
  if (flag == '0') {
    uint16_t width = fi->width, depth = fi->depth;
    dissolve(table, [&](TILE tile) {
      uint16_t w = tile_side(tile.x, width), h = tile_side(tile.y, depth);
      uint16_t top = uint16_t(depth - tile.y - h);
      SetDIBitsToDevice(hdc, tile.x, top, w, h, tile.x, tile.y, 0, depth, image, bmp, DIB_PAL_COLORS);
      return on_screen(tile.x, top);
    });
  } else if (flag == '1') {
    SetWindowOrg(hdc, 0, 0);
    StretchDIBits(hdc, 0, 0, screenwide, screendeep, 0, 0, fi->width, fi->depth, image, bmp, DIB_PAL_COLORS,
                  SRCCOPY);
  }
  GlobalUnlock(fi->picture);
  free_table(table);
  return 0;
}

int TileToColour(HDC hdc, FILEINFO* fi, COLORREF rgb) {
  Table table;
  if (!make_table(table, fi->width, fi->depth)) return 0;
  seed();
  HBRUSH brush = CreateSolidBrush(rgb);
  HGDIOBJ oldBrush = SelectObject(hdc, brush);
  HGDIOBJ oldPen = SelectObject(hdc, GetStockObject(NULL_PEN));
  uint16_t width = fi->width, depth = fi->depth;
  dissolve(table, [&](TILE tile) {
    uint16_t w = tile_side(tile.x, width), h = tile_side(tile.y, depth);
    Rectangle(hdc, tile.x, tile.y, tile.x + w + 1, tile.y + h + 1);
    return on_screen(tile.x, tile.y);
  });
  SelectObject(hdc, oldPen);
  SelectObject(hdc, oldBrush);
  DeleteObject(brush);
  free_table(table);
  return 1;
}
