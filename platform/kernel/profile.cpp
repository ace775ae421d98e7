// The profile: a real INI file, read anew on every call (users may edit it while
// the saver runs) and replaced atomically on every write, so that a crash never
// leaves half a file behind.
#include "kernel/profile.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/windows.h"

namespace qvo::profile {
namespace {

enum class LineKind { Section, Key, Other };

struct Line {
  size_t begin = 0;       // offset of the line in the text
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

std::vector<Line> split(std::string_view text) {
  std::vector<Line> lines;
  size_t at = 0;
  // A byte-order mark belongs to the first line's bytes but not to its meaning.
  size_t skip = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    Line l;
    l.begin = at;
    size_t body_end = end > at && text[end - 1] == '\r' && nl != std::string_view::npos ? end - 1 : end;
    l.body = text.substr(at + skip, body_end - at - skip);
    l.eol = text.substr(body_end, (nl == std::string_view::npos ? end : nl + 1) - body_end);
    classify(l);
    lines.push_back(l);
    at = nl == std::string_view::npos ? end : nl + 1;
    skip = 0;
  }
  return lines;
}

std::string_view line_ending(const std::vector<Line>& lines) {
  for (const Line& l : lines)
    if (!l.eol.empty()) return l.eol;
  return "\n";
}

bool one_line(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// The lines of the first section of that name: [header, end).
struct Span {
  size_t header = SIZE_MAX, end = 0;
};

Span section_span(const std::vector<Line>& lines, std::string_view section) {
  Span sp;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind != LineKind::Section) continue;
    if (sp.header != SIZE_MAX) {
      sp.end = i;
      return sp;
    }
    if (same_name(lines[i].name, section)) sp.header = i;
  }
  sp.end = lines.size();
  return sp;
}

}  // namespace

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

std::optional<std::string_view> find(std::string_view text, std::string_view section, std::string_view key) {
  std::vector<Line> lines = split(text);
  Span sp = section_span(lines, trim(section));
  if (sp.header == SIZE_MAX) return std::nullopt;
  key = trim(key);
  for (size_t i = sp.header + 1; i < sp.end; ++i) {
    const Line& l = lines[i];
    if (l.kind == LineKind::Key && same_name(l.name, key)) {
      // The view must point into text, not into the lines.
      size_t off = size_t(l.body.data() - text.data()) + l.value_at;
      return trim(text.substr(off, l.body.size() - l.value_at));
    }
  }
  return std::nullopt;
}

std::optional<std::string> update(std::string_view text, std::string_view section, const char* key,
                                  const char* value) {
  section = trim(section);
  if (section.empty() || !one_line(section) || section.find(']') != std::string_view::npos)
    return std::nullopt;
  std::string_view k = key ? trim(key) : std::string_view();
  if (key && (k.empty() || !one_line(k) || k.find('=') != std::string_view::npos || k.front() == '[' ||
              k.front() == ';'))
    return std::nullopt;
  if (value && !one_line(value)) return std::nullopt;

  std::vector<Line> lines = split(text);
  std::string_view eol = line_ending(lines);
  Span sp = section_span(lines, section);
  auto offset = [&](size_t i) { return i < lines.size() ? lines[i].begin : text.size(); };
  std::string out;
  out.reserve(text.size() + k.size() + (value ? std::strlen(value) : 0) + section.size() + 8);

  if (!key) {  // remove the whole section
    if (sp.header == SIZE_MAX) return std::string(text);
    out.append(text.substr(0, offset(sp.header)));
    out.append(text.substr(offset(sp.end)));
    return out;
  }
  if (sp.header == SIZE_MAX) {  // a new section at the end
    out.append(text);
    if (!value) return out;
    if (!lines.empty()) {
      if (lines.back().eol.empty()) out.append(eol);
      if (!trim(lines.back().body).empty()) out.append(eol);
    }
    out.append("[").append(section).append("]").append(eol);
    out.append(k).append("=").append(value).append(eol);
    return out;
  }

  size_t last = sp.header;  // a new key goes after the section's last key
  for (size_t i = sp.header + 1; i < sp.end; ++i) {
    const Line& l = lines[i];
    if (l.kind != LineKind::Key) continue;
    last = i;
    if (!same_name(l.name, k)) continue;
    out.append(text.substr(0, l.begin));
    if (value) {
      // Keep the line's own spelling up to its '=' and its line ending.
      size_t keep = size_t(l.body.data() - text.data()) + l.value_at - l.begin;
      out.append(text.substr(l.begin, keep));
      // The blanks that followed the '=' stay too.
      std::string_view rest = l.body.substr(l.value_at);
      size_t lead = 0;
      while (lead < rest.size() && blank(rest[lead])) ++lead;
      out.append(rest.substr(0, lead)).append(value).append(l.eol);
    }
    out.append(text.substr(offset(i + 1)));
    return out;
  }
  if (!value) return std::string(text);
  out.append(text.substr(0, offset(last + 1)));
  if (lines[last].eol.empty()) out.append(eol);
  out.append(k).append("=").append(value).append(eol);
  out.append(text.substr(offset(last + 1)));
  return out;
}

}  // namespace qvo::profile

