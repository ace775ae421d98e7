/*
 * Runs a whole Wayland desktop for one test case in a throwaway folder: a session bus, a
 * compositor, the services GNOME needs, and an input client that acts for the user. The
 * constructor brings these up in order, waiting for one to answer before starting what depends on
 * it, and leaves the reason in unavailable_ when the machine lacks something or in error_ when a
 * start failed. Programs go through spawn(), which gives them the session's user and environment
 * and notes their pids in programs_, so that the destructor can end them in reverse. Input travels
 * as text lines to the input client, each answered by a line, except for typing on sway, which is
 * left to wtype. Pictures come from a tool that suits the compositor, but all end in one PPM file
 * and one parser.
 */
#include "desktop.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/listening.h"

namespace qvo::e2e::wl {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTools = QVO_TOOLS_DIR;

// A file that cannot be opened gives an empty string, the same as an empty file, so callers can
// poll with it or paste it into an error message without a check.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same three folders make up the PATH in session_env(), so a program found here is also found
// by execvp in the child, whatever PATH the tests themselves run with.
bool have(const std::string& program) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"})
    if (access((dir + program).c_str(), X_OK) == 0) return true;
  return false;
}

// Reads one line from fd within the limit.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds limit) {
  // Reads byte by byte so that nothing behind the newline is taken from the pipe: the constructor
  // reads two lines in a row, and a byte read ahead would be lost between the calls. The limit
  // covers the whole line, as each poll gets only the time left until one fixed end. Time running
  // out and end of file both give nullopt, and a half-read line is dropped.
  std::string line;
  auto end = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, int(left)) <= 0) return std::nullopt;
    char c;
    if (read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// The condition is asked before the clock, so it is tried at least once even with a limit of zero,
// and once more after the last sleep.
template <typename F>
bool within(std::chrono::milliseconds limit, F done) {
  for (auto end = Clock::now() + limit;; std::this_thread::sleep_for(100ms)) {
    if (done()) return true;
    if (Clock::now() >= end) return false;
  }
}

// evdev key codes of the names the tests type.
int evdev_code(const std::string& name) {
  static const std::map<std::string, int> named = {{"space", 57}, {"Tab", 15},       {"Return", 28},
                                                   {"Escape", 1}, {"BackSpace", 14}, {"Delete", 111},
                                                   {"Alt", 56}};
  // Keys that are neighbours in a row have consecutive codes, so a row needs only the code of its
  // first key. For "e": second row, which starts at 16, offset 2, so 18. Capitals and other signs
  // are in no row and give -1.
  static const char* rows[] = {"1234567890", "qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static const int starts[] = {2, 16, 30, 44};
  if (auto it = named.find(name); it != named.end()) return it->second;
  if (name.size() != 1) return -1;
  // strchr also finds the terminating zero of a row, so the test of name[0] keeps a zero character
  // from passing as a key behind the row's end.
  for (int r = 0; r < 4; r++)
    if (const char* at = std::strchr(rows[r], name[0]); at && name[0]) return starts[r] + int(at - rows[r]);
  return -1;
}

}  // namespace

const char* name_of(Compositor c) {
  switch (c) {
    case Compositor::Sway:
      return "sway";
    case Compositor::Kwin:
      return "kwin";
    case Compositor::Mutter:
      return "mutter";
    case Compositor::GnomeShell:
      return "gnomeshell";
  }
  return "?";
}

// The rectangle is clipped to the picture, so it may reach over an edge: x = -10 and w = 30 looks
// at columns 0 to 19. One that lies wholly outside counts 0.
size_t Picture::count(uint32_t colour, int x, int y, int w, int h) const {
  size_t n = 0;
  for (int j = std::max(y, 0); j < std::min(y + h, height); j++)
    for (int i = std::max(x, 0); i < std::min(x + w, width); i++) n += at(i, j) == colour;
  return n;
}

// The checks that end in unavailable_ come before the folder is made and before any program
// starts, so a case skipped for them leaves nothing behind. From mkdtemp on, a failure goes to
// error_ and the destructor clears away what was made up to there.
Desktop::Desktop(Compositor kind, bool xwayland, int outputs, double scale)
    : kind_(kind), outputs_(outputs), scale_(scale) {
  const char* binary = kind == Compositor::Sway     ? "sway"
                       : kind == Compositor::Kwin   ? "kwin_wayland"
                       : kind == Compositor::Mutter ? "mutter"
                                                    : "gnome-shell";
  if (!have(binary)) {
    unavailable_ = std::string(binary) + " is not installed";
    return;
  }
  if (kind == Compositor::GnomeShell && !have("python3")) {
    unavailable_ = "python3 is not installed (the login manager's stand-in is python3-dbusmock)";
    return;
  }
  if (!have("dbus-daemon")) {
    unavailable_ = "dbus-daemon is not installed";
    return;
  }
  // Compositors refuse root: as root, the tests' own user runs the session.
  if (geteuid() == 0) {
    const char* wanted = getenv("QVO_E2E_USER");
    user_ = wanted && *wanted ? wanted : "qvo-e2e";
    passwd* pw = getpwnam(user_.c_str());
    if (!pw) {
      unavailable_ = "no user " + user_ + " to run the compositor (tests/e2e/wayland/make-user.sh makes it)";
      return;
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
  } else {
    uid_ = geteuid();
    gid_ = getegid();
    if (passwd* pw = getpwuid(uid_)) user_ = pw->pw_name;
  }
  // mkdtemp writes the final name over the six X in place, so this must be a writable array and
  // not a pointer to a literal.
  char dir[] = "/tmp/qvo-wl-XXXXXX";
  if (!mkdtemp(dir)) {
    error_ = "no temporary folder";
    return;
  }
  home_ = dir;
  run_ = home_ + "/run";
  fs::create_directories(run_);
  fs::create_directories(home_ + "/config/qvosaver");
  chmod(home_.c_str(), 0755);
  // The XDG base directory specification wants the runtime folder open to its owner alone, and
  // session_env() hands this one out as XDG_RUNTIME_DIR.
  chmod(run_.c_str(), 0700);
  // chown does not reach into a folder, so each level that was made as root is handed over by
  // itself.
  give(home_);
  give(run_);
  give(home_ + "/config");
  give(home_ + "/config/qvosaver");

  bus_ = "unix:path=" + run_ + "/bus";
  // With --nofork the daemon keeps the pid that start() returns, so stop() reaches the bus itself
  // and not a parent that has already left.
  bus_pid_ = start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus_}).pid;
  if (!wait_for_listener(run_ + "/bus", 10s)) {
    error_ = "the session bus did not start";
    return;
  }
  if (!start_compositor(xwayland)) return;

  // The input client doubles as the check that the compositor is ready.
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    std::vector<std::string> args = {program(std::string(kTools) + "/qvo-wlinput")};
    // The outputs stand side by side, so the client is told the size of the whole row: with
    // outputs of 1000 by 800, two of them give "2000x800".
    if (outputs_ > 1) args.push_back(std::to_string(width_ * outputs_) + "x" + std::to_string(height_));
    input_ = start(args, "", home_ + "/input.err", {}, true);
    auto said = read_line(input_.out, 10s);
    if (said && said->rfind("stream ", 0) == 0) {
      // The client may name its screen cast's PipeWire node before it reports ready: "stream 42"
      // leaves "42" for shot(), and the next line is then the one that has to be "ok". Without
      // such a line stream_node_ stays empty and shot_unavailable() says so for mutter and GNOME
      // Shell.
      stream_node_ = said->substr(7);
      said = read_line(input_.out, 10s);
    }
    if (said && *said == "ok") {
      if (kind_ != Compositor::GnomeShell) return;
      // The shell is ready once its start-up has ended and our probe in it answers.
      auto said_ready = [&] { return probe("Ready") == "true"; };
      auto overview_hidden = [&] {
        auto o = probe("Overview");
        return o && o->rfind("hidden", 0) == 0;
      };
      if (!within(20s, said_ready)) {
        error_ = "GNOME Shell did not finish its start-up (the probe never answered); it said:\n" + log();
        return;
      }
      // GNOME starts in the overview; the user leaves it for the desktop.
      if (!overview_hidden()) command("key 1");  // Escape
      if (!within(5s, overview_hidden)) error_ = "GNOME Shell did not leave the overview";
      return;
    }
    // A client that failed is ended and forgotten before the next try. Emptying input_ matters:
    // the destructor would otherwise close the same descriptor numbers again, and command() would
    // write to a client that is gone.
    input_said_ = said ? *said : "nothing";
    stop(input_.pid);
    close(input_.in);
    close(input_.out);
    input_ = Started{};
    // A compositor that has ended will not answer any later client, so the rest of the 20 s is not
    // waited out. This also reaps it; stop() copes with that, since a failing waitpid counts as
    // done there.
    if (waitpid(compositor_, nullptr, WNOHANG) == compositor_) break;
  }
  error_ = std::string(name_of(kind_)) + " gave no input device: " + input_said_ + "; it said:\n" + log();
}

