// Inhibition, as the desktop's screen savers offer it: the session bus service
// org.freedesktop.ScreenSaver, which browsers and video players call while they
// play. While anyone holds an inhibition the session reports other-program
// activity once a second, so the idle count never grows and the programs need
// to know nothing of the bus. The bus joins the driver's poll beside its own
// connection; nothing here blocks or runs on a thread of its own.
//
// It is offered while other programs' activity is watched, so a program with no
// hook (qvomod, the tests of the core) never touches the bus. Where the desktop
// owns that name already (Plasma, GNOME), the players' inhibitions go to it, and
// its own list says whether anyone holds one: Plasma's PowerManagement
// HasInhibit, GNOME's session manager IsInhibited for idleness. Both say when
// that changes, so nothing is polled.
#include <cstdio>

#include "kernel/runtime.h"
#include "session/session_internal.h"

#if QVO_HAVE_SDBUS
#include <systemd/sd-bus.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace qvo::session {
namespace {

constexpr const char* kName = "org.freedesktop.ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
// Browsers use the first, some older players the second.
constexpr const char* kPaths[] = {"/org/freedesktop/ScreenSaver", "/ScreenSaver"};
constexpr uint64_t kReportPeriod = 1000;
// A peer cannot make us hold more than this, however often it asks.
constexpr size_t kMaxInhibitions = 512;

struct Inhibition {
  uint32_t cookie;
  std::string holder;  // the unique bus name of the connection that asked
};

// The desktop's own inhibition lists.
constexpr const char* kPlasma = "org.freedesktop.PowerManagement";
constexpr const char* kPlasmaPath = "/org/freedesktop/PowerManagement/Inhibit";
constexpr const char* kPlasmaInterface = "org.freedesktop.PowerManagement.Inhibit";
constexpr const char* kGnome = "org.gnome.SessionManager";
constexpr const char* kGnomePath = "/org/gnome/SessionManager";
constexpr uint32_t kGnomeInhibitIdle = 8;

struct Bus {
  sd_bus* bus = nullptr;
  sd_bus_slot* slots[3] = {};
  sd_bus_slot* desktop_slots[3] = {};  // the desktop's lists, when another program owns the name
  bool plasma_inhibits = false, gnome_inhibits = false;
  std::vector<Inhibition> held;
  uint32_t next_cookie = 1;
  uint64_t next_report = 0;
  bool reported = false;  // activity went out since the last serve
  bool warned = false;
};

Bus& bus() { return runtime().get<Bus>(); }

uint64_t now_ms() {
  const drv::Driver* d = state().driver;
  return d ? d->now_ms() : 0;
}

bool holding() { return !bus().held.empty() || bus().plasma_inhibits || bus().gnome_inhibits; }

// The desktop's answer: whether anyone holds an inhibition there.
void desktop_says(bool& flag, bool on) {
  if (on && !holding()) bus().next_report = now_ms();  // the first report goes at once
  flag = on;
}

int on_plasma_answer(sd_bus_message* m, void*, sd_bus_error*) {
  int on = 0;
  if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "b", &on) >= 0)
    desktop_says(bus().plasma_inhibits, on);
  return 0;
}

int on_gnome_answer(sd_bus_message* m, void*, sd_bus_error*) {
  int on = 0;
  if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "b", &on) >= 0)
    desktop_says(bus().gnome_inhibits, on);
  return 0;
}

void ask_gnome() {
  sd_bus_call_method_async(bus().bus, nullptr, kGnome, kGnomePath, kGnome, "IsInhibited", on_gnome_answer,
                           nullptr, "u", kGnomeInhibitIdle);
}

int on_plasma_changed(sd_bus_message* m, void*, sd_bus_error*) {
  int on = 0;
  if (sd_bus_message_read(m, "b", &on) >= 0) desktop_says(bus().plasma_inhibits, on);
  return 0;
}

int on_gnome_changed(sd_bus_message*, void*, sd_bus_error*) {
  ask_gnome();  // an inhibitor came or went: for idleness or something else
  return 0;
}

// Watches the desktop's lists; a desktop without them answers with errors,
// which leave the flags as they are.
void watch_desktop() {
  Bus& b = bus();
  sd_bus_match_signal(b.bus, &b.desktop_slots[0], kPlasma, kPlasmaPath, kPlasmaInterface, "HasInhibitChanged",
                      on_plasma_changed, nullptr);
  sd_bus_match_signal(b.bus, &b.desktop_slots[1], kGnome, kGnomePath, kGnome, "InhibitorAdded",
                      on_gnome_changed, nullptr);
  sd_bus_match_signal(b.bus, &b.desktop_slots[2], kGnome, kGnomePath, kGnome, "InhibitorRemoved",
                      on_gnome_changed, nullptr);
  sd_bus_call_method_async(b.bus, nullptr, kPlasma, kPlasmaPath, kPlasmaInterface, "HasInhibit",
                           on_plasma_answer, nullptr, "");
  ask_gnome();
}

int on_inhibit(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* app = nullptr;
  const char* reason = nullptr;
  int r = sd_bus_message_read(m, "ss", &app, &reason);
  if (r < 0) return r;
  if (bus().held.size() >= kMaxInhibitions)
    return sd_bus_error_set(error, "org.freedesktop.ScreenSaver.Error.TooMany", "too many inhibitions");
  const char* sender = sd_bus_message_get_sender(m);
  uint32_t cookie = bus().next_cookie++;
  if (bus().next_cookie == 0) bus().next_cookie = 1;
  if (!holding()) bus().next_report = now_ms();  // the first report goes at once
  bus().held.push_back(Inhibition{cookie, sender ? sender : ""});
  return sd_bus_reply_method_return(m, "u", cookie);
}

