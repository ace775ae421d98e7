// Photo files for the real program, written with the tests' BMP writer (kept
// out of the X11 sources: the layer's header and Xlib do not mix).
#pragma once

#include <string>

namespace qvo::e2e {

// A marked 256-colour photo of the given size.
void write_photo(const std::string& path, int width, int height);

}  // namespace qvo::e2e
