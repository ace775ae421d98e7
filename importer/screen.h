// The size photos are made for when --size is not given.
#pragma once

#include "importer/options.h"

namespace qvoimport {

constexpr Size kFallbackSize{1920, 1080};

// The primary output of the Wayland compositor the saver would run on, else the
// primary monitor of the X display named by DISPLAY, else the whole X screen,
// else kFallbackSize when no display can be reached.
Size default_size();

}  // namespace qvoimport
