/*
 * Runs a private Xvfb for the tests and, on request, openbox on top of it. The constructor works
 * in order: server, DISPLAY, window manager, then a wait until new windows really get framed. A
 * failed step sets error_ and returns before display_ is assigned. The destructor stops the
 * processes in reverse and removes the temporary home.
 */
#include "xserver.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "spawn.h"

namespace qvo::e2e {
namespace {

// A missing property, or one of another type, still returns Success but with no items, hence the
// test of n.
bool wm_running(Display* dpy) {
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool found = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format,
                                  &n, &after, &data) == Success &&
               data && n == 1;
  if (data) XFree(data);
  return found;
}

// True once the window manager frames new windows: a probe window is mapped and
// must come back reparented. The check property appears before openbox has
// finished starting, and a window mapped then may stay unmanaged.
bool wm_frames_a_probe(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  Window probe = XCreateSimpleWindow(dpy, root, 0, 0, 10, 10, 0, 0, 0);
  // Selected before mapping, or the reparenting could happen unheard.
  XSelectInput(dpy, probe, StructureNotifyMask);
  XMapWindow(dpy, probe);
  XSync(dpy, False);
  bool framed = false;
  // At most 20 sleeps of 10 ms, so about 200 ms a probe.
  for (int i = 0; i < 20 && !framed; i++) {
    XEvent ev;
    while (XCheckWindowEvent(dpy, probe, StructureNotifyMask, &ev)) framed |= ev.type == ReparentNotify;
    if (!framed) usleep(10000);
  }
  XDestroyWindow(dpy, probe);
  XSync(dpy, False);
  return framed;
}

// Each try maps a fresh probe, since one mapped too early may never be framed; 25 tries make about
// 5 seconds.
bool wm_manages(Display* dpy) {
  for (int i = 0; i < 25; i++) {
    if (wm_frames_a_probe(dpy)) return true;
  }
  return false;
}

}  // namespace

XServer::XServer(const ServerOptions& options) {
  std::vector<std::string> args = {"Xvfb", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"};
  args.insert(args.end(), options.extra.begin(), options.extra.end());
  std::string display = start_display_server(args, &server_);
  if (display.empty()) {
    error_ = "Xvfb did not start";
    return;
  }
  // Set before the fork, so that openbox inherits it.
  setenv("DISPLAY", display.c_str(), 1);
  if (options.window_manager) {
    // openbox with its stock configuration, not the user's.
    char dir[] = "/tmp/qvo-e2e-home-XXXXXX";
    if (mkdtemp(dir)) home_ = dir;
    std::string env_home = "HOME=" + home_;
    pid_t pid = fork();
    if (pid == 0) {
      // Ends openbox even if the test process dies without running the destructor.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ + "/.config").c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (!getenv("QVO_E2E_VERBOSE")) dup2(null, 2);
      execlp("openbox", "openbox", "--sm-disable", nullptr);
      // Leaves without running the exit handlers or flushing the stdio buffers copied from the
      // parent.
      _exit(127);
    }
    wm_ = pid;
    Display* dpy = XOpenDisplay(display.c_str());
    bool up = false;
    // Waits up to about 5 seconds; without a connection, up stays false.
    for (int i = 0; dpy && i < 500 && !(up = wm_running(dpy)); i++) usleep(10000);
    up = up && wm_manages(dpy);
    if (dpy) XCloseDisplay(dpy);
    if (!up) {
      error_ = "openbox did not start";
      return;
    }
  }
  display_ = display;
}

XServer::~XServer() {
  stop(wm_);
  stop(server_);
  if (!home_.empty()) std::filesystem::remove_all(home_);
}

bool under_window_manager() {
  const char* wm = getenv("QVO_E2E_WM");
  return wm && std::strcmp(wm, "openbox") == 0;
}

ServerOptions default_options() {
  ServerOptions o;
  o.window_manager = under_window_manager();
  return o;
}

}  // namespace qvo::e2e
