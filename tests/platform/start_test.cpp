// How the real programs start: what they answer to --help and --version, which
// driver module a run takes, and the one line a run that cannot start says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "saver/bmp_writer.h"
#include "support/capture.h"
#include "support/sandbox.h"

namespace {

namespace fs = std::filesystem;

const std::string kSaver = std::string(QVO_BINARY_DIR) + "/saver/qvosaver";
const std::string kMod = std::string(QVO_BINARY_DIR) + "/markertool/qvomod";

struct Ran {
  bool exited = false;  // false: killed by a signal, or still running after 20 s
  int code = -1;
  std::string out, err;
};

// Runs a program in the current folder with the environment changed: "NAME=value"
// sets, "NAME" unsets.
Ran run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    for (const std::string& e : env) {
      size_t eq = e.find('=');
      if (eq == std::string::npos)
        unsetenv(e.c_str());
      else
        setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Ran r;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  while ((p[0].fd >= 0 || p[1].fd >= 0) && std::chrono::steady_clock::now() < until) {
    if (poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      char buf[4096];
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(p[i].fd);
        p[i].fd = -1;
      } else {
        (i ? r.err : r.out).append(buf, size_t(n));
      }
    }
  }
  for (pollfd& f : p) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    usleep(5000);
  if (done != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return r;
  }
  r.exited = WIFEXITED(status);
  r.code = r.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
  return r;
}

// Anything a run left in the sandbox: a lock, a profile, a cache.
std::vector<std::string> traces(const qvotest::Sandbox& box) {
  std::vector<std::string> found;
  for (const char* folder : {"/run", "/config/qvosaver"}) {
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(box.dir() + folder))
      found.push_back(e.path().string());
  }
  return found;
}

// ------------------------------------------------------------ --help and --version

TEST(Start, HelpAndVersionAreAnsweredAndNothingElseIsDone) {
  qvotest::Sandbox box;
  const std::vector<uint8_t> photo = bmp::make({.width = 16, .height = 8, .important = 0});
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::string out_starts;  // what stdout begins with
  } cases[] = {
      {"qvosaver --help", {kSaver, "--help"}, "Usage: qvosaver [--help | --version]\n"},
      {"qvosaver --version", {kSaver, "--version"}, "qvosaver " QVO_VERSION "\n"},
      {"qvosaver, another argument first", {kSaver, "photos", "--version"}, "qvosaver " QVO_VERSION "\n"},
      {"qvomod --help", {kMod, "--help"}, "Usage: qvomod [--help | --version]\n"},
      {"qvomod --version", {kMod, "--version"}, "qvomod (qvosaver) " QVO_VERSION "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bmp::write("qvopic1.bmp", photo);
    // A run would take the lock and write the profile, on any driver.
    Ran r = run(c.argv, {"QVO_DRIVER=headless", "QVO_SCRIPT"});
    EXPECT_TRUE(r.exited && r.code == 0) << r.code;
    EXPECT_EQ(r.out.substr(0, c.out_starts.size()), c.out_starts);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(traces(box), std::vector<std::string>{});
    EXPECT_EQ(bmp::read("qvopic1.bmp"), photo) << "qvomod stamped";
  }
  // The help ends with a newline and names the man page; the version is one line.
  EXPECT_NE(run({kSaver, "--help"}).out.find("qvosaver(1)"), std::string::npos);
  EXPECT_EQ(qvotest::lines(run({kMod, "--version"}).out), 1u);
}

TEST(Start, AnyOtherArgumentChangesNothing) {
  qvotest::Sandbox box;
  std::vector<uint8_t> photo = bmp::make({.width = 16, .height = 8, .important = 0});
  bmp::write("qvopic1.bmp", photo);
  Ran mod = run({kMod, "-h", "--helpful", "qvopic1.bmp"});
  EXPECT_TRUE(mod.exited && mod.code == 0);
  EXPECT_EQ(mod.out, "");
  EXPECT_NE(bmp::read("qvopic1.bmp"), photo) << "the photo was not stamped";

  qvotest::Sandbox::write(box.dir() + "/quit.script", "at 100 quit\n");
  Ran saver = run({kSaver, "-h", "--versions", "-"},
                  {"QVO_DRIVER=headless", "QVO_SCRIPT=" + box.dir() + "/quit.script"});
  EXPECT_TRUE(saver.exited && saver.code == 0) << saver.err;
  EXPECT_EQ(saver.out, "");
  EXPECT_TRUE(box.has_profile()) << "the run did not end as Close ends it";
}

