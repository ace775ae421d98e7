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

// A null value removes the variable, which is different from setting it to an empty string. The
// driver cases below use this to describe a whole environment, including what is absent from it.
void set(const char* name, const char* value) {
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

// The drivers' own rounding agrees with the maths library's, halves and all.
TEST(Drivers, RoundNearestIsLround) {
  // Halves go away from zero: 2.5 gives 3 and -1.5 gives -2. The value just below 0.5 must give 0,
  // yet adding 0.5 to it in double precision already yields 1, so adding a half and cutting off
  // the fraction would fail here.
  for (double x : {0.0, 0.4, 0.5, 1.5, 2.5, -0.5, -1.5, -2.49, 0.49999999999999994, 1.0 / 3 * 288,
                   123456789.5, -123456789.5, 4503599627370495.5})
    EXPECT_EQ(qvo::drv::round_nearest(x), std::lround(x)) << x;
}

TEST(Drivers, TheFirstAvailableOrTheOneAskedFor) {
  qvotest::Sandbox sandbox;  // XDG_RUNTIME_DIR is its own
  // A compositor's socket, as WAYLAND_DISPLAY names one.
  std::string socket_path = sandbox.dir() + "/run/wayland-test";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy adds no null. The address was zeroed and one byte is held back, so the path stays
  // terminated.
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  // Binding creates the socket file in the sandbox. Nothing listens on it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The expected choices depend on which desktop drivers this build contains, so both are looked
  // up first.
  bool wayland = qvo::drv::find_driver("wayland") != nullptr;
  bool x11 = qvo::drv::find_driver("x11") != nullptr;
  // A null among the three variables means unset. With both desktop drivers built in, a live
  // Wayland socket wins over DISPLAY, a dead name falls back to x11, and an explicit request
  // overrides both.
  struct Case {
    const char *what, *qvo_driver, *wayland_display, *display;
    const char* chosen;  // null: an error
  } cases[] = {
      {"a Wayland session", nullptr, "wayland-test", ":5",
       wayland ? "wayland"
       : x11   ? "x11"
               : nullptr},
      {"a WAYLAND_DISPLAY that names no compositor", nullptr, "wayland-gone", ":5", x11 ? "x11" : nullptr},
      {"an X session", nullptr, nullptr, ":5",
       x11       ? "x11"
       : wayland ? "wayland"
                 : nullptr},
      {"asked for headless", "headless", "wayland-test", ":5", "headless"},
      {"asked for X11 in a Wayland session", "x11", "wayland-test", ":5", x11 ? "x11" : nullptr},
      {"asked for what is not there", "sdl", nullptr, ":5", nullptr},
      {"no desktop: the last desktop driver says why", nullptr, nullptr, nullptr,
       x11       ? "x11"
       : wayland ? "wayland"
                 : nullptr},
  };
  // All three variables are set or removed in each round, so no case inherits from the one before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    set("QVO_DRIVER", c.qvo_driver);
    set("WAYLAND_DISPLAY", c.wayland_display);
    set("DISPLAY", c.display);
    std::string error;
    const qvo::drv::Entry* e = qvo::drv::choose_driver(&error);
    // Two nulls compare equal here, which covers the cases that expect no driver.
    EXPECT_STREQ(e ? e->name : nullptr, c.chosen);
    if (!e && c.qvo_driver) {
      EXPECT_NE(error.find("unknown driver \"sdl\""), std::string::npos) << error;
      EXPECT_NE(error.find("headless"), std::string::npos) << "the choices are named: " << error;
    }
    if (e) {
      // The name in the list and the name the driver reports must agree.
      EXPECT_STREQ(e->driver().name, e->name);
    }
  }
  close(fd);
  unsetenv("QVO_DRIVER");
}

TEST(Drivers, HeadlessRecordsItsSoundAndTheDesktopsPlayOnTheMachine) {
  for (const qvo::drv::Entry& e : qvo::drv::drivers()) {
    SCOPED_TRACE(e.name);
    // The names are C strings, so one side becomes a std::string to compare text and not
    // addresses.
    EXPECT_STREQ(e.sound().name, std::string(e.name) == "headless" ? "headless" : "alsa");
  }
}

}  // namespace
