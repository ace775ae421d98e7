// Playing a RIFF/WAVE image from memory on the machine's sound device.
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

// The default device (ALSA); what a driver without sound of its own uses.
bool device_play(const void* image, uint32_t size);
void device_stop();
bool device_playing();

}  // namespace qvo::sound
