// The marker tool's pass over any six files: nothing is created or changes
// length, no byte but offsets 50 to 53 ever changes, qvopic6.bmp is never
// touched, and a stamped file carries the marker.
//
// Input: for each of the six names, a tag byte (odd: the file exists), then
// for an existing file a 16-bit little-endian length and that many bytes.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "fuzz/scratch.h"
#include "markertool/qvomod.h"
#include "photo/marker.h"

namespace {
const char* const kNames[6] = {"qvopic1.bmp", "qvopic2.bmp", "qvopic3.bmp",
                               "qvopic4.bmp", "qvopic5.bmp", "qvopic6.bmp"};

bool read_back(const char* name, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(name, "rb");
  if (!f) return false;
  out->clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) out->push_back(uint8_t(c));
  std::fclose(f);
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qvo::fuzz::enter_scratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> before[6];
  bool present[6] = {};
  size_t at = 0;
  for (int k = 0; k < 6; ++k) {
    unlink(kNames[k]);
    if (at >= size || !(data[at++] & 1)) continue;
    size_t len = at + 2 <= size ? size_t(data[at] | data[at + 1] << 8) : 0;
    at = at + 2 <= size ? at + 2 : size;
    len = std::min(len, size - at);
    before[k].assign(data + at, data + at + len);
    at += len;
    qvo::fuzz::put(kNames[k], before[k].data(), len);
    present[k] = true;
  }

  int result = GetInfo();

  bool ended = false;
  for (int k = 0; k < 6; ++k) {
    std::vector<uint8_t> after;
    if (read_back(kNames[k], &after) != present[k]) std::abort();
    if (!present[k]) {
      if (k < 5) ended = true;
      continue;
    }
    if (after.size() != before[k].size()) std::abort();
    bool changed = after != before[k];
    if (changed && (k == 5 || ended)) std::abort();
    for (size_t i = 0; i < after.size(); ++i)
      if ((i < 50 || i > 53) && after[i] != before[k][i]) std::abort();
    uint32_t mark = 0;
    if (after.size() >= 54) std::memcpy(&mark, after.data() + 50, 4);
    bool bm = after.size() >= 14 && after[0] == 'B' && after[1] == 'M';
    if (k < 5 && !ended && bm) {
      uint32_t l = 0;
      if (after.size() >= 18) std::memcpy(&l, after.data() + 14, 4);
      if (after.size() < 54 || l == 12) {
        ended = true;  // too short for a 40-byte header, or the old kind: the pass stops here
        if (changed) std::abort();
      } else if (l < 40) {
        if (changed) std::abort();  // offset 50 is not in its header: left alone, the pass goes on
      } else if (mark != PHOTO_MARKER) {
        std::abort();
      }
    } else if (changed) {
      std::abort();
    }
  }
  if (result != (ended ? 0 : 1)) std::abort();
  return 0;
}
