#include "kernel/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "kernel/runtime.h"

namespace qvo {
namespace {

// The folder for the lock: the user's private runtime folder, else the profile folder.
std::string lock_folder() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) return run;
  std::string base;
  if (const char* cfg = std::getenv("XDG_CONFIG_HOME"); cfg && *cfg) {
    base = cfg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    return {};
  }
  mkdir(base.c_str(), 0700);
  base += "/qvosaver";
  mkdir(base.c_str(), 0700);
  return base;
}

// The display the program runs on, as a file-name part.
std::string display_tag() {
  std::string name = driver().name;
  if (name == "x11") {
    const char* d = std::getenv("DISPLAY");
    name += d ? d : "";
  }
  for (char& c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) c = '_';
  }
  return name;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& programName) {
  std::string folder = lock_folder();
  if (folder.empty()) return;
  std::string path = folder + "/" + programName + "-" + display_tag() + ".lock";
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    previous_ = errno == EWOULDBLOCK;
    close(fd_);
    fd_ = -1;
  }
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace qvo
