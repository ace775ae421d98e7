// A real Wayland desktop for one test: sway, KWin or mutter, headless, run as
// an unprivileged user (compositors refuse root) with a runtime folder and a
// session bus of their own, and the means to use it as a person does: keys,
// the pointer, screenshots, programs started in the session. Everything
// started is stopped again on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qvo::e2e::wl {

enum class Compositor { Sway, Kwin, Mutter, GnomeShell };
const char* name_of(Compositor c);
inline void PrintTo(Compositor c, std::ostream* os) { *os << name_of(c); }

struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, row by row
  uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
  size_t count(uint32_t colour, int x, int y, int w, int h) const;
};

struct Started {
  pid_t pid = 0;
  int in = -1, out = -1;  // its stdin and stdout when asked for
};

class Desktop {
 public:
  // xwayland: the compositor offers X11 programs an Xwayland server, whose
  // display display() names. outputs: monitors of width() x height() each, side
  // by side from the left, the first at the origin. scale: sway's output scale
  // (the others keep 1).
  explicit Desktop(Compositor kind, bool xwayland = false, int outputs = 1, double scale = 1);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Why the desktop cannot run on this machine (a reason to skip), or empty.
  const std::string& unavailable() const { return unavailable_; }
  // Why it failed to start although it could, or empty.
  const std::string& error() const { return error_; }
  bool ok() const { return unavailable_.empty() && error_.empty(); }

  Compositor kind() const { return kind_; }
  pid_t compositor_pid() const { return compositor_; }
  const std::string& home() const { return home_; }  // the user's folder and working folder
  const std::string& display() const { return x_display_; }
  int width() const { return width_; }  // of one output
  int outputs() const { return outputs_; }
  int height() const { return height_; }
  const std::string& bus() const { return bus_; }  // the session bus's address
  // Until a server listens on the Unix socket at path.
  bool wait_for_listener(const std::string& path, std::chrono::milliseconds limit) const;
  std::string log() const;  // what the compositor said
  size_t log_size() const;  // so far, to read what came after a point

  // A program of the build, where the user can run it.
  std::string program(const std::string& path);
  // A file or folder the test made, handed to the user.
  void give(const std::string& path) const;
  // A program in the session, in home(), as the user; stdout and stderr into
  // the files named (or nowhere), env added to the session's.
  Started start(const std::vector<std::string>& args, const std::string& out = "",
                const std::string& err = "", const std::vector<std::string>& env = {}, bool pipes = false);
  void stop(pid_t pid);
  // A command to sway over its socket (swaymsg); its exit code.
  int sway(const std::string& command);
  // Runs a program to its end; its exit code, or -1 when it did not end in time.
  int run(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // A native terminal running `cat` in raw mode into a file: every key it gets
  // is one byte there, and shown on the screen when echo. Waits until a key
  // typed reaches it.
  bool start_bystander(bool echo = false);
  size_t keys_received() const;  // by the bystander

  // Input. Keys by name: a letter or digit, "space", "Tab", "Return", "Escape".
  bool type(const std::string& letters, int ms_apart);  // letters, digits
  bool keys(const std::vector<std::string>& names);
  // One key, from the keyboard the desktop has had since it started or from
  // one that comes for it now (on sway always the latter: wtype); the moment
  // the compositor had it, or nullopt.
  std::optional<std::chrono::steady_clock::time_point> key(const std::string& name, bool new_keyboard);
  bool move_to(int x, int y);
  bool move_by(int dx, int dy);
  bool click(const std::string& button = "left");
  bool press(const std::string& button = "left");  // held until release
  bool release(const std::string& button = "left");

  // The output as it is on the screen; empty when it cannot be taken here.
  std::optional<Picture> shot();
  std::string shot_unavailable() const;

  // GNOME Shell only. What the shell knows, from our probe in it (see
  // gnome/probe/extension.js): the answer of one of its methods, with an
  // argument when it takes one; nullopt when it did not answer.
  std::optional<std::string> probe(const std::string& method, const std::string& arg = "");
  // The login manager asks the session to lock, as `loginctl lock-session` does.
  bool lock_session();
  bool unlock_session();
  // The output of a program run to its end, or nullopt when it failed.
  std::optional<std::string> output(const std::vector<std::string>& args);

 private:
  std::string command(const std::string& line);
  bool start_compositor(bool xwayland);
  bool start_gnome_services();
  std::string shell_unit();
  Started spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err,
                const std::vector<std::string>& env, bool pipes, const std::string& cgroup);
  bool wait_for_file(const std::string& path, std::chrono::milliseconds limit) const;
  std::vector<std::string> session_env() const;

  Compositor kind_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string user_;
  std::string home_, run_, unavailable_, error_, wayland_, bus_, system_bus_, x_display_, x_authority_;
  int width_ = 1280, height_ = 800, outputs_ = 1;
  double scale_ = 1;
  pid_t bus_pid_ = 0, compositor_ = 0;
  Started input_;
  std::string input_said_, stream_node_;
  std::string unit_slice_;  // the control groups made for the shell's unit
  std::mutex lock_;         // programs start from the case's threads too
  std::vector<pid_t> programs_;
  std::string bystander_file_;
  size_t bystander_base_ = 0;
  int shots_ = 0;  // kept with QVO_E2E_KEEP, for a look at what went wrong
};

}  // namespace qvo::e2e::wl
