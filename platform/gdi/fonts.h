// The system font as text draws it: both faces' metrics and the glyphs of all
// 256 codes at one pixel size. FreeType makes them (font_raster.cpp) when the
// glyph cache on disk (font_cache.cpp) cannot give them, so that a program whose
// text is all in the cache loads neither FreeType nor fontconfig.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "gdi/gdi_internal.h"

namespace qvo::gdi {

struct Glyph {
  int left = 0, top = 0, width = 0, rows = 0, advance = 0;
  std::vector<uint8_t> coverage;  // width x rows, top row first
};

struct Face {
  bool embolden = false;  // no bold file was found: the regular one thickened
  FontMetrics metrics;
  int underline = 1;                         // rows below the baseline
  int sample96 = 0, space96 = 0, avg96 = 0;  // ' ' to '~', a space, the letters' average at 96 dpi
  std::array<Glyph, 256> glyphs;
};

// What a file was when the faces were made: a change to any of them may change
// the faces.
struct Stamp {
  std::string path;
  bool exists = false;
  uint64_t inode = 0, size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};
Stamp stamp_of(const std::string& path);

struct FontSet {
  int pixels = 0;
  bool has_bold = false;  // faces[1] is there; bold text uses faces[0] otherwise
  Face faces[2];          // regular, bold
  // fontconfig's configuration and caches, as font_cache::config_stamps() finds them.
  std::vector<Stamp> config;
  // What fontconfig chose: the font files and their folders, the libraries.
  std::vector<Stamp> resolved;
};

// The faces at the pixel size from FreeType, found through fontconfig; false
// when the libraries cannot be loaded or no font opens.
bool rasterize_system_font(int pixels, FontSet* out);
// How often this process has rasterized (the tests tell a cache hit by it).
int rasterizations();

namespace font_cache {

// $XDG_CACHE_HOME/qvosaver/glyphs, else ~/.cache/qvosaver/glyphs; empty when
// there is no home.
std::string file();
// What fc-cache, a font install or a change of configuration touch, as it is now.
std::vector<Stamp> config_stamps();

// A file ends in the checksum of what comes before it.
uint64_t checksum(const uint8_t* data, size_t size);
std::vector<uint8_t> encode(const FontSet& set);
// False for anything but a whole, undamaged file in our format.
bool decode(const uint8_t* data, size_t size, FontSet* out);

// The faces at the pixel size from the cache file, when it holds them and
// nothing they were made from has changed since.
bool load(int pixels, FontSet* out);
// Replaces the cache file by one holding set; quietly does nothing on failure.
void store(const FontSet& set);

}  // namespace font_cache
}  // namespace qvo::gdi
