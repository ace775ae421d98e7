// Inhibition as the desktop's players ask for it: over the session bus
// (org.freedesktop.ScreenSaver) and by resetting the X server's screen-saver
// timer. Each case runs under its own dbus-run-session (see CMakeLists.txt),
// with an idle time of 5 seconds.
#include <poll.h>
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "saver_fixture.h"
#include "support/capture.h"
#include "support/listening.h"

namespace {

using namespace qvo::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kName = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A connection of our own to the session bus.
struct Bus {
  Bus() { EXPECT_GE(sd_bus_open_user(&bus), 0) << "no session bus: run under dbus-run-session"; }
  ~Bus() {
    if (bus) sd_bus_flush_close_unref(bus);
  }
  // A method of the service; false (and the error's name) when it failed.
  bool call(const char* path, const char* method, sd_bus_message** reply, const char* types = nullptr,
            const char* a = nullptr, const char* b = nullptr, uint32_t u = 0) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = !types ? sd_bus_call_method(bus, kName, path, kName, method, &error, reply, "")
            : std::string(types) == "u"
                ? sd_bus_call_method(bus, kName, path, kName, method, &error, reply, "u", u)
                : sd_bus_call_method(bus, kName, path, kName, method, &error, reply, "ss", a, b);
    if (r < 0) last_error = error.name ? error.name : "failed";
    sd_bus_error_free(&error);
    return r >= 0;
  }
  uint32_t inhibit(const char* path = kPath) {
    sd_bus_message* reply = nullptr;
    uint32_t cookie = 0;
    if (call(path, "Inhibit", &reply, "ss", "qvo-e2e", "playing a film"))
      sd_bus_message_read(reply, "u", &cookie);
    sd_bus_message_unref(reply);
    return cookie;
  }
  bool uninhibit(uint32_t cookie) {
    sd_bus_message* reply = nullptr;
    bool ok = call(kPath, "UnInhibit", &reply, "u", nullptr, nullptr, cookie);
    sd_bus_message_unref(reply);
    return ok;
  }
  // GetActive, or -1 when the service does not answer.
  int active() {
    sd_bus_message* reply = nullptr;
    int on = -1;
    if (call(kPath, "GetActive", &reply)) {
      int b = 0;
      if (sd_bus_message_read(reply, "b", &b) >= 0) on = b;
    }
    sd_bus_message_unref(reply);
    return on;
  }
  sd_bus* bus = nullptr;
  std::string last_error;
};

class Inhibition : public Qvosaver {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    Qvosaver::SetUp();
    keep_bus_ = true;
    profile(5);
    qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  }
  // Launches qvosaver and waits until it offers the service.
  pid_t start(Bus& bus) {
    pid_t pid = launch();
    EXPECT_TRUE(wait_for(is_icon));
    EXPECT_TRUE(wait_until([&] { return bus.active() == 0; })) << "the service never answered";
    return pid;
  }
  // Fails when the show comes within the time given.
  void no_show_for(std::chrono::seconds span, const char* what) {
    auto end = Clock::now() + span;
    while (Clock::now() < end) {
      ASSERT_FALSE(find(is_blank)) << "the show came while " << what;
      std::this_thread::sleep_for(250ms);
    }
  }
  // The seconds until the show comes, or a large number when it does not within 15.
  double show_comes() {
    auto from = Clock::now();
    return wait_for(is_blank, 15000ms) ? seconds_since(from) : 1e9;
  }
};

TEST_F(Inhibition, AHolderKeepsTheShowAwayUntilItGivesItBack) {
  Bus bus;
  start(bus);
  uint32_t cookie = bus.inhibit();
  ASSERT_NE(cookie, 0u) << bus.last_error;
  {
    Bus stranger;
    EXPECT_FALSE(stranger.uninhibit(cookie)) << "another connection gave back an inhibition it did not hold";
  }
  no_show_for(60s, "inhibited");
  ASSERT_TRUE(bus.uninhibit(cookie)) << bus.last_error;
  EXPECT_FALSE(bus.uninhibit(cookie)) << "an inhibition was given back twice";
  double after = show_comes();
  // Five idle seconds, counted in whole seconds from the last report of activity.
  EXPECT_GE(after, 3.0);
  EXPECT_LE(after, 8.0);
  EXPECT_EQ(bus.active(), 1) << "GetActive says no show while it runs";
}

