// RIFF/WAVE images: what the sound devices (drv::Sound) read of them.
#pragma once

#include <cstdint>

#include "kernel/driver.h"

namespace qvo::sound {

// The machine's sound device: ALSA's default device; plays nothing in a build without ALSA.
const drv::Sound& machine_device();

struct Wave {
  uint16_t channels = 0, bits = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
};
// Finds the PCM format and samples in a RIFF/WAVE image; false when it is not one.
bool parse_wave(const void* image, uint32_t size, Wave* out);

}  // namespace qvo::sound
