// The command line of qvoimport.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvoimport {

struct Size {
  int width = 0, height = 0;
};

// Widths and heights GDI can draw.
constexpr int kMaxSide = 32767;

// A photo the saver dissolves in this long at most, unless --dissolve or --size says otherwise.
constexpr double kDefaultDissolveSeconds = 10;
constexpr double kLongestDissolve = 3600;
// Above any camera's: a picture claiming more is refused before it is decoded.
constexpr double kDefaultMegapixels = 250;
constexpr double kMostMegapixels = 100000;

struct Options {
  enum class Mode { Import, Check, Help, Version } mode = Mode::Import;
  std::optional<Size> size;                // --size; otherwise the screen's
  std::optional<double> dissolve;          // --dissolve, in seconds
  double megapixels = kDefaultMegapixels;  // --max-megapixels
  std::string into = ".";                  // --into, or the folder --check looks in
  std::vector<std::string> pictures;       // in the order given
};

// Reads "1920x1080"; nothing for anything else or a side outside 1..kMaxSide.
std::optional<Size> parse_size(const std::string& text);

// The longest dissolve a photo may take: --dissolve when given; else none with --size,
// which then sets the size alone; else the default.
double dissolve_bound(const Options& options);

// Fills options from argv; false with a one-line reason on a usage error.
bool parse(int argc, char** argv, Options& options, std::string& error);

}  // namespace qvoimport
