// Loading one photo file into a picture block for showing.
#pragma once

#include <cstdint>

#include "platform/windows.h"

// The loaded-picture record. The block behind `picture` holds, in memory + biSize
// + 1024 bytes, the info header (saying bottom-up and uncompressed), the full
// table of 2^bits colours, the pixel rows bottom row first, and what is left of
// the 1024 bytes of table room, zeroed. For an uncompressed bottom-up file with a
// full table this is the file from offset 14.
struct FILEINFO {
  uint16_t picture;      // the unlocked picture block
  char filename[16];     // the name the reader was given
  uint16_t width;        // low 16 bits of biWidth
  uint16_t depth;        // low 16 bits of biHeight
  uint16_t bits;         // biBitCount
  uint32_t memory;       // byte count of the pixel rows
  uint8_t palette[768];  // the picture's own colours: red, green, blue per entry
};

// Reads the photo at path (a stamped BMP of 1, 4 or 8 bits per pixel, uncompressed
// or RLE) into fi and a new picture block: 1 when loaded, 0 when the file is
// missing, not an accepted photo, too short, or memory ran out; then nothing stays
// allocated.
int BitmapToPicture(FILEINFO* fi, const char* path);
// Why the last BitmapToPicture returned 0, in a few words for a user ("not
// stamped", ...); null after a successful load.
const char* PhotoRefusal();