// Returns false with error_ set. On success wayland_ names a socket that accepts connections. As
// session_env() is built anew for each program, whatever starts after this finds the display by
// itself, and the X11 one too once x_display_ is known.
bool Desktop::start_compositor(bool xwayland) {
  std::string size = std::to_string(width_) + "x" + std::to_string(height_);
  std::string log = home_ + "/compositor.log";
  switch (kind_) {
    case Compositor::Sway: {
      std::string cfg = home_ + "/sway.cfg";
      std::ofstream config(cfg);
      config << (xwayland ? "xwayland enable\n" : "xwayland disable\n");
      // Output i begins at i times the width, which makes the row without gaps that the input
      // client and shot() reckon with.
      for (int i = 0; i < outputs_; i++)
        config << "output HEADLESS-" << i + 1 << " mode " << size << " pos " << i * width_ << " 0 scale "
               << scale_ << "\n";
      config << "default_border none\n"
             // The Xwayland display, for the X11 programs the case starts.
             << (xwayland ? "exec sh -c 'echo $DISPLAY > " + home_ + "/x-display'\n" : "");
      config.close();
      give(cfg);
      // The search below runs until this is no longer empty. It also keeps WAYLAND_DISPLAY out of
      // sway's own environment, as there is no display yet to name.
      wayland_ = "";
      compositor_ = start({"sway", "-c", cfg}, log, log,
                          {"WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1",
                           "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs_)})
                        .pid;
      // sway takes the first free name in its own runtime folder.
      for (auto end = Clock::now() + 10s; Clock::now() < end && wayland_.empty();
           std::this_thread::sleep_for(20ms))
        for (const auto& e : fs::directory_iterator(run_)) {
          // libwayland puts a lock file beside the socket, so "wayland-1.lock" has to be passed
          // over and "wayland-1" taken; the dot tells them apart.
          std::string n = e.path().filename();
          if (n.rfind("wayland-", 0) == 0 && n.find('.') == std::string::npos) wayland_ = n;
        }
      if (wayland_.empty()) {
        error_ = "sway made no Wayland socket; it said:\n" + this->log();
        return false;
      }
      break;
    }
    case Compositor::Kwin: {
      // A copy without the file capability, which this container forbids.
      std::string copy = home_ + "/kwin_wayland";
      fs::copy_file("/usr/bin/kwin_wayland", copy);
      give(copy);
      wayland_ = "wayland-qvo";
      std::vector<std::string> args = {copy,
                                       "--virtual",
                                       "--width",
                                       std::to_string(width_),
                                       "--height",
                                       std::to_string(height_),
                                       "--socket",
                                       wayland_,
                                       "--no-lockscreen",
                                       "--no-global-shortcuts",
                                       "--output-count",
                                       std::to_string(outputs_)};
      if (xwayland) {
        // KWin tells its display only to the programs it starts.
        std::string tell = home_ + "/tell-display.sh";
        // The unnamed stream is closed at the end of the statement, so the script is complete, and
        // no longer open for writing, by the time KWin runs it.
        std::ofstream(tell) << "#!/bin/sh\necho \"$DISPLAY\" > " << home_ << "/x-display\n";
        chmod(tell.c_str(), 0755);
        give(tell);
        args.insert(args.end(), {"--xwayland", tell});
      }
      compositor_ = start(args, log, log,
                          {"KWIN_WAYLAND_NO_PERMISSION_CHECKS=1", "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1"})
                        .pid;
      break;
    }
    case Compositor::Mutter:
    case Compositor::GnomeShell: {
      // Its screen casts go out through PipeWire: the only picture of its output.
      if (have("pipewire") && have("wireplumber") && have("gst-launch-1.0")) {
        // WirePlumber is a client of PipeWire, so it is started only once PipeWire's socket
        // accepts connections. Neither is required: a case without them still runs, as long as it
        // needs no picture.
        start({"pipewire"}, "", home_ + "/pipewire.log");
        if (wait_for_listener(run_ + "/pipewire-0", 10s)) start({"wireplumber"}, "", home_ + "/pipewire.log");
      }
      if (kind_ == Compositor::GnomeShell && !start_gnome_services()) return false;
      wayland_ = kind_ == Compositor::GnomeShell ? "wayland-0" : "wayland-qvo";
      std::vector<std::string> args = {kind_ == Compositor::GnomeShell ? "gnome-shell" : "mutter",
                                       "--headless", "--wayland"};
      for (int m = 0; m < outputs_; m++) args.insert(args.end(), {"--virtual-monitor", size});
      args.insert(args.end(), {"--wayland-display", wayland_});
      if (!xwayland) args.push_back("--no-x11");
      if (kind_ != Compositor::GnomeShell) {
        compositor_ = start(args, log, log).pid;
        break;
      }
      // As on a GNOME session run by systemd, the shell is a unit of the user's
      // manager (org.gnome.Shell@wayland.service), whose stand-in answers for
      // ibus-daemon's unit.
      compositor_ = spawn(args, log, log, {}, false, shell_unit()).pid;
      break;
    }
  }
  // Needed for sway too, although its socket was just found: the file appears when the socket is
  // bound, which is before anyone listens on it.
  if (!wait_for_listener(run_ + "/" + wayland_, 15s)) {
    error_ = std::string(name_of(kind_)) + " made no Wayland socket; it said:\n" + this->log();
    return false;
  }
  if (xwayland && (kind_ == Compositor::Mutter || kind_ == Compositor::GnomeShell)) {
    // mutter starts no program: its display is the one whose lock file holds its process id.
    for (auto end = Clock::now() + 15s; Clock::now() < end && x_display_.empty();
         std::this_thread::sleep_for(50ms))
      for (const auto& e : fs::directory_iterator("/tmp")) {
        // For ".X12-lock", nine characters long, the two in front and the five behind are cut and
        // "12" is left, so the display is ":12". The length must be above 7 for at least one digit
        // to remain. Other X servers on the machine have lock files here as well, hence the
        // comparison with the compositor's pid; atoi skips the blanks that pad the number in the
        // file.
        std::string n = e.path().filename();
        if (n.rfind(".X", 0) == 0 && n.size() > 7 && n.substr(n.size() - 5) == "-lock" &&
            std::atoi(slurp(e.path()).c_str()) == compositor_)
          x_display_ = ":" + n.substr(2, n.size() - 7);
      }
    // ...and X11 programs need its cookie.
    for (const auto& e : fs::directory_iterator(run_))
      if (std::string(e.path().filename()).rfind(".mutter-Xwaylandauth", 0) == 0) x_authority_ = e.path();
  } else if (xwayland) {
    std::string file = home_ + "/x-display";
    for (auto end = Clock::now() + 15s; Clock::now() < end && x_display_.empty();
         std::this_thread::sleep_for(50ms)) {
      std::string s = slurp(file);
      // The shell creates the file before echo writes to it, so an early look may find it empty.
      // The newline at the end shows that the whole name has arrived, and is not part of it.
      if (!s.empty() && s.back() == '\n') x_display_ = s.substr(0, s.size() - 1);
    }
    if (x_display_.empty()) {
      error_ = std::string(name_of(kind_)) + " named no Xwayland display";
      return false;
    }
  }
  return true;
}

// Relies only on what was set, so it also fits a constructor that returned early. The input client
// is in programs_ too; when the loop comes to it, and to the finished programs of run(), stop()
// sees that they are reaped and returns at once.
Desktop::~Desktop() {
  if (input_.pid) {
    close(input_.in);
    close(input_.out);
    stop(input_.pid);
  }
  // The session's programs, then the compositor, then the bus: the reverse of their start.
  for (auto it = programs_.rbegin(); it != programs_.rend(); ++it) stop(*it);
  if (!unit_slice_.empty()) {
    // What the shell started outside its process group, then the groups.
    std::string unit =
        unit_slice_ + "/user@" + std::to_string(uid_) + ".service/org.gnome.Shell@wayland.service";
    // Writing 1 to cgroup.kill makes the kernel kill everything in the group, including processes
    // that left the shell's process group and so escape kill(-pid).
    std::ofstream(unit + "/cgroup.kill") << "1";
    // A group cannot be removed while dying processes are still in it, and rmdir then says EBUSY,
    // so that one error is tried again for up to 2 s. The folders go from the inside out, because
    // a group that still holds another cannot be removed either.
    for (auto end = Clock::now() + 2s; rmdir(unit.c_str()) != 0 && errno == EBUSY && Clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    rmdir(fs::path(unit).parent_path().c_str());
    rmdir(unit_slice_.c_str());
  }
  if (!home_.empty() && !getenv("QVO_E2E_KEEP")) {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
}

// The control group of the user's unit for the shell, made as systemd would
// make it: a slice of the case's own, holding the user's manager and in it
// the shell's unit. Empty when this user cannot make control groups: the
// shell then lives where the tests do, and forks ibus-daemon itself unless
// that is a unit of a user's manager too.
std::string Desktop::shell_unit() {
  if (geteuid() != 0) return "";
  // On hosts that run both versions side by side, the version 2 tree is mounted under "unified".
  // The file system's type is asked because the first path exists there as well, but is not a
  // version 2 tree.
  for (const char* root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    struct statfs f {};
    if (statfs(root, &f) != 0 || f.f_type != CGROUP2_SUPER_MAGIC) continue;
    // The slice takes the name of the temporary folder, so cases that run at once do not meet:
    // /tmp/qvo-wl-abc123 gives /sys/fs/cgroup/qvo-wl-abc123.slice.
    std::string slice = std::string(root) + "/" + fs::path(home_).filename().string() + ".slice";
    std::string unit = slice + "/user@" + std::to_string(uid_) + ".service/org.gnome.Shell@wayland.service";
    std::error_code e;
    // True only when the folder was really created, so unit_slice_, which the destructor kills and
    // removes, never names a group that was there before.
    if (fs::create_directories(unit, e)) {
      unit_slice_ = slice;
      return unit;
    }
  }
  std::ofstream(home_ + "/compositor.log", std::ios::app)
      << "(the tests: no control group for the shell's unit; it may fork ibus-daemon itself)\n";
  return "";
}

std::string Desktop::log() const { return slurp(home_ + "/compositor.log"); }

// A log that does not exist yet counts as empty. On an error file_size returns the largest value
// of its type, which must not get out as a size.
size_t Desktop::log_size() const {
  std::error_code e;
  size_t n = fs::file_size(home_ + "/compositor.log", e);
  return e ? 0 : n;
}

// What a GNOME session has around the shell, where it matters to the cases,
// from python3-dbusmock: the login manager and display manager on a "system"
// bus of the session's own (any bus will do), from which the shell learns its
// session and that it may lock; on the session bus, GNOME's session manager,
// which holds the inhibitors.
bool Desktop::start_gnome_services() {
  // Set before anything is started on it: from here on session_env() carries this address, so
  // "--system" in the calls below means this bus and not the machine's own.
  system_bus_ = "unix:path=" + run_ + "/system-bus";
  start({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + system_bus_});
  if (!wait_for_listener(run_ + "/system-bus", 10s)) {
    error_ = "the system bus did not start";
    return false;
  }
  std::string template_file = home_ + "/session-manager.py";
  fs::copy_file(fs::path(QVO_GNOME_DIR) / "session-manager.py", template_file);
  give(template_file);
  std::string err = home_ + "/services.log";
  start({"python3", "-m", "dbusmock", "--system", "--template", "logind"}, err, err);
  start({"python3", "-m", "dbusmock", "--system", "org.gnome.DisplayManager",
         "/org/gnome/DisplayManager/Manager", "org.gnome.DisplayManager.Manager"},
        err, err);
  start({"python3", "-m", "dbusmock", "--template", template_file}, err, err);
  // The user's systemd manager, on the session bus, with ibus-daemon as its
  // service: else the shell forks ibus-daemon itself and runs JavaScript in the
  // child, which may wait forever for a lock another thread held at the fork.
  start({"python3", "-m", "dbusmock", "--session", "--template", "systemd"}, err, err);
  // A call to a service that is not up yet fails, so repeating it both waits for the service and
  // does the work. The list is taken by value because "gdbus" is put in front of it.
  auto retried = [&](std::vector<std::string> call) {
    call.insert(call.begin(), "gdbus");
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(100ms))
      if (run(call) == 0) return true;
    return false;
  };
  const std::string mock = "org.freedesktop.DBus.Mock.";
  // The first failure ends the chain. The IsInhibited call is there only for its success, which
  // shows that the session manager answers; what it says is not looked at.
  bool up =
      // The session the shell runs in (XDG_SESSION_ID), active on its seat.
      retried({"call", "--system", "-d", "org.freedesktop.login1", "-o", "/org/freedesktop/login1", "-m",
               mock + "AddSession", "qvo", "seat0", std::to_string(uid_), user_, "true"}) &&
      retried({"call", "--system", "-d", "org.gnome.DisplayManager", "-o",
               "/org/gnome/DisplayManager/Manager", "-m", mock + "AddProperty",
               "org.gnome.DisplayManager.Manager", "Version", "<'43.0'>"}) &&
      retried({"call", "--session", "-d", "org.gnome.SessionManager", "-o", "/org/gnome/SessionManager", "-m",
               "org.gnome.SessionManager.IsInhibited", "8"}) &&
      retried({"call", "--session", "-d", "org.freedesktop.systemd1", "-o", "/org/freedesktop/systemd1", "-m",
               mock + "AddMockUnit", "org.freedesktop.IBus.session.GNOME.service"});
  if (!up) {
    error_ = "the GNOME services' stand-ins did not start: " + slurp(err) + slurp(home_ + "/tools.err");
    return false;
  }
  // GNOME's own screen saver proxy, as in every GNOME session: it holds
  // org.freedesktop.ScreenSaver and puts the inhibitions that browsers take
  // there into the session manager's list.
  start({"/usr/libexec/gsd-screensaver-proxy"}, err, err);
  // The proxy offers nothing to configure, so the bus is asked who owns the name; that fails until
  // the proxy has taken it.
  if (!retried({"call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus", "-m",
                "org.freedesktop.DBus.GetNameOwner", "org.freedesktop.ScreenSaver"})) {
    error_ = "GNOME's screen saver proxy did not start: " + slurp(err);
    return false;
  }
  // Our probe, the only extension, enabled before the shell starts.
  fs::path probe = fs::path(home_) / ".local/share/gnome-shell/extensions/qvo-probe@qvosaver.test";
  fs::create_directories(probe);
  for (const char* f : {"metadata.json", "extension.js"})
    fs::copy_file(fs::path(QVO_GNOME_DIR) / "probe" / f, probe / f);
  // create_directories made the folders in between as root, so each one up to, but not including,
  // home_ is handed over. Otherwise the user's programs could not write to their own .local/share.
  for (fs::path p = probe; p.string().size() > home_.size(); p = p.parent_path()) give(p);
  for (const auto& f : fs::directory_iterator(probe)) give(f.path());
  // A plain backdrop: GNOME's picture is WebP, for which Debian 12 has no
  // loader (a WARNING at every start), and plain is easy to tell from ours.
  const std::vector<std::vector<std::string>> settings = {
      {"org.gnome.shell", "enabled-extensions", "['qvo-probe@qvosaver.test']"},
      {"org.gnome.desktop.background", "picture-options", "none"},
      {"org.gnome.desktop.screensaver", "picture-options", "none"},
  };
  // These run with the case's HOME and XDG_CONFIG_HOME, so the settings stay in its folder and do
  // not touch those of the person running the tests.
  for (const auto& s : settings)
    if (run({"gsettings", "set", s[0], s[1], s[2]}) != 0) {
      error_ = "gsettings failed: " + slurp(home_ + "/tools.err");
      return false;
    }
  return true;
}

// Gives what the program printed, or nullopt when it failed or took over 20 s, so an empty answer
// and a failure stay apart. The atomic counter gives each call a file of its own, even when
// threads call at the same time.
std::optional<std::string> Desktop::output(const std::vector<std::string>& args) {
  static std::atomic<int> n{0};
  std::string file = home_ + "/output-" + std::to_string(++n);
  pid_t pid = start(args, file, home_ + "/tools.err").pid;
  int status = -1;
  for (auto end = Clock::now() + 20s; Clock::now() < end; std::this_thread::sleep_for(5ms))
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  // The status still being -1 means that waitpid never delivered one, so the program is still
  // running and has to be ended.
  if (status == -1) stop(pid);
  std::string said = slurp(file);
  unlink(file.c_str());
  if (status != 0) return std::nullopt;
  return said;
}

std::optional<std::string> Desktop::probe(const std::string& method, const std::string& arg) {
  std::vector<std::string> call = {"dbus-send",
                                   "--session",
                                   "--print-reply=literal",
                                   "--dest=org.gnome.Shell",
                                   "/org/qvosaver/Probe",
                                   "org.qvosaver.Probe." + method};
  // Handed to dbus-send as it is, so the caller writes it in that program's own form with the type
  // in front, as in "string:abc".
  if (!arg.empty()) call.push_back(arg);
  auto said = output(call);
  if (!said) return std::nullopt;
  // dbus-send sets the literal answer off with spaces, a boolean as a word.
  std::string& t = *said;
  // An answer "   boolean true" with a newline loses its three leading blanks, then the newline,
  // and for Ready the eight characters of "boolean ", which leaves "true". For other methods the
  // word stays, since it could be part of their text. An answer of blanks alone becomes empty.
  size_t first = t.find_first_not_of(' ');
  t.erase(0, first == std::string::npos ? t.size() : first);
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  if (method == "Ready" && t.rfind("boolean ", 0) == 0) t.erase(0, 8);
  return t;
}

// "qvo" is the session's id as start_gnome_services() gave it to AddSession, and the shell gets
// the same one as XDG_SESSION_ID; the three have to agree.
bool Desktop::lock_session() {
  return run({"gdbus", "call", "--system", "-d", "org.freedesktop.login1", "-o",
              "/org/freedesktop/login1/session/qvo", "-m", "org.freedesktop.login1.Session.Lock"}) == 0;
}

bool Desktop::unlock_session() {
  return run({"gdbus", "call", "--system", "-d", "org.freedesktop.login1", "-o",
              "/org/freedesktop/login1/session/qvo", "-m", "org.freedesktop.login1.Session.Unlock"}) == 0;
}

std::string Desktop::program(const std::string& path) {
  // The build folder may be closed to the user (a checkout under /root): a copy of
  // the program in the user's folder, and of the driver modules it opens from
  // beside its own folder.
  std::string name = fs::path(path).filename();
  // The copy is made on the first call and found again on later ones. It goes by file name alone,
  // so two programs of the same name in different folders must not be used in one case.
  std::string copy = home_ + "/bin/" + name;
  std::error_code e;
  if (!fs::exists(copy, e)) {
    fs::create_directories(home_ + "/bin");
    give(home_ + "/bin");
    fs::copy_file(path, copy, e);
    give(copy);
    fs::path modules = fs::path(path).parent_path() / QVO_DRIVER_RELDIR;
    if (fs::is_directory(modules, e)) {
      // The modules must lie in the same place relative to the copy as they do relative to the
      // original. The path is normalised because the loop below climbs it with parent_path(),
      // which cuts names off the text and would be misled by a ".." left in it.
      fs::path there = fs::weakly_canonical(fs::path(home_) / "bin" / QVO_DRIVER_RELDIR);
      fs::create_directories(there, e);
      fs::copy(modules, there, fs::copy_options::recursive | fs::copy_options::overwrite_existing, e);
      for (fs::path p = there; p.string().size() > home_.size(); p = p.parent_path()) give(p);
      for (const auto& f : fs::directory_iterator(there, e)) give(f.path());
    }
  }
  return copy;
}

// Does nothing when the tests do not run as root, as the files then belong to the right user
// already. It covers only the path itself, not what is inside, and a failure is reported but does
// not stop the case.
void Desktop::give(const std::string& path) const {
  if (geteuid() == 0 && chown(path.c_str(), uid_, gid_) != 0) std::perror(path.c_str());
}

// The clock is asked first, so unlike within(), a limit of zero returns false without looking.
bool Desktop::wait_for_file(const std::string& path, std::chrono::milliseconds limit) const {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (access(path.c_str(), F_OK) == 0) return true;
  return false;
}

bool Desktop::wait_for_listener(const std::string& path, std::chrono::milliseconds limit) const {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
    if (qvotest::accepts(path)) return true;
  return false;
}

// Built anew for each program, so it grows with the session: a display or bus that is not known
// yet is left out rather than set to nothing. spawn() clears the environment first, so this list
// and the caller's additions are all a child sees.
std::vector<std::string> Desktop::session_env() const {
  std::vector<std::string> env = {
      "HOME=" + home_,
      "USER=" + user_,
      "LOGNAME=" + user_,
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "LANG=C.UTF-8",
      "XDG_RUNTIME_DIR=" + run_,
      "XDG_CONFIG_HOME=" + home_ + "/config",
      "DBUS_SESSION_BUS_ADDRESS=" + bus_,
      "XDG_SESSION_TYPE=wayland",
  };
  if (kind_ == Compositor::GnomeShell)
    env.insert(env.end(), {"XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_DESKTOP=gnome", "XDG_SESSION_ID=qvo"});
  if (!system_bus_.empty()) env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_bus_);
  if (!wayland_.empty()) env.push_back("WAYLAND_DISPLAY=" + wayland_);
  if (!x_display_.empty()) env.push_back("DISPLAY=" + x_display_);
  if (!x_authority_.empty()) env.push_back("XAUTHORITY=" + x_authority_);
  return env;
}

Started Desktop::start(const std::vector<std::string>& args, const std::string& out, const std::string& err,
                       const std::vector<std::string>& env, bool pipes) {
  return spawn(args, out, err, env, pipes, "");
}

Started Desktop::spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
                       const std::vector<std::string>& env, bool pipes, const std::string& cgroup) {
  int to[2] = {-1, -1}, from[2] = {-1, -1};
  // Close-on-exec keeps other programs started meanwhile from inheriting these ends; one that did
  // would hold the pipe open, and its reader would never see the end of file. The copies that dup2
  // makes on 0 and 1 do not have the flag and survive the exec.
  if (pipes && (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0)) return {};
  std::vector<std::string> all = session_env();
  // The caller's entries come last, and putenv replaces an earlier one of the same name, so they
  // win over the session's.
  all.insert(all.end(), env.begin(), env.end());
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // The child leads a process group numbered by its own pid, which lets stop() reach its
    // children with kill(-pid).
    setpgid(0, 0);
    int null = open("/dev/null", O_RDWR);
    auto into = [&](const std::string& file, int fd) {
      // Opened before the change of user. Appending matters because several programs, or both
      // streams of one, share a log through separate descriptors and would otherwise write over
      // each other.
      int f = file.empty() ? null : open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(f < 0 ? null : f, fd);
    };
    dup2(pipes ? to[0] : null, 0);
    if (pipes)
      dup2(from[1], 1);
    else
      into(out, 1);
    into(err, 2);
    // Into its control group while still root.
    if (!cgroup.empty()) {
      // A "0" written to cgroup.procs moves the writing process itself. Doing it here, before the
      // exec, puts whatever the program forks later into the group too. The exit codes tell the
      // failures apart: 124 here, 125 for a lost parent, 126 for user or folder, 127 for the exec.
      int procs = open((cgroup + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
      if (procs < 0 || write(procs, "0", 1) != 1) _exit(124);
      close(procs);
    }
    if (geteuid() == 0) {
      // The groups go first: once the user id has changed, the process no longer has the right to
      // change them.
      if (initgroups(user_.c_str(), gid_) != 0 || setresgid(gid_, gid_, gid_) != 0 ||
          setresuid(uid_, uid_, uid_) != 0)
        _exit(126);
    }
    // Set after the change of user, which clears it: nothing outlives a run that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The signal is sent only for a parent that dies after the call above; one that died before it
    // shows in a changed parent id. Linux counts the thread that forked as the parent here, so a
    // program lives no longer than the thread that started it.
    if (getppid() != parent) _exit(125);
    if (chdir(home_.c_str()) != 0) _exit(126);
    clearenv();
    // putenv keeps the pointer and copies nothing, so the strings must stay in place until the
    // exec; they do, as this list belongs to the whole function.
    for (const std::string& e : all) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  Started s;
  s.pid = pid;
  if (pipes) {
    close(to[0]);
    close(from[1]);
    s.in = to[1];
    s.out = from[0];
  }
  // When fork fails the pid is -1 and is not listed; stop() ignores such a value. The lock lets
  // several threads start programs at once, but the destructor walks the list without it, so by
  // then no thread may still be starting any.
  if (pid > 0) {
    std::lock_guard<std::mutex> hold(lock_);
    programs_.push_back(pid);
  }
  return s;
}

void Desktop::stop(pid_t pid) {
  if (pid <= 0) return;
  // A negative result means that the pid is no longer our child, because it was reaped earlier.
  // Returning then is what keeps the signals below from hitting an unrelated process that has
  // since been given the number.
  auto reaped = [&] {
    pid_t r = waitpid(pid, nullptr, WNOHANG);
    return r == pid || r < 0;
  };
  if (reaped()) return;
  // The group may not exist yet if the child has not reached setpgid, so the pid is signalled by
  // itself as well.
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  for (auto end = Clock::now() + 2s; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (reaped()) {
      kill(-pid, SIGKILL);  // what it started
      return;
    }
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Gives the program's exit code, 128 when a signal ended it, and -1 when it was stopped for taking
// too long. spawn()'s own codes, 124 to 127, come through as well, so 127 usually means that the
// program was not found.
int Desktop::run(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  pid_t pid = start(args, "", home_ + "/tools.err").pid;
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  stop(pid);
  return -1;
}

// The shell is there to expand the socket's name, which sway chooses; the star therefore stands
// outside the quotes. The command becomes part of the shell's text, so the caller has to quote
// whatever the shell would change. With exec, the pid that run() watches is swaymsg's own.
int Desktop::sway(const std::string& command) {
  return run({"sh", "-c", "exec swaymsg -s \"$XDG_RUNTIME_DIR\"/sway-ipc.*.sock " + command});
}

// One line out, one line back. An empty result means success and anything else is the reason for a
// failure, which is why the callers test with empty().
std::string Desktop::command(const std::string& line) {
  if (!input_.pid) return "no input client";
  std::string l = line + "\n";
  if (write(input_.in, l.data(), l.size()) != ssize_t(l.size())) return "the input client went away";
  auto said = read_line(input_.out, 60s);
  if (!said) return "the input client did not answer";
  return *said == "ok" ? "" : *said;
}

bool Desktop::type(const std::string& letters, int ms_apart) {
  // A fresh wtype keyboard may drop its first key unless it waits a moment.
  if (kind_ == Compositor::Sway) {
    std::vector<std::string> args = {"wtype", "-s", "300"};
    if (ms_apart > 0) args.insert(args.end(), {"-d", std::to_string(ms_apart)});
    args.push_back(letters);
    // The limit grows with the text: 20 letters at 100 ms apart get 10 s and 2 s more.
    return run(args, 10s + letters.size() * 1ms * ms_apart) == 0;
  }
  return command("type " + letters + " " + std::to_string(ms_apart)).empty();
}

bool Desktop::keys(const std::vector<std::string>& names) {
  if (kind_ == Compositor::Sway) {
    std::vector<std::string> args = {"wtype", "-s", "300"};
    for (const std::string& n : names) {
      args.insert(args.end(), {"-k", n, "-s", "50"});
    }
    return run(args) == 0;
  }
  for (const std::string& n : names) {
    // "Alt+Tab": the first held while the second is typed.
    if (size_t plus = n.find('+'); plus != std::string::npos && plus > 0) {
      // For "Alt+Tab" the plus is at 3, so "hold 56" goes out first and "key 15" follows below.
      int held = evdev_code(n.substr(0, plus));
      if (held < 0 || !command("hold " + std::to_string(held)).empty()) return false;
    }
    // The name behind the plus, or the whole of it when there is none. A lone "+" is taken whole
    // as well; it has no code in the tables, so the call returns false.
    int code = evdev_code(n.substr(n.find('+') == std::string::npos || n == "+" ? 0 : n.find('+') + 1));
    if (code < 0 || !command("key " + std::to_string(code)).empty()) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Returns a moment by which the compositor has been given the key, for measuring what follows. The
// name is checked first, so one without a code is refused on sway too, where the code itself is
// not used.
std::optional<Clock::time_point> Desktop::key(const std::string& name, bool new_keyboard) {
  int code = evdev_code(name);
  if (code < 0) return std::nullopt;
  // Looks every millisecond, since on sway the moment of the exit is the result. True only for an
  // exit with 0, not for a signal or for time running out.
  auto ended = [](pid_t pid) {
    int status = 0;
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(1ms))
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return false;
  };
  if (kind_ == Compositor::Sway) {
    // wtype's keyboard is made, waits, types and goes: the key is in by its end.
    pid_t pid = start({"wtype", "-s", "300", "-k", name}, "", home_ + "/tools.err").pid;
    if (!ended(pid)) return std::nullopt;
    return Clock::now();
  }
  if (!new_keyboard) {
    if (!command("key " + std::to_string(code)).empty()) return std::nullopt;
    return Clock::now();
  }
  Started k =
      start({program(std::string(kTools) + "/qvo-wlinput"), "keyboard"}, "", home_ + "/tools.err", {}, true);
  std::optional<Clock::time_point> given;
  std::string line = "key " + std::to_string(code) + "\n";
  // The first "ok" says that the new keyboard is there, the second that the key went in, and the
  // clock is read right behind it. An answer that did not come is nullopt, which is not equal to
  // "ok" and leaves the result empty.
  if (read_line(k.out, 10s) == "ok" && write(k.in, line.data(), line.size()) == ssize_t(line.size()) &&
      read_line(k.out, 10s) == "ok")
    given = Clock::now();
  // The end of its input is the client's sign to leave. It is stopped only if it does not do so
  // with 0 within 10 s.
  close(k.in);
  close(k.out);
  if (!ended(k.pid)) stop(k.pid);
  return given;
}

bool Desktop::move_to(int x, int y) {
  return command("moveto " + std::to_string(x) + " " + std::to_string(y)).empty();
}
bool Desktop::move_by(int dx, int dy) {
  return command("move " + std::to_string(dx) + " " + std::to_string(dy)).empty();
}
bool Desktop::click(const std::string& button) { return command("click " + button).empty(); }
bool Desktop::press(const std::string& button) { return command("press " + button).empty(); }
bool Desktop::release(const std::string& button) { return command("release " + button).empty(); }

bool Desktop::start_bystander(bool echo) {
  bystander_file_ = home_ + "/typed";
  std::string script = home_ + "/bystander.sh";
  // Raw mode passes each byte on at once instead of holding it until Return, so the file grows
  // with every key. The file itself is created by the redirection, which shows that the terminal
  // has run the script.
  std::ofstream(script) << "#!/bin/sh\nstty raw" << (echo ? "" : " -echo") << "\nexec cat > "
                        << bystander_file_ << "\n";
  chmod(script.c_str(), 0755);
  give(script);
  std::string err = home_ + "/bystander.err";
  if (kind_ == Compositor::Sway)
    start({"foot", script}, "", err);
  else
    start({"weston-terminal", "--shell=" + script}, "", err);
  if (!wait_for_file(bystander_file_, 15s)) return false;
  // Until its window has the keyboard, keys go nowhere.
  for (auto end = Clock::now() + 15s; Clock::now() < end;) {
    type("x", 0);
    for (auto seen = Clock::now() + 1s; Clock::now() < seen; std::this_thread::sleep_for(20ms))
      if (fs::file_size(bystander_file_) > 0) {
        // More than one "x" may have been typed before the first was seen, so late ones get time
        // to arrive before the base is taken. If three arrived the base is 3, and a file of 8
        // bytes later means 5 received.
        std::this_thread::sleep_for(300ms);
        bystander_base_ = fs::file_size(bystander_file_);
        return true;
      }
  }
  return false;
}

// Counts bytes and not keys: a key for which the terminal sends an escape sequence, such as
// Delete, adds several.
size_t Desktop::keys_received() const {
  std::error_code e;
  size_t n = fs::file_size(bystander_file_, e);
  return e ? 0 : n - bystander_base_;
}

// Gives the reason why there can be no picture, or nothing when shot() may be tried.
std::string Desktop::shot_unavailable() const {
  if (kind_ == Compositor::Sway && !have("grim")) return "grim is not installed";
  if ((kind_ == Compositor::Mutter || kind_ == Compositor::GnomeShell) && stream_node_.empty())
    return std::string("no screen cast of ") + name_of(kind_) + "'s output (PipeWire)";
  return "";
}

std::optional<Picture> Desktop::shot() {
  if (!shot_unavailable().empty()) return std::nullopt;
  std::string file = home_ + "/shot.ppm";
  // The last picture goes first, so a tool that fails without writing cannot leave it to be taken
  // for the new one.
  unlink(file.c_str());
  if (kind_ == Compositor::Mutter || kind_ == Compositor::GnomeShell) {
    // One frame of the screen cast, as raw RGB.
    int rc = run({"gst-launch-1.0", "-q", "pipewiresrc", "path=" + stream_node_, "num-buffers=1", "!",
                  "videoconvert", "!", "video/x-raw,format=RGB", "!", "filesink", "location=" + file});
    std::string data = slurp(file);
    // The raw frame carries no size of its own, so its length is the only check: an output of 1000
    // by 800 must give exactly 2400000 bytes. With a P6 header in front it then goes through the
    // same parser as the other tools' files.
    if (rc != 0 || data.size() != size_t(width_) * outputs_ * height_ * 3) return std::nullopt;
    data = "P6\n" + std::to_string(width_ * outputs_) + " " + std::to_string(height_) + "\n255\n" + data;
    std::ofstream(file, std::ios::binary) << data;
  } else {
    int rc = kind_ == Compositor::Sway
                 ? run({"grim", "-t", "ppm", file})
                 : run({program(std::string(kTools) + "/qvo-kwinshot"), "0", "0",
                        std::to_string(width_ * outputs_), std::to_string(height_), file});
    if (rc != 0) return std::nullopt;
  }
  if (getenv("QVO_E2E_KEEP")) fs::copy_file(file, home_ + "/shot-" + std::to_string(++shots_) + ".ppm");
  std::string data = slurp(file);
  std::istringstream in(data);
  std::string magic;
  int w = 0, h = 0, max = 0;
  in >> magic >> w >> h >> max;
  // Exactly one blank character stands between the 255 and the pixels, and the extraction stops
  // before it. For "P6", "1000 800" and "255" on a line each, the pixels begin at byte 16. A
  // header that did not parse leaves a zero among the numbers, and the test below returns before
  // the offset is used.
  in.get();
  size_t at = size_t(in.tellg());
  if (magic != "P6" || w <= 0 || h <= 0 || max != 255 || data.size() < at + size_t(w) * h * 3)
    return std::nullopt;
  Picture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(size_t(w) * h);
  const auto* b = reinterpret_cast<const unsigned char*>(data.data() + at);
  // Red goes highest, so the bytes 0x12, 0x34, 0x56 become 0x123456, the form in which count()
  // takes its colour.
  for (size_t i = 0; i < p.pixels.size(); i++)
    p.pixels[i] = uint32_t(b[3 * i]) << 16 | b[3 * i + 1] << 8 | b[3 * i + 2];
  return p;
}

}  // namespace qvo::e2e::wl
