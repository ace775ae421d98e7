// Showing a surface: its damaged rectangles go to the server through shared
// memory when the server is on this machine, else as ordinary image requests.
// Either way the pixels are copied out of the surface before flush returns, so
// the core may draw again at once. The shared segment is filled as a ring: only
// when it wraps do we wait for the server to have read what is there. It grows
// with the flushes and goes with the windows.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "driver/x11/x11.h"

namespace qvo::drv::x11 {
namespace {

// A few MiB: a frame of tiles goes through in one pass, and a whole-screen flush
// (the start of a show, an expose) waits for the server once per turn of the
// ring, which costs less than holding a second copy of a 4K or 8K screen.
constexpr size_t kRingLimit = size_t(4) << 20;

// Rows are padded to 32 bits, as the server reads them from shared memory.
size_t row_bytes(int width) { return (size_t(width) * size_t(st().format.bytes) + 3) & ~size_t(3); }

XImage image_header(int width, int height, char* data) {
  const PixelFormat& f = st().format;
  XImage img{};
  img.width = width;
  img.height = height;
  img.format = ZPixmap;
  img.data = data;
  img.byte_order =
      std::endian::native == std::endian::little ? LSBFirst : MSBFirst;  // 0x00RRGGBB, host order
  img.bitmap_unit = 32;
  img.bitmap_bit_order = LSBFirst;
  img.bitmap_pad = 32;
  img.depth = f.depth;
  img.bytes_per_line = int(row_bytes(width));
  img.bits_per_pixel = f.bytes * 8;
  img.red_mask = f.red_mask;
  img.green_mask = f.green_mask;
  img.blue_mask = f.blue_mask;
  XInitImage(&img);
  return img;
}

bool server_is_local(::Display* dpy) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  return getsockname(ConnectionNumber(dpy), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
         addr.ss_family == AF_UNIX;
}

void detach() {
  State& s = st();
  if (!s.shm.size) return;
  XShmDetach(s.dpy, &s.shm.info);
  XSync(s.dpy, False);
  shmdt(s.shm.info.shmaddr);
  s.shm = Shm{};
}

// A segment of at least `bytes`, attached by the server; false when the server
// cannot attach it, and the driver then sends images over the connection.
bool reserve(size_t bytes) {
  State& s = st();
  bytes = std::min(bytes, kRingLimit);
  if (s.shm.size >= bytes) return true;
  size_t size = std::min(kRingLimit, std::max(bytes, s.shm.size * 2));
  size = (size + 0xFFFF) & ~size_t(0xFFFF);
  detach();
  int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (id < 0) return false;
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return false;
  }
  Shm shm;
  shm.info.shmid = id;
  shm.info.shmaddr = static_cast<char*>(addr);
  shm.info.readOnly = True;
  shm.size = size;
  trap_errors();
  XShmAttach(s.dpy, &shm.info);
  bool attached = untrap_errors() == 0;  // untrap syncs: the server has attached by now
  shmctl(id, IPC_RMID, nullptr);         // gone as soon as both sides let go
  if (!attached) {
    shmdt(addr);
    return false;
  }
  s.shm = shm;
  return true;
}

void put_shm(const Win& win, const Surface& surface, Rect r) {
  State& s = st();
  int w = r.right - r.left;
  size_t row_bytes = x11::row_bytes(w);
  int y = r.top;
  while (y < r.bottom) {
    size_t room = (s.shm.size - s.shm.used) / row_bytes;
    if (room == 0) {
      // The ring wraps: the server must have read what is there before it is overwritten.
      XSync(s.dpy, False);
      s.shm.used = 0;
      room = s.shm.size / row_bytes;
    }
    int rows = int(std::min<size_t>(room, size_t(r.bottom - y)));
    char* dst = s.shm.info.shmaddr + s.shm.used;
    for (int i = 0; i < rows; i++) convert_row(surface.row(y + i) + r.left, dst + size_t(i) * row_bytes, w);
    XImage img = image_header(w, rows, dst);
    img.obdata = reinterpret_cast<char*>(&s.shm.info);
    XShmPutImage(s.dpy, win.xid, s.gc, &img, 0, 0, r.left + win.surface_x, y + win.surface_y, unsigned(w),
                 unsigned(rows), False);
    s.shm.used += size_t(rows) * row_bytes;
    y += rows;
  }
}

// Over the connection, in the visual's own pixels.
void put_converted(const Win& win, const Surface& surface, Rect r) {
  State& s = st();
  int w = r.right - r.left, h = r.bottom - r.top;
  size_t row_bytes = x11::row_bytes(w);
  std::vector<char> pixels(row_bytes * size_t(h));
  for (int i = 0; i < h; i++)
    convert_row(surface.row(r.top + i) + r.left, pixels.data() + size_t(i) * row_bytes, w);
  XImage img = image_header(w, h, pixels.data());
  XPutImage(s.dpy, win.xid, s.gc, &img, 0, 0, r.left + win.surface_x, r.top + win.surface_y, unsigned(w),
            unsigned(h));
}

}  // namespace

void init_flush() {
  State& s = st();
  s.use_shm = XShmQueryExtension(s.dpy) && server_is_local(s.dpy);
}

void release_flush() { detach(); }

void flush(WindowId id, Surface& surface) {
  State& s = st();
  Win* w = find(::Window(id));
  if (w && w->mapped && !surface.damage.empty()) {
    size_t total = 0, widest = 0;
    for (Rect& r : surface.damage) {
      r.left = std::max(r.left, 0);
      r.top = std::max(r.top, 0);
      r.right = std::min(r.right, surface.width);
      r.bottom = std::min(r.bottom, surface.height);
      if (r.empty()) continue;
      size_t row = size_t(r.right - r.left) * 4;
      total += row * size_t(r.bottom - r.top);
      widest = std::max(widest, row);
    }
    if (s.use_shm && total && !reserve(std::max(total, widest))) s.use_shm = false;
    // A push of the whole surface answers every Expose the server sent before it.
    for (const Rect& r : surface.damage) {
      if (r.left == 0 && r.top == 0 && r.right == surface.width && r.bottom == surface.height)
        w->full_push = XNextRequest(s.dpy);
    }
    XImage whole =
        image_header(surface.width, surface.height, reinterpret_cast<char*>(surface.pixels.data()));
    for (const Rect& r : surface.damage) {
      if (r.empty()) continue;
      if (s.use_shm) {
        put_shm(*w, surface, r);
      } else if (s.format.identity) {
        XPutImage(s.dpy, w->xid, s.gc, &whole, r.left, r.top, r.left + w->surface_x, r.top + w->surface_y,
                  unsigned(r.right - r.left), unsigned(r.bottom - r.top));
      } else {
        put_converted(*w, surface, r);
      }
    }
    show_backdrop(*w);
    XFlush(s.dpy);  // on the screen within the frame, without a round trip
  }
  surface.damage.clear();
}

}  // namespace qvo::drv::x11
