// The kernel's global memory, as the rest of the layer sees it.
#pragma once

namespace qvo::memory {

// How many more global allocations may succeed before every later one fails
// (-1: no limit), as on a machine whose memory has run out.
void fail_after(int n);

}  // namespace qvo::memory
