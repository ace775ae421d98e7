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
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "kernel/runtime.h"
#include "session/dbus.h"
#include "session/session_internal.h"

namespace qvo::session {
namespace {

using dbus::Body;
using dbus::Message;
using dbus::Type;

constexpr const char* kName = "org.freedesktop.ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";
// Browsers use the first, some older players the second.
constexpr const char* kPaths[] = {"/org/freedesktop/ScreenSaver", "/ScreenSaver"};
constexpr uint64_t kReportPeriod = 1000;
// One peer cannot make us hold more than this, however often it asks; the
// others' inhibitions are not its to use up. Nor can many peers together make
// us hold more than the whole, which a film needs none of: while it is full,
// someone holds one anyway.
constexpr size_t kMaxPerPeer = 512;
constexpr size_t kMaxHeld = 8192;
// A lost bus is tried again after this, then twice as long each time, up to the
// last; a bus that served that long before it went counts as lost anew.
constexpr uint64_t kRetryFirst = 500, kRetryLast = 16000;

// The desktop's own inhibition lists.
constexpr const char* kPlasma = "org.freedesktop.PowerManagement";
constexpr const char* kPlasmaPath = "/org/freedesktop/PowerManagement/Inhibit";
constexpr const char* kPlasmaInterface = "org.freedesktop.PowerManagement.Inhibit";
constexpr const char* kGnome = "org.gnome.SessionManager";
constexpr const char* kGnomePath = "/org/gnome/SessionManager";
constexpr uint32_t kGnomeInhibitIdle = 8;

std::string signal_rule(const char* sender, const char* path, const char* interface, const char* member) {
  return std::string("type='signal',sender='") + sender + "',path='" + path + "',interface='" + interface +
         "',member='" + member + "'";
}

const std::string& owner_rule() {
  static const std::string rule = signal_rule(dbus::kBus, dbus::kBusPath, dbus::kBus, "NameOwnerChanged");
  return rule;
}
const std::string* desktop_rules() {
  static const std::string rules[] = {
      signal_rule(kPlasma, kPlasmaPath, kPlasmaInterface, "HasInhibitChanged"),
      signal_rule(kGnome, kGnomePath, kGnome, "InhibitorAdded"),
      signal_rule(kGnome, kGnomePath, kGnome, "InhibitorRemoved"),
  };
  return rules;
}

struct Bus {
  std::unique_ptr<dbus::Connection> conn;
  bool desktop_watched = false;  // the desktop's lists, while another program has the name
  bool plasma_inhibits = false, gnome_inhibits = false;
  // The cookies each connection holds, by its unique bus name.
  std::map<std::string, std::set<uint32_t>, std::less<>> held;
  size_t held_count = 0;
  uint32_t next_cookie = 1;
  uint64_t next_report = 0;
  bool reported = false;     // activity went out since the last serve
  bool was_holding = false;  // at the last serve
  bool queued = false;       // another program has the name; we wait for it
  bool warned = false;
  // The bus went away: when to try again, and how long the last wait was.
  bool lost = false;
  uint64_t retry_at = 0, retry_wait = 0;
  bool answered = false;  // this connection's bus has answered us, at answered_at
  uint64_t answered_at = 0;
  uint32_t generation = 0;  // of the connection, for the drivers that use it
  void (*driver_signal)(const Message&) = nullptr;
};

Bus& bus() { return runtime().get<Bus>(); }

uint64_t now_ms() {
  const drv::Driver* d = state().driver;
  return d ? d->now_ms() : 0;
}

bool holding() { return bus().held_count > 0 || bus().plasma_inhibits || bus().gnome_inhibits; }

// The desktop's answer: whether anyone holds an inhibition there. A desktop
// without the list answers with an error, which leaves the flag as it is.
void desktop_says(bool& flag, const Message& m) {
  if (m.type != Type::Return || m.signature != "b" || !bus().desktop_watched) return;
  bool on = m.num(0) != 0;
  if (on && !holding()) bus().next_report = now_ms();  // the first report goes at once
  flag = on;
}

void ask_gnome() {
  Message m = dbus::method_call(kGnome, kGnomePath, kGnome, "IsInhibited");
  m.signature = std::string(1, 'u');
  m.body = Body().u(kGnomeInhibitIdle).data();
  bus().conn->call(std::move(m), [](const Message& r) { desktop_says(bus().gnome_inhibits, r); });
}

void ask_plasma() {
  bus().conn->call(dbus::method_call(kPlasma, kPlasmaPath, kPlasmaInterface, "HasInhibit"),
                   [](const Message& r) { desktop_says(bus().plasma_inhibits, r); });
}

// Follows the desktop's lists.
void watch_desktop() {
  Bus& b = bus();
  if (b.desktop_watched) return;
  b.desktop_watched = true;
  for (int k = 0; k < 3; ++k) b.conn->add_match(desktop_rules()[k]);
  ask_plasma();
  ask_gnome();
}

// The name is ours: the inhibitions are our own again.
void unwatch_desktop() {
  Bus& b = bus();
  if (b.desktop_watched)
    for (int k = 0; k < 3; ++k) b.conn->remove_match(desktop_rules()[k]);
  b.desktop_watched = false;
  b.plasma_inhibits = b.gnome_inhibits = false;
}

void on_inhibit(const Message& m) {
  Bus& b = bus();
  if (b.held_count >= kMaxHeld)
    return b.conn->error(m, "org.freedesktop.ScreenSaver.Error.TooMany", "too many inhibitions held");
  auto found = b.held.find(m.sender);
  if (found != b.held.end() && found->second.size() >= kMaxPerPeer)
    return b.conn->error(m, "org.freedesktop.ScreenSaver.Error.TooMany",
                         "too many inhibitions of this connection");
  std::set<uint32_t>& mine = found != b.held.end() ? found->second : b.held[m.sender];
  uint32_t cookie;
  do {  // after the cookies wrap round, one still held is not given twice
    cookie = b.next_cookie++;
    if (b.next_cookie == 0) b.next_cookie = 1;
  } while (!mine.insert(cookie).second);
  if (!holding()) b.next_report = now_ms();  // the first report goes at once
  ++b.held_count;
  b.conn->reply(m, "u", Body().u(cookie).data());
}

void on_uninhibit(const Message& m) {
  Bus& b = bus();
  // Only the connection that took an inhibition gives it back.
  auto it = b.held.find(m.sender);
  if (m.sender.empty() || it == b.held.end() || !it->second.erase(uint32_t(m.num(0))))
    return b.conn->error(m, "org.freedesktop.ScreenSaver.Error.NotInhibited",
                         "no such inhibition of this connection");
  if (it->second.empty()) b.held.erase(it);
  --b.held_count;
  b.conn->reply(m);
}

constexpr const char* kIntrospectHead =
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n";
constexpr const char* kIntrospectService =
    " <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\"/>\n"
    "  <method name=\"GetMachineId\"><arg type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\"><arg type=\"s\" direction=\"out\"/></method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.ScreenSaver\">\n"
    "  <method name=\"Inhibit\">\n"
    "   <arg name=\"application_name\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"reason_for_inhibit\" type=\"s\" direction=\"in\"/>\n"
    "   <arg name=\"cookie\" type=\"u\" direction=\"out\"/>\n"
    "  </method>\n"
    "  <method name=\"UnInhibit\"><arg name=\"cookie\" type=\"u\" direction=\"in\"/></method>\n"
    "  <method name=\"SimulateUserActivity\"/>\n"
    "  <method name=\"GetActive\"><arg type=\"b\" direction=\"out\"/></method>\n"
    " </interface>\n";

// The objects' tree as tools browse it: each path above ours names the next step down.
bool introspect(const Message& m) {
  std::string xml = kIntrospectHead;
  bool ours = false;
  for (const char* path : kPaths) {
    std::string_view p = path;
    if (m.path == p) {
      xml += kIntrospectService;
      ours = true;
    } else if (p.starts_with(m.path) && (m.path == "/" || p[m.path.size()] == '/')) {
      std::string_view rest = p.substr(m.path == "/" ? 1 : m.path.size() + 1);
      xml += " <node name=\"" + std::string(rest.substr(0, rest.find('/'))) + "\"/>\n";
      ours = true;
    }
  }
  if (!ours) return false;
  xml += "</node>\n";
  bus().conn->reply(m, "s", Body().s(xml).data());
  return true;
}

void on_call(const Message& m) {
  dbus::Connection& c = *bus().conn;
  if (m.is("org.freedesktop.DBus.Introspectable", "Introspect") && introspect(m)) return;
  bool ours = std::any_of(std::begin(kPaths), std::end(kPaths), [&](const char* p) { return m.path == p; });
  if (!ours) return c.error(m, "org.freedesktop.DBus.Error.UnknownObject", "no such object");
  // A call may leave out the interface; the member alone says what it is.
  if (!m.interface.empty() && m.interface != kInterface) {
    if (m.is("org.freedesktop.DBus.Properties", "GetAll") && m.signature == "s") {
      Body b;
      b.close_array(b.open_array(8));  // no properties
      return c.reply(m, "a{sv}", b.data());
    }
    return c.error(m, "org.freedesktop.DBus.Error.UnknownInterface", "no such interface");
  }
  struct Method {
    const char* name;
    const char* in;
    void (*run)(const Message&);
  };
  static const Method kMethods[] = {
      {"Inhibit", "ss", on_inhibit},
      {"UnInhibit", "u", on_uninhibit},
      {"SimulateUserActivity", "",
       [](const Message& call) {
         report_activity();
         bus().reported = true;
         bus().conn->reply(call);
       }},
      {"GetActive", "",
       [](const Message& call) { bus().conn->reply(call, "b", Body().b(showing()).data()); }},
  };
  for (const Method& method : kMethods) {
    if (m.member != method.name) continue;
    if (m.signature != method.in)
      return c.error(m, "org.freedesktop.DBus.Error.InvalidArgs", "wrong arguments");
    return method.run(m);
  }
  c.error(m, "org.freedesktop.DBus.Error.UnknownMethod", "no such method");
}

// Only the bus itself speaks of who owns which name: any peer could send us a
// signal of that name.
bool from_the_bus(const Message& m) {
  return m.sender == dbus::kBus && m.path == dbus::kBusPath && m.interface == dbus::kBus;
}

void on_signal(const Message& m) {
  // An inhibition ends when its holder leaves the bus, whether it said so or not.
  if (from_the_bus(m) && m.member == "NameOwnerChanged" && m.signature == "sss") {
    const std::string& name = m.str(0);
    auto it = bus().held.find(name);
    if (!name.empty() && name[0] == ':' && m.str(2).empty() && it != bus().held.end()) {
      bus().held_count -= it->second.size();
      bus().held.erase(it);
    }
  } else if (from_the_bus(m) && m.member == "NameAcquired" && m.signature == "s" && m.str(0) == kName) {
    // The name is ours at last: the program that had it has left.
    if (bus().queued)
      std::fprintf(stderr, "%s: the other program has left; %s is offered here now\n", program_name().c_str(),
                   kName);
    bus().queued = false;
    unwatch_desktop();
  } else if (bus().desktop_watched && m.path == kPlasmaPath && m.is(kPlasmaInterface, "HasInhibitChanged")) {
    // Any peer may send a signal in the desktop's name: it only prompts the
    // question, whose answer can come from the desktop alone.
    ask_plasma();
  } else if (bus().desktop_watched && m.path == kGnomePath &&
             (m.is(kGnome, "InhibitorAdded") || m.is(kGnome, "InhibitorRemoved"))) {
    ask_gnome();  // an inhibitor came or went: for idleness or something else
  }
  if (bus().driver_signal) bus().driver_signal(m);  // what the driver asked for (its own matches)
}

void on_name_requested(const Message& m) {
  if (m.type != Type::Return || m.signature != "u") return;
  bus().answered = true;  // the bus has let us in
  bus().answered_at = now_ms();
  // 2: in the queue behind another owner.
  if (m.num(0) != 2) return;
  bus().queued = true;
  if (!bus().warned) {
    std::fprintf(stderr, "%s: another program offers %s; inhibitions go to it until it leaves\n",
                 program_name().c_str(), kName);
    bus().warned = true;
  }
  watch_desktop();
}

void drop_bus() {
  bool warned = bus().warned;
  uint32_t generation = bus().generation;
  auto driver_signal = bus().driver_signal;
  // What was asked of the bus goes out before the connection closes, unless
  // the bus does not take it at once.
  if (bus().conn) bus().conn->flush(0);
  bus() = Bus{};
  bus().warned = warned;
  bus().generation = generation;
  bus().driver_signal = driver_signal;
}

// The bus went away under us, or would not have us: what it carried has gone
// with it; it is tried again, less often each time it fails again.
void lose_bus() {
  const Bus& b = bus();
  bool anew = b.retry_wait == 0 || (b.answered && now_ms() - b.answered_at >= kRetryLast);
  uint64_t wait = anew ? kRetryFirst : std::min(b.retry_wait * 2, kRetryLast);
  if (anew && b.answered && b.driver_signal)
    // The desktop's idle monitor goes with it (GNOME's): the one line says both.
    std::fprintf(stderr,
                 "%s: lost the session bus, and with it GNOME's idle monitor: no show until both are back; "
                 "%s is offered again then\n",
                 program_name().c_str(), kName);
  else if (anew && b.answered)
    std::fprintf(stderr, "%s: lost the session bus; %s is offered again when it is back\n",
                 program_name().c_str(), kName);
  else if (anew)
    std::fprintf(stderr, "%s: the session bus does not let us in; %s is offered when it does\n",
                 program_name().c_str(), kName);
  drop_bus();
  bus().lost = true;
  bus().retry_wait = wait;
  bus().retry_at = now_ms() + wait;
}

}  // namespace

void bus_start() {
  if (bus().conn) return;
  auto conn = std::make_unique<dbus::Connection>();
  // No session bus (a bare X server, a login without one): nobody can inhibit.
  // Nothing here waits for the bus: its answers come through the poll.
  if (!conn->open_session()) {
    if (bus().lost) lose_bus();
    return;
  }
  conn->on_call = on_call;
  conn->on_signal = on_signal;
  conn->add_match(owner_rule());
  // Flags 0: wait in the queue behind another owner, and keep the name once ours.
  Message request = dbus::method_call(dbus::kBus, dbus::kBusPath, dbus::kBus, "RequestName");
  request.signature = "su";
  request.body = Body().s(kName).u(0).data();
  conn->call(std::move(request), on_name_requested);
  bus().conn = std::move(conn);
  bus().lost = false;
  bus().generation++;
}

void bus_stop() { drop_bus(); }

bool inhibited() { return holding(); }

dbus::Connection* bus_connection(uint32_t* generation) {
  if (generation) *generation = bus().generation;
  return bus().conn.get();
}

void bus_signals(void (*handler)(const Message& m)) { bus().driver_signal = handler; }

drv::Watch bus_watch() {
  drv::Watch w;
  if (!bus().conn) {
    if (bus().lost) w.deadline = bus().retry_at;
    return w;
  }
  if (holding()) w.deadline = bus().next_report;
  w.fd = bus().conn->fd();
  w.events = bus().conn->events();
  return w;
}

bool bus_serve(bool ready) {
  if (!bus().conn && bus().lost && now_ms() >= bus().retry_at) bus_start();
  if (!bus().conn) return false;
  // Calls made since the last poll go out now, whether or not it woke for the bus.
  if ((ready || bus().conn->events() & POLLOUT) && !bus().conn->process()) {
    bool reported = bus().reported;
    lose_bus();
    return reported;
  }
  // A film or a call that starts during a show ends it.
  if (holding() && !bus().was_holding) end_show();
  // The last inhibition gone: the idle time counts from its release.
  if ((holding() && now_ms() >= bus().next_report) || (!holding() && bus().was_holding)) {
    report_activity();
    bus().next_report = now_ms() + kReportPeriod;
    bus().reported = true;
  }
  bus().was_holding = holding();
  bool reported = bus().reported;
  bus().reported = false;
  return reported;
}

}  // namespace qvo::session
