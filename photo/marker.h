// The mark that makes a bitmap a photo of the screen saver: qvomod stamps it into
// biClrImportant (file offset 50) and the saver shows only files that carry it.
// It reads "QVOP" in a dump of the file; no bitmap writer puts a number this
// large into a count of important colours (0 to 256).
#pragma once

#include <cstdint>

constexpr uint32_t PHOTO_MARKER = 0x504F5651;  // 'Q' 'V' 'O' 'P', little-endian
