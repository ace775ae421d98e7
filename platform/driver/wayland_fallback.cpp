// Builds without the Wayland development files still link: they just have no Wayland driver.
#include "driver/driver.h"

#ifndef QVO_HAVE_WAYLAND
const qvo::drv::Driver* qvo::drv::wayland_driver() { return nullptr; }
#endif
