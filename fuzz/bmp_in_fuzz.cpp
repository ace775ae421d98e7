// qvoimport's BMP reader on any file: it reads nothing outside the file, and what it
// accepts has exactly the pixels its size and bands say.
#include <cstdlib>

#include "fuzz/scratch.h"
#include "importer/bmp_in.h"
#include "importer/picture.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvo::fuzz::enter_scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvo::fuzz::put("picture.bmp", data, size);
  try {
    // A limit that keeps a claimed size within the fuzzer's memory.
    qvoimport::BmpPicture p = qvoimport::read_bmp("picture.bmp", 16);
    if (p.width < 1 || p.height < 1 || (p.bands != 3 && p.bands != 4) ||
        p.pixels.size() != size_t(p.width) * size_t(p.height) * size_t(p.bands))
      std::abort();
  } catch (const qvoimport::PictureError&) {
  }
  return 0;
}
