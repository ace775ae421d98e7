// RIFF/WAVE images: what the sound devices (drv::Sound) read of them.
#pragma once

#include <cstdint>

namespace qvo::sound {

struct Wave {
  uint16_t channels = 0, bits = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};
// Finds the PCM format and samples in a RIFF/WAVE image; false when it is not one.
bool parse_wave(const void* image, uint32_t size, Wave* out);

}  // namespace qvo::sound