// ------------------------------------------------------------ the driver module

// A copy of qvosaver in a tree of its own, with the x11.so given beside it
// where the program looks for its drivers (none: no module).
std::string saver_with_module(const qvotest::Sandbox& box, const std::string& module) {
  std::string bin = box.dir() + "/tree/bin";
  fs::create_directories(bin);
  fs::copy_file(kSaver, bin + "/qvosaver", fs::copy_options::overwrite_existing);
  std::string drivers = bin + "/" + QVO_DRIVER_RELDIR;
  fs::remove_all(drivers);
  fs::create_directories(drivers);
  if (!module.empty()) fs::copy_file(module, drivers + "/x11.so");
  return bin + "/qvosaver";
}

TEST(Start, ADriverModuleOfAnotherBuildIsRefusedAsAMissingOne) {
  qvotest::Sandbox box;
  const std::string other = QVO_OTHER_BUILD_DIR;
  const std::string ours = fs::path(kSaver).parent_path().string() + "/" + QVO_DRIVER_RELDIR + "/x11.so";
  ASSERT_TRUE(fs::exists(ours)) << ours;
  struct Case {
    const char* what;
    std::string module;
    std::string said;  // the one line, after "qvosaver: "
  } cases[] = {
      {"no module", "", "the x11 driver cannot be loaded: "},
      {"an older build's, without a tag", other + "/untagged/x11.so", "the x11 driver cannot be loaded: "},
      {"one of another declaration", other + "/tagged/x11.so", "the x11 driver cannot be loaded: "},
      {"this build's", ours, "cannot open the X display "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string saver = saver_with_module(box, c.module);
    // No X server is there: a driver that loads says so when it connects.
    Ran r = run({saver}, {"WAYLAND_DISPLAY", "QVO_DRIVER", "DISPLAY=/nowhere/qvo-no-server:0"});
    EXPECT_TRUE(r.exited) << "ended by signal " << -r.code << ": " << r.err;
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(qvotest::lines(r.err), 1u) << r.err;
    EXPECT_EQ(r.err.substr(0, 10 + c.said.size()), "qvosaver: " + c.said) << r.err;
    if (c.module.starts_with(other)) {
      EXPECT_NE(r.err.find("/x11.so is from another build of this program\n"), std::string::npos) << r.err;
    }
  }
}

// ------------------------------------------------------------ the bootstrap's lines

// Without a desktop to run on, what was tried is named: the Wayland socket or
// WAYLAND_DISPLAY, and DISPLAY.
TEST(Start, ARunWithNoDesktopNamesWhatItTried) {
  qvotest::Sandbox box;
  const std::string gone = box.dir() + "/run/wayland-gone";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  gone.copy(addr.sun_path, sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);  // the socket file stays, with nobody behind it
  const std::string stale = "qvosaver: no Wayland compositor answers at " + gone +
                            " (Connection refused), which WAYLAND_DISPLAY names";
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string said;
  } cases[] = {
      {"nothing set",
       {"WAYLAND_DISPLAY", "DISPLAY"},
       "qvosaver: cannot open the display: WAYLAND_DISPLAY is not set, and DISPLAY is not set\n"},
      {"a stale socket, no DISPLAY",
       {"WAYLAND_DISPLAY=wayland-gone", "DISPLAY"},
       "qvosaver: cannot open the display: " + stale.substr(10) + ", and DISPLAY is not set\n"},
      {"a stale socket, an X display that is not there",
       {"WAYLAND_DISPLAY=wayland-gone", "DISPLAY=/nowhere/qvo-no-server:0"},
       stale + "; trying the X display /nowhere/qvo-no-server:0 instead\n"
               "qvosaver: cannot open the X display /nowhere/qvo-no-server:0\n"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.env.push_back("QVO_DRIVER");
    Ran r = run({kSaver}, c.env);
    EXPECT_TRUE(r.exited && r.code == 1) << r.code;
    EXPECT_EQ(r.err, c.said);
  }
}

}  // namespace
