#include "kernel/file_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace qvo::file {
namespace {

// The named temporary being written, for the signal handler: its folder and name.
volatile sig_atomic_t g_dirfd = -1;
char g_name[NAME_MAX + 1];

void record(int dirfd, const std::string& name) {
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  g_dirfd = -1;
  if (dirfd >= 0 && name.size() < sizeof g_name) {
    std::memcpy(g_name, name.c_str(), name.size() + 1);
    g_dirfd = dirfd;
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

void on_signal(int sig) {
  if (g_dirfd >= 0) unlinkat(g_dirfd, g_name, 0);
  signal(sig, SIG_DFL);
  raise(sig);
}

bool write_all(int fd, std::span<const std::string_view> pieces) {
  for (std::string_view text : pieces) {
    while (!text.empty()) {
      ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (n == 0) errno = EIO;
        return false;
      }
      text.remove_prefix(size_t(n));
    }
  }
  return true;
}

// ".<base>.part-" and six letters or digits.
std::string temporary_name(const std::string& base) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char r[6];
  if (getrandom(r, sizeof r, 0) != ssize_t(sizeof r)) {
    uint64_t x = uint64_t(getpid()) * 0x9E3779B97F4A7C15u ^ uint64_t(time(nullptr)) ^ uint64_t(uintptr_t(r));
    for (unsigned char& c : r) c = (unsigned char)(x >>= 7);
  }
  std::string name = "." + base + ".part-";
  for (unsigned char c : r) name += kChars[c % (sizeof kChars - 1)];
  return name;
}

// Whether name is ".<base>.<tag>" followed by six letters or digits.
bool temporary_of(const std::string& name, const std::string& base, std::string_view tag) {
  std::string head = "." + base + "." + std::string(tag);
  if (name.size() != head.size() + 6 || name.compare(0, head.size(), head) != 0) return false;
  return std::all_of(name.end() - 6, name.end(), [](char c) { return std::isalnum((unsigned char)c) != 0; });
}

bool is_temporary(const std::string& name, const std::string& base, bool earlier) {
  if (temporary_of(name, base, "part-")) return true;
  if (!earlier || !temporary_of(name, base, "")) return false;
  return std::any_of(name.end() - 6, name.end(), [](char c) { return !(c >= 'a' && c <= 'z'); });
}

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file being written: an unnamed one, or one under a temporary name.
struct Temporary {
  int dirfd;
  int fd = -1;
  std::string name;  // empty while it has none

  explicit Temporary(int d) : dirfd(d) {}
  ~Temporary() {
    if (!name.empty()) ::unlinkat(dirfd, name.c_str(), 0);
    forget();
    if (fd >= 0) ::close(fd);
  }
  void named(std::string n) {
    name = std::move(n);
    record(dirfd, name);
  }
  void forget() {
    record(-1, "");
    name.clear();
  }
};

bool finish(int fd, std::span<const std::string_view> pieces, mode_t mode) {
  return write_all(fd, pieces) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
}

// An unnamed file with the text, locked; -1 where the file system has none.
int unnamed_file(int dirfd, std::span<const std::string_view> pieces, mode_t mode, int& error) {
  int fd = ::openat(dirfd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX) == 0 && finish(fd, pieces, mode)) return fd;
  error = errno;
  ::close(fd);
  return -2;
}

// Gives the unnamed file a name: the descriptor's own link needs a privilege, its /proc name does not.
bool link_as(int dirfd, int fd, const std::string& name) {
  if (::linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), dirfd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// A locked file with the text under a fresh temporary name.
bool named_file(Temporary& t, const std::string& base, std::span<const std::string_view> pieces,
                mode_t mode) {
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = temporary_name(base);
    int fd = ::openat(t.dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    t.fd = fd;
    t.named(name);
    // Between its creation and the lock the file is not yet ours to a cleaner
    // in another program, which may take it away: then make another.
    struct stat held, there;
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &held) != 0 ||
        ::fstatat(t.dirfd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(held, there)) {
      t.forget();
      ::close(fd);
      t.fd = -1;
      continue;
    }
    return finish(fd, pieces, mode);
  }
  errno = EEXIST;
  return false;
}

