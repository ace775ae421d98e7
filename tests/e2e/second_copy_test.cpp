// The second copy on a real X server, reached by another spelling of the same
// display: it is recognised, says so, and ends with 0 on OK.
#include <gtest/gtest.h>

// After gtest: Xlib's macros would spoil its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "xserver.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kProgram = QVO_BINARY_DIR "/saver/qvosaver";

bool eventually(const std::function<bool()>& what, std::chrono::milliseconds within) {
  auto end = std::chrono::steady_clock::now() + within;
  do {
    if (what()) return true;
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

// A viewable window of that name anywhere in the tree (a window manager frames clients).
bool named_window(Display* dpy, Window w, const char* name) {
  XWindowAttributes a;
  char* title = nullptr;
  if (XGetWindowAttributes(dpy, w, &a) && a.map_state == IsViewable && XFetchName(dpy, w, &title) && title) {
    bool same = std::string(title) == name;
    XFree(title);
    if (same) return true;
  }
  Window root, parent, *children = nullptr;
  unsigned n = 0;
  bool found = false;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && !found; ++i) found = named_window(dpy, children[i], name);
    if (children) XFree(children);
  }
  return found;
}

class SecondCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<qvo::e2e::XServer>(qvo::e2e::default_options());
    ASSERT_TRUE(server_->ok()) << server_->error();
    dpy_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(dpy_, nullptr);
    char dir[] = "/tmp/qvo-e2e-second-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    home_ = dir;
    fs::create_directories(home_ + "/config/qvosaver");
    fs::create_directories(home_ + "/run");
    fs::permissions(home_ + "/run", fs::perms::owner_all);
    std::ofstream(home_ + "/config/qvosaver/win.ini") << "[PixavellScrn]\nTimeBlackness=600\n";
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (dpy_) XCloseDisplay(dpy_);
    server_.reset();
    fs::remove_all(home_);
  }

  pid_t launch(const std::string& display) {
    pid_t pid = fork();
    if (pid == 0) {
      if (chdir(home_.c_str()) != 0) _exit(126);
      setenv("HOME", home_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
      setenv("XDG_RUNTIME_DIR", (home_ + "/run").c_str(), 1);
      setenv("DISPLAY", display.c_str(), 1);
      unsetenv("QVO_DRIVER");
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(kProgram, "qvosaver", nullptr);
      _exit(127);
    }
    running_.push_back(pid);
    return pid;
  }
  int exit_code(pid_t pid, std::chrono::milliseconds within) {
    int code = -1;
    eventually(
        [&] {
          int status = 0;
          if (waitpid(pid, &status, WNOHANG) != pid) return false;
          std::erase(running_, pid);
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        within);
    return code;
  }
  // Some copy holds the lock of display N.
  bool lock_held(const std::string& n) {
    int fd = open((home_ + "/run/qvosaver-x11-local-" + n + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
  }
  void tap(KeySym sym) {
    KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XSync(dpy_, False);
  }

  std::unique_ptr<qvo::e2e::XServer> server_;
  Display* dpy_ = nullptr;
  std::string home_;
  std::vector<pid_t> running_;
};

TEST_F(SecondCopy, IsRecognisedHoweverTheDisplayIsSpelt) {
  std::string n = server_->display().substr(1);
  pid_t first = launch(":" + n);
  ASSERT_TRUE(eventually([&] { return lock_held(n); }, 5000ms)) << "the first copy holds no lock";
  for (std::string spelling : {":" + n + ".0", "unix:" + n, "unix:" + n + ".0"}) {
    SCOPED_TRACE(spelling);
    pid_t second = launch(spelling);
    ASSERT_TRUE(eventually([&] { return named_window(dpy_, DefaultRootWindow(dpy_), "Message"); }, 5000ms))
        << "no message box: the second copy was not recognised";
    std::this_thread::sleep_for(200ms);
    tap(XK_Return);
    EXPECT_EQ(exit_code(second, 3000ms), 0);
    ASSERT_TRUE(eventually([&] { return !named_window(dpy_, DefaultRootWindow(dpy_), "Message"); }, 3000ms));
  }
  EXPECT_EQ(exit_code(first, 0ms), -1) << "the first copy is still there";
}

}  // namespace
