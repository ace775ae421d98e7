// The real qvosaver on a real X server, used as a person would: XTest input,
// other clients' windows, screenshots of the root window. The fixture the cases
// of the programs share; it waits for what a case needs (a window, a pixel, the
// focus) rather than for fixed times, so the cases hold on a loaded machine.
#pragma once

// gtest first: Xlib's macros (None, Bool) would spoil its names.
// clang-format off
#include <gtest/gtest.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

#include "photos.h"
#include "spawn.h"
#include "xserver.h"

namespace qvo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kProgram = QVO_BINARY_DIR "/saver/qvosaver";
constexpr uint32_t kBlue = 0x0000CC;  // background choice 400, the default of every photo

struct Seen {
  Window id = 0;
  bool override_redirect = false;
  int x = 0, y = 0, width = 0, height = 0;  // on the root
  std::string name;
};

// The user's folder, the copies of qvosaver a case starts (killed at its end,
// what they said shown when it failed), the helper programs beside them, and
// the connection that looks at their windows. The X server is the case's to start.
class SaverCase : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kProgram, X_OK), 0) << kProgram << " is not built";
    char dir[] = "/tmp/qvo-e2e-user-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    fs::create_directories(home_ + "/config/qvosaver");
    fs::create_directories(home_ + "/run");
    fs::permissions(home_ + "/run", fs::perms::owner_all);
  }

  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (HasFailure()) {
      for (size_t i = 0; i < started_; i++) {
        std::string said = stderr_of(i);
        if (!said.empty()) std::fprintf(stderr, "qvosaver #%zu said:\n%s", i, said.c_str());
      }
    }
    if (dpy) XCloseDisplay(dpy);
    for (auto it = helpers_.rbegin(); it != helpers_.rend(); ++it) stop(*it);
    server_.reset();
    if (!home_.empty()) fs::remove_all(home_);
  }

  void connect(const std::string& display) {
    dpy = XOpenDisplay(display.c_str());
    ASSERT_NE(dpy, nullptr);
    // Windows come and go while we look at them.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    root = DefaultRootWindow(dpy);
  }

  std::string ini_path() const { return home_ + "/config/qvosaver/win.ini"; }
  void profile(int idle_seconds) { profile("TimeBlackness=" + std::to_string(idle_seconds)); }
  // The saver's section with these lines (CR LF between them).
  void profile(const std::string& lines) {
    std::ofstream(ini_path()) << "[PixavellScrn]\r\n" << lines << "\r\n";
  }
  std::string stderr_of(size_t nth) const {
    std::ifstream in(home_ + "/stderr" + std::to_string(nth));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string profile_text() const {
    std::ifstream in(ini_path());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The program on the display given, or on DISPLAY.
  pid_t launch(const std::string& display = {}) {
    std::string err = home_ + "/stderr" + std::to_string(started_++);
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(home_.c_str()) != 0) _exit(126);
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home_ + "/run").c_str(), 1);
      if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
      unsetenv("QVO_DRIVER");
      // The X server under test, even inside a Wayland session.
      if (wayland_display_.empty())
        unsetenv("WAYLAND_DISPLAY");
      else
        setenv("WAYLAND_DISPLAY", wayland_display_.c_str(), 1);
      // The desktop's own session bus, if the tests run on one, is not theirs.
      if (!keep_bus_) unsetenv("DBUS_SESSION_BUS_ADDRESS");
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      execl(kProgram, "qvosaver", nullptr);
      _exit(127);
    }
    running_.push_back(pid);
    return pid;
  }
  // The exit code, or -1 when the program still runs after the time given.
  int exit_code(pid_t pid, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    do {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        std::erase(running_, pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return -1;
  }

  // The viewable windows of qvosaver, frames of a window manager looked through.
  std::vector<Seen> windows() {
    std::vector<Seen> out;
    std::function<void(Window, int)> walk = [&](Window w, int depth) {
      Window r, parent, *children = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy, w, &r, &parent, &children, &n)) return;
      for (unsigned i = 0; i < n; i++) {
        Window c = children[i];
        XWindowAttributes a;
        if (!XGetWindowAttributes(dpy, c, &a) || a.map_state != IsViewable) continue;
        XClassHint hint{};
        if (XGetClassHint(dpy, c, &hint)) {
          if (std::string(hint.res_name) == "qvosaver") {
            Seen s;
            s.id = c;
            s.override_redirect = a.override_redirect;
            s.width = a.width;
            s.height = a.height;
            Window child;
            XTranslateCoordinates(dpy, c, root, 0, 0, &s.x, &s.y, &child);
            char* name = nullptr;
            if (XFetchName(dpy, c, &name) && name) {
              s.name = name;
              XFree(name);
            }
            out.push_back(s);
          }
          XFree(hint.res_name);
          XFree(hint.res_class);
        } else if (depth < 3) {
          walk(c, depth + 1);
        }
      }
      if (children) XFree(children);
    };
    XSync(dpy, False);
    walk(root, 0);
    return out;
  }
  std::optional<Seen> find(const std::function<bool(const Seen&)>& want) {
    for (const Seen& s : windows()) {
      if (want(s)) return s;
    }
    return std::nullopt;
  }

  void move_pointer(int x, int y) {
    XTestFakeMotionEvent(dpy, 0, x, y, CurrentTime);
    XSync(dpy, False);
  }

  Display* dpy = nullptr;
  Window root = 0;
  std::string home_;
  std::unique_ptr<qvo::e2e::XServer> server_;
  std::vector<pid_t> helpers_;   // stopped last to first, before the server
  bool keep_bus_ = false;        // the program may use the session bus of the test
  std::string wayland_display_;  // the WAYLAND_DISPLAY launch() gives; empty: none

 private:
  std::vector<pid_t> running_;
  size_t started_ = 0;
};