// A film or a call that starts while a show runs comes first: the show ends,
// and no other comes until it is over.
TEST_F(Inhibition, OneTakenDuringAShowEndsIt) {
  Bus bus;
  start(bus);
  ASSERT_TRUE(wait_for(is_blank, 15000ms)) << "no show";
  uint32_t cookie = bus.inhibit();
  ASSERT_NE(cookie, 0u) << bus.last_error;
  auto taken = Clock::now();
  EXPECT_TRUE(wait_until([&] { return !find(is_blank); })) << "the show went on under the film";
  EXPECT_LE(seconds_since(taken), 2.0) << "the show ended late";
  no_show_for(10s, "inhibited");
  ASSERT_TRUE(bus.uninhibit(cookie)) << bus.last_error;
  EXPECT_LE(show_comes(), 8.0) << "no show once the film was over";
}

TEST_F(Inhibition, EndsWhenItsHolderLeavesTheBus) {
  Bus bus;
  start(bus);
  // gdbus leaves the bus as soon as it has its answer: its inhibition ends with it.
  FILE* gdbus = popen(
      "gdbus call --session --dest org.freedesktop.ScreenSaver --object-path /ScreenSaver "
      "--method org.freedesktop.ScreenSaver.Inhibit gdbus 'a one-shot call'",
      "r");
  ASSERT_NE(gdbus, nullptr);
  char answer[128] = {};
  size_t n = fread(answer, 1, sizeof answer - 1, gdbus);
  EXPECT_EQ(pclose(gdbus), 0);
  EXPECT_NE(std::string(answer, n).find("(uint32 "), std::string::npos) << answer;

  // A holder that stays on the bus until it is killed, without a word.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    sd_bus* own = nullptr;
    sd_bus_message* reply = nullptr;
    char ok = sd_bus_open_user(&own) >= 0 && sd_bus_call_method(own, kName, kPath, kName, "Inhibit", nullptr,
                                                                &reply, "ss", "holder", "film") >= 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_TRUE(ok) << "the holder could not inhibit";
  no_show_for(15s, "a holder was on the bus");
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  double after = show_comes();
  EXPECT_GE(after, 3.0);
  EXPECT_LE(after, 8.0);
}

TEST_F(Inhibition, AnotherOwnerOfTheNameIsLeftAlone) {
  Bus other;
  ASSERT_GE(sd_bus_request_name(other.bus, kName, 0), 0);
  launch();
  ASSERT_TRUE(wait_for(is_icon));
  EXPECT_TRUE(wait_for(is_blank, 10000ms)) << "no show after five idle seconds without the service";
  std::string said = stderr_of(0);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("another program offers org.freedesktop.ScreenSaver"), std::string::npos) << said;
}

// A desktop that owns the name itself (Plasma, GNOME) keeps its players'
// inhibitions in a list of its own, which says when it changes.
struct DesktopList {
  const char* desktop;
  const char* service;
  const char* path;
  const char* interface;
  const char* method;   // answers whether the idle time is inhibited
  const char* in;       // its arguments
  const char* changed;  // the signal sent when the holder gives it back
  const char* changed_signature;
};

const DesktopList kDesktops[] = {
    {"Plasma", "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
     "org.freedesktop.PowerManagement.Inhibit", "HasInhibit", "", "HasInhibitChanged", "b"},
    {"GNOME", "org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager",
     "IsInhibited", "u", "InhibitorRemoved", "o"},
};

const DesktopList* g_list = nullptr;
volatile sig_atomic_t g_released = 0;
bool g_inhibiting = true;

int answer(sd_bus_message* m, void*, sd_bus_error*) {
  uint32_t flags = 8;  // HasInhibit asks of everything
  if (*g_list->in) sd_bus_message_read(m, "u", &flags);
  return sd_bus_reply_method_return(m, "b", int(g_inhibiting && (flags & 8)));
}

// The desktop's side, in a process of its own: the name, the list holding one
// inhibition, and on SIGUSR1 the list empty and the signal that says so.
[[noreturn]] void run_desktop(const DesktopList& list, int ready) {
  g_list = &list;
  signal(SIGUSR1, [](int) { g_released = 1; });
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  static std::string in, out = "b";
  in = list.in;
  const sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD(list.method, in.c_str(), out.c_str(), answer, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_SIGNAL(list.changed, list.changed_signature, 0),
      SD_BUS_VTABLE_END,
  };
  char ok = sd_bus_open_user(&bus) >= 0 && sd_bus_request_name(bus, kName, 0) >= 0 &&
            sd_bus_add_object_vtable(bus, &slot, list.path, list.interface, vtable, nullptr) >= 0 &&
            sd_bus_request_name(bus, list.service, 0) >= 0;
  if (write(ready, &ok, 1) != 1 || !ok) _exit(1);
  bool said = false;
  for (;;) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    if (g_released && !said) {
      g_inhibiting = false;
      if (!std::strcmp(list.changed_signature, "b")) {
        sd_bus_emit_signal(bus, list.path, list.interface, list.changed, "b", 0);
      } else {
        sd_bus_emit_signal(bus, list.path, list.interface, list.changed, "o",
                           "/org/gnome/SessionManager/Inhibitor1");
      }
      sd_bus_flush(bus);
      said = true;
    }
    sd_bus_wait(bus, 100000);
  }
}

