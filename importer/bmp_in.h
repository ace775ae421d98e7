// BMP files of every kind people have, read here: libvips reads BMP only through
// ImageMagick, which qvoimport does not let read a picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "importer/options.h"

namespace qvoimport {

// Whether the file starts as a BMP does.
bool looks_like_bmp(const std::string& path);

struct BmpPicture {
  int width = 0, height = 0;
  int bands = 3;                // 3: red, green, blue; 4: and alpha
  std::vector<uint8_t> pixels;  // top row first, bands bytes a pixel
};

// Reads a BMP of 1, 2, 4 or 8 bits with its colour table (uncompressed, RLE8 or RLE4),
// of 16 or 32 bits (the default layout or bit fields, with alpha where the fields name
// it) or of 24 bits; bottom-up or top-down; with any header from the 12-byte core header
// to the 124-byte fifth version. Throws PictureError when it cannot (a file cut short
// among them), and for one of more than max_megapixels before reading its pixels.
BmpPicture read_bmp(const std::string& path, double max_megapixels);

}  // namespace qvoimport
