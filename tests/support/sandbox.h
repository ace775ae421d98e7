// A private folder for one test: the profile, the lock and the photos live there,
// so a test never touches the user's own files.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qvotest {

class Sandbox {
 public:
  Sandbox() {
    char pattern[] = "/tmp/qvotest-XXXXXX";
    dir_ = mkdtemp(pattern);
    std::filesystem::create_directories(dir_ + "/config/qvosaver");
    std::filesystem::create_directories(dir_ + "/run");
    std::filesystem::create_directories(dir_ + "/photos");
    setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
    // Nothing reaches the desktop's session bus; a test that wants a bus starts its own.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_ + "/photos");
  }
  ~Sandbox() {
    std::filesystem::current_path(old_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& dir() const { return dir_; }
  std::string profile_path() const { return dir_ + "/config/qvosaver/win.ini"; }
  std::string photos() const { return dir_ + "/photos"; }

  void write_profile(const std::string& text) const { write(profile_path(), text); }
  std::string profile() const { return read(profile_path()); }
  bool has_profile() const { return std::filesystem::exists(profile_path()); }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
  std::filesystem::path old_;
};

}  // namespace qvotest
