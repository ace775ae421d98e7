// The second copy on a real X server, reached by another spelling of the same
// display: it is recognised, says so, and ends with 0 on OK.
#include <sys/file.h>

#include "saver_fixture.h"

namespace {

using namespace qvo::e2e;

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

class SecondCopy : public Qvosaver {
 protected:
  void SetUp() override {
    Qvosaver::SetUp();
    if (HasFatalFailure()) return;
    profile(600);
  }

  // Some copy holds the lock of display N.
  bool lock_held(const std::string& n) {
    int fd = open((home_ + "/run/qvosaver-x11-local-" + n + ".lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
  }
};

TEST_F(SecondCopy, IsRecognisedHoweverTheDisplayIsSpelt) {
  std::string n = server_->display().substr(1);
  pid_t first = launch(":" + n);
  ASSERT_TRUE(wait_until([&] { return lock_held(n); }, 5000ms)) << "the first copy holds no lock";
  for (std::string spelling : {":" + n + ".0", "unix:" + n, "unix:" + n + ".0"}) {
    SCOPED_TRACE(spelling);
    pid_t second = launch(spelling);
    ASSERT_TRUE(wait_until([&] { return named_window(dpy, DefaultRootWindow(dpy), "Message"); }, 5000ms))
        << "no message box: the second copy was not recognised";
    std::this_thread::sleep_for(200ms);
    tap(XK_Return);
    EXPECT_EQ(exit_code(second, 3000ms), 0);
    ASSERT_TRUE(wait_until([&] { return !named_window(dpy, DefaultRootWindow(dpy), "Message"); }, 3000ms));
  }
  EXPECT_EQ(exit_code(first, 0ms), -1) << "the first copy is still there";
}

// Both lock files removed while the first copy runs: it takes them again
// within its next idle seconds, and a copy started then is still the second.
TEST_F(SecondCopy, IsRecognisedAfterTheLockFilesWereRemoved) {
  std::string n = server_->display().substr(1);
  pid_t first = launch();
  ASSERT_TRUE(wait_until([&] { return lock_held(n); }, 5000ms)) << "the first copy holds no lock";
  std::string name = "/qvosaver-x11-local-" + n + ".lock";
  for (const std::string& file : {home_ + "/run" + name, home_ + "/config/qvosaver" + name})
    ASSERT_EQ(unlink(file.c_str()), 0) << file;
  ASSERT_TRUE(wait_until([&] { return lock_held(n); }, 3000ms)) << "the lock was not taken again";
  pid_t second = launch();
  ASSERT_TRUE(wait_until([&] { return named_window(dpy, DefaultRootWindow(dpy), "Message"); }, 5000ms))
      << "no message box: the second copy was not recognised";
  std::this_thread::sleep_for(200ms);
  tap(XK_Return);
  EXPECT_EQ(exit_code(second, 3000ms), 0);
  EXPECT_EQ(exit_code(first, 0ms), -1) << "the first copy is still there";
}

}  // namespace
