// A window's wl_shm buffers. The compositor reads a buffer until it lets go of
// it, so the core draws into its own surface and each buffer is brought up to
// date just before it is shown again: only with what changed since it was
// last shown, filled where the core filled, copied where it drew.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "driver/wayland/wayland.h"

namespace qvo::drv::wl {

bool make_buffer(Buffer& b, int width, int height, const wl_buffer_listener* listener, void* owner) {
  State& s = st();
  size_t stride = size_t(width) * 4, bytes = stride * size_t(height);
  int fd = memfd_create("qvosaver-surface", MFD_CLOEXEC);
  if (fd < 0) return false;
  if (ftruncate(fd, off_t(bytes)) != 0) {
    ::close(fd);
    return false;
  }
  void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  wl_shm_pool* pool = wl_shm_create_pool(s.shm, fd, int32_t(bytes));
  b.buffer = wl_shm_pool_create_buffer(pool, 0, width, height, int32_t(stride), WL_SHM_FORMAT_XRGB8888);
  wl_shm_pool_destroy(pool);
  ::close(fd);
  wl_buffer_add_listener(b.buffer, listener, owner);
  b.data = static_cast<uint32_t*>(data);
  b.bytes = bytes;
  b.width = width;
  b.height = height;
  b.busy = false;
  lacks_all(b);
  return true;
}

void drop_buffer(Buffer& b) {
  if (b.buffer) wl_buffer_destroy(b.buffer);
  if (b.data) munmap(b.data, b.bytes);
  b = Buffer{};
}

void lacks_all(Buffer& b) {
  b.lag.width = b.width;
  b.lag.height = b.height;
  b.lag.fills.clear();
  b.lag.damage.clear();
  b.lag.add_damage(Rect{0, 0, b.width, b.height});
}

// The record merges as the core's surface does: a bounded list, whatever the
// number of flushes between two showings of this buffer.
void lacks(Buffer& b, const Surface& changes) {
  for (const Fill& f : changes.fills) b.lag.add_fill(f.rect, f.pixel);
  for (const Rect& r : changes.damage) b.lag.add_damage(r);
}

// The fills first, in their order, then the copies: a copy reads what the core
// holds now, which is right whenever it is made, and a fill is right unless
// drawn over since, which a copy after it mends.
void bring_up_to_date(Buffer& b, const Surface& src) {
  const size_t stride = size_t(b.width);
  for (const Fill& f : b.lag.fills) {
    const Rect& r = f.rect;
    for (int y = r.top; y < r.bottom; y++) {
      uint32_t* row = b.data + size_t(y) * stride;
      std::fill(row + r.left, row + r.right, f.pixel);
    }
  }
  for (const Rect& r : b.lag.damage) {
    if (r.left == 0 && r.right == b.width) {
      std::memcpy(b.data + size_t(r.top) * stride, src.row(r.top), size_t(r.bottom - r.top) * stride * 4);
      continue;
    }
    size_t n = size_t(r.right - r.left) * 4;
    for (int y = r.top; y < r.bottom; y++)
      std::memcpy(b.data + size_t(y) * stride + size_t(r.left), src.row(y) + r.left, n);
  }
  b.lag.fills.clear();
  b.lag.damage.clear();
}

}  // namespace qvo::drv::wl
