// The tiles of a dissolve: the saver reveals and covers a photo 8 x 8 pixels at
// a time, one tile on the screen per millisecond of its clock, and qvoimport
// sizes the photos it makes by what that costs.
#pragma once

#include <cstdint>

constexpr uint16_t PHOTO_TILE = 8;     // a tile's side in pixels
constexpr uint32_t PHOTO_TILE_MS = 1;  // what one tile takes on the screen

// Tiles in a photo of that size: those at its right and top edges are cut to
// the photo and cost a whole tile all the same.
constexpr uint64_t PhotoTiles(uint32_t width, uint32_t depth) {
  return ((uint64_t(width) + PHOTO_TILE - 1) / PHOTO_TILE) *
         ((uint64_t(depth) + PHOTO_TILE - 1) / PHOTO_TILE);
}

// Milliseconds the dissolve in (or out) of a photo of that size takes when all of it is on the screen.
constexpr uint64_t PhotoDissolveMs(uint32_t width, uint32_t depth) {
  return PhotoTiles(width, depth) * PHOTO_TILE_MS;
}
