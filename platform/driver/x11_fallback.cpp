// Builds without the X11 development files still link: they just have no X11 driver.
#include "driver/driver.h"

#ifndef QVO_HAVE_X11
const qvo::drv::Driver* qvo::drv::x11_driver() { return nullptr; }
#endif