// The plain desktop: an Xvfb of 1920 x 1080 (under openbox in the second run),
// the icon's profile with two idle seconds.
class Qvosaver : public SaverCase {
 protected:
  void SetUp() override {
    SaverCase::SetUp();
    if (HasFatalFailure()) return;
    server_ = std::make_unique<qvo::e2e::XServer>(qvo::e2e::default_options());
    ASSERT_TRUE(server_->ok()) << server_->error();
    connect(server_->display());
    if (HasFatalFailure()) return;
    profile(2);
  }

  std::optional<Seen> wait_for(const std::function<bool(const Seen&)>& want,
                               std::chrono::milliseconds within = 5000ms) {
    // The last look starts after the limit: one that a busy machine made slow never decides alone.
    for (auto end = std::chrono::steady_clock::now() + within;; std::this_thread::sleep_for(20ms)) {
      auto start = std::chrono::steady_clock::now();
      if (auto s = find(want)) return s;
      if (start >= end) return std::nullopt;
    }
  }
  bool gone(const std::function<bool(const Seen&)>& what, std::chrono::milliseconds within = 3000ms) {
    for (auto end = std::chrono::steady_clock::now() + within;; std::this_thread::sleep_for(20ms)) {
      auto start = std::chrono::steady_clock::now();
      if (!find(what)) return true;
      if (start >= end) return false;
    }
  }
  static bool is_icon(const Seen& s) { return !s.override_redirect && s.name == "Pixavell Scrn"; }
  static bool is_blank(const Seen& s) { return s.override_redirect && s.width == 1920 && s.height == 1080; }
  static bool is_menu(const Seen& s) { return s.override_redirect && s.width < 1920; }

  // Pixels of the root window's rectangle that have the colour.
  size_t pixels_of(uint32_t colour, int x, int y, int w, int h) {
    XImage* img = XGetImage(dpy, root, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
    size_t n = 0;
    for (int j = 0; img && j < h; j++)
      for (int i = 0; i < w; i++) n += (uint32_t(XGetPixel(img, i, j)) & 0xFFFFFF) == colour;
    if (img) XDestroyImage(img);
    return n;
  }
  std::vector<uint32_t> snapshot(const Seen& s) {
    XImage* img = XGetImage(dpy, root, s.x, s.y, unsigned(s.width), unsigned(s.height), AllPlanes, ZPixmap);
    std::vector<uint32_t> out;
    for (int j = 0; img && j < s.height; j++)
      for (int i = 0; i < s.width; i++) out.push_back(uint32_t(XGetPixel(img, i, j)) & 0xFFFFFF);
    if (img) XDestroyImage(img);
    return out;
  }

  // Button 1 is the left one; 4 to 7 are a notch of the wheel up, down, left, right.
  void click(int times = 1, unsigned button = 1) {
    for (int i = 0; i < times; i++) {
      XTestFakeButtonEvent(dpy, button, True, CurrentTime);
      XTestFakeButtonEvent(dpy, button, False, CurrentTime);
    }
    XSync(dpy, False);
  }
  void tap(KeySym sym) {
    KeyCode code = XKeysymToKeycode(dpy, sym);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    XSync(dpy, False);
  }

  // Another program's window, with the keyboard focus.
  Window client_window(int x, int y, int w, int h) {
    XSetWindowAttributes a{};
    a.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask;
    a.background_pixel = 0x00FF00;
    Window win = XCreateWindow(dpy, root, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWEventMask | CWBackPixel, &a);
    XMapRaised(dpy, win);
    XEvent ev;
    do XWindowEvent(dpy, win, StructureNotifyMask, &ev);
    while (ev.type != MapNotify);
    // A window manager frames it first.
    if (under_window_manager()) wait_until([&] { return parent_of(win) != root; }, 2000ms);
    // Focused for good: a window manager may still be busy with the new window.
    for (int i = 0; i < 100; i++) {
      XSetInputFocus(dpy, win, RevertToParent, CurrentTime);
      Window f;
      int revert;
      XGetInputFocus(dpy, &f, &revert);
      if (f == win) break;
      std::this_thread::sleep_for(10ms);
    }
    return win;
  }
  int keys_received(Window win) {
    XSync(dpy, False);
    int n = 0;
    XEvent ev;
    while (XCheckWindowEvent(dpy, win, KeyPressMask | KeyReleaseMask, &ev)) n++;
    return n;
  }
  Window parent_of(Window w) {
    Window r, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(dpy, w, &r, &parent, &children, &n) && children) XFree(children);
    return parent;
  }
  // Polls until the condition holds; false when it did not within the time given.
  bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds within = 5000ms) {
    auto end = std::chrono::steady_clock::now() + within;
    do {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < end);
    return cond();
  }
  // Whether another client can take the keyboard and the pointer now.
  bool can_grab() {
    bool keyboard = XGrabKeyboard(dpy, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    bool pointer = XGrabPointer(dpy, root, False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                                CurrentTime) == GrabSuccess;
    XUngrabPointer(dpy, CurrentTime);
    XUngrabKeyboard(dpy, CurrentTime);
    XSync(dpy, False);
    return keyboard && pointer;
  }
  Window focus() {
    Window f;
    int revert;
    XGetInputFocus(dpy, &f, &revert);
    return f;
  }
};

}  // namespace qvo::e2e
