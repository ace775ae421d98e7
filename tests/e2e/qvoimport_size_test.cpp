// qvoimport without --size on a real X server: the photos fit its primary monitor,
// or the whole screen when the server names no primary monitor.
// gtest first: Xlib's macros (None, Bool) would spoil its names.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#ifdef QVO_HAVE_XRANDR
#include <X11/extensions/Xrandr.h>
#endif
// clang-format on
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "xserver.h"

namespace {

constexpr const char* kImport = QVO_BINARY_DIR "/importer/qvoimport";

std::string convert_tool() { return access("/usr/bin/convert", X_OK) == 0 ? "/usr/bin/convert" : "convert"; }

// Width and height of a BMP from its info header.
std::pair<int, int> bmp_size(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char h[26] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  auto at = [&](int i) { return int(h[i] | h[i + 1] << 8 | h[i + 2] << 16 | h[i + 3] << 24); };
  return {at(18), at(22)};
}

struct SizeCase {
  const char* name;
  int monitor_width, monitor_height;  // 0: no monitor of our own
  int width, height;                  // the photo of a 4000 x 3000 picture
};

class DefaultSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(DefaultSize, PhotosFitTheDisplay) {
  const SizeCase& c = GetParam();
#ifndef QVO_HAVE_XRANDR
  GTEST_SKIP() << "qvoimport is built without RandR, or not at all";
#else
  ASSERT_EQ(access(kImport, X_OK), 0) << kImport << " is not built";
  qvo::e2e::ServerOptions options = qvo::e2e::default_options();
  options.extra = {"-screen", "0", "800x600x24"};  // the last -screen wins
  qvo::e2e::XServer server(options);
  ASSERT_TRUE(server.ok()) << server.error();
  Display* dpy = XOpenDisplay(server.display().c_str());
  ASSERT_NE(dpy, nullptr);
  if (c.monitor_width) {
    // A monitor lives as long as the connection that made it: this one, for the whole case.
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
    m->name = XInternAtom(dpy, "LEFT", False);
    m->primary = True;
    m->width = c.monitor_width;
    m->height = c.monitor_height;
    m->mwidth = c.monitor_width / 4;
    m->mheight = c.monitor_height / 4;
    XRRSetMonitor(dpy, DefaultRootWindow(dpy), m);
    XSync(dpy, False);
    XRRFreeMonitors(m);
  }

  char dir[] = "/tmp/qvo-e2e-import-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string d = dir;
  ASSERT_EQ(std::system((convert_tool() + " -size 4000x3000 gradient: " + d + "/wide.jpg").c_str()), 0);
  // The X server under test, even inside a Wayland session.
  std::string cmd = "env -u WAYLAND_DISPLAY DISPLAY=" + server.display() + " " + kImport + " --into " + d +
                    " " + d + "/wide.jpg >" + d + "/out.txt 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(bmp_size(d + "/qvopic1.bmp"), std::make_pair(c.width, c.height));
  XCloseDisplay(dpy);
  std::filesystem::remove_all(d);
#endif
}

INSTANTIATE_TEST_SUITE_P(Cases, DefaultSize,
                         ::testing::Values(SizeCase{"TheScreen", 0, 0, 800, 600},
                                           SizeCase{"ThePrimaryMonitor", 640, 400, 533, 400}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
