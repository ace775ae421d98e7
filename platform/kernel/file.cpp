// The _lopen family and the run time's low-level writes, on real files. A handle
// is the file descriptor itself. Reads and writes loop over short transfers, so
// a count below the one asked for always means the end of the file or an error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/windows.h"

// Defined only by the tests' harness, to act between two reads of a file; a
// program does not link it and skips the call.
namespace qvo::testing {
[[gnu::weak]] void before_file_read(int fd);
}

namespace {

// Moves up to count bytes; the number moved before the end of the file or an error.
template <class Op, class Buf>
size_t transfer(int fd, Buf* buf, size_t count, Op op) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = op(fd, buf + done, count - done);
    if (n > 0) {
      done += size_t(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

size_t read_all(int fd, void* buf, size_t count) {
  if (qvo::testing::before_file_read) qvo::testing::before_file_read(fd);
  return transfer(fd, static_cast<char*>(buf), count, ::read);
}

size_t write_all(int fd, const void* buf, size_t count) {
  return transfer(fd, static_cast<const char*>(buf), count, ::write);
}

}  // namespace

HFILE _lopen(LPCSTR path, int mode) {
  if (!path) return HFILE_ERROR;
  int access;
  switch (mode & 3) {  // the higher bits are share modes, which have no meaning here
    case OF_READ:
      access = O_RDONLY;
      break;
    case OF_WRITE:
      access = O_WRONLY;
      break;
    case OF_READWRITE:
      access = O_RDWR;
      break;
    default:
      return HFILE_ERROR;
  }
  // O_NONBLOCK so that a FIFO under a photo's name cannot hang the open; only
  // regular files are files here: a folder, device or socket under a file's name
  // is not opened, so nothing reads from or writes to it.
  int fd;
  do {
    fd = ::open(path, access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return HFILE_ERROR;
  struct stat st;
  // A file its owner may not write is read-only to everyone, root too: the mode is
  // the file's read-only mark, and root's qvomod leaves it alone as anyone's does.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (access != O_RDONLY && !(st.st_mode & S_IWUSR)) ||
      ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return HFILE_ERROR;
  }
  return fd;
}

UINT _lread(HFILE f, void* buf, UINT count) { return UINT(read_all(f, buf, count)); }

UINT _lwrite(HFILE f, const void* buf, UINT count) { return UINT(write_all(f, buf, count)); }

LONG _hread(HFILE f, void* buf, LONG count) {
  if (count < 0) return HFILE_ERROR;
  return LONG(read_all(f, buf, size_t(count)));
}

LONG _llseek(HFILE f, LONG offset, int origin) {
  // The position must stay within what a LONG can report, so the target is
  // worked out first and the file is moved only when it is valid.
  off_t base;
  switch (origin) {
    case 0:
      base = 0;
      break;
    case 1:
      base = ::lseek(f, 0, SEEK_CUR);
      break;
    case 2: {
      struct stat st;
      base = ::fstat(f, &st) == 0 ? st.st_size : -1;
      break;
    }
    default:
      return HFILE_ERROR;
  }
  if (base < 0) return HFILE_ERROR;
  off_t target = base + offset;
  if (target < 0 || target > INT32_MAX || ::lseek(f, target, SEEK_SET) != target) return HFILE_ERROR;
  return LONG(target);
}

HFILE _lclose(HFILE f) { return ::close(f) == 0 ? 0 : HFILE_ERROR; }

namespace crt {

int _write(HFILE f, const void* buf, unsigned count) {
  if (count > unsigned(INT_MAX)) count = INT_MAX;
  size_t done = write_all(f, buf, count);
  return done == 0 && count != 0 ? -1 : int(done);
}

int _close(HFILE f) { return ::close(f) == 0 ? 0 : -1; }

}  // namespace crt
