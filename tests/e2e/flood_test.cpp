// Another client flooding the root window with property changes: the active
// window that a window manager or a broken panel sets in a tight loop, or any
// property of its own. qvosaver keeps up, stays small and still ends at once.
#include "saver_fixture.h"

namespace {

using namespace qvo::e2e;

// The resident size of a process, in kB.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A child that changes the root's property as fast as the server takes it for
// the time given, between two values, without ever waiting for an answer.
pid_t flood(const std::string& display, const char* property, std::chrono::milliseconds lasting) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* x = XOpenDisplay(display.c_str());
  if (!x) _exit(1);
  Window root = DefaultRootWindow(x);
  Atom name = XInternAtom(x, property, False);
  // Windows that are not qvosaver's: each change names another one.
  Window a = XCreateSimpleWindow(x, root, 0, 0, 10, 10, 0, 0, 0);
  Window b = XCreateSimpleWindow(x, root, 20, 0, 10, 10, 0, 0, 0);
  auto end = std::chrono::steady_clock::now() + lasting;
  for (unsigned long n = 0; std::chrono::steady_clock::now() < end; n++) {
    for (int i = 0; i < 512; i++, n++) {
      unsigned long value = n & 1 ? a : b;
      XChangeProperty(x, root, name, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&value),
                      1);
    }
    XFlush(x);
  }
  XSync(x, False);
  _exit(0);
}

class PropertyFlood : public Qvosaver, public testing::WithParamInterface<const char*> {};

TEST_P(PropertyFlood, LeavesNoBacklogAndNoMemoryBehind) {
  profile(600);
  pid_t pid = launch();
  ASSERT_TRUE(wait_for(is_icon)) << "no icon";
  std::this_thread::sleep_for(300ms);
  long before = rss_kb(pid);
  ASSERT_GT(before, 0);

  pid_t flooder = flood(server_->display(), GetParam(), 3000ms);
  int status = 0;
  ASSERT_EQ(waitpid(flooder, &status, 0), flooder);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the flooding client failed";
  // The server may still hold what it has not sent yet: half a second to take it.
  std::this_thread::sleep_for(500ms);
  long after = rss_kb(pid);
  EXPECT_LT(after - before, 24 * 1024) << "grew from " << before << " kB to " << after << " kB";

  auto asked = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int code = exit_code(pid, 5000ms);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, 1000ms) << "SIGTERM waited for the backlog";
}

INSTANTIATE_TEST_SUITE_P(OfTheRoot, PropertyFlood, testing::Values("_NET_ACTIVE_WINDOW", "_SOME_PANEL_STATE"),
                         [](const auto& info) {
                           return std::string(info.param) == "_NET_ACTIVE_WINDOW" ? "ActiveWindow"
                                                                                  : "Foreign";
                         });

}  // namespace
