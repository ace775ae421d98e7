// The real qvosaver on desktops unlike the plain one: several monitors, a
// screen that changes size, icewm's task bar, 16- and 30-bit screens, the
// server's own screen saver, and another program holding the input.
// gtest first: Xlib's macros (None, Bool) would spoil its names.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "saver_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until `done` holds or the time is up; true when it held. The last poll
// starts after the limit: one that a busy machine made slow never decides alone.
bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  auto end = Clock::now() + limit;
  for (;;) {
    auto start = Clock::now();
    if (done()) return true;
    if (start >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
}

using namespace qvo::e2e;

// Each case starts the server it needs.
class Desktop : public SaverCase {
 protected:
  void SetUp() override {
    SaverCase::SetUp();
    if (HasFatalFailure()) return;
    profile("TimeBlackness=600");
  }

  // Xvfb with more arguments (a later -screen 0 replaces the usual one).
  void start(const std::vector<std::string>& extra = {}, bool window_manager = false) {
    qvo::e2e::ServerOptions o;
    o.window_manager = window_manager;
    o.extra = extra;
    server_ = std::make_unique<qvo::e2e::XServer>(o);
    ASSERT_TRUE(server_->ok()) << server_->error();
    connect(server_->display());
  }

  // Xephyr in a window of an Xvfb: a screen that can change size, or Xinerama.
  void start_nested(const std::vector<std::string>& args) {
    start();
    XCloseDisplay(dpy);
    dpy = nullptr;
    std::vector<std::string> argv = {"Xephyr", "-nolisten", "tcp", "-noreset"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = 0;
    std::string display = qvo::e2e::start_display_server(argv, &pid);
    helpers_.push_back(pid);
    ASSERT_FALSE(display.empty()) << "Xephyr did not start";
    setenv("DISPLAY", display.c_str(), 1);
    connect(display);
  }

  // icewm with its stock settings, once it frames new windows.
  void start_icewm() {
    fs::create_directories(home_ + "/wm");
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      setenv("HOME", (home_ + "/wm").c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      if (!getenv("QVO_E2E_VERBOSE")) dup2(null, 2);
      execlp("icewm", "icewm", nullptr);
      _exit(127);
    }
    helpers_.push_back(pid);
    Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
    ASSERT_TRUE(within(10000ms, [&] {
      Atom type;
      int format;
      unsigned long n = 0, after;
      unsigned char* data = nullptr;
      XGetWindowProperty(dpy, root, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data);
      if (data) XFree(data);
      return n == 1 && task_bar();
    })) << "icewm did not start";
  }
  // icewm's task bar, once it is up.
  std::optional<Seen> task_bar() {
    std::optional<Seen> found;
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
      Window r, parent, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) return;
      for (unsigned i = 0; i < n && !found; i++) {
        char* name = nullptr;
        XWindowAttributes a;
        if (XFetchName(dpy, children[i], &name) && name) {
          if (std::string(name) == "TaskBarFrame" && XGetWindowAttributes(dpy, children[i], &a) &&
              a.map_state == IsViewable) {
            Seen s;
            Window child;
            XTranslateCoordinates(dpy, children[i], root, 0, 0, &s.x, &s.y, &child);
            s.width = a.width, s.height = a.height;
            found = s;
          }
          XFree(name);
        }
        if (!found && depth < 2) walk(children[i], depth + 1);
      }
      if (children) XFree(children);
    };
    walk(root, 0);
    return found;
  }

  std::optional<Seen> wait_for(const std::function<bool(const Seen&)>& want,
                               std::chrono::milliseconds limit = 6000ms) {
    std::optional<Seen> found;
    within(limit, [&] { return bool(found = find(want)); });
    return found;
  }
  static bool is_icon(const Seen& s) { return !s.override_redirect && s.name == "Pixavell Scrn"; }
  static bool is_blank(const Seen& s) { return s.override_redirect && s.name == "CustomScreenSaver"; }
  static bool is_menu(const Seen& s) { return s.override_redirect && s.name != "CustomScreenSaver"; }

  // The screen's pixels as 0x00RRGGBB, whatever the visual, each channel cut to
  // the bits the visual keeps.
  struct Picture {
    int width = 0, height = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(width) + size_t(x)]; }
  };
  Picture grab_screen() {
    Picture p;
    Window r;
    int x, y;
    unsigned w, h, border, depth;
    XGetGeometry(dpy, root, &r, &x, &y, &w, &h, &border, &depth);
    p.width = int(w), p.height = int(h);
    XImage* img = XGetImage(dpy, root, 0, 0, unsigned(p.width), unsigned(p.height), AllPlanes, ZPixmap);
    if (!img) return Picture{};
    Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = __builtin_ctzl(mask), bits = __builtin_popcountl(mask);
      uint32_t c = uint32_t((pixel & mask) >> shift);
      return bits >= 8 ? c >> (bits - 8) : c << (8 - bits);
    };
    p.px.resize(size_t(p.width) * size_t(p.height));
    for (int y = 0; y < p.height; y++)
      for (int x = 0; x < p.width; x++) {
        unsigned long pixel = XGetPixel(img, x, y);
        p.px[size_t(y) * size_t(p.width) + size_t(x)] = channel(pixel, v->red_mask) << 16 |
                                                        channel(pixel, v->green_mask) << 8 |
                                                        channel(pixel, v->blue_mask);
      }
    XDestroyImage(img);
    return p;
  }
  // A colour as the screen keeps it.
  uint32_t on_screen(uint32_t rgb) {
    Visual* v = DefaultVisual(dpy, DefaultScreen(dpy));
    auto cut = [](uint32_t c, unsigned long mask) {
      int bits = std::min(__builtin_popcountl(mask), 8);
      return c >> (8 - bits) << (8 - bits);
    };
    return cut(rgb >> 16 & 0xFF, v->red_mask) << 16 | cut(rgb >> 8 & 0xFF, v->green_mask) << 8 |
           cut(rgb & 0xFF, v->blue_mask);
  }
  size_t count(const Picture& p, uint32_t colour, int x, int y, int w, int h) {
    size_t n = 0;
    for (int j = std::max(y, 0); j < std::min(y + h, p.height); j++)
      for (int i = std::max(x, 0); i < std::min(x + w, p.width); i++) n += p.at(i, j) == colour;
    return n;
  }

  void key(KeySym sym, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, sym), down, CurrentTime);
    XSync(dpy, False);
  }
  void button(unsigned b, bool down) {
    XTestFakeButtonEvent(dpy, b, down, CurrentTime);
    XSync(dpy, False);
  }

  // Another program's window, with the keyboard focus once it is viewable.
  Window client_window(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    a.background_pixel = 0;
    Window win = XCreateWindow(dpy, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWEventMask | CWBackPixel, &a);
    XMapRaised(dpy, win);
    XEvent ev;
    do XWindowEvent(dpy, win, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    within(2000ms, [&] {
      XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
      Window f;
      int revert;
      XGetInputFocus(dpy, &f, &revert);
      return f == win;
    });
    return win;
  }
  int input_received(Window win) {
    XSync(dpy, False);
    int n = 0;
    XEvent ev;
    while (
        XCheckWindowEvent(dpy, win, KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask, &ev))
      n++;
    return n;
  }

  // Monitors as RandR 1.5 lets a user define them, the primary marked.
  void set_monitor(const char* name, int x, int y, int w, int h, bool primary) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, 0);
    m->name = XInternAtom(dpy, name, False);
    m->primary = primary;
    m->x = x, m->y = y, m->width = w, m->height = h;
    m->mwidth = w / 4, m->mheight = h / 4;
    XRRSetMonitor(dpy, root, m);
    XRRFreeMonitors(m);
    XSync(dpy, False);
  }
  // One of the sizes RandR offers.
  bool resize_screen(int w, int h) {
    XRRScreenConfiguration* conf = XRRGetScreenInfo(dpy, root);
    if (!conf) return false;
    int n = 0;
    XRRScreenSize* sizes = XRRConfigSizes(conf, &n);
    Rotation rotation;
    XRRConfigCurrentConfiguration(conf, &rotation);
    bool done = false;
    for (int i = 0; i < n && !done; i++) {
      if (sizes[i].width == w && sizes[i].height == h)
        done = XRRSetScreenConfig(dpy, conf, root, i, rotation, CurrentTime) == Success;
    }
    XRRFreeScreenConfigInfo(conf);
    XSync(dpy, False);
    return done;
  }
};

