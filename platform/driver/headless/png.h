#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvo::headless {
// Writes 0x00RRGGBB pixels as an 8-bit RGB PNG.
bool write_png(const std::string& path, int width, int height, const std::vector<uint32_t>& pixels);
}  // namespace qvo::headless
