#include "importer/bmp_out.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "photo/marker.h"

namespace qvoimport {

namespace {

constexpr uint32_t kFileHeader = 14, kInfoHeader = 40, kTable = 256 * 4;

void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

// The temporary file being written, for the signal handler; empty when none.
char g_temporary[4096];

void on_signal(int sig) {
  if (g_temporary[0]) unlink(g_temporary);
  signal(sig, SIG_DFL);
  raise(sig);
}

std::string reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::vector<uint8_t> encode_photo(const IndexedPicture& picture) {
  const uint32_t width = uint32_t(picture.width), height = uint32_t(picture.height);
  const uint32_t stride = (width + 3) / 4 * 4;
  const uint32_t offset = kFileHeader + kInfoHeader + kTable;
  const uint32_t image = stride * height;
  std::vector<uint8_t> b(size_t(offset) + image, 0);

  b[0] = 'B', b[1] = 'M';
  put32(b, 2, offset + image);
  put32(b, 10, offset);

  put32(b, 14, kInfoHeader);
  put32(b, 18, width);
  put32(b, 22, height);  // positive: the bottom row comes first
  put16(b, 26, 1);       // planes
  put16(b, 28, 8);       // bits per pixel
  put32(b, 30, 0);       // BI_RGB
  put32(b, 34, image);
  put32(b, 38, 2835);  // 72 dpi
  put32(b, 42, 2835);
  put32(b, 46, 256);  // colours in the table
  put32(b, 50, PHOTO_MARKER);

  for (size_t i = 0; i < 256; ++i) {
    const Rgb& c = picture.palette[i];
    b[54 + 4 * i] = c.blue;
    b[55 + 4 * i] = c.green;
    b[56 + 4 * i] = c.red;
  }
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(&b[offset + size_t(height - 1 - y) * stride], &picture.pixels[size_t(y) * width], width);
  return b;
}

bool is_read_only(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !(st.st_mode & S_IWUSR) || faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0;
}

namespace {

constexpr char kTempSuffix[] = ".XXXXXX";

// A temporary's name: ".qvopicN.bmp." and six characters.
bool is_temporary(const std::string& name) {
  return name.size() == 1 + 11 + sizeof kTempSuffix - 1 && name.starts_with(".qvopic") && name[7] >= '1' &&
         name[7] <= '6' && name.compare(8, 5, ".bmp.") == 0;
}

// Records the name of a temporary that now exists, with the signals held so that the
// handler never sees half of it; an empty name when it is gone.
void record(const std::string& path) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigprocmask(SIG_BLOCK, &block, &old);
  std::memcpy(g_temporary, path.c_str(), std::min(path.size() + 1, sizeof g_temporary));
  g_temporary[sizeof g_temporary - 1] = '\0';
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Six letters and digits, as mkstemp gives a name.
std::string random_six() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  uint8_t raw[6];
  if (getrandom(raw, sizeof raw, 0) != ssize_t(sizeof raw))
    for (size_t i = 0; i < sizeof raw; ++i) raw[i] = uint8_t(std::rand());
  std::string six;
  for (uint8_t r : raw) six += kLetters[r % (sizeof kLetters - 1)];
  return six;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// A new, locked, named temporary beside the photo, for file systems without unnamed files.
int named_temporary(const std::string& dir, const std::string& name, std::string& temp) {
  for (int tries = 0; tries < 100; ++tries) {
    std::string pattern = dir + "/." + name + kTempSuffix;
    std::vector<char> t(pattern.begin(), pattern.end());
    t.push_back('\0');
    int fd = mkostemp(t.data(), O_CLOEXEC);
    if (fd < 0) return -1;
    temp = t.data();
    record(temp);
    if (flock(fd, LOCK_EX) != 0) {  // unguarded, any cleaner would take it: have none
      unlink(temp.c_str());
      record("");
      close(fd);
      return -1;
    }
    // Until it was locked a cleaner may have taken it for a killed run's: then make another.
    struct stat held, named;
    if (fstat(fd, &held) == 0 && lstat(temp.c_str(), &named) == 0 && named.st_ino == held.st_ino &&
        named.st_dev == held.st_dev) {
      // mkstemp makes the file private; a photo is as readable as any file the user makes.
      mode_t mask = umask(0);
      umask(mask);
      if (fchmod(fd, 0666 & ~mask) == 0) return fd;
      unlink(temp.c_str());
      record("");
      close(fd);
      return -1;
    }
    close(fd);
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void write_replacing(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string final_path = dir + "/" + name;
  if (final_path.size() + sizeof kTempSuffix + 1 >= sizeof g_temporary)
    throw WriteError("the folder's name is too long");
  if (is_read_only(dir, name)) throw WriteError("read-only");

  Fd file;
  std::string temp;  // the temporary's name, once it has one
  auto give_up = [&](const std::string& why) {
    if (!temp.empty()) unlink(temp.c_str());
    record("");
    throw WriteError(why);
  };
  // An unnamed file has no name to leave behind; the umask applies to its mode as to any file's.
  file.fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  const bool unnamed = file.fd >= 0;
  if (!unnamed) {
    file.fd = named_temporary(dir, name, temp);
    if (file.fd < 0) throw WriteError(reason("cannot create a file in the folder"));
  } else if (flock(file.fd, LOCK_EX) != 0) {
    throw WriteError(reason("cannot lock a new file"));
  }
  if (!write_all(file.fd, bytes)) give_up(reason("cannot write"));
  if (fsync(file.fd) != 0) give_up(reason("cannot write"));

  if (unnamed) {
    // Linking an open file by its descriptor needs a privilege; its /proc name does not.
    const std::string proc = "/proc/self/fd/" + std::to_string(file.fd);
    auto link_as = [&](const std::string& path) {
      return linkat(file.fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0 ||
             linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
    };
    // A first photo takes its name at once; one that replaces another goes by a
    // temporary name that the lock guards until the rename.
    if (link_as(final_path)) return;
    if (errno != EEXIST) give_up(reason("cannot put the file in place"));
    for (int tries = 0; temp.empty(); ++tries) {
      const std::string candidate = dir + "/." + name + "." + random_six();
      if (link_as(candidate)) {
        temp = candidate;
        record(temp);
      } else if (errno != EEXIST || tries >= 100) {
        give_up(reason("cannot put the file in place"));
      }
    }
  }
  // Renamed while still open and locked, so that no cleaner takes it on the way.
  if (rename(temp.c_str(), final_path.c_str()) != 0) give_up(reason("cannot put the file in place"));
  record("");
}

void remove_stale_temporaries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (!is_temporary(name)) continue;
    const std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A running qvoimport holds its temporary locked until it is renamed into place.
    struct stat held, named;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev)
      unlink(path.c_str());
    close(fd);
  }
  closedir(d);
}

void remove_temporary_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace qvoimport
