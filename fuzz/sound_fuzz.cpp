// Any bytes as a wave image: the parser finds only samples inside the image, and
// sndPlaySound on them as a locked resource plays no more than the resource holds.
#include <cstring>
#include <iterator>
#include <vector>

#include "kernel/runtime.h"
#include "platform/headless.h"
#include "platform/resources.h"
#include "platform/windows.h"
#include "sound/sound.h"
#include "testing/harness.h"

namespace {

qvo::res::Entry g_entry{10, 900, "AboutWave", nullptr, 0};
const qvo::res::Registrar g_registrar(&g_entry, 1);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return -1;
  qvo::sound::Wave w;
  if (qvo::sound::parse_wave(data, uint32_t(size), &w)) {
    if (w.data < data || w.size > size || w.data + w.size > data + size) std::abort();
    if (!w.channels || !w.rate || (w.bits != 8 && w.bits != 16)) std::abort();
  }
  // Each input on a fresh layer, with the headless recorder as its sound.
  qvo::Runtime::Scope fresh;
  qvo::headless::use({});
  qvo::headless::install();
  g_entry.data = data, g_entry.size = uint32_t(size);
  HGLOBAL h = LoadResource(1, FindResource(1, "AboutWave", MAKEINTRESOURCE(10)));
  void* p = LockResource(h);
  if (!p) std::abort();
  if (sndPlaySound(p, SND_ASYNC | SND_MEMORY | SND_NOSTOP)) {
    std::vector<uint32_t> played = qvo::headless::sounds_played();
    if (played.size() != 1 || played[0] > size) std::abort();
  }
  sndPlaySound(nullptr, 0);
  GlobalUnlock(h);
  if (FreeResource(h) != FALSE) std::abort();
  return 0;
}
