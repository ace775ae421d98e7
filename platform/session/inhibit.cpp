// Inhibition, as the desktop's screen savers offer it: the session bus service
// org.freedesktop.ScreenSaver, which browsers and video players call while they
// play. While anyone holds an inhibition the session reports other-program
// activity once a second, so the idle count never grows and the programs need
// to know nothing of the bus. The bus joins the driver's poll beside its own
// connection; nothing here blocks or runs on a thread of its own.
//
// It is offered while other programs' activity is watched, so a program with no
// hook (qvomod, the tests of the core) never touches the bus. Where another
// program has the name, we wait in the bus's queue for it and take it when that
// program leaves; a bus that goes away is connected to again when it is back.
// While the desktop has the name (Plasma, GNOME), the players' inhibitions go
// to it, and its own list says whether anyone holds one: Plasma's
// PowerManagement HasInhibit, GNOME's session manager IsInhibited for idleness.
// Both say when that changes, so nothing is polled.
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
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr uint64_t kReportPeriod = 1000;
// One peer cannot make us hold more than this, however often it asks; the
// others' inhibitions are not its to use up.
constexpr size_t kMaxPerPeer = 512;
// A lost bus is tried again after this, then twice as long each time, up to the last.
constexpr uint64_t kRetryFirst = 500, kRetryLast = 16000;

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
  sd_bus_slot* slots[5] = {};
  sd_bus_slot* desktop_slots[3] = {};  // the desktop's lists, while another program has the name
  bool plasma_inhibits = false, gnome_inhibits = false;
  std::vector<Inhibition> held;
  uint32_t next_cookie = 1;
  uint64_t next_report = 0;
  bool reported = false;  // activity went out since the last serve
  bool queued = false;    // another program has the name; we wait for it
  bool warned = false;
  // The bus went away: when to try again, and how long to wait after that.
  bool lost = false;
  uint64_t retry_at = 0, retry_wait = 0;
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

void ask_plasma() {
  sd_bus_call_method_async(bus().bus, nullptr, kPlasma, kPlasmaPath, kPlasmaInterface, "HasInhibit",
                           on_plasma_answer, nullptr, "");
}

int on_plasma_changed(sd_bus_message*, void*, sd_bus_error*) {
  // Any peer may send a signal in the desktop's name: it only prompts the
  // question, whose answer can come from the desktop alone.
  ask_plasma();
  return 0;
}

int on_gnome_changed(sd_bus_message*, void*, sd_bus_error*) {
  ask_gnome();  // an inhibitor came or went: for idleness or something else
  return 0;
}

// Follows the desktop's lists; a desktop without them answers with errors,
// which leave the flags as they are.
void watch_desktop() {
  Bus& b = bus();
  if (b.desktop_slots[0]) return;
  sd_bus_match_signal_async(b.bus, &b.desktop_slots[0], kPlasma, kPlasmaPath, kPlasmaInterface,
                            "HasInhibitChanged", on_plasma_changed, nullptr, nullptr);
  sd_bus_match_signal_async(b.bus, &b.desktop_slots[1], kGnome, kGnomePath, kGnome, "InhibitorAdded",
                            on_gnome_changed, nullptr, nullptr);
  sd_bus_match_signal_async(b.bus, &b.desktop_slots[2], kGnome, kGnomePath, kGnome, "InhibitorRemoved",
                            on_gnome_changed, nullptr, nullptr);
  ask_plasma();
  ask_gnome();
}

// The name is ours: the inhibitions are our own again.
void unwatch_desktop() {
  Bus& b = bus();
  for (sd_bus_slot*& slot : b.desktop_slots) slot = sd_bus_slot_unref(slot);
  b.plasma_inhibits = b.gnome_inhibits = false;
}

