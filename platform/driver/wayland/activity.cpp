// Other programs' activity, from the compositor: a Wayland client sees no other
// client's input, but the compositor says when the seat has been idle a short
// while and when someone is back (ext-idle-notify, else KDE's idle protocol,
// else GNOME's IdleMonitor on the session bus). These honour the compositor's
// idle inhibitors. While someone is there the core hears of activity every
// tick, so that its idle count never reaches the idle time; once the seat is
// idle nothing wakes until the user is back. Key codes are never seen.
#include <poll.h>

#include <cstdio>
#include <string>

#include "driver/wayland/wayland.h"
#include "session/session.h"
#ifdef QVO_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace qvo::drv::wl {
namespace {

// Idle this long and the seat counts as idle; it is also how often activity is
// reported while it is not, and so what the show may come late by.
constexpr uint32_t kIdleMs = 500;

void other() {
  Event e;
  e.kind = EventKind::OtherActivity;
  e.message = session::activity_key();
  post(e);
}

void back() {
  State& s = st();
  if (!s.global) return;
  other();
  s.user_active = true;
  s.next_tick = now_ms() + kIdleMs;
}

void idle() {
  State& s = st();
  s.user_active = false;
  s.next_tick = UINT64_MAX;
}

void notification_idled(void*, ext_idle_notification_v1*) { idle(); }
void notification_resumed(void*, ext_idle_notification_v1*) { back(); }
const ext_idle_notification_v1_listener kNotificationListener = {notification_idled, notification_resumed};

#ifdef QVO_HAVE_KDE_IDLE
void kde_idle(void*, org_kde_kwin_idle_timeout*) { idle(); }
void kde_resumed(void*, org_kde_kwin_idle_timeout*) { back(); }
const org_kde_kwin_idle_timeout_listener kKdeListener = {kde_idle, kde_resumed};
#endif

// ------------------------------------------------------------ GNOME

#ifdef QVO_HAVE_SDBUS
constexpr const char* kMutter = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kMutterPath = "/org/gnome/Mutter/IdleMonitor/Core";

struct Gnome {
  sd_bus* bus = nullptr;
  sd_bus_slot* fired = nullptr;
  std::string owner;  // the monitor's unique name: nobody else's WatchFired counts
  uint32_t idle_watch = 0, active_watch = 0;
};
Gnome g_gnome;

uint32_t add_watch(const char* method, bool with_interval) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  uint32_t id = 0;
  int r = with_interval
              ? sd_bus_call_method(g_gnome.bus, kMutter, kMutterPath, kMutter, method, &error, &reply, "t",
                                   uint64_t(kIdleMs))
              : sd_bus_call_method(g_gnome.bus, kMutter, kMutterPath, kMutter, method, &error, &reply, "");
  if (r >= 0) sd_bus_message_read(reply, "u", &id);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return id;
}

std::string name_owner(const char* name) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* owner = nullptr;
  std::string result;
  if (sd_bus_call_method(g_gnome.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", &error, &reply, "s", name) >= 0 &&
      sd_bus_message_read(reply, "s", &owner) >= 0 && owner)
    result = owner;
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return result;
}

int watch_fired(sd_bus_message* m, void*, sd_bus_error*) {
  // Watch ids are small counters any peer could guess.
  const char* sender = sd_bus_message_get_sender(m);
  if (!sender || g_gnome.owner != sender) return 0;
  uint32_t id = 0;
  if (sd_bus_message_read(m, "u", &id) < 0) return 0;
  if (id && id == g_gnome.idle_watch) {
    idle();
    // A watch for the user's return fires once and is gone.
    g_gnome.active_watch = add_watch("AddUserActiveWatch", false);
  } else if (id && id == g_gnome.active_watch) {
    g_gnome.active_watch = 0;
    back();
  }
  return 0;
}

