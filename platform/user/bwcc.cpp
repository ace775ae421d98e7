// The custom-control library's version call. On its own so that a program
// without windows (qvomod) can ask it without linking the dialogs.
#include "platform/windows.h"

WORD BWCCGetVersion() { return 0x0200; }
