// What the rest of the kernel needs from the resource store.
#pragma once

#include "platform/windows.h"

namespace qvo::res {

// Undoes one LockResource; false when h is not a locked resource.
bool unlock(HGLOBAL h);

}  // namespace qvo::res
