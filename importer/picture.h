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

// Starts and ends the picture libraries; one for the whole run.
class PictureLibraries {
 public:
  explicit PictureLibraries(const char* argv0);
  ~PictureLibraries();
  PictureLibraries(const PictureLibraries&) = delete;
  PictureLibraries& operator=(const PictureLibraries&) = delete;
};

// Decodes path (upright by its orientation tag, in sRGB, transparency on black),
// scales it to fit inside `fit` keeping its aspect and never enlarging it, and
// quantises it to at most 256 colours, dithered.
IndexedPicture make_photo(const std::string& path, Size fit, Progress& progress);

}  // namespace qvoimport
