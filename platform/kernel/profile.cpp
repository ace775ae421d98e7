// The profile: a real INI file, parsed once each time it changes (users may edit
// it while the saver runs) and replaced atomically on every write, so that no
// kill, at any moment, leaves half a file or a stray temporary behind.
#include "kernel/profile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include "kernel/file_replace.h"
#include "kernel/runtime.h"
#include "platform/windows.h"

namespace qvo::profile {
namespace {

enum class LineKind { Section, Key, Other };

struct Line {
  size_t begin = 0;       // offset of the line in the text
  size_t next = 0;        // offset of the line after it
  std::string_view body;  // without its line ending
  std::string_view eol;   // "\n", "\r\n" or "" for a last line without one
  LineKind kind = LineKind::Other;
  std::string_view name;  // section or key name, trimmed
  size_t value_at = 0;    // Key: offset in body just past the '='
};

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void classify(Line& l) {
  std::string_view s = l.body;
  size_t lead = 0;
  while (lead < s.size() && blank(s[lead])) ++lead;
  s.remove_prefix(lead);
  if (s.empty() || s.front() == ';') return;
  if (s.front() == '[') {
    size_t close = s.find(']');
    if (close != std::string_view::npos) {
      l.kind = LineKind::Section;
      l.name = trim(s.substr(1, close - 1));
    }
    return;
  }
  size_t eq = s.find('=');
  if (eq == std::string_view::npos) return;
  std::string_view name = trim(s.substr(0, eq));
  if (name.empty()) return;
  l.kind = LineKind::Key;
  l.name = name;
  l.value_at = lead + eq + 1;
}

// The line that begins at offset at (which must be below text.size()).
Line line_at(std::string_view text, size_t at) {
  // A byte-order mark belongs to the first line's bytes but not to its meaning.
  size_t skip = at == 0 && text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  const void* hit = std::memchr(text.data() + at, '\n', text.size() - at);
  size_t nl = hit ? size_t(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
  size_t end = hit ? nl : text.size();
  Line l;
  l.begin = at;
  size_t body_end = hit && end > at && text[end - 1] == '\r' ? end - 1 : end;
  l.body = text.substr(at + skip, body_end - at - skip);
  l.next = hit ? nl + 1 : end;
  l.eol = text.substr(body_end, l.next - body_end);
  classify(l);
  return l;
}

bool one_line(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// The file's own line ending: that of its first line that has one.
std::string_view line_ending(std::string_view text) {
  size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return "\n";
  return nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
}

}  // namespace

Index::Index(std::string_view text) : text_(text) {
  if (text.size() >= UINT32_MAX) {
    usable_ = false;
    return;
  }
  auto each_line = [&](auto&& fn) {
    for (size_t at = 0; at < text.size();) {
      // Empty lines are neither sections nor keys: skip them without a look.
      while (at < text.size() && text[at] == '\n') ++at;
      if (at == text.size()) break;
      Line l = line_at(text, at);
      fn(l);
      at = l.next;
    }
  };
  // Counted first, so that the tables are made once at their size: a large
  // profile never holds them twice while they grow.
  size_t sections = 0, keys = 0;
  each_line([&](const Line& l) {
    sections += l.kind == LineKind::Section;
    keys += l.kind == LineKind::Key;
  });
  sections_.reserve(sections);
  keys_.reserve(keys);
  each_line([&](const Line& l) {
    if (l.kind == LineKind::Section) {
      sections_.push_back(Section{uint32_t(l.begin), uint32_t(keys_.size())});
    } else if (l.kind == LineKind::Key) {
      keys_.push_back(uint32_t(l.begin));
    }
  });
}

size_t Index::section_of(std::string_view name) const {
  // Only the first section of a name counts.
  for (size_t s = 0; s < sections_.size(); ++s)
    if (same_name(line_at(text_, sections_[s].header).name, name)) return s;
  return SIZE_MAX;
}

size_t Index::section_end(size_t s) const {
  return s + 1 < sections_.size() ? sections_[s + 1].header : text_.size();
}

size_t Index::keys_end(size_t s) const {
  return s + 1 < sections_.size() ? sections_[s + 1].first_key : keys_.size();
}

std::optional<std::string_view> Index::find(std::string_view section, std::string_view key) const {
  if (!usable_) return std::nullopt;
  size_t s = section_of(trim(section));
  if (s == SIZE_MAX) return std::nullopt;
  key = trim(key);
  for (size_t k = sections_[s].first_key; k < keys_end(s); ++k) {
    Line l = line_at(text_, keys_[k]);
    if (same_name(l.name, key)) return trim(l.body.substr(l.value_at));
  }
  return std::nullopt;
}

std::optional<Index::Splice> Index::splice(std::string_view section, const char* key,
                                           const char* value) const {
  if (!usable_) return std::nullopt;
  section = trim(section);
  if (section.empty() || !one_line(section) || section.find(']') != std::string_view::npos)
    return std::nullopt;
  std::string_view k = key ? trim(key) : std::string_view();
  if (key && (k.empty() || !one_line(k) || k.find('=') != std::string_view::npos || k.front() == '[' ||
              k.front() == ';'))
    return std::nullopt;
  if (value && !one_line(value)) return std::nullopt;

  std::string_view text = text_;
  std::string_view eol = line_ending(text);
  size_t s = section_of(section);
  Splice out;

  if (!key) {  // remove the whole section
    if (s != SIZE_MAX) out.from = sections_[s].header, out.to = section_end(s);
    return out;
  }
  if (s == SIZE_MAX) {  // a new section at the end
    if (!value) return out;
    out.from = out.to = text.size();
    if (!text.empty()) {
      size_t from = text.back() == '\n' ? text.size() - 1 : text.size();
      size_t nl = from == 0 ? std::string_view::npos : text.rfind('\n', from - 1);
      Line last = line_at(text, nl == std::string_view::npos ? 0 : nl + 1);
      if (last.eol.empty()) out.insert.append(eol);
      if (!trim(last.body).empty()) out.insert.append(eol);
    }
    out.insert.append("[").append(section).append("]").append(eol);
    out.insert.append(k).append("=").append(value).append(eol);
    return out;
  }

  Line last = line_at(text, sections_[s].header);  // a new key goes after the section's last key
  for (size_t i = sections_[s].first_key; i < keys_end(s); ++i) {
    Line l = line_at(text, keys_[i]);
    last = l;
    if (!same_name(l.name, k)) continue;
    if (!value) {
      out.from = l.begin, out.to = l.next;
      return out;
    }
    // The line keeps its own spelling up to its '=', the blanks after it, and its line ending.
    size_t body = size_t(l.body.data() - text.data());
    std::string_view rest = l.body.substr(l.value_at);
    size_t lead = 0;
    while (lead < rest.size() && blank(rest[lead])) ++lead;
    out.from = body + l.value_at + lead;
    out.to = body + l.body.size();
    out.insert = value;
    return out;
  }
  if (!value) return out;
  out.from = out.to = last.next;
  if (last.eol.empty()) out.insert.append(eol);
  out.insert.append(k).append("=").append(value).append(eol);
  return out;
}

std::optional<std::string> Index::update(std::string_view section, const char* key, const char* value) const {
  auto sp = splice(section, key, value);
  if (!sp) return std::nullopt;
  std::string out;
  out.reserve(text_.size() - (sp->to - sp->from) + sp->insert.size());
  out.append(text_.substr(0, sp->from)).append(sp->insert).append(text_.substr(sp->to));
  return out;
}

std::optional<std::string_view> find(std::string_view text, std::string_view section, std::string_view key) {
  return Index(text).find(section, key);
}

std::optional<std::string> update(std::string_view text, std::string_view section, const char* key,
                                  const char* value) {
  return Index(text).update(section, key, value);
}

std::string path() {
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') {
    base = x;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') {
      const passwd* pw = getpwuid(getuid());
      home = pw ? pw->pw_dir : nullptr;
    }
    if (!home || home[0] != '/') return {};
    base = std::string(home) + "/.config";
  }
  return base + "/qvosaver/win.ini";
}

}  // namespace qvo::profile

