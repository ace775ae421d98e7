// Other programs' activity, from the compositor: a Wayland client sees no other
// client's input, but the compositor says when the seat has been idle a short
// while and when someone is back (ext-idle-notify, else KDE's idle protocol,
// else GNOME's IdleMonitor on the session bus). These honour the compositor's
// idle inhibitors. While someone is there the core hears of activity every
// tick, so that its idle count never reaches the idle time; once the seat is
// idle nothing wakes until the user is back. Key codes are never seen.
#include <poll.h>

#include <cstdio>
#include <memory>
#include <string>

#include "driver/wayland/wayland.h"
#include "session/dbus.h"
#include "session/session.h"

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

constexpr const char* kMutter = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kMutterPath = "/org/gnome/Mutter/IdleMonitor/Core";

// The monitor is asked through the poll: who owns its name, then for a watch;
// until the watch is there, activity goes on being reported.
struct Gnome {
  std::unique_ptr<dbus::Connection> bus;
  std::string owner;  // the monitor's unique name: nobody else's WatchFired counts
  uint32_t idle_watch = 0, active_watch = 0;
  bool absent = false;  // it turned out there is none: let go after the bus's turn
};
Gnome g_gnome;

void say_no_source() {
  State& s = st();
  if (s.said_no_source) return;
  // No show on a guess: activity goes on being reported as if someone were there.
  std::fprintf(stderr, "%s: the Wayland compositor tells nobody when its user is idle; no show will start\n",
               program_invocation_short_name);
  s.said_no_source = true;
}

dbus::Message watch_call(const char* method) {
  // To the owner itself, so that only its answer counts.
  return dbus::method_call(g_gnome.owner, kMutterPath, kMutter, method);
}

uint32_t watch_id(const dbus::Message& reply) {
  return reply.type == dbus::Type::Return && reply.signature == "u" ? uint32_t(reply.num(0)) : 0;
}

void watch_fired(const dbus::Message& m) {
  // Watch ids are small counters any peer could guess.
  if (m.sender != g_gnome.owner || !m.is(kMutter, "WatchFired") || m.path != kMutterPath ||
      m.signature != "u")
    return;
  uint32_t id = uint32_t(m.num(0));
  if (id && id == g_gnome.idle_watch) {
    idle();
    // A watch for the user's return fires once and is gone. Its id comes
    // before it can fire: the monitor answers before it signals.
    g_gnome.bus->call(watch_call("AddUserActiveWatch"),
                      [](const dbus::Message& r) { g_gnome.active_watch = watch_id(r); });
  } else if (id && id == g_gnome.active_watch) {
    g_gnome.active_watch = 0;
    back();
  }
}

void on_idle_watch(const dbus::Message& r) {
  g_gnome.idle_watch = watch_id(r);
  g_gnome.absent = !g_gnome.idle_watch;
}

void on_owner(const dbus::Message& r) {
  if (r.type != dbus::Type::Return || r.signature != "s") {
    g_gnome.absent = true;  // no GNOME here
    return;
  }
  g_gnome.owner = r.str(0);
  dbus::Connection& bus = *g_gnome.bus;
  bus.on_signal = watch_fired;
  bus.add_match("type='signal',sender='" + g_gnome.owner + "',path='" + kMutterPath + "',interface='" +
                kMutter + "',member='WatchFired'");
  dbus::Message add = watch_call("AddIdleWatch");
  add.signature = std::string(1, 't');
  add.body = dbus::Body().t(kIdleMs).data();
  bus.call(std::move(add), on_idle_watch);
}

bool gnome_start() {
  g_gnome.bus = std::make_unique<dbus::Connection>();
  if (!g_gnome.bus->open_session()) {
    g_gnome = Gnome{};
    return false;
  }
  dbus::Message ask = dbus::method_call(dbus::kBus, dbus::kBusPath, dbus::kBus, "GetNameOwner");
  ask.signature = std::string(1, 's');
  ask.body = dbus::Body().s(kMutter).data();
  g_gnome.bus->call(std::move(ask), on_owner);
  return true;
}

// The watches belong to the connection: closing it removes them.
void gnome_stop() { g_gnome = Gnome{}; }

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
  } else if (!gnome_start()) {
    say_no_source();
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
  p->fd = g_gnome.bus ? g_gnome.bus->fd() : -1;
  p->events = g_gnome.bus ? g_gnome.bus->events() : 0;
}

void activity_process(bool ready) {
  if (!g_gnome.bus || (!ready && !(g_gnome.bus->events() & POLLOUT))) return;
  if (!g_gnome.bus->process()) {
    std::fprintf(stderr, "%s: lost the session bus; GNOME's idle monitor is no longer heard\n",
                 program_invocation_short_name);
    gnome_stop();
    idle();
  } else if (g_gnome.absent) {
    gnome_stop();
    say_no_source();
  }
}

}  // namespace qvo::drv::wl
