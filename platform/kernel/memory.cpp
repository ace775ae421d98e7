// Global memory blocks: one contiguous range each, however large, held in the
// handle table. Movable and fixed blocks behave alike here (nothing ever moves);
// both are used through GlobalLock, which counts its locks.
#include "kernel/memory.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "kernel/handles.h"
#include "kernel/resource_internal.h"
#include "kernel/runtime.h"
#include "platform/windows.h"

namespace {

struct Block : qvo::Object {
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes;
  DWORD size = 0;
  uint32_t locks = 0;
};

int& allocs_left() { return qvo::runtime().get<qvo::memory::Budget>().allocs_left; }

// A block larger than the machine's memory cannot be satisfied; asking the
// allocator anyway would only succeed lazily and fail on first touch.
bool too_large(DWORD bytes) {
  static const uint64_t physical = [] {
    long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
    return pages > 0 && page > 0 ? uint64_t(pages) * uint64_t(page) : UINT64_MAX;
  }();
  return bytes > physical;
}

Block* block(HGLOBAL h) { return qvo::handle_get<Block>(qvo::Kind::Memory, h); }

}  // namespace

HGLOBAL GlobalAlloc(UINT flags, DWORD bytes) {
  int& left = allocs_left();
  if (left == 0 || too_large(bytes)) return 0;
  if (left > 0) --left;
  auto b = std::make_unique<Block>();
  // One byte at least, so that a block of size 0 still has an address.
  size_t n = bytes ? bytes : 1;
  b->bytes.reset(static_cast<uint8_t*>((flags & GMEM_ZEROINIT) ? std::calloc(n, 1) : std::malloc(n)));
  if (!b->bytes) return 0;
  b->size = bytes;
  return qvo::handle_add(qvo::Kind::Memory, std::move(b));
}

void* GlobalLock(HGLOBAL h) {
  Block* b = block(h);
  if (!b) return nullptr;
  ++b->locks;
  return b->bytes.get();
}

BOOL GlobalUnlock(HGLOBAL h) {
  if (qvo::handle_kind(h) == qvo::Kind::Resource) {
    qvo::res::unlock(h);
    return FALSE;
  }
  Block* b = block(h);
  if (!b || b->locks == 0) return FALSE;
  return --b->locks != 0;
}

HGLOBAL GlobalFree(HGLOBAL h) { return qvo::handle_remove(qvo::Kind::Memory, h) ? 0 : h; }

DWORD GlobalSize(HGLOBAL h) {
  Block* b = block(h);
  return b ? b->size : 0;
}
