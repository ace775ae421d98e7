/*
 * Builds a BMP of the given size and saves it.
 */
#include "photos.h"

#include "saver/bmp_writer.h"

namespace qvo::e2e {

void write_photo(const std::string& path, int width, int height) {
  // All but the size stays at its default.
  bmp::Options o;
  o.width = width;
  o.height = height;
  bmp::write(path, bmp::make(o));
}

}  // namespace qvo::e2e
