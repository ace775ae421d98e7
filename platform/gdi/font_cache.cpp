// The glyph cache: one small binary file that holds what FreeType made of the
// system font at one pixel size, with the identity of every file that went into
// it. It is outside input: every length and count is checked, and anything odd
// is a miss.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>

#include "gdi/fonts.h"
#include "kernel/profile.h"

namespace qvo::gdi {
namespace {

// Keeps one rendered FontSet on disk and hands it back only while the files behind it look
// unchanged. store() runs encode() and puts the bytes in place by a rename; load() reads them,
// lets decode() check them and then compares fresh stamps with the stored ones. Writer and Reader
// define the byte layout between them, so the put_ and get_ functions must keep the same order and
// widths, and a change of layout needs a new kVersion. A failed load() leaves its output
// untouched.
constexpr char kMagic[8] = {'q', 'v', 'o', 'g', 'l', 'y', 'p', 'h'};
constexpr uint32_t kVersion = 1;
constexpr size_t kMaxFile = 16u << 20;
// A path's length is written in two bytes, so kMaxPath has to stay below 65536. store() refuses
// what exceeds either limit, since get_stamps() would.
constexpr uint32_t kMaxStamps = 64, kMaxPath = 4096;
constexpr int kMaxGlyph = 1024;   // pixels of a glyph's side, of its offsets and advance
constexpr int kMaxMetric = 4096;  // a face's line metrics

// A relative value counts as unset, so the result is empty or an absolute path.
std::string env_dir(const char* name) {
  const char* v = getenv(name);
  return v && v[0] == '/' ? v : "";
}
std::string home() {
  const char* h = getenv("HOME");
  return h && h[0] == '/' ? h : "";
}
// $name, else ~/fallback; empty without either.
std::string xdg_dir(const char* name, const char* fallback) {
  std::string d = env_dir(name);
  if (d.empty() && !home().empty()) d = home() + "/" + fallback;
  return d;
}

// Little-endian, whatever the machine.
struct Writer {
  std::vector<uint8_t> out;
  void u(uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
  }
  // The cast keeps the two's complement bits, so -2 in two bytes becomes FE FF, which Reader::i()
  // turns back into -2.
  void i(int64_t v, int bytes) { u(uint64_t(v), bytes); }
  void bytes(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  }
};

// Once ok is false it stays false and later reads give 0 or null without moving p, so a caller may
// read several fields and check once at the end.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  uint64_t u(int bytes) {
    if (!ok || left < size_t(bytes)) return ok = false, 0;
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= uint64_t(p[i]) << (8 * i);
    p += bytes, left -= size_t(bytes);
    return v;
  }
  int64_t i(int bytes) {  // sign-extended
    uint64_t v = u(bytes);
    // Moves the value's top bit to bit 63 so that the shift back copies it down: the two-byte
    // value 0xFFFE is shifted by 48 and comes out as -2. Eight bytes need no shift.
    int shift = 64 - 8 * bytes;
    return shift ? int64_t(v << shift) >> shift : int64_t(v);
  }
  // A value in [lo, hi]; anything else spoils the read.
  int in(int bytes, int64_t lo, int64_t hi) {
    int64_t v = i(bytes);
    if (v < lo || v > hi) ok = false;
    return ok ? int(v) : 0;
  }
  // Borrowed, not copied: the pointer lives as long as the buffer being read. take(0) on a good
  // reader still gives the current position, so an empty glyph does not look like a failure.
  const uint8_t* take(size_t n) {
    if (!ok || left < n) return ok = false, nullptr;
    const uint8_t* at = p;
    p += n, left -= n;
    return at;
  }
};

void put_stamps(Writer& w, const std::vector<Stamp>& stamps) {
  w.u(stamps.size(), 4);
  for (const Stamp& s : stamps) {
    w.u(s.path.size(), 2);
    w.bytes(s.path.data(), s.path.size());
    w.u(s.exists, 1);
    w.u(s.inode, 8);
    w.u(s.size, 8);
    w.i(s.mtime_ns, 8);
  }
}

bool get_stamps(Reader& r, std::vector<Stamp>* stamps) {
  uint32_t n = uint32_t(r.u(4));
  // Checked before resize(), so a damaged count cannot ask for a huge allocation.
  if (!r.ok || n > kMaxStamps) return false;
  stamps->resize(n);
  for (Stamp& s : *stamps) {
    size_t len = size_t(r.u(2));
    const uint8_t* path = len <= kMaxPath ? r.take(len) : nullptr;
    // A zero byte would cut the path short when stat() takes it as a C string. A failed length
    // read also ends here, as take() gives null once ok is false.
    if (!path || len == 0 || std::memchr(path, 0, len)) return false;
    s.path.assign(reinterpret_cast<const char*>(path), len);
    s.exists = r.in(1, 0, 1);
    s.inode = r.u(8);
    s.size = r.u(8);
    s.mtime_ns = r.i(8);
  }
  return r.ok;
}

