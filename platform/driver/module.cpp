// The entry point of a desktop driver's module: its driver table, for the
// loader of the program that opens it, and the declaration of the table it was
// built with, which the loader reads before it calls anything.
#include "driver/drivers.h"

extern "C" {
extern const char qvo_driver_abi[] = QVO_DRIVER_ABI;
const qvo::drv::Driver* qvo_driver_module() { return &qvo::drv::QVO_MODULE_DRIVER(); }
}
