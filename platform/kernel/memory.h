// The kernel's global memory, as the rest of the layer sees it.
#pragma once

namespace qvo::memory {

// The run's allocation budget, in its runtime: how many more global allocations
// may succeed before every later one fails, as on a machine whose memory has
// run out (-1: no limit). The tests set it.
struct Budget {
  int allocs_left = -1;
};

}  // namespace qvo::memory