void put_face(Writer& w, const Face& f) {
  w.u(f.embolden, 1);
  for (int v : {f.metrics.ascent, f.metrics.height, f.metrics.avg_char_width, f.metrics.base_x64, f.underline,
                f.sample96, f.space96, f.avg96})
    w.i(v, 4);
  for (const Glyph& g : f.glyphs) {
    w.i(g.left, 2), w.i(g.top, 2), w.u(uint32_t(g.width), 2), w.u(uint32_t(g.rows), 2), w.i(g.advance, 2);
    w.bytes(g.coverage.data(), g.coverage.size());
  }
}

bool get_face(Reader& r, Face* f) {
  f->embolden = r.in(1, 0, 1);
  f->metrics.ascent = r.in(4, 0, kMaxMetric);
  f->metrics.height = r.in(4, 0, kMaxMetric);
  f->metrics.avg_char_width = r.in(4, 0, kMaxGlyph);
  f->metrics.base_x64 = r.in(4, 0, 64 * kMaxGlyph);
  f->underline = r.in(4, 1, kMaxMetric);
  f->sample96 = r.in(4, 0, 95 * kMaxGlyph);
  f->space96 = r.in(4, 0, kMaxGlyph);
  f->avg96 = r.in(4, 0, kMaxGlyph);
  for (Glyph& g : f->glyphs) {
    g.left = r.in(2, -kMaxGlyph, kMaxGlyph);
    g.top = r.in(2, -kMaxGlyph, kMaxGlyph);
    g.width = r.in(2, 0, kMaxGlyph);
    g.rows = r.in(2, 0, kMaxGlyph);
    g.advance = r.in(2, -kMaxGlyph, kMaxGlyph);
    // A field out of range has come back as 0 and cleared ok, so the product is at most 1024 x
    // 1024, and take() then refuses.
    size_t n = size_t(g.width) * size_t(g.rows);
    const uint8_t* cov = r.take(n);
    if (!cov) return false;
    g.coverage.assign(cov, cov + n);
  }
  return r.ok;
}