TEST_F(Inhibition, WhereTheDesktopOwnsTheNameItsOwnListIsAsked) {
  for (const DesktopList& list : kDesktops) {
    SCOPED_TRACE(list.desktop);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t desktop = fork();
    if (desktop == 0) {
      close(ready[0]);
      run_desktop(list, ready[1]);
    }
    close(ready[1]);
    char ok = 0;
    ASSERT_EQ(read(ready[0], &ok, 1), 1);
    close(ready[0]);
    ASSERT_TRUE(ok) << "the desktop's side could not take its names";
    pid_t saver = launch();
    ASSERT_TRUE(wait_for(is_icon));
    no_show_for(10s, "the desktop's list held an inhibition");
    kill(desktop, SIGUSR1);
    double after = show_comes();
    EXPECT_GE(after, 3.0);
    EXPECT_LE(after, 8.0);
    kill(saver, SIGTERM);
    waitpid(saver, nullptr, 0);
    kill(desktop, SIGKILL);
    waitpid(desktop, nullptr, 0);
  }
}

// A peer that sends qvosaver a NameOwnerChanged of its own making, naming the
// holder as gone: only the bus speaks of who is on it.
TEST_F(Inhibition, ASpoofedNameOwnerChangedEndsNothing) {
  Bus bus;
  start(bus);
  ASSERT_NE(bus.inhibit(), 0u) << bus.last_error;
  const char* holder = nullptr;
  ASSERT_GE(sd_bus_get_unique_name(bus.bus, &holder), 0);
  Bus spoofer;
  sd_bus_message* reply = nullptr;
  const char* service = nullptr;
  ASSERT_GE(sd_bus_call_method(spoofer.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", nullptr, &reply, "s", kName),
            0);
  ASSERT_GE(sd_bus_message_read(reply, "s", &service), 0);
  std::string to = service;
  sd_bus_message_unref(reply);
  sd_bus_message* fake = nullptr;
  ASSERT_GE(sd_bus_message_new_signal(spoofer.bus, &fake, "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "NameOwnerChanged"),
            0);
  ASSERT_GE(sd_bus_message_set_destination(fake, to.c_str()), 0);
  ASSERT_GE(sd_bus_message_append(fake, "sss", holder, holder, ""), 0);
  ASSERT_GE(sd_bus_send(spoofer.bus, fake, nullptr), 0);
  sd_bus_message_unref(fake);
  sd_bus_flush(spoofer.bus);
  no_show_for(12s, "the holder was still on the bus");
}

// One peer that takes inhibitions without end uses up its own share, not the others'.
TEST_F(Inhibition, AGreedyPeerCannotRefuseTheOthers) {
  Bus bus;
  start(bus);
  Bus greedy;
  int taken = 0;
  while (taken < 2000 && greedy.inhibit() != 0) taken++;
  EXPECT_EQ(greedy.last_error, "org.freedesktop.ScreenSaver.Error.TooMany");
  EXPECT_GE(taken, 64);
  EXPECT_LT(taken, 2000) << "one peer may hold without end";
  EXPECT_NE(bus.inhibit(), 0u) << "another peer was refused: " << bus.last_error;
}

// The program that had the name first leaves: qvosaver, queued behind it, takes it.
TEST_F(Inhibition, TheNameIsTakenWhenItsFirstOwnerLeaves) {
  auto other = std::make_unique<Bus>();
  ASSERT_GE(sd_bus_request_name(other->bus, kName, 0), 0);
  launch();
  ASSERT_TRUE(wait_for(is_icon));
  ASSERT_TRUE(wait_until([&] { return stderr_of(0).find("another program offers") != std::string::npos; }))
      << stderr_of(0);
  other.reset();
  Bus bus;
  ASSERT_TRUE(wait_until([&] { return bus.active() == 0; }, 5000ms)) << "the service was never offered";
  ASSERT_NE(bus.inhibit(), 0u) << bus.last_error;
  no_show_for(10s, "inhibited through the name taken over");
}

// What bus tools are shown and told: the objects' tree, the methods with their
// arguments, and errors that say what was wrong with a call.
TEST_F(Inhibition, BusToolsSeeTheServiceAndAreToldWhatIsWrong) {
  Bus bus;
  start(bus);
  using qvotest::output_of;
  std::string tree = output_of("busctl --user tree org.freedesktop.ScreenSaver");
  EXPECT_NE(tree.find("/org/freedesktop/ScreenSaver"), std::string::npos) << tree;
  EXPECT_NE(tree.find("/ScreenSaver"), std::string::npos) << tree;
  std::string methods = output_of("busctl --user introspect org.freedesktop.ScreenSaver /ScreenSaver");
  for (const char* line : {"\\.Inhibit +method +ss +u", "\\.UnInhibit +method +u ",
                           "\\.GetActive +method +- +b", "\\.SimulateUserActivity +method"})
    EXPECT_TRUE(std::regex_search(methods, std::regex(line))) << line << "\n" << methods;
  std::string send = "dbus-send --session --print-reply --dest=org.freedesktop.ScreenSaver ";
  struct Case {
    const char* call;
    const char* error;
  } cases[] = {
      {"/ScreenSaver org.freedesktop.ScreenSaver.Inhibit string:app",
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"/ScreenSaver org.freedesktop.ScreenSaver.Lock", "org.freedesktop.DBus.Error.UnknownMethod"},
      {"/ScreenSaver org.example.Other.Inhibit string:a string:b",
       "org.freedesktop.DBus.Error.UnknownInterface"},
      {"/elsewhere org.freedesktop.ScreenSaver.GetActive", "org.freedesktop.DBus.Error.UnknownObject"},
  };
  for (const Case& c : cases) {
    std::string out = output_of(send + c.call);
    EXPECT_NE(out.find(c.error), std::string::npos) << c.call << ": " << out;
  }
}

// A session bus that is stopped and started again: the service comes back on it.
TEST_F(Inhibition, TheServiceComesBackWithARestartedBus) {
  std::string address = "unix:path=" + home_ + "/bus";
  auto daemon = [&] {
    unlink((home_ + "/bus").c_str());
    pid_t pid = qvo::e2e::spawn({"dbus-daemon", "--session", "--nofork", "--address=" + address});
    // Ready once it accepts: its socket's file comes a moment before it listens.
    EXPECT_TRUE(wait_until([&] { return qvotest::accepts(home_ + "/bus"); }, 10000ms))
        << "dbus-daemon did not start";
    return pid;
  };
  std::string saved = getenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  pid_t first = daemon();
  {
    Bus bus;
    start(bus);
  }
  qvo::e2e::stop(first);
  pid_t second = daemon();
  helpers_.push_back(second);
  {
    Bus bus;
    EXPECT_TRUE(wait_until([&] { return bus.active() == 0; }, 10000ms)) << "the service did not come back";
    EXPECT_NE(bus.inhibit(), 0u) << bus.last_error;
    no_show_for(10s, "inhibited on the restarted bus");
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  std::string said = stderr_of(0);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("lost the session bus"), std::string::npos) << said;
}

// A client that calls XResetScreenSaver, as video players and xdg-screensaver do.
TEST_F(Inhibition, AClientResettingTheServersTimerKeepsTheShowAway) {
  Bus bus;
  start(bus);  // once the service answers, the program watches the desktop's activity
  int said[2];
  ASSERT_EQ(pipe2(said, O_NONBLOCK), 0);
  pid_t resetter = fork();
  if (resetter == 0) {
    Display* own = XOpenDisplay(server_->display().c_str());
    if (!own) _exit(1);
    for (;;) {
      XResetScreenSaver(own);
      XSync(own, False);
      if (write(said[1], "r", 1) != 1) _exit(1);
      sleep(5);
    }
  }
  close(said[1]);
  // Sixty seconds of resets, noting when the last one was made.
  auto last = Clock::now(), end = Clock::now() + 60s;
  int resets = 0;
  while (Clock::now() < end) {
    char c;
    while (read(said[0], &c, 1) == 1) last = Clock::now(), ++resets;
    ASSERT_FALSE(find(is_blank)) << "the show came while a client reset the server's timer every 5 seconds";
    std::this_thread::sleep_for(100ms);
  }
  // It goes right after a reset, while it sleeps: the last reset is the one seen.
  pollfd p{said[0], POLLIN, 0};
  char c;
  ASSERT_EQ(poll(&p, 1, 7000), 1);
  ASSERT_EQ(read(said[0], &c, 1), 1);
  last = Clock::now();
  kill(resetter, SIGKILL);
  waitpid(resetter, nullptr, 0);
  close(said[0]);
  EXPECT_GE(resets, 12);
  ASSERT_TRUE(wait_for(is_blank, 15000ms)) << "no show after the client went";
  double after = seconds_since(last);
  // Five idle seconds after the last reset was seen and counted.
  EXPECT_GE(after, 4.0);
  EXPECT_LE(after, 9.0);
}

}  // namespace
