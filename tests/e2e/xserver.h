// A private X server for one test: Xvfb on a display it picks itself, and on
// request openbox on it. Everything started is stopped again on destruction.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qvo::e2e {

struct ServerOptions {
  bool window_manager = false;     // start openbox and wait until it manages the screen
  std::vector<std::string> extra;  // more Xvfb arguments, e.g. {"-extension", "MIT-SHM"}
};

class XServer {
 public:
  explicit XServer(const ServerOptions& options);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N", also put into DISPLAY
  pid_t server_pid() const { return server_; }
  const std::string& error() const { return error_; }

 private:
  pid_t server_ = 0, wm_ = 0;
  std::string display_, error_, home_;
};

// The options the test run asks for: QVO_E2E_WM=openbox runs every case under openbox.
ServerOptions default_options();
bool under_window_manager();

}  // namespace qvo::e2e
