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
  int width = 0, height = 0;    // as read: shrunk, if it was asked to be
  int bands = 3;                // 3: red, green, blue; 4: and alpha
  std::vector<uint8_t> pixels;  // top row first, bands bytes a pixel
};

// The size a BMP's header gives. Throws PictureError as read_bmp does, before any
// pixel is read.
Size bmp_size(const std::string& path, double max_megapixels);

// Reads a BMP of 1, 2, 4 or 8 bits with its colour table (uncompressed, RLE8 or RLE4),
// of 16 or 32 bits (the default layout or bit fields, with alpha where the fields name
// it) or of 24 bits; bottom-up or top-down; with any header from the 12-byte core header
// to the 124-byte fifth version. Throws PictureError when it cannot (a file cut short
// among them), and for one of more than max_megapixels before reading its pixels.
// A picture larger than at_least on both sides is shrunk as it is read, by the largest
// whole factor that keeps it at least that large, so that the memory it takes is that
// of the result, however large it claims to be.
BmpPicture read_bmp(const std::string& path, double max_megapixels, Size at_least = {});

}  // namespace qvoimport
