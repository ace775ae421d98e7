/*
 * Writes one tagged test JPEG through libvips; the inner block destroys the image handles before
 * vips_shutdown, and a failed start returns with no file written.
 */
#include "importer/pictures.h"

#include <vips/vips8>

namespace qvotest {

void oriented_jpeg(const std::string& path) {
  using vips::VImage;
  if (VIPS_INIT("qvoimport_test") != 0) return;
  {
    VImage green = VImage::black(300, 200).new_from_image({0, 255, 0});
    VImage red = VImage::black(150, 100).new_from_image({255, 0, 0});
    VImage stored = green.insert(red, 0, 100).copy();
    stored.set("orientation", 6);
    stored.jpegsave(path.c_str(), VImage::option()->set("Q", 95));
  }
  vips_shutdown();
}

}  // namespace qvotest