namespace {

using qvo::profile::Index;

// The profile as last read or written, kept while the file stays the same.
struct Held {
  enum class State { None, Missing, Ok, TooLarge } state = State::None;
  std::string path;
  struct stat id {};  // what the file was when it was read
  std::string text;
  Index index;
};

// What this run last saw of each key it read or wrote: the key's text on disk
// (nullopt: no such key) and the value the program took from it or gave it
// (nullopt: it took only its own default string, so its first write is that
// default and no change of its own). A hand edit made while the program runs
// is kept when the program, as it ends, writes back a value it has not
// changed: the program's copy is stale, not newer.
struct Seen {
  std::optional<std::string> disk;
  std::optional<std::string> program;
};

}  // namespace

// What the run holds of the profile.
struct qvo::profile::Cache {
  Held held;
  std::map<std::string, Seen> seen;
  bool said_large = false;
  std::string said;      // the last line said of a failed write,
  uint64_t said_at = 0;  // and when
};

namespace {

qvo::profile::Cache& cache() { return qvo::runtime().get<qvo::profile::Cache>(); }
qvo::profile::Counters& counters() { return qvo::runtime().get<qvo::profile::Counters>(); }

std::string seen_name(std::string_view section, std::string_view key) {
  std::string name;
  for (std::string_view part : {section, std::string_view("\n"), key})
    for (char c : qvo::profile::trim(part)) name += c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
  return name;
}

void saw(std::string_view section, std::string_view key, std::optional<std::string_view> disk,
         std::optional<std::string> program) {
  cache().seen[seen_name(section, key)] =
      Seen{disk ? std::optional<std::string>(*disk) : std::nullopt, std::move(program)};
}

struct stat zero_stat() {
  struct stat st;
  std::memset(&st, 0, sizeof st);
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The same content: a rename changes the status time of the file it moves, not its data.
bool same_content(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void say_too_large(const std::string& file) {
  if (cache().said_large) return;
  cache().said_large = true;
  std::fprintf(stderr,
               "%s: the profile %s is larger than %zu MB: it is not read, the default settings are used and "
               "nothing is written to it\n",
               qvo::program_name().c_str(), file.c_str(), qvo::profile::kLargest >> 20);
}

// One line each time a write fails; the two keys of one save, written at once,
// give one.
BOOL say_not_saved(const std::string& file, const qvo::file::Target* t, const std::string& what) {
  std::string line = "the profile " + file;
  if (t && t->linked) line += " (a link to " + t->file + ")";
  line += " " + what + ": the settings are not saved";
  uint64_t now = qvo::now_ms();
  if (line != cache().said || now - cache().said_at >= 1000)
    std::fprintf(stderr, "%s: %s\n", qvo::program_name().c_str(), line.c_str());
  cache().said = std::move(line);
  cache().said_at = now;
  return FALSE;
}

std::string cannot(const char* what, int error) {
  return std::string(what) + " (" + std::strerror(error) + ")";
}

void hold(Held::State state, const std::string& file, const struct stat* id, std::string text) {
  cache().held.state = state;
  cache().held.path = file;
  cache().held.id = id ? *id : zero_stat();
  cache().held.text = std::move(text);
  cache().held.index = Index(cache().held.text);
}

// An editor that saves in place empties the file before it writes it: a text
// that is empty or ends inside a line, in a file changed a moment ago, is
// looked at again once the file has been still for a while.
bool maybe_half_written(const std::string& text, const struct stat& st) {
  if (!text.empty() && text.back() == '\n') return false;
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t age_ms = (int64_t(now.tv_sec) - int64_t(st.st_mtim.tv_sec)) * 1000 +
                   (int64_t(now.tv_nsec) - int64_t(st.st_mtim.tv_nsec)) / 1000000;
  return age_ms > -1000 && age_ms < 100;
}

// The profile as it is now: read again only when the file has changed since.
// Null, with errno set, when it exists but cannot be read (a write must then
// leave it alone rather than replace it with one key).
const Held* current() {
  std::string file = qvo::profile::path();
  if (file.empty()) {
    errno = ENOENT;
    return nullptr;
  }
  struct stat st;
  bool there = ::stat(file.c_str(), &st) == 0;
  if (!there && errno != ENOENT) return nullptr;
  if (cache().held.path == file) {
    if (!there && cache().held.state == Held::State::Missing) return &cache().held;
    if (there && (cache().held.state == Held::State::Ok || cache().held.state == Held::State::TooLarge) &&
        same_file(st, cache().held.id))
      return &cache().held;
  }
  for (int looks = 0;; ++looks) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      if (errno != ENOENT) return nullptr;
      hold(Held::State::Missing, file, nullptr, {});
      return &cache().held;
    }
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
      ok = false;
      errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    }
    if (ok && size_t(st.st_size) > qvo::profile::kLargest) {
      ::close(fd);
      say_too_large(file);
      hold(Held::State::TooLarge, file, &st, {});
      return &cache().held;
    }
    // One read of exactly the file's size; a file that grew meanwhile is read to its end.
    std::string text;
    if (ok) {
      text.reserve(size_t(st.st_size) + 4096);  // room for our own small changes in place
      text.resize(size_t(st.st_size));
    }
    size_t got = 0;
    bool grew_too_large = false;
    while (ok) {
      if (got == text.size()) {
        // Grown past the limit while being read: left alone as if it had been that
        // large, for a write from a text without its tail would cut it off.
        if (text.size() > qvo::profile::kLargest) {
          grew_too_large = true;
          break;
        }
        text.resize(text.size() + 4096);
      }
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n > 0) {
        got += size_t(n);
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        ok = false;
      }
    }
    int error = errno;
    ::close(fd);
    if (!ok) {
      errno = error;
      return nullptr;
    }
    if (grew_too_large) {
      say_too_large(file);
      hold(Held::State::TooLarge, file, &st, {});
      return &cache().held;
    }
    text.resize(got);
    ++counters().reads;
    // Read again only when the file changes while we wait.
    bool again = false;
    for (int waits = 0; !again && looks < 20 && waits < 100 && maybe_half_written(text, st); ++waits) {
      timespec pause{0, 10 * 1000 * 1000};
      nanosleep(&pause, nullptr);
      struct stat now;
      again = ::stat(file.c_str(), &now) != 0 || !same_file(now, st);
    }
    if (again) continue;
    hold(Held::State::Ok, file, &st, std::move(text));
    return &cache().held;
  }
}

