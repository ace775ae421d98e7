// A picture of any common format, scaled to fit and brought to 256 colours of its own.
#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "importer/options.h"
#include "importer/progress.h"

namespace qvoimport {

struct Rgb {
  uint8_t red = 0, green = 0, blue = 0;
};

struct IndexedPicture {
  int width = 0, height = 0;
  std::array<Rgb, 256> palette{};  // entries past `colours` stay black
  int colours = 0;
  std::vector<uint8_t> pixels;  // width x height indices, top row first, no padding
  std::string note;             // what the decoder complained about but got past; empty if nothing
};

// Why a picture could not be made into a photo, in a few words for the user.
struct PictureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Starts and ends the picture libraries; one for the whole run. Only the loaders of
// common picture formats read; the memory of the JPEG decoder, and of the whole
// program, is capped by what a picture of megapixels needs.
class PictureLibraries {
 public:
  PictureLibraries(const char* argv0, double megapixels);
  ~PictureLibraries();
  PictureLibraries(const PictureLibraries&) = delete;
  PictureLibraries& operator=(const PictureLibraries&) = delete;
};

// How many threads libimagequant may use for a palette (where it has OpenMP).
void set_palette_threads(int n);

struct Request {
  Size box;                 // the photo fits inside
  double max_seconds = 0;   // and dissolves within this, when above 0
  double megapixels = 250;  // larger pictures are refused unread
};

// Decodes path (upright by its orientation tag, in sRGB, transparency on black),
// scales it to the size fit_photo gives, and quantises it to at most 256 colours,
// dithered. A picture cut short or damaged past decoding is refused.
IndexedPicture make_photo(const std::string& path, const Request& request, Progress& progress);

}  // namespace qvoimport
