// Showing a surface: its fills are painted by the server, its damaged
// rectangles go to it through shared memory when the server is on this
// machine, else as ordinary image requests.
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

// The fills, in their order: the server paints them itself, runs of one colour
// in one request, and no pixel of them crosses the connection or the ring.
void fill(const Win& win, const Surface& surface) {
  State& s = st();
  std::vector<XRectangle>& run = s.fill_run;
  size_t i = 0;
  while (i < surface.fills.size()) {
    uint32_t pixel = surface.fills[i].pixel;
    run.clear();
    for (; i < surface.fills.size() && surface.fills[i].pixel == pixel; ++i) {
      const Rect& r = surface.fills[i].rect;
      // The surface's own bounds keep each side within 16 bits, as the screen's do.
      run.push_back(XRectangle{short(r.left + win.surface_x), short(r.top + win.surface_y),
                               (unsigned short)(r.right - r.left), (unsigned short)(r.bottom - r.top)});
    }
    if (!s.fill_pixel_set || s.fill_pixel != pixel) {
      XSetForeground(s.dpy, s.gc, pixel_of(pixel));
      s.fill_pixel = pixel;
      s.fill_pixel_set = true;
    }
    XFillRectangles(s.dpy, win.xid, s.gc, run.data(), int(run.size()));
  }
}

// The header of a ring image, made again only when its size changes: a
// dissolve puts thousands of 8 x 8 tiles.
XImage& ring_header(int width, int height, char* data) {
  State& s = st();
  if (s.ring_header.width != width || s.ring_header.height != height || !s.ring_header.obdata) {
    s.ring_header = image_header(width, height, data);
    s.ring_header.obdata = reinterpret_cast<char*>(&s.shm.info);
  }
  s.ring_header.data = data;
  return s.ring_header;
}

void put_shm(const Win& win, const Surface& surface, Rect r) {
  State& s = st();
  int w = r.right - r.left;
  size_t row_bytes = x11::row_bytes(w);
  int y = r.top;
  while (y < r.bottom) {
    size_t left = s.shm.size - s.shm.used, rest = size_t(r.bottom - y);
    size_t room = rest * row_bytes <= left ? rest : left / row_bytes;
    if (room == 0) {
      // The ring wraps: the server must have read what is there before it is overwritten.
      XSync(s.dpy, False);
      s.shm.used = 0;
      room = s.shm.size / row_bytes;
    }
    int rows = int(std::min<size_t>(room, size_t(r.bottom - y)));
    char* dst = s.shm.info.shmaddr + s.shm.used;
    convert_rect(surface.row(y) + r.left, size_t(surface.width), dst, row_bytes, w, rows);
    XShmPutImage(s.dpy, win.xid, s.gc, &ring_header(w, rows, dst), 0, 0, r.left + win.surface_x,
                 y + win.surface_y, unsigned(w), unsigned(rows), False);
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
  convert_rect(surface.row(r.top) + r.left, size_t(surface.width), pixels.data(), row_bytes, w, h);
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
  if (w && w->mapped && !surface.shown()) {
    auto whole = [&](const Rect& r) {
      return r.left <= 0 && r.top <= 0 && r.right >= surface.width && r.bottom >= surface.height;
    };
    // A push of the whole surface answers every Expose the server sent before it.
    for (const Fill& f : surface.fills)
      if (whole(f.rect)) w->full_push = XNextRequest(s.dpy);
    fill(*w, surface);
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
      if (whole(r)) w->full_push = XNextRequest(s.dpy);
    }
    if (s.use_shm && total && !reserve(std::max(total, widest))) s.use_shm = false;
    XImage all{};
    for (const Rect& r : surface.damage) {
      if (r.empty()) continue;
      if (s.use_shm) {
        put_shm(*w, surface, r);
      } else if (s.format.identity) {
        if (!all.width)
          all = image_header(surface.width, surface.height, reinterpret_cast<char*>(surface.pixels.data()));
        XPutImage(s.dpy, w->xid, s.gc, &all, r.left, r.top, r.left + w->surface_x, r.top + w->surface_y,
                  unsigned(r.right - r.left), unsigned(r.bottom - r.top));
      } else {
        put_converted(*w, surface, r);
      }
    }
    show_backdrop(*w);
    XFlush(s.dpy);  // on the screen within the frame, without a round trip
  }
  surface.damage.clear();
  surface.fills.clear();
}

}  // namespace qvo::drv::x11
