// The entry point of a desktop driver's module: its driver table, for the
// loader of the program that opens it.
#include "driver/drivers.h"

extern "C" const qvo::drv::Driver* qvo_driver_module() { return &qvo::drv::QVO_MODULE_DRIVER(); }
