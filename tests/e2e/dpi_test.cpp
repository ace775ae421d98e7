// The desktop's resolution as the X11 driver reads it: the Xft.dpi resource that
// desktops set for every program, else the screen's physical size, else 96.
// clang-format off
#include <gtest/gtest.h>
#include "driver/drivers.h"
#include "kernel/driver.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
// clang-format on

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "xserver.h"

namespace {

void ignore(const qvo::drv::Event&) {}

TEST(X11Dpi, FromXftDpiElseThePhysicalSize) {
  struct Case {
    const char* what;
    std::vector<std::string> xvfb;  // -dpi sets the physical size the server reports
    const char* resources;          // the root's RESOURCE_MANAGER, null for none
    int dpi;
  } cases[] = {
      {"the physical size", {"-dpi", "192"}, nullptr, 192},
      {"Xft.dpi over the physical size", {"-dpi", "192"}, "Xft.antialias:\t1\nXft.dpi:\t144\n", 144},
      {"a fractional Xft.dpi", {"-dpi", "96"}, "Xft.dpi:  120.6\n", 121},
      {"an unusable Xft.dpi", {"-dpi", "120"}, "Xft.dpi:\tlarge\nXft.hinting:\t1\n", 120},
      {"other programs' dpi", {"-dpi", "96"}, "*dpi:\t300\nXTerm.dpi:\t200\n", 96},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qvo::e2e::ServerOptions options = qvo::e2e::default_options();
    options.extra = c.xvfb;
    qvo::e2e::XServer server(options);
    ASSERT_TRUE(server.ok()) << server.error();
    Display* other = XOpenDisplay(server.display().c_str());
    ASSERT_NE(other, nullptr);
    if (c.resources)
      XChangeProperty(other, DefaultRootWindow(other), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(c.resources), int(std::strlen(c.resources)));
    XSync(other, False);
    const qvo::drv::Driver* d = &qvo::drv::x11_driver();
    ASSERT_NE(d, nullptr);
    qvo::drv::Sink sink;
    sink.event = ignore;
    ASSERT_TRUE(d->open(sink));
    ASSERT_NE(d->dpi, nullptr);
    EXPECT_EQ(d->dpi(), c.dpi);
    d->close();
    XCloseDisplay(other);
  }
}

}  // namespace
