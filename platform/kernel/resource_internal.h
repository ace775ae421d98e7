// What the rest of the kernel needs from the resource store.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/windows.h"

namespace qvo::res {

// Undoes one LockResource; false when h is not a locked resource.
bool unlock(HGLOBAL h);

// The bytes from p to the end of the loaded resource that holds p; nothing
// when no loaded resource holds it.
std::optional<size_t> bytes_from(const void* p);

}  // namespace qvo::res