bool gnome_start() {
  if (!g_gnome.bus && sd_bus_open_user(&g_gnome.bus) < 0) {
    g_gnome.bus = nullptr;
    return false;
  }
  g_gnome.owner = name_owner(kMutter);
  sd_bus_match_signal(g_gnome.bus, &g_gnome.fired, kMutter, kMutterPath, kMutter, "WatchFired", watch_fired,
                      nullptr);
  g_gnome.idle_watch = g_gnome.owner.empty() ? 0 : add_watch("AddIdleWatch", true);
  if (!g_gnome.idle_watch) {
    // No GNOME here.
    sd_bus_slot_unref(g_gnome.fired);
    sd_bus_flush_close_unref(g_gnome.bus);
    g_gnome = Gnome{};
    return false;
  }
  return true;
}

void gnome_stop() {
  if (!g_gnome.bus) return;
  // The watches belong to the connection: closing it removes them.
  sd_bus_slot_unref(g_gnome.fired);
  sd_bus_flush_close_unref(g_gnome.bus);
  g_gnome = Gnome{};
}
#else
bool gnome_start() { return false; }
void gnome_stop() {}
#endif

}  // namespace

void global_activity(bool on) {
  State& s = st();
  if (!s.display || s.global == on) return;
  s.global = on;
  if (!on) {
    if (s.idle_notification) ext_idle_notification_v1_destroy(s.idle_notification);
    s.idle_notification = nullptr;
#ifdef QVO_HAVE_KDE_IDLE
    if (s.kde_timeout) org_kde_kwin_idle_timeout_release(s.kde_timeout);
    s.kde_timeout = nullptr;
#endif
    gnome_stop();
    s.user_active = false;
    s.next_tick = UINT64_MAX;
    wl_display_flush(s.display);
    return;
  }
  // Someone has just been there: until the source says the seat is idle.
  s.user_active = true;
  s.next_tick = now_ms() + kIdleMs;
  if (s.idle_notifier && s.seat) {
    s.idle_notification = ext_idle_notifier_v1_get_idle_notification(s.idle_notifier, kIdleMs, s.seat);
    ext_idle_notification_v1_add_listener(s.idle_notification, &kNotificationListener, nullptr);
#ifdef QVO_HAVE_KDE_IDLE
  } else if (s.kde_idle && s.seat) {
    s.kde_timeout = org_kde_kwin_idle_get_idle_timeout(s.kde_idle, s.seat, kIdleMs);
    org_kde_kwin_idle_timeout_add_listener(s.kde_timeout, &kKdeListener, nullptr);
#endif
  } else if (!gnome_start() && !s.said_no_source) {
    // No show on a guess: activity goes on being reported as if someone were there.
    std::fprintf(stderr,
                 "%s: the Wayland compositor tells nobody when its user is idle; no show will start\n",
                 program_invocation_short_name);
    s.said_no_source = true;
  }
  wl_display_flush(s.display);
}

uint64_t activity_deadline() { return st().user_active ? st().next_tick : UINT64_MAX; }

void activity_due() {
  State& s = st();
  if (!s.global || !s.user_active || now_ms() < s.next_tick) return;
  other();
  s.next_tick = now_ms() + kIdleMs;
}

void activity_poll(pollfd* p) {
  p->fd = -1;
  p->events = 0;
#ifdef QVO_HAVE_SDBUS
  if (!g_gnome.bus) return;
  int fd = sd_bus_get_fd(g_gnome.bus), events = sd_bus_get_events(g_gnome.bus);
  if (fd < 0 || events < 0) return;  // a lost bus; activity_process lets go of it
  p->fd = fd;
  p->events = short(events);
#endif
}

void activity_process(bool ready) {
#ifdef QVO_HAVE_SDBUS
  if (!g_gnome.bus) return;
  (void)ready;
  int r;
  while ((r = sd_bus_process(g_gnome.bus, nullptr)) > 0) {
  }
  if (r < 0) {
    std::fprintf(stderr, "%s: lost the session bus; GNOME's idle monitor is no longer heard\n",
                 program_invocation_short_name);
    gnome_stop();
    idle();
  }
#else
  (void)ready;
#endif
}

}  // namespace qvo::drv::wl
