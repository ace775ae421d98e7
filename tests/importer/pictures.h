// Pictures the tests make with libvips, where ImageMagick cannot say what is needed.
#pragma once

#include <string>

namespace qvotest {

// Stored 300 x 200 with the bottom-left quadrant red, the rest green, and tagged with
// EXIF orientation 6 (turn a quarter clockwise to view): upright it is 200 x 300, red
// at the top left. Once a process: it starts and ends libvips.
void oriented_jpeg(const std::string& path);

}  // namespace qvotest