int on_uninhibit(sd_bus_message* m, void*, sd_bus_error* error) {
  uint32_t cookie = 0;
  int r = sd_bus_message_read(m, "u", &cookie);
  if (r < 0) return r;
  const char* sender = sd_bus_message_get_sender(m);
  // Only the connection that took an inhibition gives it back.
  auto it = std::find_if(bus().held.begin(), bus().held.end(), [&](const Inhibition& i) {
    return i.cookie == cookie && sender && i.holder == sender;
  });
  if (it == bus().held.end())
    return sd_bus_error_set(error, "org.freedesktop.ScreenSaver.Error.NotInhibited",
                            "no such inhibition of this connection");
  bus().held.erase(it);
  return sd_bus_reply_method_return(m, "");
}

int on_simulate(sd_bus_message* m, void*, sd_bus_error*) {
  report_activity();
  bus().reported = true;
  return sd_bus_reply_method_return(m, "");
}

int on_get_active(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "b", int(showing()));
}

// An inhibition ends when its holder leaves the bus, whether it said so or not.
int on_owner_changed(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (name && name[0] == ':' && new_owner && !*new_owner)
    std::erase_if(bus().held, [&](const Inhibition& i) { return i.holder == name; });
  return 0;
}

const sd_bus_vtable kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ss", "u", on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("UnInhibit", "u", "", on_uninhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SimulateUserActivity", "", "", on_simulate, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetActive", "", "b", on_get_active, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

void drop_bus() {
  for (sd_bus_slot*& slot : bus().slots) slot = sd_bus_slot_unref(slot);
  for (sd_bus_slot*& slot : bus().desktop_slots) slot = sd_bus_slot_unref(slot);
  if (bus().bus) sd_bus_flush_close_unref(bus().bus);
  bool warned = bus().warned;
  bus() = Bus{};
  bus().warned = warned;
}

// sd-bus speaks of CLOCK_MONOTONIC microseconds; the driver's clock is its own.
uint64_t ms_of_monotonic_us(uint64_t us) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now_us = uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
  return now_ms() + (us > now_us ? (us - now_us + 999) / 1000 : 0);
}

}  // namespace

void bus_start() {
  Bus& b = bus();
  if (b.bus) return;
  sd_bus* conn = nullptr;
  // No session bus (a bare X server, a login without one): nobody can inhibit.
  if (sd_bus_open_user(&conn) < 0) return;
  b.bus = conn;
  bool ok = sd_bus_add_object_vtable(conn, &b.slots[0], kPaths[0], kInterface, kVtable, nullptr) >= 0 &&
            sd_bus_add_object_vtable(conn, &b.slots[1], kPaths[1], kInterface, kVtable, nullptr) >= 0 &&
            sd_bus_match_signal(conn, &b.slots[2], "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                "org.freedesktop.DBus", "NameOwnerChanged", on_owner_changed, nullptr) >= 0;
  int r = ok ? sd_bus_request_name(conn, kName, 0) : -1;
  if (r == -EEXIST) {
    if (!b.warned) {
      std::fprintf(stderr, "%s: another program offers %s; inhibitions go to it\n", program_name().c_str(),
                   kName);
      b.warned = true;
    }
    // Nobody calls our objects by that name: what the desktop's lists say counts.
    for (int i = 0; i < 2; i++) b.slots[i] = sd_bus_slot_unref(b.slots[i]);
    watch_desktop();
  } else if (r < 0) {
    drop_bus();
  }
}

void bus_stop() { drop_bus(); }

bool inhibited() { return holding(); }

drv::Watch bus_watch() {
  drv::Watch w;
  if (!bus().bus) return w;
  if (holding()) w.deadline = bus().next_report;
  uint64_t us = 0;
  if (sd_bus_get_timeout(bus().bus, &us) >= 0 && us != UINT64_MAX)
    w.deadline = std::min(w.deadline, ms_of_monotonic_us(us));
  if (int events = sd_bus_get_events(bus().bus); events >= 0) {
    w.fd = sd_bus_get_fd(bus().bus);
    w.events = short(events);
  }
  return w;
}

bool bus_serve(bool ready) {
  if (!bus().bus) return false;
  uint64_t us = 0;
  bool timed_out =
      sd_bus_get_timeout(bus().bus, &us) >= 0 && us != UINT64_MAX && now_ms() >= ms_of_monotonic_us(us);
  if (ready || timed_out) {
    int r;
    while ((r = sd_bus_process(bus().bus, nullptr)) > 0) {
    }
    if (r < 0) {
      // The bus went away under us: go on without it.
      drop_bus();
      return bus().reported;
    }
  }
  if (holding() && now_ms() >= bus().next_report) {
    report_activity();
    bus().next_report = now_ms() + kReportPeriod;
    bus().reported = true;
  }
  bool reported = bus().reported;
  bus().reported = false;
  return reported;
}

}  // namespace qvo::session

#else  // built without sd-bus: no service to offer

namespace qvo::session {

void bus_start() {}
void bus_stop() {}
bool inhibited() { return false; }
drv::Watch bus_watch() { return {}; }
bool bus_serve(bool) { return false; }

}  // namespace qvo::session

#endif