// A temporary name for the unnamed file.
bool name_it(Temporary& t, const std::string& base) {
  for (int tries = 0; tries < 100; ++tries) {
    std::string name = temporary_name(base);
    if (link_as(t.dirfd, t.fd, name)) {
      t.named(name);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  return false;
}

bool no_exchange(int error) { return error == EINVAL || error == ENOSYS || error == ENOTSUP; }

}  // namespace

std::optional<Target> follow(const std::string& path) {
  Target t;
  t.file = path;
  for (int hops = 0;; ++hops) {
    if (::lstat(t.file.c_str(), &t.st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      t.st = {};
      break;
    }
    if (!S_ISLNK(t.st.st_mode)) {
      t.exists = true;
      break;
    }
    if (hops == 40) {
      errno = ELOOP;
      return std::nullopt;
    }
    std::string to(size_t(t.st.st_size > 0 ? t.st.st_size : 255) + 1, '\0');
    ssize_t n = ::readlink(t.file.c_str(), to.data(), to.size());
    if (n <= 0 || size_t(n) >= to.size()) {
      if (n >= 0) errno = ENAMETOOLONG;
      return std::nullopt;
    }
    to.resize(size_t(n));
    t.file = to[0] == '/' ? to : t.file.substr(0, t.file.rfind('/') + 1) + to;
    t.linked = true;
  }
  size_t slash = t.file.rfind('/');
  t.base = slash == std::string::npos ? t.file : t.file.substr(slash + 1);
  t.dir = slash == std::string::npos ? std::string(".") : t.file.substr(0, slash == 0 ? 1 : slash);
  return t;
}

bool read_only(const Target& t) {
  return t.exists && S_ISREG(t.st.st_mode) &&
         (!(t.st.st_mode & S_IWUSR) || ::faccessat(AT_FDCWD, t.file.c_str(), W_OK, AT_EACCESS) != 0);
}

const char* kind_of(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return nullptr;
    case S_IFDIR:
      return "a folder";
    case S_IFIFO:
      return "a FIFO";
    case S_IFSOCK:
      return "a socket";
    case S_IFCHR:
    case S_IFBLK:
      return "a device";
    default:
      return "not a file";
  }
}

void remove_stale_temporaries(int dirfd, std::span<const std::string> bases, bool earlier) {
  int again = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (again < 0) return;
  DIR* d = ::fdopendir(again);
  if (!d) {
    ::close(again);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name[0] != '.' || std::none_of(bases.begin(), bases.end(),
                                       [&](const std::string& b) { return is_temporary(name, b, earlier); }))
      continue;
    int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A writer holds its temporary locked until it has its final name.
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(dirfd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(named, held))
      ::unlinkat(dirfd, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(d);
}

Replaced replace(int dirfd, const std::string& base, std::span<const std::string_view> pieces,
                 const Replace& how) {
  Replaced out;
  auto failed = [&](int error) {
    out.status = Replaced::Status::Failed;
    out.error = error ? error : EIO;
    return out;
  };
  Temporary t(dirfd);
  int error = 0;
  if (how.unnamed) {
    t.fd = unnamed_file(dirfd, pieces, how.mode, error);
    if (t.fd == -2) return failed(error);
  }
  auto named_instead = [&] {
    if (t.fd >= 0) ::close(t.fd);
    t.fd = -1;
    return named_file(t, base, pieces, how.mode);
  };
  if (t.fd < 0 && !named_instead()) return failed(errno);

  auto done = [&] {
    t.forget();
    ::fsync(dirfd);
    out.status = Replaced::Status::Done;
    if (::fstat(t.fd, &out.st) != 0) out.st = {};  // unknown: the caller reads it again
    return out;
  };
  auto changed = [&] {
    out.status = Replaced::Status::Changed;
    return out;
  };

  for (int tries = 0; tries < 100; ++tries) {
    struct stat now;
    bool there = ::fstatat(dirfd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    if (!there && errno != ENOENT) return failed(errno);
    if (how.unchanged && !how.unchanged(there ? &now : nullptr)) return changed();

    if (!there) {
      // A new file takes its name at once, and only while no other has it.
      if (t.name.empty()) {
        if (link_as(dirfd, t.fd, base)) return done();
        if (errno == EEXIST) continue;
        if (!named_instead()) return failed(errno);  // no way to link an unnamed file here
      }
      if (::renameat2(dirfd, t.name.c_str(), dirfd, base.c_str(), RENAME_NOREPLACE) == 0) {
        t.name.clear();
        return done();
      }
      if (errno == EEXIST) continue;
      if (!no_exchange(errno)) return failed(errno);
      // A file system without the choice: a plain rename, checked just before.
    } else if (t.name.empty() && !name_it(t, base)) {
      if (errno == EEXIST || !named_instead()) return failed(errno);
    }

    if (there && how.unchanged) {
      // Swapped rather than renamed, so that what was replaced can be looked at:
      // a file that took the name after the check above is put back.
      if (::renameat2(dirfd, t.name.c_str(), dirfd, base.c_str(), RENAME_EXCHANGE) == 0) {
        struct stat displaced;
        if (::fstatat(dirfd, t.name.c_str(), &displaced, AT_SYMLINK_NOFOLLOW) == 0 &&
            how.unchanged(&displaced)) {
          ::unlinkat(dirfd, t.name.c_str(), 0);
          t.name.clear();
          return done();
        }
        if (::renameat2(dirfd, t.name.c_str(), dirfd, base.c_str(), RENAME_EXCHANGE) != 0)
          ::renameat(dirfd, t.name.c_str(), dirfd, base.c_str());  // theirs back; ours is given up
        return changed();
      }
      if (!no_exchange(errno)) return failed(errno);
    }
    if (::renameat(dirfd, t.name.c_str(), dirfd, base.c_str()) != 0) return failed(errno);
    t.name.clear();
    return done();
  }
  return failed(EAGAIN);
}

void remove_temporary_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace qvo::file
