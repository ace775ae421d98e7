// The single-instance lock against a hostile or careless environment: exactly
// one copy per user and display, however DISPLAY is spelt, with or without the
// runtime folder, and whatever another user plants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "driver/display_identity.h"
#include "driver/drivers.h"
#include "kernel/driver.h"
#include "kernel/instance.h"
#include "kernel/runtime.h"
#include "markertool/unprivileged.h"
#include "support/capture.h"
#include "testing/harness.h"

namespace {

using State = qvo::InstanceLock::State;

using qvotest::lines;
using qvotest::stderr_of;

// Null unless the test runs as root and the user exists, since only root can hand files to
// somebody else. Callers read null as the sign to leave the ownership step out or to skip. The
// entry lives in storage that getpwnam uses again on its next call.
const passwd* nobody() {
  const passwd* pw = getpwnam("nobody");
  return pw && geteuid() == 0 ? pw : nullptr;
}

// A private place: run/ (the runtime folder), config/ (the profile's), tmp/ (the shared /tmp).
struct Place {
  // mkdtemp makes the folder 0700, so it is opened to 0755: the unprivileged user of a later test
  // must be able to pass through it. mkdir's mode is cut by the umask, so a separate chmod gives
  // tmp/ exactly 01777, world-writable and sticky like the real /tmp.
  Place() {
    char tmpl[] = "/tmp/qvo-lock-XXXXXX";
    dir = mkdtemp(tmpl);
    chmod(dir.c_str(), 0755);
    mkdir((dir + "/run").c_str(), 0700);
    mkdir((dir + "/config").c_str(), 0700);
    mkdir((dir + "/tmp").c_str(), 0777);
    chmod((dir + "/tmp").c_str(), 01777);
  }
  ~Place() {
    // The check for zero matters: kill(0, ...) would signal the test's own process group. The
    // holder is killed and reaped here, so no sleeping child outlives its case.
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
  std::string tmp() const { return dir + "/tmp"; }
  // The folder in the shared tmp/ that belongs to the effective user, for root tmp/qvosaver-0. The
  // cases plant links and foreign folders at this very path, so it has to match the one the lock
  // chooses.
  std::string our_tmp() const { return tmp() + "/qvosaver-" + std::to_string(geteuid()); }
  // A copy of another program, elsewhere, keeps an flock on fd.
  void hold(int fd) {
    // An flock belongs to the open file description, which fork shares. The child's copy of the
    // descriptor therefore keeps the lock after the parent closes its own. Locking before the fork
    // means that the lock is already held when this returns. The caller gives up fd.
    flock(fd, LOCK_EX);
    holder = fork();
    if (holder == 0) {
      pause();
      // _exit skips the exit handlers and the flushing of buffers inherited from the test process,
      // which would otherwise run a second time in the child.
      _exit(0);
    }
    close(fd);
  }
  std::string dir;
  pid_t holder = 0;
};

// The surroundings of one copy. Members left out keep their defaults, so {} is the ordinary
// setting, {nullptr} only removes the runtime folder, and {nullptr, "file"} also points the
// profile at a path where the case has put a plain file.
struct Env {
  const char* runtime = "run";  // under the place; nullptr: XDG_RUNTIME_DIR unset
  const char* config = "config";
  const char* display = ":0";
};

// Changes the environment of the whole process, so it must run just before the lock it is meant
// for is constructed. The next call replaces all three variables.
void apply(const Place& p, const Env& e) {
  if (e.runtime) {
    // A value with a leading slash is taken as it stands, and any other is put under the place:
    // "run" becomes <dir>/run. The joined string is a temporary, but it lives until setenv has
    // copied it.
    setenv("XDG_RUNTIME_DIR", e.runtime[0] == '/' ? e.runtime : (p.dir + "/" + e.runtime).c_str(), 1);
  } else {
    unsetenv("XDG_RUNTIME_DIR");
  }
  setenv("XDG_CONFIG_HOME", (p.dir + "/" + e.config).c_str(), 1);
  setenv("DISPLAY", e.display, 1);
}

// One row of the table: plant prepares the place, then the first copy starts under its Env and the
// second under its own while the first still lives.
struct Case {
  const char* name;
  std::function<void(Place&)> plant;  // what is there before the first copy starts
  Env first, second;
  State first_state, second_state;
  const char* named;  // the part of the place the first copy's one line names; nullptr: no line
  // Set where plant gives something to another user. Without root that step does nothing, and the
  // row would then test our own files instead.
  bool needs_nobody = false;
};

void give_to_nobody(const std::string& path) {
  // lchown acts on a link itself and not on its target. When nobody() is null this silently
  // changes nothing.
  if (const passwd* pw = nobody()) lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

TEST(InstanceLock, ExactlyOneCopyPerUserAndDisplay) {
  qvo::headless::install();
  // The planted files must bear the name that the lock opens under the headless driver. Under
  // another name they would lie beside it unnoticed.
  const std::string lock = "qvosaver-headless.lock";
  Case cases[] = {
      {"both with the runtime folder", nullptr, {}, {}, State::One, State::Previous, nullptr},
      {"the second without XDG_RUNTIME_DIR", nullptr, {}, {nullptr}, State::One, State::Previous, nullptr},
      {"the first without XDG_RUNTIME_DIR", nullptr, {nullptr}, {}, State::One, State::Previous, nullptr},
      {"XDG_RUNTIME_DIR names no folder", nullptr, {"gone"}, {"gone"}, State::One, State::Previous, "gone"},
      {"XDG_RUNTIME_DIR is relative", nullptr, {"relative/run"}, {}, State::One, State::Previous, "relative"},
      {"a runtime folder others may write",
       [](Place& p) { chmod((p.dir + "/run").c_str(), 0777); },
       {},
       {},
       State::One,
       State::Previous,
       "/run"},
      {"a runtime folder of another user",
       [](Place& p) { give_to_nobody(p.dir + "/run"); },
       {},
       {},
       State::One,
       State::Previous,
       "/run",
       true},
      {"a symlink planted as the lock",
       [lock](Place& p) { symlink((p.dir + "/victim").c_str(), (p.dir + "/run/" + lock).c_str()); },
       {},
       {},
       State::One,
       State::Previous,
       "/run/qvosaver-headless.lock"},
      {"another user's lock file in our folder",
       [lock](Place& p) {
         std::string f = p.dir + "/run/" + lock;
         // The file is made first and given away after. This row runs as root, whom mode 0600 does
         // not keep out, so it is the owner and not a failed open that must make the lock pass the
         // file over.
         close(open(f.c_str(), O_CREAT | O_RDWR, 0600));
         give_to_nobody(f);
       },
       {},
       {},
       State::One,
       State::Previous,
       "/run/qvosaver-headless.lock",
       true},
      // The victim is not told "already running" by the other user's held 0666 file.
      {"a shared runtime folder with another user's held lock",
       [lock](Place& p) {
         std::string shared = p.dir + "/shared";
         mkdir(shared.c_str(), 0777);
         // Repeats the mode because the umask may have taken write permission for others out of
         // mkdir's 0777. The fchmod on the file below is there for the same reason.
         chmod(shared.c_str(), 0777);
         give_to_nobody(shared);
         std::string f = shared + "/" + lock;
         int fd = open(f.c_str(), O_CREAT | O_RDWR, 0666);
         fchmod(fd, 0666);
         give_to_nobody(f);
         p.hold(fd);
       },
       {"shared"},
       {"shared"},
       State::One,
       State::Previous,
       "/shared",
       true},
      {"a symlink planted as the /tmp folder",
       [](Place& p) {
         // The link's target is a proper 0700 folder of our own, so only the link itself gives a
         // reason to refuse the path.
         mkdir((p.dir + "/elsewhere").c_str(), 0700);
         symlink((p.dir + "/elsewhere").c_str(), p.our_tmp().c_str());
       },
       {nullptr},
       {nullptr},
       State::One,
       State::Previous,
       "/tmp/qvosaver-"},
      {"another user's /tmp folder",
       [](Place& p) {
         mkdir(p.our_tmp().c_str(), 0700);
         give_to_nobody(p.our_tmp());
       },
       {nullptr},
       {nullptr},
       State::One,
       State::Previous,
       "/tmp/qvosaver-",
       true},
      {"only the /tmp folder can be used",
       [](Place& p) { close(open((p.dir + "/file").c_str(), O_CREAT, 0600)); },
       {nullptr, "file"},
       {nullptr, "file"},
       State::One,
       State::Previous,
       nullptr},
      {"the first with the runtime folder only, the second with /tmp only",
       [](Place& p) { close(open((p.dir + "/file").c_str(), O_CREAT, 0600)); },
       {"run", "file"},
       {nullptr, "file"},
       State::One,
       State::Previous,
       nullptr},
      // Nothing of its own: the program will not start rather than risk a second show.
      {"no folder of its own anywhere",
       [](Place& p) {
         // The profile path is a plain file, so no folder can be made beneath it. With no runtime
         // folder either, and the /tmp name taken by a link, each of the three places is closed,
         // and both copies must report None rather than One or Previous.
         close(open((p.dir + "/file").c_str(), O_CREAT, 0600));
         symlink("/", p.our_tmp().c_str());
       },
       {nullptr, "file"},
       {nullptr, "file"},
       State::None,
       State::None,
       "/tmp/qvosaver-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes over this row only. GTEST_SKIP would return from the test and drop the rows after it.
    if (c.needs_nobody && !nobody()) {
      std::printf("skipped (needs root and the user nobody): %s\n", c.name);
      continue;
    }
    Place p;
    if (c.plant) c.plant(p);
    struct stat victim_before;
    // Notes whether the link's target is there before any copy starts. No row creates it, so
    // finding it afterwards would mean that a lock was opened through the planted link.
    bool victim = lstat((p.dir + "/victim").c_str(), &victim_before) == 0;
    std::unique_ptr<qvo::InstanceLock> first, second;
    apply(p, c.first);
    // Only the first copy's messages are kept for checking. The second's are captured too, but
    // dropped, as it may meet the same obstacle and complain again.
    std::string said = stderr_of([&] { first = std::make_unique<qvo::InstanceLock>("qvosaver", p.tmp()); });
    apply(p, c.second);
    stderr_of([&] { second = std::make_unique<qvo::InstanceLock>("qvosaver", p.tmp()); });
    EXPECT_EQ(int(first->state()), int(c.first_state));
    EXPECT_EQ(int(second->state()), int(c.second_state));
    if (c.named) {
      EXPECT_EQ(lines(said), 1u) << said;
      EXPECT_NE(said.find(c.named), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
    EXPECT_EQ(lstat((p.dir + "/victim").c_str(), &victim_before) == 0, victim)
        << "a link's target is never made";
    // When the first copy ends, the next one is the one copy.
    first.reset();
    second.reset();
    // Both locks are gone by now, though their files may remain. A fresh copy must still become
    // the one copy, so a leftover file alone must not count as a running one. Rows that end in
    // None have no lock to win back.
    if (c.first_state == State::One) {
      apply(p, c.second);
      stderr_of([&] { second = std::make_unique<qvo::InstanceLock>("qvosaver", p.tmp()); });
      EXPECT_EQ(int(second->state()), int(State::One));
    }
  }
  unsetenv("DISPLAY");
}

TEST(InstanceLock, EachUserHasItsOwn) {
  if (!nobody()) GTEST_SKIP() << "needs root and the user nobody";
  qvo::headless::install();
  Place p;
  const passwd* pw = nobody();
  for (const char* f : {"/nobody-run", "/nobody-config"}) {
    mkdir((p.dir + f).c_str(), 0700);
    chown((p.dir + f).c_str(), pw->pw_uid, pw->pw_gid);
  }
  // Both without a runtime folder, so that both use the shared /tmp too.
  apply(p, {nullptr});
  qvo::InstanceLock root("qvosaver", p.tmp());
  // The root copy stays alive while the other user's copies start, so both users hold locks under
  // the same shared tmp/ at once.
  ASSERT_EQ(int(root.state()), int(State::One));
  std::string tmp = p.tmp(), dir = p.dir;
  // The verdict comes back as a number: 1 if the other user's first copy is not the one copy, 2 if
  // its second is not recognised as such, 0 if both are right.
  int code = qvo::test::as_unprivileged([&] {
    // apply() left this variable at config/, which is 0700 and root's, so the other user needs a
    // profile folder that it owns.
    setenv("XDG_CONFIG_HOME", (dir + "/nobody-config").c_str(), 1);
    qvo::InstanceLock mine("qvosaver", tmp);
    if (mine.state() != State::One) return 1;
    qvo::InstanceLock again("qvosaver", tmp);
    if (again.state() != State::Previous) return 2;
    return 0;
  });
  ASSERT_NE(code, qvo::test::kNoUser);
  EXPECT_EQ(code, 0) << "1: the other user's copy is taken for ours; 2: nobody's second copy runs";
  // Root's own lock must have come through the other user's copies untouched: a second root copy
  // is still turned away.
  qvo::InstanceLock again("qvosaver", p.tmp());
  EXPECT_TRUE(again.previous());
}

// Two copies whose profile folders differ but whose runtime folder is one: the
// second stops at the runtime lock. Going on to its own profile folder, it could
// take that lock while the first copy is still on its way there, and both would
// believe they were the second copy.
TEST(InstanceLock, AtTheFirstBusyLockTheSecondCopyGoesNoFurther) {
  qvo::headless::install();
  Place p;
  mkdir((p.dir + "/config2").c_str(), 0700);
  apply(p, {});
  qvo::InstanceLock first("qvosaver", p.tmp());
  ASSERT_EQ(int(first.state()), int(State::One));
  // Only the profile folder changes, so the runtime lock is the one place where the two copies can
  // meet.
  apply(p, {"run", "config2"});
  qvo::InstanceLock second("qvosaver", p.tmp());
  EXPECT_TRUE(second.previous());
  struct stat st;
  // A copy that reaches its profile makes the folder qvosaver there. Its absence is the trace that
  // the second one stopped before that.
  EXPECT_NE(stat((p.dir + "/config2/qvosaver").c_str(), &st), 0)
      << "the second copy went on to its profile folder";
}

// Someone (a cleaner of temporary files, a careless user) takes the running
// copy's lock files away: at its next check it takes them again, and a second
// copy started after that is still the second one.
TEST(InstanceLock, ARemovedLockIsTakenAgain) {
  qvo::install_driver(qvo::drv::headless_driver());
  const std::string lock = "/qvosaver-headless.lock";
  // The open lock file moves away with the old folder and stays locked, while the path now leads
  // to an empty folder. A newcomer would find no lock there until keep() takes it anew.
  auto swap = [](const std::string& folder) {
    rename(folder.c_str(), (folder + ".old").c_str());
    mkdir(folder.c_str(), 0700);
  };
  struct Case {
    const char* name;
    Env env;
    std::function<void(Place&)> take_away;
  } cases[] = {
      {"both files removed",
       {},
       [&](Place& p) {
         // unlink removes only the name. The first copy still holds its lock on the nameless file,
         // which no newcomer can open any more.
         unlink((p.dir + "/run" + lock).c_str());
         unlink((p.dir + "/config/qvosaver" + lock).c_str());
       }},
      {"both folders swapped for new ones",
       {},
       [&](Place& p) {
         swap(p.dir + "/run");
         swap(p.dir + "/config/qvosaver");
       }},
      {"the /tmp folder removed",
       {nullptr, "file"},
       [&](Place& p) {
         // The file has to go first, since rmdir removes only an empty folder.
         unlink((p.our_tmp() + lock).c_str());
         rmdir(p.our_tmp().c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Place p;
    close(open((p.dir + "/file").c_str(), O_CREAT, 0600));
    apply(p, c.env);
    qvo::InstanceLock first("qvosaver", p.tmp());
    ASSERT_EQ(int(first.state()), int(State::One));
    first.keep();  // nothing taken away: nothing to do
    c.take_away(p);
    // The copy must restore its locks without a word. The second copy below is turned away only if
    // they are back at the paths it looks at.
    std::string said = stderr_of([&] { first.keep(); });
    EXPECT_EQ(said, "");
    qvo::InstanceLock second("qvosaver", p.tmp());
    EXPECT_TRUE(second.previous()) << "a second copy runs beside the first";
  }
  unsetenv("DISPLAY");
}

// The host name is passed in as "box", so the results do not depend on the machine. The screen
// number is dropped (":0.1" gives x11-local-0), and this host counts as local in either case and
// with its domain ("Box:0", "box.example.org:0"). Another host keeps its full name in lower case,
// and a double colon after a host name marks DECnet.
TEST(DisplayIdentity, OneNamePerDisplay) {
  struct Case {
    const char* display;
    const char* identity;
  } cases[] = {
      {":0", "x11-local-0"},
      {":0.0", "x11-local-0"},
      {":0.1", "x11-local-0"},
      {"unix:0", "x11-local-0"},
      {"unix:0.0", "x11-local-0"},
      {"localhost:0", "x11-local-0"},
      {"localhost/unix:0", "x11-local-0"},
      {"tcp/localhost:0", "x11-local-0"},
      {"127.0.0.1:0.0", "x11-local-0"},
      {"[::1]:0", "x11-local-0"},
      {"::1:0", "x11-local-0"},
      {"Box:0", "x11-local-0"},
      {"box.example.org:0", "x11-local-0"},
      {"tcp/box:00", "x11-local-0"},
      {":1", "x11-local-1"},
      {":10.0", "x11-local-10"},
      {"other:0", "x11-other-0"},
      {"Other.Example.org:0.0", "x11-other.example.org-0"},
      {"other::0", "x11-decnet-other-0"},
      {"", "x11"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qvo::drv::x11_display_identity(c.display, "box"), c.identity) << c.display;
}

TEST(InstanceLock, DisplaySpellingsOfOneDisplayMeet) {
  const qvo::drv::Entry* x11 = qvo::drv::find_driver("x11");
  if (!x11) GTEST_SKIP() << "built without X11";
  char host[256] = "";
  // The buffer starts as zeros and its last byte is held back, so the name is terminated even if
  // it is cut short.
  gethostname(host, sizeof host - 1);
  std::string here = std::string(host) + ":0";
  struct Case {
    std::string first, second;
    bool same;
  } cases[] = {
      {":0", ":0.0", true},
      {":0", "unix:0.1", true},
      {":0.0", "localhost:0", true},
      {":0", here, true},
      {"localhost/unix:0", ":0", true},
      {":0", ":1", false},
      {":0", "elsewhere.invalid:0", false},
  };
  qvo::install_driver(x11->driver());  // its identity needs no connection
  for (const Case& c : cases) {
    Place p;
    // Both copies get the same runtime and profile folders, so only the spelling of DISPLAY can
    // keep them apart.
    apply(p, {"run", "config", c.first.c_str()});
    qvo::InstanceLock first("qvosaver", p.tmp());
    apply(p, {"run", "config", c.second.c_str()});
    qvo::InstanceLock second("qvosaver", p.tmp());
    EXPECT_EQ(int(first.state()), int(State::One)) << c.first;
    EXPECT_EQ(second.previous(), c.same) << c.first << " then " << c.second;
  }
  // The driver is set for the whole process, so the headless one is put back for the tests that
  // follow.
  qvo::headless::install();
  unsetenv("DISPLAY");
}

// One compositor, whether WAYLAND_DISPLAY gives its socket's name or a path to it.
TEST(InstanceLock, SpellingsOfOneCompositorMeet) {
  const qvo::drv::Entry* wayland = qvo::drv::find_driver("wayland");
  if (!wayland) GTEST_SKIP() << "built without Wayland";
  struct Case {
    std::string first, second;  // "@" stands for the runtime folder
    bool same;
  } cases[] = {
      {"wayland-0", "@/wayland-0", true},           {"@/wayland-0", "@//./wayland-0", true},
      {"wayland-0", "@/../link/wayland-0", true},   {"wayland-0", "wayland-1", false},
      {"wayland-0", "@/../other/wayland-0", false},
  };
  qvo::install_driver(wayland->driver());  // its identity needs no connection
  // Puts the place's runtime folder where "@" stands: "@/../link/wayland-0" becomes
  // <dir>/run/../link/wayland-0. As link points back to run, that is the same socket as plain
  // wayland-0.
  auto spelt = [](const Place& p, std::string s) {
    if (s[0] == '@') s.replace(0, 1, p.dir + "/run");
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    Place p;
    ASSERT_EQ(symlink("run", (p.dir + "/link").c_str()), 0);
    mkdir((p.dir + "/other").c_str(), 0700);
    std::vector<int> sockets;
    // Real sockets, so that each path leads to something. other/wayland-0 has the same file name
    // as the first but is another socket, so comparing names alone would wrongly join the two.
    for (const char* at : {"/run/wayland-0", "/run/wayland-1", "/other/wayland-0"}) {
      // Zeroed, so that the path copied in below, at most one byte short of the array, stays
      // terminated.
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      (p.dir + at).copy(addr.sun_path, sizeof addr.sun_path - 1);
      sockets.push_back(socket(AF_UNIX, SOCK_STREAM, 0));
      ASSERT_EQ(bind(sockets.back(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    apply(p, {});
    setenv("WAYLAND_DISPLAY", spelt(p, c.first).c_str(), 1);
    qvo::InstanceLock first("qvosaver", p.tmp());
    setenv("WAYLAND_DISPLAY", spelt(p, c.second).c_str(), 1);
    qvo::InstanceLock second("qvosaver", p.tmp());
    EXPECT_EQ(int(first.state()), int(State::One));
    EXPECT_EQ(second.previous(), c.same);
    // Closing a bound socket leaves its file behind. The place's destructor removes it with the
    // folder.
    for (int fd : sockets) close(fd);
  }
  qvo::headless::install();
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("DISPLAY");
}

}  // namespace