namespace {

// The file's text: empty when there is none yet, nullopt when it cannot be read
// (a write must then leave it alone rather than replace it with one key).
std::optional<std::string> read_file(const std::string& file) {
  std::string text;
  if (file.empty()) return std::nullopt;
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? std::optional(text) : std::nullopt;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[8192];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, size_t(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
    }
  }
  ::close(fd);
  return ok ? std::optional(std::move(text)) : std::nullopt;
}

bool make_dirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

// Replaces the file by way of a fresh temporary one in the same folder.
bool store(std::string file, std::string_view text) {
  // A profile that is a link (a dotfiles folder, say) stays one: the file it names is replaced.
  struct stat st;
  bool exists = ::lstat(file.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(file.c_str(), nullptr);
    if (real) {
      file = real;
      std::free(real);
      exists = ::stat(file.c_str(), &st) == 0;
    }
  }
  std::string dir = file.substr(0, file.rfind('/'));
  if (!make_dirs(dir)) return false;

  std::string tmp = dir + "/.win.ini.XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = (!exists || ::fchmod(fd, st.st_mode & 07777) == 0) && write_all(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return true;
}

}  // namespace

UINT GetProfileInt(LPCSTR section, LPCSTR key, int def) {
  if (!section || !key) return UINT(def);
  std::string text = read_file(qvo::profile::path()).value_or("");
  auto v = qvo::profile::find(text, section, key);
  if (!v) return UINT(def);
  // The leading digits, as the 16-bit original counted them; none gives 0.
  UINT n = 0;
  for (char c : *v) {
    if (c < '0' || c > '9') break;
    n = UINT(n * 10u + unsigned(c - '0'));
  }
  return n;
}

int GetProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf, int size) {
  if (!buf || size <= 0) return 0;
  std::string text;
  std::optional<std::string_view> v;
  if (section && key) {
    text = read_file(qvo::profile::path()).value_or("");
    v = qvo::profile::find(text, section, key);
  }
  std::string_view s = v ? *v : std::string_view(def ? def : "");
  size_t n = std::min(s.size(), size_t(size - 1));
  std::memcpy(buf, s.data(), n);
  buf[n] = '\0';
  return int(n);
}

BOOL WriteProfileString(LPCSTR section, LPCSTR key, LPCSTR value) {
  if (!section) return FALSE;
  std::string file = qvo::profile::path();
  if (file.empty()) return FALSE;
  std::optional<std::string> text = read_file(file);
  if (!text) return FALSE;
  auto updated = qvo::profile::update(*text, section, key, value);
  if (!updated) return FALSE;
  if (*updated == *text) return TRUE;
  return store(file, *updated) ? TRUE : FALSE;
}