int on_inhibit(sd_bus_message* m, void*, sd_bus_error* error) {
  const char* app = nullptr;
  const char* reason = nullptr;
  int r = sd_bus_message_read(m, "ss", &app, &reason);
  if (r < 0) return r;
  const char* sender = sd_bus_message_get_sender(m);
  std::string holder = sender ? sender : "";
  if (size_t(std::count_if(bus().held.begin(), bus().held.end(),
                           [&](const Inhibition& i) { return i.holder == holder; })) >= kMaxPerPeer)
    return sd_bus_error_set(error, "org.freedesktop.ScreenSaver.Error.TooMany",
                            "too many inhibitions of this connection");
  uint32_t cookie = bus().next_cookie++;
  if (bus().next_cookie == 0) bus().next_cookie = 1;
  if (!holding()) bus().next_report = now_ms();  // the first report goes at once
  bus().held.push_back(Inhibition{cookie, holder});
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

// Only the bus itself speaks of who owns which name: any peer could send us a
// signal of that name.
bool from_the_bus(sd_bus_message* m) {
  const char* sender = sd_bus_message_get_sender(m);
  return sender && std::strcmp(sender, kBusName) == 0;
}

// An inhibition ends when its holder leaves the bus, whether it said so or not.
int on_owner_changed(sd_bus_message* m, void*, sd_bus_error*) {
  if (!from_the_bus(m)) return 0;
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

// The name is ours at last: the program that had it has left.
int on_name_acquired(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  if (!from_the_bus(m) || sd_bus_message_read(m, "s", &name) < 0 || !name || std::strcmp(name, kName) != 0)
    return 0;
  if (bus().queued)
    std::fprintf(stderr, "%s: the other program has left; %s is offered here now\n", program_name().c_str(),
                 kName);
  bus().queued = false;
  unwatch_desktop();
  return 0;
}

int on_name_requested(sd_bus_message* m, void*, sd_bus_error*) {
  uint32_t result = 0;
  if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "u", &result) < 0) return 0;
  // 2: in the queue behind another owner.
  if (result == 2) {
    bus().queued = true;
    if (!bus().warned) {
      std::fprintf(stderr, "%s: another program offers %s; inhibitions go to it until it leaves\n",
                   program_name().c_str(), kName);
      bus().warned = true;
    }
    watch_desktop();
  }
  return 0;
}

void drop_bus() {
  for (sd_bus_slot*& slot : bus().slots) slot = sd_bus_slot_unref(slot);
  for (sd_bus_slot*& slot : bus().desktop_slots) slot = sd_bus_slot_unref(slot);
  if (bus().bus) sd_bus_flush_close_unref(bus().bus);
  bool warned = bus().warned;
  bus() = Bus{};
  bus().warned = warned;
}

// The bus went away under us: what it carried has gone with it; it is tried
// again while it is not back.
void lose_bus() {
  uint64_t wait = bus().lost ? std::min(bus().retry_wait * 2, kRetryLast) : kRetryFirst;
  if (!bus().lost)
    std::fprintf(stderr, "%s: lost the session bus; %s is offered again when it is back\n",
                 program_name().c_str(), kName);
  drop_bus();
  bus().lost = true;
  bus().retry_wait = wait;
  bus().retry_at = now_ms() + wait;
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
  if (bus().bus) return;
  sd_bus* conn = nullptr;
  // No session bus (a bare X server, a login without one): nobody can inhibit.
  // Nothing here waits for the bus: its answers come through the poll.
  if (sd_bus_open_user(&conn) < 0) {
    if (bus().lost) lose_bus();
    return;
  }
  bus().bus = conn;
  bool ok = sd_bus_add_object_vtable(conn, &bus().slots[0], kPaths[0], kInterface, kVtable, nullptr) >= 0 &&
            sd_bus_add_object_vtable(conn, &bus().slots[1], kPaths[1], kInterface, kVtable, nullptr) >= 0 &&
            sd_bus_match_signal_async(conn, &bus().slots[2], kBusName, "/org/freedesktop/DBus", kBusName,
                                      "NameOwnerChanged", on_owner_changed, nullptr, nullptr) >= 0 &&
            sd_bus_match_signal_async(conn, &bus().slots[3], kBusName, "/org/freedesktop/DBus", kBusName,
                                      "NameAcquired", on_name_acquired, nullptr, nullptr) >= 0 &&
            sd_bus_request_name_async(conn, &bus().slots[4], kName, SD_BUS_NAME_QUEUE, on_name_requested,
                                      nullptr) >= 0;
  if (!ok) {
    drop_bus();
    return;
  }
  bus().lost = false;
}

void bus_stop() { drop_bus(); }

bool inhibited() { return holding(); }

drv::Watch bus_watch() {
  drv::Watch w;
  if (!bus().bus) {
    if (bus().lost) w.deadline = bus().retry_at;
    return w;
  }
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
  if (!bus().bus && bus().lost && now_ms() >= bus().retry_at) bus_start();
  if (!bus().bus) return false;
  uint64_t us = 0;
  bool timed_out =
      sd_bus_get_timeout(bus().bus, &us) >= 0 && us != UINT64_MAX && now_ms() >= ms_of_monotonic_us(us);
  if (ready || timed_out) {
    int r;
    while ((r = sd_bus_process(bus().bus, nullptr)) > 0) {
    }
    if (r < 0 || sd_bus_is_open(bus().bus) <= 0) {
      bool reported = bus().reported;
      lose_bus();
      return reported;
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
