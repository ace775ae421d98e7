/*
 * Turns an indexed picture into the bytes of a photo file and swaps them in for the old file.
 * encode_photo fills one buffer with headers, colour table and rows; write_replacing resolves
 * links, refuses a read-only target and hands the buffer to qvo::file::replace. Failures leave as
 * WriteError, whose text comes from errno, so errno must still be that of the failed call when
 * reason() runs.
 */
#include "importer/bmp_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "photo/marker.h"
#include "platform/kernel/file_replace.h"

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

std::string reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::vector<uint8_t> encode_photo(const IndexedPicture& picture) {
  const uint32_t width = uint32_t(picture.width), height = uint32_t(picture.height);
  // Rounded up to a multiple of 4: width 5 gives 8, width 8 stays 8.
  const uint32_t stride = (width + 3) / 4 * 4;
  const uint32_t offset = kFileHeader + kInfoHeader + kTable;
  const uint32_t image = stride * height;
  // Zero-filled, so the row padding, the reserved header bytes and the fourth byte of each table
  // entry need no writing.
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
  // Picture row 0 goes last: with height 3 it lands at offset + 2 * stride.
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(&b[offset + size_t(height - 1 - y) * stride], &picture.pixels[size_t(y) * width], width);
  return b;
}

namespace {

// Where the photo file's bytes go: the file itself, or the one a link names.
qvo::file::Target target_of(const std::string& dir, const std::string& name) {
  auto t = qvo::file::follow(dir + "/" + name);
  if (!t) throw WriteError(reason("cannot follow the link"));
  // A name that does not exist yet passes, so a new photo can be made.
  if (t->exists)
    if (const char* kind = qvo::file::kind_of(t->st.st_mode)) throw WriteError(std::string("is ") + kind);
  return *t;
}

struct Dir {
  int fd;
  ~Dir() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

bool is_read_only(const std::string& dir, const std::string& name) {
  // A link that cannot be followed counts as not read-only here; write_replacing then reports it.
  auto t = qvo::file::follow(dir + "/" + name);
  return t && qvo::file::read_only(*t);
}

void write_replacing(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
  const qvo::file::Target t = target_of(dir, name);
  if (qvo::file::read_only(t)) throw WriteError("read-only");
  Dir folder{open(t.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) throw WriteError(reason("cannot open the folder"));
  // A link may lead to a folder that the sweep at the start of the run did not cover.
  if (t.linked) qvo::file::remove_stale_temporaries(folder.fd, std::span(&t.base, 1), false);
  // A photo keeps the mode of the file it replaces; a new one is as readable as any file the user makes.
  mode_t mask = umask(0);
  // umask can only be read by setting it, so the old value is put back at once. With 022 a new
  // file gets 0644.
  umask(mask);
  qvo::file::Replace how;
  how.mode = t.exists ? t.st.st_mode & 07777 : 0666 & ~mask;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const qvo::file::Replaced r = qvo::file::replace(folder.fd, t.base, std::span(&text, 1), how);
  // replace returns its error, and reason() reads errno. A full disk, quota or size limit clears
  // slot, so a later picture may still be tried.
  if (r.status != qvo::file::Replaced::Status::Done) {
    errno = r.error;
    throw WriteError(reason("cannot write"), r.error != EFBIG && r.error != ENOSPC && r.error != EDQUOT);
  }
}

void remove_stale_temporaries(const std::string& dir) {
  Dir folder{open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return;
  std::vector<std::string> names;
  for (int n = 1; n <= 6; ++n) names.push_back("qvopic" + std::to_string(n) + ".bmp");
  qvo::file::remove_stale_temporaries(folder.fd, names, true);
}

void remove_temporary_on_signals() { qvo::file::remove_temporary_on_signals(); }

}  // namespace qvoimport
