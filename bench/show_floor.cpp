// The floor under the show's figures: the least a program can do that shows
// the same thing. A full-screen window, a photo revealed by 8 x 8 tiles in
// random order, one due per millisecond, then held 7 s, covered again tile by
// tile, and 500 ms of the bare colour; round and round. It wakes once per
// 60 Hz frame, puts every tile that has fallen due, and flushes once.
//
//   show_floor [--every-ms] [WIDTH HEIGHT]     photo size, 640 480 by default
//
// --every-ms wakes every millisecond instead, still flushing once a frame: what
// pacing by the millisecond costs on its own.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int kTile = 8;
constexpr int64_t kFrameNs = 1000000000 / 60;
constexpr int64_t kMs = 1000000;

int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Floor {
  Display* dpy = nullptr;
  Window win = 0;
  GC gc = 0;
  XImage* photo = nullptr;
  XShmSegmentInfo shm{};
  int x0 = 0, y0 = 0;  // the photo's place on the screen
  bool every_ms = false;

  // Reads and drops what the server sent, waiting at most until `until`.
  void sleep_until(int64_t until) {
    for (;;) {
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
      }
      int64_t left = until - now_ns();
      if (left <= 0) return;
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      timespec t{time_t(left / 1000000000), long(left % 1000000000)};
      if (ppoll(&p, 1, &t, nullptr) == 0) return;
    }
  }

  // One dissolve of the tiles: in shows the photo, out covers it with the colour.
  void dissolve(std::vector<XPoint> tiles, bool in, std::mt19937& rng) {
    std::shuffle(tiles.begin(), tiles.end(), rng);
    const int64_t start = now_ns();
    size_t done = 0;
    int64_t next_flush = start + kFrameNs;
    while (done < tiles.size()) {
      size_t due = std::min(tiles.size(), size_t((now_ns() - start) / kMs) + 1);
      for (; done < due; ++done) {
        const XPoint& p = tiles[done];
        if (in)
          XShmPutImage(dpy, win, gc, photo, p.x, p.y, x0 + p.x, y0 + p.y, kTile, kTile, False);
        else
          XFillRectangle(dpy, win, gc, x0 + p.x, y0 + p.y, kTile, kTile);
      }
      int64_t now = now_ns();
      if (now >= next_flush || done == tiles.size()) {
        XFlush(dpy);
        while (next_flush <= now) next_flush += kFrameNs;
      }
      sleep_until(every_ms ? std::min(next_flush, now + kMs) : next_flush);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Floor f;
  int a = 1;
  if (a < argc && std::strcmp(argv[a], "--every-ms") == 0) f.every_ms = true, ++a;
  int pw = a + 1 < argc ? std::atoi(argv[a]) : 640, ph = a + 1 < argc ? std::atoi(argv[a + 1]) : 480;
  pw = std::max(kTile, pw / kTile * kTile), ph = std::max(kTile, ph / kTile * kTile);
  f.dpy = XOpenDisplay(nullptr);
  if (!f.dpy || !XShmQueryExtension(f.dpy)) {
    std::fprintf(stderr, "show_floor: no local X display with MIT-SHM\n");
    return 1;
  }
  int screen = DefaultScreen(f.dpy);
  int sw = DisplayWidth(f.dpy, screen), sh = DisplayHeight(f.dpy, screen);
  XSetWindowAttributes wa{};
  wa.override_redirect = True;
  wa.background_pixel = BlackPixel(f.dpy, screen);
  f.win = XCreateWindow(f.dpy, RootWindow(f.dpy, screen), 0, 0, unsigned(sw), unsigned(sh), 0, CopyFromParent,
                        InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &wa);
  XSelectInput(f.dpy, f.win, KeyPressMask | ButtonPressMask);
  f.gc = XCreateGC(f.dpy, f.win, 0, nullptr);
  XSetForeground(f.dpy, f.gc, 0xCC0000);
  f.x0 = (sw - pw) / 2, f.y0 = (sh - ph) / 2;

  // The bench's photo, pixel for pixel: palette entry i is (128, 255 - i, i),
  // and the picture's rows run bottom up.
  Visual* visual = DefaultVisual(f.dpy, screen);
  f.photo = XShmCreateImage(f.dpy, visual, unsigned(DefaultDepth(f.dpy, screen)), ZPixmap, nullptr, &f.shm,
                            unsigned(pw), unsigned(ph));
  f.shm.shmid = shmget(IPC_PRIVATE, size_t(f.photo->bytes_per_line) * size_t(ph), IPC_CREAT | 0600);
  f.shm.shmaddr = f.photo->data = static_cast<char*>(shmat(f.shm.shmid, nullptr, 0));
  f.shm.readOnly = True;
  XShmAttach(f.dpy, &f.shm);
  XSync(f.dpy, False);
  shmctl(f.shm.shmid, IPC_RMID, nullptr);
  for (int y = 0; y < ph; ++y) {
    for (int x = 0; x < pw; ++x) {
      unsigned i = unsigned((ph - 1 - y) + x) & 255u;
      XPutPixel(f.photo, x, y, (128ul << 16) | ((255ul - i) << 8) | i);
    }
  }

  std::vector<XPoint> tiles;
  for (int y = 0; y < ph; y += kTile)
    for (int x = 0; x < pw; x += kTile) tiles.push_back(XPoint{short(x), short(y)});
  XMapRaised(f.dpy, f.win);
  XFlush(f.dpy);
  std::mt19937 rng(1991);
  for (;;) {
    f.dissolve(tiles, true, rng);
    f.sleep_until(now_ns() + 7000 * kMs);
    f.dissolve(tiles, false, rng);
    f.sleep_until(now_ns() + 500 * kMs);
  }
}
