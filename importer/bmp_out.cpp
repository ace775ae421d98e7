#include "importer/bmp_out.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "saver/photo_marker.h"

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

void write_replacing(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  std::string final_path = dir + "/" + name;
  std::string pattern = dir + "/." + name + ".XXXXXX";
  if (pattern.size() >= sizeof g_temporary) throw WriteError("the folder's name is too long");
  std::vector<char> temp(pattern.begin(), pattern.end());
  temp.push_back('\0');

  // Signals are held while the name is recorded, so the handler never sees half of it.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigprocmask(SIG_BLOCK, &block, &old);
  int fd = mkstemp(temp.data());
  if (fd >= 0) std::memcpy(g_temporary, temp.data(), temp.size());
  sigprocmask(SIG_SETMASK, &old, nullptr);
  if (fd < 0) throw WriteError(reason("cannot create a file in the folder"));

  auto give_up = [&](const std::string& why) {
    close(fd);
    unlink(temp.data());
    g_temporary[0] = '\0';
    throw WriteError(why);
  };

  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) give_up(reason("cannot write"));
    done += size_t(n);
  }
  // mkstemp makes the file private; a photo is as readable as any file the user makes.
  mode_t mask = umask(0);
  umask(mask);
  if (fchmod(fd, 0666 & ~mask) != 0) give_up(reason("cannot set the file's mode"));
  if (fsync(fd) != 0) give_up(reason("cannot write"));
  if (close(fd) != 0) {
    fd = -1;
    unlink(temp.data());
    g_temporary[0] = '\0';
    throw WriteError(reason("cannot write"));
  }
  if (rename(temp.data(), final_path.c_str()) != 0) {
    std::string why = reason("cannot put the file in place");
    unlink(temp.data());
    g_temporary[0] = '\0';
    throw WriteError(why);
  }
  g_temporary[0] = '\0';
}

void remove_temporary_on_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

}  // namespace qvoimport