// ------------------------------------------------------------ input held

// A key or button held down when the show ends stays ours, however long it is
// held: neither it nor its autorepeat reaches the window underneath.
TEST_F(Desktop, InputHeldWhenTheShowEndsNeverReachesTheWindowUnderneath) {
  start({}, qvo::e2e::under_window_manager());
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  profile("TimeBlackness=3");  // no new show while the input is held
  Window theirs = client_window(0, 0, 1920, 1080);
  pid_t pid = launch();
  struct Case {
    const char* what;
    std::function<void(bool)> press;
  } cases[] = {
      {"a key", [&](bool down) { key(XK_x, down); }},
      {"a button", [&](bool down) { button(1, down); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(wait_for(is_blank)) << "no show";
    input_received(theirs);
    c.press(true);
    ASSERT_TRUE(within(3000ms, [&] { return !find(is_blank); })) << "the show did not end";
    std::this_thread::sleep_for(2000ms);  // held, repeating
    c.press(false);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(input_received(theirs), 0) << "input held over the end of the show reached the window";
    // Let go, the input is theirs again.
    c.press(true);
    c.press(false);
    int got = 0;
    within(2000ms, [&] { return (got += input_received(theirs)) >= 2; });
    EXPECT_EQ(got, 2) << "the input did not reach the window once let go";
  }
  EXPECT_EQ(exit_code(pid, 10ms), -1);
}

// ------------------------------------------------------------ another program's grab

TEST_F(Desktop, NoShowWhileAnotherProgramHoldsTheKeyboard) {
  start({}, qvo::e2e::under_window_manager());
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  profile("TimeBlackness=1");
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    Display* d = XOpenDisplay(server_->display().c_str());
    XGrabKeyboard(d, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(d, False);
    (void)!write(ready[1], "g", 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);  // the grab ends with the connection
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  launch();
  ASSERT_TRUE(wait_for(is_icon));
  // Several idle times pass, each a show that cannot have the input: no blank
  // window comes, not even an unmapped one that tools listing windows would see.
  auto made = [&] {
    Window r, parent, *children = nullptr;
    unsigned n = 0;
    bool found = false;
    XQueryTree(dpy, DefaultRootWindow(dpy), &r, &parent, &children, &n);
    for (unsigned i = 0; i < n && !found; i++) {
      XWindowAttributes a;
      found = XGetWindowAttributes(dpy, children[i], &a) && a.override_redirect && a.width == 1920 &&
              a.height == 1080;
    }
    if (children) XFree(children);
    return found;
  };
  bool covered = false, existed = false;
  within(6000ms, [&] {
    covered = covered || bool(find(is_blank));
    existed = existed || made();
    return false;
  });
  (void)!write(release[1], "r", 1);
  waitpid(holder, nullptr, 0);
  EXPECT_FALSE(covered) << "the blank window was shown without the input";
  EXPECT_FALSE(existed) << "a blank window was made without the input";
  std::string said = stderr_of(0);
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
  EXPECT_NE(said.find("another program holds the keyboard"), std::string::npos) << said;
  EXPECT_NE(said.find("idle time from the profile is below 5 seconds"), std::string::npos) << said;
  // Once it lets go, the show comes again after the idle time.
  EXPECT_TRUE(wait_for(is_blank, 5000ms)) << "no show once the input was free";
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// ------------------------------------------------------------ visuals

class DesktopVisual : public Desktop, public testing::WithParamInterface<std::string> {};

// The show on a 16- or 30-bit screen: the background colour all round, the
// photo's own colours in the middle.
TEST_P(DesktopVisual, TheShowLooksAsOnATrueColourScreen) {
  start({"-screen", "0", "1024x768x" + GetParam()});
  ASSERT_EQ(DefaultDepth(dpy, DefaultScreen(dpy)), std::stoi(GetParam()));
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  profile("TimeBlackness=1");
  launch();
  ASSERT_TRUE(wait_for(is_blank));
  uint32_t blue = on_screen(kBlue);
  Picture p;
  EXPECT_TRUE(within(3000ms,
                     [&] {
                       p = grab_screen();
                       return count(p, blue, 0, 0, 1024, 768) == 1024u * 768u - 64u * 48u;
                     }))
      << "background pixels: " << count(p, blue, 0, 0, 1024, 768);
  // The photo's first row, left to right: table entry byte_at(x, 0) = 3x.
  for (int x = 0; x < 64; x += 9) {
    uint32_t i = uint32_t(x * 3) & 0xFF;  // blue 255 - i, green 3i, red i
    uint32_t want = on_screen(i << 16 | (i * 3 & 0xFF) << 8 | (255 - i));
    EXPECT_EQ(p.at(480 + x, 360), want) << "at column " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Depths, DesktopVisual, testing::Values("16", "30"),
                         [](const auto& info) { return "Depth" + info.param; });

// A display that cannot be used ends the program with code 1 and one line why.
TEST_F(Desktop, AnUnusableDisplayIsOneLine) {
  start({"-screen", "0", "800x600x8"});
  std::string usable = server_->display();
  struct Case {
    std::string display, says;
  } cases[] = {{usable, "no true-colour visual"},
               {":9999", "cannot open the X display :9999"},
               {"", "DISPLAY is not set"}};
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(cases[i].display);
    if (cases[i].display.empty()) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", cases[i].display.c_str(), 1);
    }
    pid_t pid = launch();
    EXPECT_EQ(exit_code(pid, 3000ms), 1);
    std::string said = stderr_of(i);
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find(cases[i].says), std::string::npos) << said;
  }
  setenv("DISPLAY", usable.c_str(), 1);
}

// A WAYLAND_DISPLAY left from a session that is gone: its socket file is still
// there, nobody listens, and the X display works. The program runs there, and
// one line says what it passed over.
TEST_F(Desktop, AStaleWaylandSocketGivesWayToTheXDisplay) {
  start({});
  std::string gone = home_ + "/run/wayland-gone";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  gone.copy(addr.sun_path, sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
  wayland_display_ = "wayland-gone";
  pid_t pid = launch();
  EXPECT_TRUE(wait_for(is_icon)) << stderr_of(0);
  EXPECT_EQ(exit_code(pid, 0ms), -1) << "it ended: " << stderr_of(0);
  EXPECT_EQ(stderr_of(0), "qvosaver: no Wayland compositor answers at " + gone +
                              " (Connection refused), which WAYLAND_DISPLAY names; trying the X display " +
                              server_->display() + " instead\n");
}

// ------------------------------------------------------------ monitors

// Two monitors side by side, the right one primary: the show covers both, the
// photo is on the primary (centred, or stretched over it), the other monitor
// shows the background; the icon sits on the primary.
TEST_F(Desktop, TheShowCoversEveryMonitorWithThePhotoOnThePrimary) {
  start({}, qvo::e2e::under_window_manager());
  set_monitor("LEFT", 0, 0, 960, 1080, false);
  set_monitor("RIGHT", 960, 0, 960, 1080, true);
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  struct Case {
    const char* stretch;
    int photo_pixels;  // of the primary
  } cases[] = {{"0", 64 * 48}, {"1", 960 * 1080}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("stretched ") + c.stretch);
    profile(std::string("TimeBlackness=1\r\nBackgroundF1=") + c.stretch + ",400");
    pid_t pid = launch();
    auto icon = wait_for(is_icon);
    ASSERT_TRUE(icon);
    EXPECT_GE(icon->x, 960) << "the icon is not on the primary monitor";
    auto blank = wait_for(is_blank);
    ASSERT_TRUE(blank);
    EXPECT_EQ(blank->x, 0);
    EXPECT_EQ(blank->width, 1920);
    EXPECT_EQ(blank->height, 1080);
    Picture p;
    bool settled = within(3000ms, [&] {
      p = grab_screen();
      return count(p, kBlue, 960, 0, 960, 1080) == size_t(960 * 1080 - c.photo_pixels) &&
             count(p, 0, 960, 0, 960, 1080) == 0 && count(p, kBlue, 0, 0, 960, 1080) == 960u * 1080u;
    });
    EXPECT_TRUE(settled) << "background pixels on the primary: " << count(p, kBlue, 960, 0, 960, 1080)
                         << ", on the other monitor: " << count(p, kBlue, 0, 0, 960, 1080);
    if (c.photo_pixels == 64 * 48) {
      // Centred on the primary, not on the seam.
      EXPECT_EQ(count(p, kBlue, 960 + 448, 516, 64, 48), 0u);
    }
    // A click on the other monitor ends the show as one on the primary does.
    move_pointer(100, 500);
    button(1, true);
    button(1, false);
    EXPECT_TRUE(within(2000ms, [&] { return !find(is_blank); }))
        << "a click beside the primary did not end the show";
    kill(pid, SIGTERM);
    exit_code(pid, 2000ms);
  }
}

// The primary monitor goes (a laptop's lid closed beside a monitor): the icon
// moves to the bottom left of the monitor that remains, and back when it returns.
TEST_F(Desktop, TheIconFollowsThePrimaryMonitorWhenItGoesAndComesBack) {
  start({}, qvo::e2e::under_window_manager());
  set_monitor("LEFT", 0, 0, 960, 1080, false);
  set_monitor("RIGHT", 960, 0, 960, 1080, true);
  launch();
  auto at = [](int left) {
    return [left](const Seen& s) {
      return is_icon(s) && s.x >= left && s.x <= left + 32 && s.y + s.height >= 1080 - 32 &&
             s.y + s.height <= 1080;
    };
  };
  EXPECT_TRUE(wait_for(at(960))) << "the icon is not at the bottom left of the primary";
  XRRDeleteMonitor(dpy, root, XInternAtom(dpy, "RIGHT", False));
  XSync(dpy, False);
  EXPECT_TRUE(wait_for(at(0), 3000ms)) << "the icon did not move to the monitor that remains";
  set_monitor("RIGHT", 960, 0, 960, 1080, true);
  EXPECT_TRUE(wait_for(at(960), 3000ms)) << "the icon did not come back";
}

// Two screens joined by Xinerama: the first is the primary.
TEST_F(Desktop, XineramaHeadsServeWhereRandrKnowsOnlyOne) {
  if (qvo::e2e::under_window_manager()) GTEST_SKIP() << "a nested server of its own";
  start_nested({"+xinerama", "-screen", "640x480", "-screen", "640x480"});
  ASSERT_EQ(DisplayWidth(dpy, DefaultScreen(dpy)), 1280);
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  profile("TimeBlackness=1");
  launch();
  auto icon = wait_for(is_icon);
  ASSERT_TRUE(icon);
  EXPECT_LT(icon->x + icon->width, 640);
  ASSERT_TRUE(wait_for(is_blank));
  Picture p;
  EXPECT_TRUE(within(3000ms, [&] {
    p = grab_screen();
    return count(p, kBlue, 0, 0, 1280, 480) == 1280u * 480u - 64u * 48u;
  }));
  EXPECT_EQ(count(p, kBlue, 320 - 32, 240 - 24, 64, 48), 0u) << "the photo is not centred on the first head";
}

// ------------------------------------------------------------ screen changes

TEST_F(Desktop, AfterTheScreenChangesSizeTheIconIsOnItAndTheShowCoversIt) {
  if (qvo::e2e::under_window_manager()) GTEST_SKIP() << "a nested server of its own";
  start_nested({"-screen", "1600x1200", "-resizeable"});
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  profile("TimeBlackness=3");
  launch();
  auto icon = wait_for(is_icon);
  ASSERT_TRUE(icon);
  // Setup, centred on the larger screen, reaches past the smaller one.
  move_pointer(icon->x + icon->width / 2, icon->y + 16);
  for (int i = 0; i < 2; i++) {
    button(1, true);
    button(1, false);
  }
  auto is_setup = [](const Seen& s) { return !s.override_redirect && !is_icon(s); };
  auto setup = wait_for(is_setup, 3000ms);
  ASSERT_TRUE(setup) << "no Setup dialog";
  ASSERT_GT(setup->x + setup->width, 800);
  ASSERT_TRUE(resize_screen(800, 600));
  EXPECT_TRUE(
      wait_for([](const Seen& s) { return is_icon(s) && s.y + s.height <= 600 && s.y > 400; }, 3000ms))
      << "the icon is not at the bottom of the smaller screen";
  EXPECT_TRUE(wait_for(
      [&](const Seen& s) {
        return is_setup(s) && s.x >= 0 && s.y >= 0 && s.x + s.width <= 800 && s.y + s.height <= 600;
      },
      3000ms))
      << "Setup was left beyond the smaller screen";

  ASSERT_TRUE(wait_for(is_blank));
  ASSERT_TRUE(resize_screen(1280, 960));
  // The larger screen is covered at once, photo and all.
  Picture p;
  EXPECT_TRUE(within(2000ms,
                     [&] {
                       p = grab_screen();
                       return p.width == 1280 && count(p, kBlue, 0, 0, 1280, 960) == 1280u * 960u - 64u * 48u;
                     }))
      << "background pixels: " << count(p, kBlue, 0, 0, p.width, p.height);
  ASSERT_TRUE(wait_for([](const Seen& s) { return is_blank(s) && s.width == 1280 && s.height == 960; }));
}

// ------------------------------------------------------------ resolution

// At 192 dpi (the screen's size, as Xvfb -dpi gives it) the icon is laid out as
// at 96, twice as large: its label whole on its line, twice as wide and high.
TEST_F(Desktop, AtTwiceTheResolutionTheIconIsTwiceAsLargeWithItsLabelWhole) {
  struct Seen2 {
    int w = 0, h = 0, label_w = 0, label_h = 0;
  };
  auto icon_at = [&](const char* dpi) {
    Seen2 seen;
    start({"-dpi", dpi});
    if (HasFatalFailure()) return seen;
    pid_t pid = launch();
    auto icon = wait_for(is_icon);
    EXPECT_TRUE(icon) << "no icon at " << dpi << " dpi";
    if (!icon) return seen;
    seen.w = icon->width, seen.h = icon->height;
    // The label: the light text in its lower half.
    std::this_thread::sleep_for(300ms);
    Picture p = grab_screen();
    auto light = [](uint32_t c) {
      return (c >> 16 & 0xFF) > 0xB0 && (c >> 8 & 0xFF) > 0xB0 && (c & 0xFF) > 0xB0;
    };
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    for (int y = icon->y + icon->height / 2; y < icon->y + icon->height; y++)
      for (int x = icon->x; x < icon->x + icon->width; x++)
        if (light(p.at(x, y)))
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    if (x1 >= 0) seen.label_w = x1 - x0 + 1, seen.label_h = y1 - y0 + 1;
    kill(pid, SIGTERM);
    exit_code(pid, 2000ms);
    XCloseDisplay(dpy);
    dpy = nullptr;
    server_.reset();
    return seen;
  };
  Seen2 one = icon_at("96");
  Seen2 two = icon_at("192");
  ASSERT_GT(one.label_w, 0) << "no label at 96 dpi";
  auto near = [](int at96, int got, const char* what) {
    EXPECT_NEAR(got, 2 * at96, 2 * at96 * 0.12 + 2) << what;
  };
  near(one.w, two.w, "icon width");
  near(one.h, two.h, "icon height");
  near(one.label_w, two.label_w, "label width");
  near(one.label_h, two.label_h, "label height");
}

// ------------------------------------------------------------ moving a dialog

// Setup follows a drag by its caption: the window manager moves it where it
// offers the move (openbox, by _NET_WM_MOVERESIZE), else the layer moves it
// itself; the drag ends with the button and Setup stays where it was dropped.
TEST_F(Desktop, SetupMovesByItsCaptionWithOrWithoutAWindowManager) {
  for (bool wm : {true, false}) {
    SCOPED_TRACE(wm ? "openbox" : "no window manager");
    start({}, wm);
    pid_t pid = launch();
    auto icon = wait_for(is_icon);
    ASSERT_TRUE(icon);
    // Setup from the icon's menu by its mnemonic: a click and a key, which a
    // busy machine cannot take for two single clicks as it can a double-click.
    move_pointer(icon->x + icon->width / 2, icon->y + 16);
    button(1, true);
    button(1, false);
    ASSERT_TRUE(wait_for(is_menu, 10000ms)) << "no menu";
    key(XK_s, true);
    key(XK_s, false);
    auto is_setup = [](const Seen& s) { return !s.override_redirect && !is_icon(s); };
    auto before = wait_for(is_setup, 10000ms);
    ASSERT_TRUE(before) << "no Setup dialog";
    // Where the window manager has put it: the same place over 300 ms (a busy
    // openbox places a new window a while after it is mapped).
    for (auto give_up = std::chrono::steady_clock::now() + 5000ms;
         std::chrono::steady_clock::now() < give_up;) {
      std::this_thread::sleep_for(300ms);
      auto now = find(is_setup);
      ASSERT_TRUE(now) << "Setup went away";
      if (now->x == before->x && now->y == before->y) break;
      before = now;
    }
    // The caption lies along the top, inside the 2-pixel frame.
    int gx = before->x + before->width / 2, gy = before->y + 8;
    move_pointer(gx, gy);
    button(1, true);
    for (int i = 1; i <= 10; i++) {
      std::this_thread::sleep_for(30ms);
      move_pointer(gx - 20 * i, gy + 12 * i);
    }
    std::this_thread::sleep_for(100ms);
    button(1, false);
    auto after = wait_for(
        [&](const Seen& s) { return is_setup(s) && s.x == before->x - 200 && s.y == before->y + 120; },
        10000ms);
    auto seen = find(is_setup);
    EXPECT_TRUE(after) << "Setup at " << (seen ? seen->x : -1) << "," << (seen ? seen->y : -1) << ", was at "
                       << before->x << "," << before->y;
    // Once the button is up, the pointer moves without it.
    move_pointer(50, 50);
    std::this_thread::sleep_for(300ms);
    seen = find(is_setup);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->x, before->x - 200) << "Setup went on following the pointer";
    EXPECT_EQ(seen->y, before->y + 120);
    kill(pid, SIGTERM);
    exit_code(pid, 2000ms);
    XCloseDisplay(dpy);
    dpy = nullptr;
    server_.reset();
  }
}

// ------------------------------------------------------------ the window manager's placement

// icewm puts the icon above its task bar: the layer believes it, and the menu
// opens against the icon where it really is.
TEST_F(Desktop, TheMenuOpensAgainstTheIconWhereTheWindowManagerPutIt) {
  if (qvo::e2e::under_window_manager()) GTEST_SKIP() << "runs under icewm of its own";
  start();
  start_icewm();
  launch();
  std::optional<Seen> icon;
  auto bar = task_bar();
  ASSERT_TRUE(bar);
  // Placed, then moved clear of the task bar.
  ASSERT_TRUE(within(5000ms, [&] {
    icon = find(is_icon);
    return icon && icon->y + icon->height <= bar->y;
  })) << "the icon was not moved above the task bar";
  ASSERT_NE(icon->y + icon->height, 1080 - 8) << "icewm left the icon where it was asked to be";
  move_pointer(icon->x + icon->width / 2, icon->y + 16);
  button(1, true);
  button(1, false);
  auto menu = wait_for(is_menu, 3000ms);
  ASSERT_TRUE(menu) << "no menu";
  EXPECT_EQ(menu->y + menu->height, icon->y) << "the menu does not open against the icon";
  EXPECT_EQ(menu->x, icon->x);
}

}  // namespace