bool write_all(int fd, const std::vector<uint8_t>& data) {
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

// A path that stat() cannot reach keeps exists false and zeros, which is a state of its own: the
// file appearing later makes the stamps differ.
Stamp stamp_of(const std::string& path) {
  Stamp s;
  s.path = path;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.inode = uint64_t(st.st_ino);
  s.size = uint64_t(st.st_size);
  s.mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

namespace font_cache {

uint64_t checksum(const uint8_t* p, size_t n) {  // FNV-1a
  uint64_t h = 0xcbf29ce484222325u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3u;
  return h;
}

std::string file() {
  std::string dir = xdg_dir("XDG_CACHE_HOME", ".cache");
  return dir.empty() ? dir : dir + "/qvosaver/glyphs";
}

// load() compares this list element by element with the stored one, so the order must be the same
// on each call. Missing paths are listed too, so that creating one later is noticed.
std::vector<Stamp> config_stamps() {
  std::vector<std::string> paths = {"/etc/fonts/fonts.conf", "/etc/fonts/conf.d", "/var/cache/fontconfig"};
  for (auto [name, fallback, sub] : {std::tuple{"XDG_CONFIG_HOME", ".config", "/fontconfig"},
                                     std::tuple{"XDG_CACHE_HOME", ".cache", "/fontconfig"},
                                     std::tuple{"XDG_DATA_HOME", ".local/share", "/fonts"}}) {
    std::string d = xdg_dir(name, fallback);
    if (!d.empty()) paths.push_back(d + sub);
  }
  if (!home().empty()) paths.push_back(home() + "/.fonts");
  std::vector<Stamp> stamps;
  for (const std::string& p : paths) stamps.push_back(stamp_of(p));
  // Set, these replace the files above: their text is part of the key, and so
  // is what they name (a file; a list of folders).
  for (auto [name, list] : {std::pair{"FONTCONFIG_FILE", false}, std::pair{"FONTCONFIG_PATH", true}}) {
    const char* v = getenv(name);
    if (!v || !v[0]) continue;
    // Only the text matters here: exists stays false and no file is looked up under this name.
    Stamp text;
    text.path = std::string(name) + "=" + v;
    stamps.push_back(text);
    for (std::string_view rest = v; !rest.empty();) {
      size_t colon = list ? rest.find(':') : std::string_view::npos;
      // Without a colon substr() takes all that is left. For FONTCONFIG_PATH, "/a::/b" gives "/a",
      // an empty piece that is skipped, and "/b".
      std::string_view one = rest.substr(0, colon);
      // Stopping at half the limit keeps a long list from pushing the vector past what store()
      // accepts.
      if (!one.empty() && stamps.size() < kMaxStamps / 2) stamps.push_back(stamp_of(std::string(one)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  return stamps;
}

std::vector<uint8_t> encode(const FontSet& set) {
  Writer w;
  w.bytes(kMagic, sizeof kMagic);
  w.u(kVersion, 4);
  w.u(uint32_t(set.pixels), 4);
  put_stamps(w, set.config);
  put_stamps(w, set.resolved);
  w.u(set.has_bold, 1);
  for (int i = 0; i < (set.has_bold ? 2 : 1); ++i) put_face(w, set.faces[i]);
  w.u(checksum(w.out.data(), w.out.size()), 8);
  return std::move(w.out);
}

bool decode(const uint8_t* data, size_t size, FontSet* out) {
  // At least 16 bytes are needed so that size - 8 and the length given to r below cannot wrap.
  if (size < sizeof kMagic + 8 || std::memcmp(data, kMagic, sizeof kMagic) != 0) return false;
  Reader sum{data + size - 8, 8};
  if (sum.u(8) != checksum(data, size - 8)) return false;
  Reader r{data + sizeof kMagic, size - sizeof kMagic - 8};
  FontSet set;
  if (r.u(4) != kVersion) return false;
  set.pixels = r.in(4, 1, kMaxGlyph);
  if (!get_stamps(r, &set.config) || !get_stamps(r, &set.resolved)) return false;
  set.has_bold = r.in(1, 0, 1);
  for (int i = 0; r.ok && i < (set.has_bold ? 2 : 1); ++i)
    if (!get_face(r, &set.faces[i])) return false;
  // Bytes left over mean that the file is not what encode() writes, even if the sum fits.
  if (!r.ok || r.left != 0) return false;
  *out = std::move(set);
  return true;
}

bool load(int pixels, FontSet* out) {
  std::string path = file();
  if (path.empty()) return false;
  // O_NONBLOCK keeps a FIFO under this name from hanging the open; the S_ISREG test then turns it
  // down.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  std::vector<uint8_t> data;
  bool read_ok =
      ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && size_t(st.st_size) <= kMaxFile;
  if (read_ok) {
    data.resize(size_t(st.st_size));
    for (size_t done = 0; read_ok && done < data.size();) {
      ssize_t n = ::read(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // End of file before st_size bytes counts as a failure, as when the file shrinks after
      // fstat().
      read_ok = n > 0;
      if (read_ok) done += size_t(n);
    }
  }
  ::close(fd);
  FontSet set;
  if (!read_ok || !decode(data.data(), data.size(), &set) || set.pixels != pixels) return false;
  // Stale when what fontconfig reads is not what it was, or any file it chose.
  std::vector<Stamp> now = config_stamps();
  if (now != set.config) return false;
  for (const Stamp& s : set.resolved)
    if (stamp_of(s.path) != s) return false;
  *out = std::move(set);
  return true;
}

void store(const FontSet& set) {
  std::string path = file();
  if (path.empty() || set.config.size() > kMaxStamps || set.resolved.size() > kMaxStamps) return;
  for (const auto* list : {&set.config, &set.resolved})
    for (const Stamp& s : *list)
      if (s.path.empty() || s.path.size() > kMaxPath) return;  // it could never be read back
  std::string dir = path.substr(0, path.rfind('/'));
  if (!profile::make_folders(dir)) return;
  std::vector<uint8_t> data = encode(set);
  // Complete under a name of its own before it takes the cache's: a reader sees
  // the old file or the new one. Unnamed until then where the file system can,
  // so that a write cut short leaves nothing. No fsync: a file a crash cut short
  // fails its checksum and is made again.
  std::string tmp;
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (write_all(fd, data)) {
      std::string proc = "/proc/self/fd/" + std::to_string(fd);
      // linkat() does not replace an existing name, so a free one is sought here and rename() does
      // the replacing. Errors other than EEXIST fall through to the named file below.
      for (int tries = 0; tries < 10 && tmp.empty(); ++tries) {
        std::string name = dir + "/.glyphs." + std::to_string(::getpid()) + "-" + std::to_string(tries);
        if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
          tmp = name;
        else if (errno != EEXIST)
          break;
      }
    }
    ::close(fd);
  }
  if (tmp.empty()) {  // no unnamed files here
    tmp = dir + "/.glyphs.XXXXXX";
    fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return;
    bool ok = write_all(fd, data);
    // close() can report a write error that write() did not, so it is called first and its result
    // counts.
    if (::close(fd) != 0 || !ok) {
      ::unlink(tmp.c_str());
      return;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

}  // namespace font_cache
}  // namespace qvo::gdi
