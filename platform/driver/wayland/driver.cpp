// The Wayland driver: the connection, the globals, the clock, the event loop
// and the table.
#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/display_identity.h"
#include "driver/drivers.h"
#include "driver/wayland/wayland.h"

namespace qvo::drv::wl {
namespace {

State g_state;

// ------------------------------------------------------------ globals

void ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener kWmBaseListener = {ping};

template <typename T>
T* bind(wl_registry* r, uint32_t name, const wl_interface* iface, uint32_t offered, uint32_t want) {
  return static_cast<T*>(wl_registry_bind(r, name, iface, std::min(offered, want)));
}

void global(void*, wl_registry* r, uint32_t name, const char* iface, uint32_t version) {
  State& s = st();
  std::string_view i = iface;
  if (i == wl_compositor_interface.name) {
    s.compositor_version = std::min(version, 4u);
    s.compositor = bind<wl_compositor>(r, name, &wl_compositor_interface, version, 4);
  } else if (i == wl_shm_interface.name) {
    s.shm = bind<wl_shm>(r, name, &wl_shm_interface, version, 1);
  } else if (i == xdg_wm_base_interface.name) {
    s.wm_base = bind<xdg_wm_base>(r, name, &xdg_wm_base_interface, version, 2);
    xdg_wm_base_add_listener(s.wm_base, &kWmBaseListener, nullptr);
  } else if (i == zwlr_layer_shell_v1_interface.name) {
    s.layer_shell_version = std::min(version, 4u);
    s.layer_shell = bind<zwlr_layer_shell_v1>(r, name, &zwlr_layer_shell_v1_interface, version, 4);
  } else if (i == wp_viewporter_interface.name) {
    s.viewporter = bind<wp_viewporter>(r, name, &wp_viewporter_interface, version, 1);
  } else if (i == zxdg_output_manager_v1_interface.name) {
    s.output_manager = bind<zxdg_output_manager_v1>(r, name, &zxdg_output_manager_v1_interface, version, 3);
    output_manager_ready();
  } else if (i == zwlr_output_power_manager_v1_interface.name) {
    s.power_manager =
        bind<zwlr_output_power_manager_v1>(r, name, &zwlr_output_power_manager_v1_interface, version, 1);
    power_manager_ready();
#ifdef QVO_HAVE_KDE_DPMS
  } else if (i == org_kde_kwin_dpms_manager_interface.name) {
    s.kde_dpms = bind<org_kde_kwin_dpms_manager>(r, name, &org_kde_kwin_dpms_manager_interface, version, 1);
    power_manager_ready();
#endif
  } else if (i == ext_idle_notifier_v1_interface.name) {
    s.idle_notifier = bind<ext_idle_notifier_v1>(r, name, &ext_idle_notifier_v1_interface, version, 1);
#ifdef QVO_HAVE_KDE_IDLE
  } else if (i == org_kde_kwin_idle_interface.name) {
    s.kde_idle = bind<org_kde_kwin_idle>(r, name, &org_kde_kwin_idle_interface, version, 1);
#endif
  } else if (i == wl_seat_interface.name) {
    if (!s.seat) seat_added(bind<wl_seat>(r, name, &wl_seat_interface, version, 5));
  } else if (i == wl_output_interface.name) {
    add_output(r, name, version);
  } else if (i == zwlr_foreign_toplevel_manager_v1_interface.name) {
    s.toplevel_manager_name = name;  // bound while a show is on
  } else if (i == "gtk_shell1") {
    s.gnome = true;
  }
}

void global_remove(void*, wl_registry*, uint32_t name) { remove_output(name); }

const wl_registry_listener kRegistryListener = {global, global_remove};

// ------------------------------------------------------------ the loop

// Everything read so far, to its listeners, and what they posted to the core.
int dispatch_and_deliver() {
  State& s = st();
  wl_display_dispatch_pending(s.display);
  if (s.outputs_changed) {
    s.outputs_changed = false;
    choose_primary();
    outputs_changed();
  }
  if (s.power_changed) power_update();
  if (s.lost_focus && !s.key_focus) {
    // The keyboard left us for another program, not for another window of ours.
    Event e;
    e.kind = EventKind::FocusOut;
    e.window = s.lost_focus;
    s.queue.push_back(e);
  }
  s.lost_focus = 0;
  if (s.show_lost_pointer) {
    s.show_lost_pointer = false;
    desktop(Desktop::Locked, true);
  }
  std::vector<Event> events;
  events.swap(s.queue);
  for (const Event& e : events) {
    if (s.sink.event) s.sink.event(e);
  }
  int delivered = int(events.size()) + (s.reported ? 1 : 0);
  s.reported = false;
  return delivered;
}

[[noreturn]] void lost_connection() {
  int err = wl_display_get_error(st().display);
  std::fprintf(stderr, "%s: lost the connection to the Wayland compositor (%s)\n",
               program_invocation_short_name, std::strerror(err ? err : EPIPE));
  std::_Exit(1);
}

// The connection is read only when poll says it is readable, and flushed only
// when requests are waiting: an idle wait is one poll and nothing else.
void wait(uint64_t deadline) {
  State& s = st();
  for (;;) {
    if (dispatch_and_deliver() || now_ms() >= deadline) return;
    repeat_due();
    activity_due();
    if (!s.queue.empty()) continue;
    if (wl_display_prepare_read(s.display) != 0) continue;  // events came meanwhile: dispatch them
    if (wl_display_flush(s.display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(s.display);
      lost_connection();
    }
    s.woken = false;
    if (s.loop.poll(deadline)) {
      // The core has something to do before anything else; what the bus
      // reported went to the sink already.
      if (s.woken) dispatch_and_deliver();
      return;
    }
  }
}

// A paced loop's sleep (a dissolve's, once a frame) ends when input comes: it
// waits for the core, which then sees a key at its next look, not a frame later.
void wait_past(uint64_t t) {
  State& s = st();
  while (s.queue.empty() && now_ms() <= t) {
    if (wl_display_prepare_read(s.display) != 0) {
      wl_display_dispatch_pending(s.display);
      continue;
    }
    wl_display_flush(s.display);
    pollfd p{wl_display_get_fd(s.display), POLLIN, 0};
    if (s.loop.sleep_past(t, &p, 1)) {
      if (wl_display_read_events(s.display) < 0) lost_connection();
    } else {
      wl_display_cancel_read(s.display);
    }
    wl_display_dispatch_pending(s.display);
  }
}

// In the order they have their turn after each poll: the connection, whose
// read was prepared before it; the session's bus, which GNOME's idle monitor
// follows; the core's wake.
void join_loop() {
  Loop& loop = st().loop;
  loop.start();
  loop.join({[] {
               return Watch{wl_display_get_fd(st().display), POLLIN,
                            std::min(repeat_deadline(), activity_deadline())};
             },
             [](short revents) {
               if (revents & POLLIN) {
                 if (wl_display_read_events(st().display) < 0) lost_connection();
               } else {
                 wl_display_cancel_read(st().display);
                 if (revents & (POLLERR | POLLHUP)) lost_connection();
               }
               return false;
             }});
  loop.join({[] { return st().sink.watch ? st().sink.watch() : Watch{}; },
             [](short revents) {
               const Sink& sink = st().sink;
               bool served = sink.serve && sink.serve(revents != 0);
               activity_process();
               return served;
             }});
  loop.join({[] {
               return Watch{st().sink.wake_fd, POLLIN, UINT64_MAX};
             },
             [](short revents) { return st().woken = revents != 0; }});
}

// ------------------------------------------------------------ the table

void close();

bool open(const Sink& sink) {
  State& s = st();
  if (s.display) return true;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) {
    const char* name = std::getenv("WAYLAND_DISPLAY");
    std::fprintf(stderr, "%s: cannot connect to the Wayland compositor %s\n", program_invocation_short_name,
                 name && *name ? name : "wayland-0");
    return false;
  }
  s.display = display;
  s.sink = sink;
  join_loop();
  s.registry = wl_display_get_registry(display);
  wl_registry_add_listener(s.registry, &kRegistryListener, nullptr);
  wl_display_roundtrip(display);  // the globals
  wl_display_roundtrip(display);  // what the outputs, the seat and xdg-output tell of themselves
  const char* missing = !s.compositor ? "wl_compositor"
                        : !s.shm      ? "wl_shm"
                        : !s.wm_base  ? "xdg_wm_base"
                                      : nullptr;
  if (missing) {
    std::fprintf(stderr, "%s: the Wayland compositor offers no %s\n", program_invocation_short_name, missing);
    close();  // lets go of what the registry bound so far
    return false;
  }
  s.outputs_changed = false;
  choose_primary();
  s.queue.clear();  // no ScreenChanged for the layout we start with
  return true;
}

void close() {
  State& s = st();
  if (!s.display) return;
  global_activity(false);
  destroy_all_windows();
  watch_toplevels(false);
  release_input();
  forget_outputs();
  if (s.power_manager) zwlr_output_power_manager_v1_destroy(s.power_manager);
#ifdef QVO_HAVE_KDE_DPMS
  if (s.kde_dpms) org_kde_kwin_dpms_manager_destroy(s.kde_dpms);
#endif
  if (s.idle_notifier) ext_idle_notifier_v1_destroy(s.idle_notifier);
#ifdef QVO_HAVE_KDE_IDLE
  if (s.kde_idle) org_kde_kwin_idle_destroy(s.kde_idle);
#endif
  if (s.output_manager) zxdg_output_manager_v1_destroy(s.output_manager);
  if (s.viewporter) wp_viewporter_destroy(s.viewporter);
  if (s.layer_shell) zwlr_layer_shell_v1_destroy(s.layer_shell);
  if (s.wm_base) xdg_wm_base_destroy(s.wm_base);
  if (s.shm) wl_shm_destroy(s.shm);
  if (s.compositor) wl_compositor_destroy(s.compositor);
  wl_registry_destroy(s.registry);
  wl_display_flush(s.display);
  wl_display_disconnect(s.display);
  s = State{};
}

void screen_size(int* w, int* h) {
  *w = st().screen_w;
  *h = st().screen_h;
}

// A display frame, so that loops pacing themselves by the millisecond sleep
// once a frame rather than once a step.
uint64_t frame_ms() {
  const Output* o = st().primary;
  if (!o || o->refresh_mhz <= 0) return 16;
  return std::max<uint64_t>(1, 1000000u / unsigned(o->refresh_mhz));
}

uint32_t clock_start() { return uint32_t(st().loop.origin_ms()); }
int64_t calendar() { return int64_t(::time(nullptr)); }

// The compositor as the lock names it: its socket, however WAYLAND_DISPLAY spells it.
const char* display_identity() {
  static std::string id;
  id = wayland_display_identity(wayland_socket_path());
  return id.c_str();
}

void activate(WindowId) {
  // A client cannot take the focus on Wayland; new toplevels get it from the compositor.
}

const Driver kDriver = [] {
  Driver d;
  d.name = "wayland";
  d.open = open;
  d.close = close;
  d.screen_size = screen_size;
  d.dpi = dpi;
  d.create_window = create_window;
  d.destroy_window = destroy_window;
  d.set_title = set_title;
  d.show_window = show_window;
  d.move_window = move_window;
  d.activate = activate;
  d.begin_move = begin_move;
  d.flush = flush;
  d.fills = true;
  d.wait = wait;
  d.wait_past = wait_past;
  d.frame_ms = frame_ms;
  d.now_ms = now_ms;
  d.clock_start = clock_start;
  d.calendar = calendar;
  d.grab = grab;
  d.ungrab = ungrab;
  d.set_cursor_visible = set_cursor_visible;
  d.global_activity = global_activity;
  d.display_identity = display_identity;
  return d;
}();

}  // namespace

State& st() { return g_state; }
uint64_t now_ms() { return g_state.loop.now_ms(); }
void post(const Event& e) { g_state.queue.push_back(e); }
void desktop(Desktop what, bool on) {
  if (g_state.sink.desktop && g_state.sink.desktop(what, on)) g_state.reported = true;
}

void read_now() {
  wl_display* d = g_state.display;
  while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
  wl_display_flush(d);
  pollfd p{wl_display_get_fd(d), POLLIN, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
    wl_display_read_events(d);
  } else {
    wl_display_cancel_read(d);
  }
  wl_display_dispatch_pending(d);
}

Win* find(WindowId id) {
  if (!id) return nullptr;
  for (Win* w : g_state.windows) {
    if (w->id == id) return w;
  }
  return nullptr;
}

Win* find(wl_surface* surface) {
  if (!surface) return nullptr;
  for (Win* w : g_state.windows) {
    if (w->wsurface == surface) return w;
    for (const auto& side : w->sides)
      if (side->surface == surface) return w;
  }
  return nullptr;
}

}  // namespace qvo::drv::wl

const qvo::drv::Driver& qvo::drv::wayland_driver() { return qvo::drv::wl::kDriver; }
