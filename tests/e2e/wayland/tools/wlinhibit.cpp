// A native program that keeps the screen awake, as a video player does: a
// small window of its own with an idle inhibitor on its surface. Says "ok" on
// stdout once the window is on the screen, and stays until it is stopped.
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstring>

#include "idle-inhibit-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

// Shared by the callbacks through their data pointer. global() fills the interfaces; the configure
// callbacks set the size and the flag that main() waits on.
struct App {
  wl_compositor* compositor = nullptr;
  wl_shm* shm = nullptr;
  xdg_wm_base* wm = nullptr;
  zwp_idle_inhibit_manager_v1* inhibits = nullptr;
  bool configured = false;
  int width = 320, height = 240;
};

// Called once for each interface the compositor announces. Those it does not announce stay null,
// which main() checks after its roundtrip.
void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* a = static_cast<App*>(data);
  if (!std::strcmp(interface, wl_compositor_interface.name))
    a->compositor =
        static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
  else if (!std::strcmp(interface, wl_shm_interface.name))
    a->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
  else if (!std::strcmp(interface, xdg_wm_base_interface.name))
    a->wm = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
  else if (!std::strcmp(interface, zwp_idle_inhibit_manager_v1_interface.name))
    a->inhibits = static_cast<zwp_idle_inhibit_manager_v1*>(
        wl_registry_bind(registry, name, &zwp_idle_inhibit_manager_v1_interface, 1));
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {global, global_remove};

// A compositor may treat a client that leaves pings unanswered as hung, so this has to work for as
// long as the window is up.
void ping(void*, xdg_wm_base* wm, uint32_t serial) { xdg_wm_base_pong(wm, serial); }
const xdg_wm_base_listener wm_listener = {ping};

// Ends a configure sequence: the toplevel's size event comes before it, so width and height are
// settled once configured is true.
void surface_configure(void* data, xdg_surface* surface, uint32_t serial) {
  xdg_surface_ack_configure(surface, serial);
  static_cast<App*>(data)->configured = true;
}
const xdg_surface_listener surface_listener = {surface_configure};

void toplevel_configure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
  auto* a = static_cast<App*>(data);
  // Zero means that the client may choose, and then 320x240 stays.
  if (w > 0 && h > 0) a->width = w, a->height = h;
}
void toplevel_close(void*, xdg_toplevel*) {}
// These two events belong to later versions of xdg-shell than the version 1 bound above. The slots
// are filled because libwayland aborts on an event whose handler is null.
void toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close, toplevel_bounds,
                                                 toplevel_capabilities};

// Makes a one-colour buffer in shared memory, 4 bytes a pixel: 320x240 takes 307,200 bytes.
// Returns null if the memory cannot be had.
wl_buffer* solid_buffer(wl_shm* shm, int width, int height, uint32_t colour) {
  size_t size = size_t(width) * height * 4;
  int fd = memfd_create("qvo-inhibit", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, off_t(size)) != 0) return nullptr;
  auto* pixels = static_cast<uint32_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (pixels == MAP_FAILED) return nullptr;
  for (size_t i = 0; i < size / 4; i++) pixels[i] = colour;
  // The pixels live in the memfd, not in this mapping, so they remain for the compositor to read.
  munmap(pixels, size);
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int32_t(size));
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, WL_SHM_FORMAT_XRGB8888);
  // The buffer keeps the pool's memory alive, and libwayland sent its own duplicate of the
  // descriptor, so both can go now.
  wl_shm_pool_destroy(pool);
  close(fd);
  return buffer;
}

}  // namespace

int main() {
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    std::printf("error: no Wayland display\n");
    std::fflush(stdout);  // before anything at exit can end the process
    return 1;
  }
  App a;
  wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, &a);
  // The roundtrip returns only after the announcements have been handled, so the null checks below
  // see the full list.
  wl_display_roundtrip(display);
  if (!a.compositor || !a.shm || !a.wm || !a.inhibits) {
    std::printf("error: the compositor offers no idle inhibitor\n");
    std::fflush(stdout);
    wl_display_disconnect(display);
    return 1;
  }
  xdg_wm_base_add_listener(a.wm, &wm_listener, nullptr);
  wl_surface* surface = wl_compositor_create_surface(a.compositor);
  xdg_surface* xs = xdg_wm_base_get_xdg_surface(a.wm, surface);
  xdg_surface_add_listener(xs, &surface_listener, &a);
  xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &toplevel_listener, &a);
  xdg_toplevel_set_title(top, "video");
  zwp_idle_inhibit_manager_v1_create_inhibitor(a.inhibits, surface);
  // This first commit carries no buffer and asks for a configure. xdg-shell makes it an error to
  // attach one before that configure has been acknowledged.
  wl_surface_commit(surface);
  while (!a.configured && wl_display_dispatch(display) >= 0) {
  }
  wl_surface_attach(surface, solid_buffer(a.shm, a.width, a.height, 0x00806040), 0, 0);
  wl_surface_damage(surface, 0, 0, a.width, a.height);
  wl_surface_commit(surface);
  // Waits until the compositor has handled the commit, so that "ok" is not said too early.
  wl_display_roundtrip(display);
  std::printf("ok\n");
  std::fflush(stdout);
  // Keeps answering pings and holds the inhibitor; a broken connection makes dispatch return -1
  // and ends the program.
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}
