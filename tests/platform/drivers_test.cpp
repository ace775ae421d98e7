// The bootstrap list: the driver a program starts on, from its environment.
#include "driver/drivers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "driver/rounding.h"
#include "support/sandbox.h"

namespace {

// A null value removes the variable, so a row can tell an unset variable from an empty one; the 1
// lets setenv overwrite what the row before left.
void set(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// The drivers' own rounding agrees with the maths library's, halves and all.
TEST(Drivers, RoundNearestIsLround) {
  // 0.49999999999999994 is the largest double below a half: adding 0.5 in doubles gives 1.0, so
  // adding and truncating would answer 1 where lround answers 0. 4503599627370495.5 is 2^52 - 0.5,
  // near the top of the range where a double can still hold a half. Halves go away from zero, 2.5
  // to 3 and -1.5 to -2.
  for (double x : {0.0, 0.4, 0.5, 1.5, 2.5, -0.5, -1.5, -2.49, 0.49999999999999994, 1.0 / 3 * 288,
                   123456789.5, -123456789.5, 4503599627370495.5})
    EXPECT_EQ(qvo::drv::round_nearest(x), std::lround(x)) << x;
}

// A socket at path: one a compositor listens on, or (listening false) one left
// by a compositor that is gone.
int socket_at(const std::string& path, bool listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // copy() adds no terminating zero; the zeroed addr supplies it, which is why the last byte of
  // sun_path is left alone.
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  // Bound but not listening, the socket file exists and yet refuses connections, which gives the
  // "Connection refused" of the stale rows. A listening one completes a connection from its
  // backlog, so nothing here has to accept.
  if (listening) {
    EXPECT_EQ(listen(fd, 4), 0);
  }
  // The caller keeps the descriptor open for as long as the socket has to answer, and closes it.
  return fd;
}

TEST(Drivers, TheFirstAvailableOrTheOneAskedFor) {
  if (!qvo::drv::find_driver("wayland") || !qvo::drv::find_driver("x11"))
    GTEST_SKIP() << "this build lacks one of the desktop drivers";
  qvotest::Sandbox sandbox;  // XDG_RUNTIME_DIR is its own
  // The table below keeps bare pointers into these two strings, so they must outlive it unchanged.
  const std::string run = sandbox.dir() + "/run", live_path = run + "/wayland-test";
  int live = socket_at(run + "/wayland-test", true);
  int gone = socket_at(run + "/wayland-gone", false);
  const std::string stale = "no Wayland compositor answers at " + run + "/wayland-gone (Connection refused)";
  const std::string missing =
      "no Wayland compositor answers at " + run + "/wayland-9 (No such file or directory)";
  struct Case {
    const char *what, *qvo_driver, *wayland_display, *display, *runtime_dir;
    const char* chosen;  // null: none
    std::string why;     // what it says, in full
  } cases[] = {
      {"a Wayland session", nullptr, "wayland-test", ":5", run.c_str(), "wayland", ""},
      {"WAYLAND_DISPLAY as a path", nullptr, live_path.c_str(), ":5", "/nowhere", "wayland", ""},
      {"a stale socket: X", nullptr, "wayland-gone", ":5", run.c_str(), "x11",
       stale + ", which WAYLAND_DISPLAY names; trying the X display :5 instead"},
      {"a missing socket: X", nullptr, "wayland-9", ":5", run.c_str(), "x11",
       missing + ", which WAYLAND_DISPLAY names; trying the X display :5 instead"},
      {"a name without a runtime folder: X", nullptr, "wayland-test", ":5", nullptr, "x11",
       "WAYLAND_DISPLAY names wayland-test but XDG_RUNTIME_DIR, where it lies, is not set; trying the X "
       "display :5 instead"},
      {"an X session", nullptr, nullptr, ":5", run.c_str(), "x11", ""},
      {"asked for headless", "headless", "wayland-test", ":5", run.c_str(), "headless", ""},
      {"asked for X11 in a Wayland session", "x11", "wayland-test", ":5", run.c_str(), "x11", ""},
      {"asked for Wayland with no compositor", "wayland", "wayland-gone", nullptr, run.c_str(), "wayland",
       ""},
      {"asked for what is not there", "sdl", nullptr, ":5", run.c_str(), nullptr,
       "unknown driver \"sdl\" in QVO_DRIVER (choose wayland or x11 or headless)"},
      {"no desktop", nullptr, nullptr, nullptr, run.c_str(), nullptr,
       "WAYLAND_DISPLAY is not set, and DISPLAY is not set"},
      {"a stale socket and no DISPLAY", nullptr, "wayland-gone", nullptr, run.c_str(), nullptr,
       stale + ", which WAYLAND_DISPLAY names, and DISPLAY is not set"},
  };
  // Each row sets or clears all four variables, so no row depends on the one before it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set("QVO_DRIVER", c.qvo_driver);
    set("WAYLAND_DISPLAY", c.wayland_display);
    set("DISPLAY", c.display);
    set("XDG_RUNTIME_DIR", c.runtime_dir);
    qvo::drv::Choice choice = qvo::drv::choose_driver();
    // EXPECT_STREQ takes two null pointers as equal, which covers the rows where no driver is
    // chosen.
    EXPECT_STREQ(choice.entry ? choice.entry->name : nullptr, c.chosen);
    // Unknown means that a driver was asked for by name and not found: true for "sdl", false for
    // "no desktop", where nothing is chosen but nothing was asked for either.
    EXPECT_EQ(choice.unknown, c.qvo_driver && !c.chosen);
    EXPECT_EQ(choice.why, c.why);
    if (choice.entry) {
      // The list and the driver's own table each carry a name, and the two must agree.
      EXPECT_STREQ(choice.entry->driver().name, choice.entry->name);
    }
  }
  close(live);
  close(gone);
  unsetenv("QVO_DRIVER");
}

TEST(Drivers, HeadlessRecordsItsSoundAndTheDesktopsPlayOnTheMachine) {
  for (const qvo::drv::Entry& e : qvo::drv::drivers()) {
    SCOPED_TRACE(e.name);
    EXPECT_STREQ(e.sound().name, std::string(e.name) == "headless" ? "headless" : "alsa");
  }
}

}  // namespace
