// The X server's own screen saver beside the show: it comes at the time the
// desktop set, counted from the last input, whether a show is on or not. One
// that comes during a show ends it and finds the keyboard free for a locker;
// one shorter than the idle time keeps every show away, and the run says why.
#include "saver_fixture.h"
// After it: Xlib first.
#include <X11/extensions/scrnsaver.h>
#include <poll.h>

namespace {

using namespace qvo::e2e;
using Clock = std::chrono::steady_clock;

size_t lines_with(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    n += text.substr(at, end - at).find(what) != std::string::npos;
    at = end + 1;
  }
  return n;
}

class ServerBlanking : public Qvosaver {
 protected:
  void TearDown() override {
    // Xvfb runs with -noreset: the setting would outlive this case.
    XSetScreenSaver(dpy, 0, 0, DefaultBlanking, DefaultExposures);
    XSync(dpy, False);
    Qvosaver::TearDown();
  }
  bool blanked() {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(dpy, root, &info);
    return info.state == ScreenSaverOn;
  }
};

// A locker as xss-lock starts one: on ScreenSaverNotify it grabs the keyboard,
// retrying for a moment. It writes how long after the notice it had the grab
// (ms, -1 for never) and how long after it started the notice came.
pid_t start_locker(const std::string& display, int out) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(display.c_str());
  int base = 0, error = 0;
  if (!d || !XScreenSaverQueryExtension(d, &base, &error)) _exit(1);
  Window root = DefaultRootWindow(d);
  XScreenSaverSelectInput(d, root, ScreenSaverNotifyMask);
  XSync(d, False);
  auto started = Clock::now();
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != base + ScreenSaverNotify ||
        reinterpret_cast<XScreenSaverNotifyEvent&>(ev).state != ScreenSaverOn)
      continue;
    auto notified = Clock::now();
    int got = -1;
    while (Clock::now() < notified + std::chrono::milliseconds(1000)) {
      if (XGrabKeyboard(d, root, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess) {
        got = int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - notified).count());
        break;
      }
      usleep(5000);
    }
    int said[2] = {got,
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(notified - started).count())};
    (void)!write(out, said, sizeof said);
    _exit(0);
  }
}

TEST_F(ServerBlanking, ComesAtItsTimeDuringAShowWhichEndsAndLeavesTheLockerItsGrab) {
  // Large enough that the show is dissolving it in when the saver comes.
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 1024, 768);
  profile(2);
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  move_pointer(3, 3);  // the last input
  XSetScreenSaver(dpy, 6, 0, DefaultBlanking, DefaultExposures);
  XSync(dpy, False);
  pid_t locker = start_locker(server_->display(), pipe_fds[1]);
  helpers_.push_back(locker);
  launch();
  ASSERT_TRUE(wait_for(is_blank, 5000ms)) << "no show before the server's saver";
  pollfd p{pipe_fds[0], POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 8000), 1) << "the server's saver never came";
  int said[2] = {};
  ASSERT_EQ(read(pipe_fds[0], said, sizeof said), ssize_t(sizeof said));
  EXPECT_GE(said[0], 0) << "the locker never got the keyboard";
  EXPECT_LE(said[0], 100) << "the locker waited " << said[0] << " ms for the keyboard";
  // Counted from the last input: a show that reset the server's timer would move it later.
  EXPECT_LE(said[1], 6000 + 700) << "the server's saver came " << said[1] << " ms after the last input";
  EXPECT_TRUE(gone(is_blank, 1000ms)) << "the show went on under the server's saver";
  EXPECT_TRUE(blanked()) << "the server's saver is not on";
  RecordProperty("locker_grab_ms", said[0]);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
}

TEST_F(ServerBlanking, AShorterTimeoutKeepsEveryShowAwayAndTheRunSaysSoOnce) {
  qvo::e2e::write_photo(home_ + "/qvopic1.bmp", 64, 48);
  profile(4);
  XSetScreenSaver(dpy, 2, 0, DefaultBlanking, DefaultExposures);
  XSync(dpy, False);
  launch();
  ASSERT_TRUE(wait_for(is_icon));
  ASSERT_TRUE(wait_until([&] { return blanked(); }, 4000ms)) << "the server's own saver never came";
  // Three idle times, and again after input brings the server's saver back.
  EXPECT_FALSE(wait_for(is_blank, 6000ms)) << "a show started on the blanked screen";
  move_pointer(40, 40);
  ASSERT_TRUE(wait_until([&] { return !blanked(); }, 1000ms));
  EXPECT_FALSE(wait_for(is_blank, 6000ms)) << "a show started on the blanked screen";
  // One line of its own, beside what the run says of its short idle time.
  std::string said = stderr_of(0);
  EXPECT_EQ(lines_with(said, "screen saver"), 1u) << said;
  EXPECT_NE(said.find("xset s"), std::string::npos) << said;
}

}  // namespace
