// The photo reader on any file: it never reads or writes outside what it owns,
// and what it accepts is a block of the reckoned size whose header agrees with
// the record, which GDI then draws without reaching past it.
#include <cstring>

#include "fuzz/scratch.h"
#include "kernel/handles.h"
#include "photo/photofile.h"

namespace {
HDC g_dc;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvo::fuzz::enter_scratch();
  g_dc = CreateCompatibleDC(0);
  BITMAPINFOHEADER surface{40, 16, 16, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
  SelectObject(g_dc, CreateDIBitmap(g_dc, &surface, 0, nullptr, nullptr, DIB_RGB_COLORS));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvo::fuzz::put("qvopic1.bmp", data, size);
  FILEINFO fi;
  std::memset(&fi, 0, sizeof fi);
  if (BitmapToPicture(&fi, "qvopic1.bmp")) {
    uint32_t compression, offbits;
    std::memcpy(&compression, data + 30, 4);
    std::memcpy(&offbits, data + 10, 4);
    const auto* block = static_cast<const uint8_t*>(GlobalLock(fi.picture));
    if (!block) std::abort();
    BITMAPINFOHEADER h;
    std::memcpy(&h, block, sizeof h);
    uint32_t stride = (uint32_t(fi.width) * fi.bits + 31) / 32 * 4;
    if (h.biSize < 40 || h.biSize > 124 || h.biWidth != fi.width || h.biHeight != fi.depth ||
        h.biBitCount != fi.bits || h.biCompression != BI_RGB ||
        (fi.bits != 1 && fi.bits != 4 && fi.bits != 8) || fi.memory != stride * fi.depth ||
        GlobalSize(fi.picture) != uint64_t(fi.memory) + h.biSize + 1024)
      std::abort();
    // Never more memory than an uncompressed file holds.
    if (compression == BI_RGB && uint64_t(offbits) + fi.memory > size) std::abort();
    StretchDIBits(g_dc, 0, 0, 16, 16, 0, 0, fi.width, fi.depth, block + h.biSize + (4u << fi.bits),
                  reinterpret_cast<const BITMAPINFO*>(block), DIB_RGB_COLORS, SRCCOPY);
    GlobalUnlock(fi.picture);
    if (GlobalFree(fi.picture) != 0) std::abort();
  } else if (!PhotoRefusal()) {
    std::abort();
  }
  if (qvo::handle_count(qvo::Kind::Memory) != 0) std::abort();
  return 0;
}