// Our own writers take turns, so that two programs writing at once (two
// copies on two displays share one profile) never write back a text without
// the other's change. The folder is locked, not the file, which each write
// replaces. A lock held for seconds is a hung program: then we go on without.
class FolderLock {
 public:
  explicit FolderLock(int dirfd) : fd_(dirfd) {
    for (int waited = 0; ::flock(fd_, LOCK_EX | LOCK_NB) != 0; ++waited) {
      if ((errno != EWOULDBLOCK && errno != EINTR) || waited == 2000) {
        fd_ = -1;  // no locks here (some network file systems): taken without
        return;
      }
      timespec pause{0, 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

struct Dir {
  int fd = -1;
  ~Dir() {
    if (fd >= 0) ::close(fd);
  }
};

BOOL write_profile(LPCSTR section, LPCSTR key, LPCSTR value, bool keep_edits) {
  if (!section) return FALSE;
  std::string file = qvo::profile::path();
  if (file.empty()) return FALSE;
  auto target = qvo::file::follow(file);
  if (!target) return say_not_saved(file, nullptr, cannot("cannot be written", errno));
  if (target->exists) {
    if (const char* kind = qvo::file::kind_of(target->st.st_mode))
      return say_not_saved(file, &*target, std::string("is ") + kind);
    if (qvo::file::read_only(*target)) return say_not_saved(file, &*target, "is read-only");
  }
  // Our own folder is made; the folder a link points into is the user's business.
  if (!target->linked && !qvo::profile::make_folders(target->dir))
    return say_not_saved(file, &*target, cannot("cannot be written: its folder cannot be made", errno));
  Dir dir;
  dir.fd = ::open(target->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir.fd < 0) {
    if (errno == ENOENT)
      return say_not_saved(file, &*target, "cannot be written: its folder " + target->dir + " is missing");
    return say_not_saved(file, &*target, cannot("cannot be written", errno));
  }
  FolderLock lock(dir.fd);

  bool swept = false;
  for (int tries = 0; tries < 100; ++tries) {
    const Held* h = current();
    if (!h) return say_not_saved(file, &*target, cannot("cannot be read", errno));
    if (h->state == Held::State::TooLarge) {
      say_too_large(h->path);
      return FALSE;
    }
    if (keep_edits && key && value) {
      // Edited on disk since this run read or wrote the key, while the program
      // still holds what it saw then: the edit is newer than the program's copy.
      auto it = cache().seen.find(seen_name(section, key));
      if (it != cache().seen.end() && (!it->second.program || *it->second.program == value) &&
          h->index.find(section, key) != it->second.disk)
        return TRUE;
    }
    auto change = h->index.splice(section, key, value);
    if (!change) return FALSE;
    std::string_view text = h->text;
    if (text.substr(change->from, change->to - change->from) == change->insert) {
      if (key && value) saw(section, key, qvo::profile::trim(value), value);
      return TRUE;
    }
    if (!swept) {
      std::string base = target->base;
      qvo::file::remove_stale_temporaries(dir.fd, std::span(&base, 1), !target->linked);
      swept = true;
    }
    const bool missing = h->state == Held::State::Missing;
    const struct stat read_as = h->id;
    qvo::file::Replace how;
    how.mode = target->exists ? (target->st.st_mode & 07777) : 0600;
    how.unnamed = counters().unnamed_temporaries;
    // A file that another program put in place, or wrote into, after our read is
    // read again and the change made on its text.
    how.unchanged = [&](const struct stat* now) {
      return now ? !missing && same_content(*now, read_as) : missing;
    };
    std::string_view pieces[] = {text.substr(0, change->from), change->insert, text.substr(change->to)};
    qvo::file::Replaced r = qvo::file::replace(dir.fd, target->base, pieces, how);
    if (r.status == qvo::file::Replaced::Status::Changed) continue;
    if (r.status == qvo::file::Replaced::Status::Failed) {
      if (r.error == EACCES || r.error == EPERM)
        return say_not_saved(file, &*target, "is in a folder that cannot be written (" + target->dir + ")");
      return say_not_saved(file, &*target, cannot("cannot be written", r.error));
    }
    if (key && value) saw(section, key, qvo::profile::trim(value), value);
    // What we wrote is what the file now holds: no need to read it again.
    cache().held.text.replace(change->from, change->to - change->from, change->insert);
    cache().held.index = Index(cache().held.text);
    cache().held.id = r.st;
    cache().held.state = Held::State::Ok;
    return TRUE;
  }
  return say_not_saved(file, &*target, "keeps changing");
}

}  // namespace

namespace qvo::profile {

bool make_folders(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_folders(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace qvo::profile

UINT GetProfileInt(LPCSTR section, LPCSTR key, int def) {
  if (!section || !key) return UINT(def);
  const Held* h = current();
  // A missing profile is seen as one without the key; one that cannot be read is not seen.
  if (!h || (h->state != Held::State::Ok && h->state != Held::State::Missing)) return UINT(def);
  auto v = h->index.find(section, key);
  // The leading digits, counted in the 16-bit UINT the callers store (a larger
  // number wraps); a value that does not start with a digit gives 0.
  UINT n = UINT(def);
  if (v) {
    n = 0;
    for (char c : *v) {
      if (c < '0' || c > '9') break;
      n = UINT(n * 10u + unsigned(c - '0'));
    }
  }
  // The program holds a number: it writes it back as its digits.
  saw(section, key, v, std::to_string(n));
  return n;
}

int GetProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf, int size) {
  if (!buf || size <= 0) return 0;
  std::optional<std::string_view> v;
  if (section && key) {
    const Held* h = current();
    if (h && (h->state == Held::State::Ok || h->state == Held::State::Missing)) {
      v = h->index.find(section, key);
      saw(section, key, v, v ? std::optional<std::string>(v->substr(0, size_t(size - 1))) : std::nullopt);
    }
  }
  std::string_view s = v ? *v : std::string_view(def ? def : "");
  size_t n = std::min(s.size(), size_t(size - 1));
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return int(n);
}

BOOL WriteProfileString(LPCSTR section, LPCSTR key, LPCSTR value) {
  return write_profile(section, key, value, false);
}

BOOL WriteProfileStringUnlessEdited(LPCSTR section, LPCSTR key, LPCSTR value) {
  return write_profile(section, key, value, true);
}

UINT GetWindowsDirectory(LPSTR buf, UINT size) {
  std::string file = qvo::profile::path();
  std::string dir = file.empty() ? std::string() : file.substr(0, file.rfind('/'));
  if (!buf || size <= dir.size()) return UINT(dir.size() + 1);
  std::memcpy(buf, dir.c_str(), dir.size() + 1);
  return UINT(dir.size());
}
