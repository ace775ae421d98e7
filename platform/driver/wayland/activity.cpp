// Other programs' activity, from the compositor: a Wayland client sees no other
// client's input, but the compositor says when the seat has been idle a short
// while and when someone is back (ext-idle-notify, else KDE's idle protocol,
// else GNOME's IdleMonitor on the session bus). While someone is there the core
// hears of activity every tick, so that its idle count never reaches the idle
// time. Key codes are never seen. GNOME Shell's shield says when the screen
// is locked.
//
// The compositor's idle notices honour its idle inhibitors (a film, a call),
// but one that has said the seat is idle says nothing more while an inhibitor
// that came later holds, not even when the user is back. So a show starts only
// on a notice asked for when it is due, which a compositor with an inhibitor
// never sends; one that is not sent keeps the show away, and when it comes at
// last (the inhibitor gone, the user quiet) the idle time counts from then.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "driver/wayland/wayland.h"
#include "session/dbus.h"
#include "session/session.h"

namespace qvo::drv::wl {
namespace {

// Idle this long and the seat counts as idle; it is also how often activity is
// reported while it is not, and so what the show may come late by.
constexpr uint32_t kIdleMs = 500;
// The notice asked for when a show is due: it comes after this unless
// something holds it, and is waited for that long and the slack beyond.
constexpr uint32_t kCheckMs = 150;
constexpr uint64_t kCheckSlack = 250;

void other() {
  Event e;
  e.kind = EventKind::OtherActivity;
  e.message = session::activity_key();
  post(e);
}

// ------------------------------------------------------------ GNOME Shell's shield

// GNOME Shell's shield (its lock screen, or the screen it blanks before that)
// says when it goes up and down as ActiveChanged of its org.gnome.ScreenSaver
// object, on the session's bus: while it is up the desktop is locked,
// whoever is at it. The shell's own name (since GNOME 3.38), not the public
// one, whose owner is a program started on demand only to pass it on.
constexpr const char* kShieldName = "org.gnome.Shell.ScreenShield";
constexpr const char* kShield = "org.gnome.ScreenSaver";
constexpr const char* kShieldPath = "/org/gnome/ScreenSaver";

struct Shield {
  std::string owner;  // the shell's unique name: nobody else's ActiveChanged counts
  bool up = false;
};
Shield g_shield;

void shield(bool up) {
  g_shield.up = up;
  desktop(Desktop::Locked, up);
}

void shield_owned(dbus::Connection& bus, const std::string& owner) {
  g_shield.owner = owner;
  bus.add_match("type='signal',sender='" + owner + "',path='" + kShieldPath + "',interface='" + kShield +
                "',member='ActiveChanged'");
  bus.call(dbus::method_call(owner, kShieldPath, kShield, "GetActive"), [](const dbus::Message& r) {
    if (r.type == dbus::Type::Return && r.signature == "b") shield(r.num(0) != 0);
  });
}

// Asked afresh on each connection; a shell that takes the name later is followed too.
void shield_follow(dbus::Connection& bus) {
  g_shield.owner.clear();
  bus.add_match(std::string("type='signal',sender='") + dbus::kBus + "',path='" + dbus::kBusPath +
                "',interface='" + dbus::kBus + "',member='NameOwnerChanged',arg0='" + kShieldName + "'");
  dbus::Message ask = dbus::method_call(dbus::kBus, dbus::kBusPath, dbus::kBus, "GetNameOwner");
  ask.signature = std::string(1, 's');
  ask.body = dbus::Body().s(kShieldName).data();
  bus.call(std::move(ask), [&bus](const dbus::Message& r) {
    if (r.type == dbus::Type::Return && r.signature == "s")
      shield_owned(bus, r.str(0));
    else if (g_shield.up)
      shield(false);  // no shell, no shield
  });
}

void shield_signal(dbus::Connection& bus, const dbus::Message& m) {
  if (m.sender == dbus::kBus && m.path == dbus::kBusPath && m.is(dbus::kBus, "NameOwnerChanged") &&
      m.signature == "sss" && m.str(0) == kShieldName && !m.str(2).empty() && m.str(2) != g_shield.owner) {
    shield_owned(bus, m.str(2));
  } else if (!g_shield.owner.empty() && m.sender == g_shield.owner && m.path == kShieldPath &&
             m.is(kShield, "ActiveChanged") && m.signature == "b") {
    shield(m.num(0) != 0);
  }
}

// ------------------------------------------------------------ the compositor's notices

// A notice of the compositor's, on whichever protocol it speaks: the watch
// (data null) or the check of a show that is due (data non-null).
void idled(bool check);
void resumed(bool check);

void notification_idled(void* check, ext_idle_notification_v1*) { idled(check != nullptr); }
void notification_resumed(void* check, ext_idle_notification_v1*) { resumed(check != nullptr); }
const ext_idle_notification_v1_listener kNotificationListener = {notification_idled, notification_resumed};

#ifdef QVO_HAVE_KDE_IDLE
void kde_idle(void* check, org_kde_kwin_idle_timeout*) { idled(check != nullptr); }
void kde_resumed(void* check, org_kde_kwin_idle_timeout*) { resumed(check != nullptr); }
const org_kde_kwin_idle_timeout_listener kKdeListener = {kde_idle, kde_resumed};
#endif

struct Notice {
  ext_idle_notification_v1* ext = nullptr;
#ifdef QVO_HAVE_KDE_IDLE
  org_kde_kwin_idle_timeout* kde = nullptr;
#endif
};

bool have_notices() {
  State& s = st();
#ifdef QVO_HAVE_KDE_IDLE
  if (s.kde_idle && s.seat) return true;
#endif
  return s.idle_notifier && s.seat;
}

Notice ask(uint32_t ms, bool check) {
  State& s = st();
  Notice n;
  void* data = check ? &s : nullptr;
  if (s.idle_notifier && s.seat) {
    n.ext = ext_idle_notifier_v1_get_idle_notification(s.idle_notifier, ms, s.seat);
    ext_idle_notification_v1_add_listener(n.ext, &kNotificationListener, data);
#ifdef QVO_HAVE_KDE_IDLE
  } else if (s.kde_idle && s.seat) {
    n.kde = org_kde_kwin_idle_get_idle_timeout(s.kde_idle, s.seat, ms);
    org_kde_kwin_idle_timeout_add_listener(n.kde, &kKdeListener, data);
#endif
  }
  return n;
}

void drop(Notice& n) {
  if (n.ext) ext_idle_notification_v1_destroy(n.ext);
#ifdef QVO_HAVE_KDE_IDLE
  if (n.kde) org_kde_kwin_idle_timeout_release(n.kde);
#endif
  n = Notice{};
}

struct Notices {
  Notice watch;           // the seat idle a short while, and someone back
  Notice check;           // asked for when a show was due
  bool checking = false;  // show_due waits for it
  bool came = false;      // it came while waited for
};
Notices g_notices;

bool kde_check() {
#ifdef QVO_HAVE_KDE_IDLE
  return g_notices.check.kde != nullptr;
#else
  return false;
#endif
}

void back() {
  State& s = st();
  if (!s.global) return;
  // Someone is there again; whether at the lock screen or past it, their
  // input is the activity from here on. GNOME Shell's shield says itself
  // when it has gone.
  if (!g_shield.up) desktop(Desktop::Locked, false);
  other();
  s.user_active = true;
  s.next_tick = now_ms() + kIdleMs;
}

void idle() {
  State& s = st();
  s.user_active = false;
  s.next_tick = UINT64_MAX;
}

void idled(bool check) {
  if (!check) return idle();
  if (g_notices.checking) {
    g_notices.came = true;
    return;
  }
  // Come at last, after a show was kept away: the idle time counts from now.
  drop(g_notices.check);
  other();
}

void resumed(bool check) {
  if (!check) back();
}

// ------------------------------------------------------------ GNOME

constexpr const char* kMutter = "org.gnome.Mutter.IdleMonitor";
constexpr const char* kMutterPath = "/org/gnome/Mutter/IdleMonitor/Core";
// Its power saving: PowerSaveMode 0 is on, 1 to 3 the monitors' standby,
// suspend and off, -1 not known.
constexpr const char* kDisplayConfig = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDisplayConfigPath = "/org/gnome/Mutter/DisplayConfig";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// The monitor is asked over the session's own bus connection, through the
// poll: who owns its name, then for a watch; until the watch is there, activity
// goes on being reported. A bus that goes takes the watches with it: no show
// until it is back and they are set again.
struct Gnome {
  dbus::Connection* bus = nullptr;  // the session's, as last seen
  uint32_t generation = 0;
  std::string owner;  // the monitor's unique name: nobody else's WatchFired counts
  uint32_t idle_watch = 0, active_watch = 0;
  bool on = false;    // GNOME's monitor is the source
  bool lost = false;  // the bus went: the session holds every show off until the watch is back
};
Gnome g_gnome;

// No show on a guess: the session holds every show off and says why.
void say_no_source() { desktop(Desktop::NoIdle, true); }

dbus::Message watch_call(const char* method) {
  // To the owner itself, so that only its answer counts.
  return dbus::method_call(g_gnome.owner, kMutterPath, kMutter, method);
}

uint32_t watch_id(const dbus::Message& reply) {
  return reply.type == dbus::Type::Return && reply.signature == "u" ? uint32_t(reply.num(0)) : 0;
}

void power_save(const dbus::Value& mode) {
  int32_t m = int32_t(uint32_t(mode.n));
  st().power_save = mode.type == 'i' && m >= 1 && m <= 3;
  power_update();
}

// PowerSaveMode as it changes, from mutter alone (it owns the display
// configuration beside the idle monitor, on one connection).
void display_config_changed(const dbus::Message& m) {
  if (m.sender != g_gnome.owner || !m.is(kProperties, "PropertiesChanged") || m.path != kDisplayConfigPath ||
      m.signature != "sa{sv}as" || m.str(0) != kDisplayConfig)
    return;
  for (const dbus::Value& entry : m.args[1].items)
    if (entry.items.size() == 2 && entry.items[0].s == "PowerSaveMode" && !entry.items[1].items.empty())
      power_save(entry.items[1].items[0]);
}

void watch_fired(const dbus::Message& m) {
  display_config_changed(m);
  // Watch ids are small counters any peer could guess.
  if (!g_gnome.bus || m.sender != g_gnome.owner || !m.is(kMutter, "WatchFired") || m.path != kMutterPath ||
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
  if (!g_gnome.idle_watch) {
    if (!g_gnome.lost) say_no_source();
  } else if (g_gnome.lost) {
    g_gnome.lost = false;
    desktop(Desktop::IdleLost, false);
  }
}

void on_owner(const dbus::Message& r) {
  if (r.type != dbus::Type::Return || r.signature != "s") {
    if (!g_gnome.lost) say_no_source();  // no GNOME here; one lost stays lost
    return;
  }
  g_gnome.owner = r.str(0);
  dbus::Connection& bus = *g_gnome.bus;
  bus.add_match("type='signal',sender='" + g_gnome.owner + "',path='" + kMutterPath + "',interface='" +
                kMutter + "',member='WatchFired'");
  dbus::Message add = watch_call("AddIdleWatch");
  add.signature = std::string(1, 't');
  add.body = dbus::Body().t(kIdleMs).data();
  bus.call(std::move(add), on_idle_watch);
  bus.add_match("type='signal',sender='" + g_gnome.owner + "',path='" + kDisplayConfigPath + "',interface='" +
                kProperties + "',member='PropertiesChanged',arg0='" + kDisplayConfig + "'");
  dbus::Message get = dbus::method_call(g_gnome.owner, kDisplayConfigPath, kProperties, "Get");
  get.signature = "ss";
  get.body = dbus::Body().s(kDisplayConfig).s("PowerSaveMode").data();
  bus.call(std::move(get), [](const dbus::Message& value) {
    if (value.type == dbus::Type::Return && value.signature == "v" && !value.args[0].items.empty())
      power_save(value.args[0].items[0]);
  });
}

// Follows the session's connection: a new one is asked afresh, none is a loss.
void gnome_follow() {
  State& s = st();
  if (!g_gnome.on) return;
  uint32_t generation = 0;
  dbus::Connection* bus = s.sink.bus ? s.sink.bus(&generation) : nullptr;
  if (bus == g_gnome.bus && generation == g_gnome.generation) return;
  bool had = g_gnome.bus != nullptr;
  g_gnome.bus = bus;
  g_gnome.generation = generation;
  g_gnome.owner.clear();
  g_gnome.idle_watch = g_gnome.active_watch = 0;
  if (s.power_save) {
    s.power_save = false;  // not known without the bus; IdleLost holds the show off meanwhile
    power_update();
  }
  if (had && !g_gnome.lost) {
    g_gnome.lost = true;
    idle();
    desktop(Desktop::IdleLost, true);
  }
  if (!bus) return;
  // Someone counts as there until the new watch says the seat is idle.
  s.user_active = true;
  s.next_tick = now_ms() + kIdleMs;
  dbus::Message ask = dbus::method_call(dbus::kBus, dbus::kBusPath, dbus::kBus, "GetNameOwner");
  ask.signature = std::string(1, 's');
  ask.body = dbus::Body().s(kMutter).data();
  bus->call(std::move(ask), on_owner);
  shield_follow(*bus);
}

void gnome_signal(const dbus::Message& m) {
  watch_fired(m);
  if (g_gnome.bus) shield_signal(*g_gnome.bus, m);
}

bool gnome_start() {
  State& s = st();
  if (!s.sink.bus || !s.sink.bus(nullptr)) return false;
  g_gnome = Gnome{};
  g_gnome.on = true;
  if (s.sink.bus_signals) s.sink.bus_signals(gnome_signal);
  gnome_follow();
  return true;
}

// The watches go with the connection, which the session closes after this.
void gnome_stop() {
  State& s = st();
  if (g_gnome.on && s.sink.bus_signals) s.sink.bus_signals(nullptr);
  g_gnome = Gnome{};
  g_shield = Shield{};
}

}  // namespace

void global_activity(bool on) {
  State& s = st();
  if (!s.display || s.global == on) return;
  s.global = on;
  if (!on) {
    drop(g_notices.check);
    drop(g_notices.watch);
    gnome_stop();
    s.user_active = false;
    s.next_tick = UINT64_MAX;
    wl_display_flush(s.display);
    return;
  }
  // Someone has just been there: until the source says the seat is idle.
  s.user_active = true;
  s.next_tick = now_ms() + kIdleMs;
  if (have_notices()) {
    g_notices.watch = ask(kIdleMs, false);
  } else if (!gnome_start()) {
    say_no_source();
  }
  wl_display_flush(s.display);
}

bool show_due() {
  State& s = st();
  // GNOME's inhibitions come over the session bus; with no source no show starts anyway.
  if (!s.global || !have_notices()) return true;
  // The last one has not come yet: the seat has not been free since.
  if (g_notices.check.ext || kde_check()) return false;
  g_notices.check = ask(kCheckMs, true);
  g_notices.checking = true;
  g_notices.came = false;
  uint64_t until = now_ms() + kCheckMs + kCheckSlack;
  wl_display* d = s.display;
  while (!g_notices.came && now_ms() < until) {
    while (wl_display_prepare_read(d) != 0) wl_display_dispatch_pending(d);
    wl_display_flush(d);
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    if (poll(&p, 1, int(until - std::min(until, now_ms())) + 1) > 0 && (p.revents & POLLIN)) {
      wl_display_read_events(d);
    } else {
      wl_display_cancel_read(d);
    }
    wl_display_dispatch_pending(d);
  }
  g_notices.checking = false;
  if (!g_notices.came) return false;  // it stays, and says when the seat is free
  drop(g_notices.check);
  return true;
}

uint64_t activity_deadline() { return st().user_active ? st().next_tick : UINT64_MAX; }

void activity_due() {
  State& s = st();
  if (!s.global || !s.user_active || now_ms() < s.next_tick) return;
  other();
  s.next_tick = now_ms() + kIdleMs;
}

void activity_process() { gnome_follow(); }

}  // namespace qvo::drv::wl
