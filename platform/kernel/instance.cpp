// The lock files: "<program>-<display>.lock" in the user's runtime folder and in
// the profile's folder, always in that order, and in /tmp/qvosaver-<uid> when
// either of those cannot be used. A copy takes every one it can, so that copies
// whose environments differ in one of the folders still meet in another; the
// first lock that is busy makes it the second copy. A folder or file that is not
// the user's own is refused with one line naming it, so that nobody else's file
// can make a copy believe it is the second one or let a second one run.
#include "kernel/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/profile.h"
#include "kernel/runtime.h"

namespace qvo {
namespace {

// The display the program runs on, as a file-name part.
std::string display_tag() {
  std::string name = driver().display_identity();
  for (char& c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-')) c = '_';
  }
  return name;
}

enum class Took { Held, Busy, Refused };

[[gnu::format(printf, 2, 3)]] void say(bool quiet, const char* format, ...) {
  if (quiet) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

// The lock file in one folder. shared: the folder lies in a place others may
// write (its own name must not be a link there). quiet: the reason for a
// refusal has been said before.
Took take(const std::string& program, const std::string& folder, const std::string& name, bool shared,
          int* held, bool quiet = false) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (shared ? O_NOFOLLOW : 0));
  if (dir < 0) {
    if (errno == ELOOP || errno == ENOTDIR) {
      struct stat l;
      bool link = ::lstat(folder.c_str(), &l) == 0 && S_ISLNK(l.st_mode);
      say(quiet, "%s: the lock folder %s is %s: refused\n", program.c_str(), folder.c_str(),
          link ? "a symbolic link" : "not a folder");
    } else {
      say(quiet, "%s: the lock folder %s cannot be opened (%s)\n", program.c_str(), folder.c_str(),
          std::strerror(errno));
    }
    return Took::Refused;
  }
  struct stat st;
  if (::fstat(dir, &st) != 0) {
    say(quiet, "%s: the lock folder %s cannot be read (%s)\n", program.c_str(), folder.c_str(),
        std::strerror(errno));
    ::close(dir);
    return Took::Refused;
  }
  if (st.st_uid != ::geteuid() || (st.st_mode & 022)) {
    say(quiet, "%s: the lock folder %s %s: refused\n", program.c_str(), folder.c_str(),
        st.st_uid != ::geteuid() ? "belongs to another user" : "may be written by others");
    ::close(dir);
    return Took::Refused;
  }
  std::string path = folder + "/" + name;
  int fd = ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  int err = errno;
  struct stat l;
  bool there = ::fstatat(dir, name.c_str(), &l, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(dir);
  if (fd < 0) {
    const char* why = err == ELOOP                       ? "is a symbolic link"
                      : there && l.st_uid != ::geteuid() ? "belongs to another user"
                                                         : std::strerror(err);
    say(quiet, "%s: the lock %s %s: refused\n", program.c_str(), path.c_str(), why);
    return Took::Refused;
  }
  bool known = ::fstat(fd, &st) == 0;
  if (!known || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    say(quiet, "%s: the lock %s %s: refused\n", program.c_str(), path.c_str(),
        !known                ? std::strerror(errno)
        : S_ISREG(st.st_mode) ? "belongs to another user"
                              : "is not a plain file");
    ::close(fd);
    return Took::Refused;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    bool busy = errno == EWOULDBLOCK;
    if (!busy)
      say(quiet, "%s: the lock %s cannot be taken (%s)\n", program.c_str(), path.c_str(),
          std::strerror(errno));
    ::close(fd);
    return busy ? Took::Busy : Took::Refused;
  }
  *held = fd;
  return Took::Held;
}

}  // namespace

InstanceLock::InstanceLock(const std::string& programName, const std::string& tmp)
    : program_(programName), name_(programName + "-" + display_tag() + ".lock") {
  bool busy = false;
  // Stops at the first busy lock: going on could take a later one that the
  // running copy has not reached yet and make it the second copy too.
  auto attempt = [&](const std::string& folder, bool shared) {
    int fd = -1;
    Took t = busy ? Took::Busy : take(programName, folder, name_, shared, &fd);
    busy = t == Took::Busy;
    if (t == Took::Held) held_.push_back(Held{fd, folder, shared});
    return t != Took::Refused;
  };
  bool runtime = false;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run) {
    if (run[0] == '/') {
      runtime = attempt(run, false);
    } else {
      std::fprintf(stderr, "%s: XDG_RUNTIME_DIR (%s) is not an absolute path: not used for the lock\n",
                   programName.c_str(), run);
    }
  }
  bool config = false;
  std::string profile = profile::path();
  if (!busy && !profile.empty()) {
    std::string folder = profile.substr(0, profile.rfind('/'));
    config = profile::make_folders(folder) && attempt(folder, false);
  }
  if (!busy && (!runtime || !config)) {
    std::string folder = tmp + "/qvosaver-" + std::to_string(::geteuid());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "%s: the lock folder %s cannot be made (%s)\n", programName.c_str(),
                   folder.c_str(), std::strerror(errno));
    } else {
      attempt(folder, true);
    }
  }
  if (busy) {
    // The first copy keeps running; this one holds nothing.
    for (Held& h : held_) ::close(h.fd);
    held_.clear();
    state_ = State::Previous;
  } else {
    state_ = held_.empty() ? State::None : State::One;
  }
}

InstanceLock::~InstanceLock() {
  for (Held& h : held_) ::close(h.fd);
}

void InstanceLock::keep() {
  for (Held& h : held_) {
    struct stat ours, there;
    std::string path = h.folder + "/" + name_;
    if (::fstat(h.fd, &ours) == 0 && ::lstat(path.c_str(), &there) == 0 && ours.st_dev == there.st_dev &&
        ours.st_ino == there.st_ino)
      continue;
    // Removed, or its folder swapped for another: a second copy would find
    // a fresh file there, so ours goes there first.
    if (h.shared) ::mkdir(h.folder.c_str(), 0700);
    int fd = -1;
    Took t = take(program_, h.folder, name_, h.shared, &fd, h.lost);
    if (t == Took::Held) {
      ::close(h.fd);
      h.fd = fd;
      h.lost = false;
      continue;
    }
    if (t == Took::Busy && !h.lost)
      std::fprintf(stderr, "%s: the lock %s was removed, and another copy has taken it since\n",
                   program_.c_str(), path.c_str());
    h.lost = true;
  }
}

}  // namespace qvo
