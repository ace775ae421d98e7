// The photo reader on any file: it never reads or writes outside what it owns,
// and what it accepts is exactly the file from offset 14 in a block of the
// reckoned size.
#include <cstring>

#include "fuzz/scratch.h"
#include "kernel/handles.h"
#include "saver/photofile.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvo::fuzz::enter_scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvo::fuzz::put("qvopic1.bmp", data, size);
  FILEINFO fi;
  std::memset(&fi, 0, sizeof fi);
  if (BitmapToPicture(&fi, "qvopic1.bmp")) {
    uint32_t bi_size;
    std::memcpy(&bi_size, data + 14, 4);
    uint64_t block = uint64_t(fi.memory) + bi_size + 1024;
    if (GlobalSize(fi.picture) != block || 14 + block > size) std::abort();
    void* p = GlobalLock(fi.picture);
    if (!p || std::memcmp(p, data + 14, block) != 0) std::abort();
    GlobalUnlock(fi.picture);
    if (GlobalFree(fi.picture) != 0) std::abort();
  }
  if (qvo::handle_count(qvo::Kind::Memory) != 0) std::abort();
  return 0;
}
