// The D-Bus wire format and a connection over a unix socket. The bus is a
// peer like any other: every length, alignment, string and signature it sends
// is checked against the buffer before anything is read through it.
#include "session/dbus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bit>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvo::dbus {
namespace {

// The three size limits work at different points: frame_size refuses a header beyond the first two
// and the connection ends, while a frame over kMaxKept is only skipped and the connection lives
// on.
constexpr size_t kMaxArray = size_t(1) << 26;  // the format's own limits
constexpr size_t kMaxFrame = size_t(1) << 27;
constexpr size_t kMaxKept = size_t(1) << 20;    // larger messages are read past, not kept
constexpr size_t kMaxValues = size_t(1) << 14;  // per message: what a reader may allocate
constexpr int kMaxDepth = 64;
// The longest unfinished line take() will hold while it waits for the bus to answer AUTH; beyond
// it the connection is given up.
constexpr size_t kMaxAuthLine = 512;

// ------------------------------------------------------------ names

bool name_char(char c, bool dash) {
  // The dash is for bus names alone; interfaces, members and object paths refuse it.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         (dash && c == '-');
}

// Dot-separated elements of name characters, at least `parts` of them, no
// element starting with a digit unless digits_first.
bool dotted(std::string_view s, size_t parts, bool dash, bool digits_first) {
  if (s.empty() || s.size() > 255) return false;
  size_t count = 0;
  size_t start = 0;
  while (true) {
    size_t end = s.find('.', start);
    std::string_view e =
        s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty element covers a leading dot, a trailing one and two in a row: after "a." the next
    // start equals the size, so substr gives an empty view here.
    if (e.empty() || (!digits_first && e[0] >= '0' && e[0] <= '9')) return false;
    for (char c : e)
      if (!name_char(c, dash)) return false;
    ++count;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return count >= parts;
}

// A member is a single element: name_char refuses the dot, so no call to dotted() is needed.
bool valid_member(std::string_view s) {
  if (s.empty() || s.size() > 255 || (s[0] >= '0' && s[0] <= '9')) return false;
  for (char c : s)
    if (!name_char(c, false)) return false;
  return true;
}
bool valid_interface(std::string_view s) { return dotted(s, 2, false, false); }
// A unique name such as ":1.42" is checked without its colon, and its elements may start with a
// digit; a well-known name's may not.
bool valid_bus_name(std::string_view s) {
  if (!s.empty() && s[0] == ':') return dotted(s.substr(1), 2, true, true);
  return dotted(s, 2, true, false);
}

// ------------------------------------------------------------ signatures

bool basic(char c) { return std::strchr("ybnqiuxtdsogh", c) && c; }

// The alignment of a type's first byte on the wire, counted from the start of the message. A
// variant starts with its signature's length byte, an array with its 32-bit length, hence 1 and 4.
size_t alignment(char c) {
  switch (c) {
    case 'y':
    case 'g':
    case 'v':
      return 1;
    case 'n':
    case 'q':
      return 2;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 4;  // b i u h s o a
  }
}

// One complete type from sig[i]; i moves past it.
bool complete_type(std::string_view sig, size_t& i, int arrays, int structs) {
  // The two counts are passed by value, so they measure nesting and not the total: "aiai" has
  // depth 1, "aai" depth 2. A failed call may leave i anywhere, and callers give up on the
  // signature then.
  if (i >= sig.size()) return false;
  char c = sig[i++];
  if (basic(c) || c == 'v') return true;
  if (c == 'a') {
    if (++arrays > 32) return false;
    // A dict entry is accepted only straight after an 'a', with a basic key and exactly one value:
    // in "a{sv}" the key is 's', the value 'v', and i ends past the '}'.
    if (i < sig.size() && sig[i] == '{') {
      ++i;
      if (++structs > 32 || i >= sig.size() || !basic(sig[i])) return false;
      ++i;
      if (!complete_type(sig, i, arrays, structs) || i >= sig.size() || sig[i] != '}') return false;
      ++i;
      return true;
    }
    return complete_type(sig, i, arrays, structs);
  }
  if (c == '(') {
    // An empty struct is refused. Reader::value depends on it: each array element then takes at
    // least one byte, so its loop over the elements ends.
    if (++structs > 32 || i >= sig.size() || sig[i] == ')') return false;
    while (i < sig.size() && sig[i] != ')')
      if (!complete_type(sig, i, arrays, structs)) return false;
    if (i >= sig.size()) return false;
    ++i;
    return true;
  }
  return false;
}

// What a variant may hold: "s" or "a{sv}" pass, "ss" fails because i stops at 1 of 2, and an empty
// signature fails too.
bool single_type(std::string_view sig) {
  size_t i = 0;
  return valid_signature(sig) && complete_type(sig, i, 0, 0) && i == sig.size();
}

// ------------------------------------------------------------ reading

struct Reader {
  // A cursor over one whole frame. pos counts from the frame's first byte, as alignment does, and
  // values adds up over header and body together. After a false return the position and the value
  // being filled are of no use.
  std::string_view buf;
  bool big = false;
  size_t pos = 0;
  size_t values = 0;

  // Padding is nul, and inside the buffer.
  bool align(size_t n) {
    // n must be a power of two: from pos 13 with n 8, (13 + 7) & ~7 gives 16, and bytes 13 to 15
    // must be nul.
    size_t to = (pos + n - 1) & ~(n - 1);
    if (to > buf.size()) return false;
    for (; pos < to; ++pos)
      if (buf[pos]) return false;
    return true;
  }
  bool fixed(size_t n, uint64_t& v) {
    // align leaves pos within the buffer, so the subtraction cannot wrap. The value is kept as raw
    // bits without sign extension: a 16-bit -1 arrives in v as 65535.
    if (!align(n) || buf.size() - pos < n) return false;
    v = 0;
    for (size_t k = 0; k < n; ++k) {
      uint64_t byte = uint8_t(buf[pos + k]);
      v |= big ? byte << (8 * (n - 1 - k)) : byte << (8 * k);
    }
    pos += n;
    return true;
  }
  bool string(char type, std::string& out) {
    uint64_t len = 0;
    // The length leaves out the closing nul, so it must be strictly less than what remains: "abc"
    // has length 3 and needs 4 bytes.
    if (!fixed(type == 'g' ? 1 : 4, len) || len >= buf.size() - pos || buf[pos + len] != '\0') return false;
    std::string_view s = buf.substr(pos, len);
    if (s.find('\0') != std::string_view::npos || !valid_utf8(s)) return false;
    if (type == 'o' && !valid_object_path(s)) return false;
    if (type == 'g' && !valid_signature(s)) return false;
    out.assign(s);
    pos += len + 1;
    return true;
  }

  bool value(std::string_view sig, size_t& i, Value& v, int depth) {
    // Reads one complete type at sig[i] and moves i past it. The signature must have been
    // validated before, since the array case looks at sig[i] unchecked. The count bounds what a
    // small message can make us allocate, the depth bounds the recursion through nested variants,
    // which no single signature shows.
    if (++values > kMaxValues || depth > kMaxDepth || i >= sig.size()) return false;
    char c = sig[i++];
    v.type = c;
    switch (c) {
      case 'y':
        return fixed(1, v.n);
      case 'n':
      case 'q':
        return fixed(2, v.n);
      case 'i':
      case 'u':
        return fixed(4, v.n);
      case 'x':
      case 't':
      case 'd':
        return fixed(8, v.n);
      case 'b':
        return fixed(4, v.n) && v.n <= 1;
      case 's':
      case 'o':
      case 'g':
        return string(c, v.s);
      case 'v': {
        // A variant keeps its inner signature in v.s and the value as the only item, which parse()
        // relies on when it checks the header fields.
        if (!string('g', v.s) || !single_type(v.s)) return false;
        size_t k = 0;
        v.items.emplace_back();
        return value(v.s, k, v.items.back(), depth + 1);
      }
      case 'a': {
        uint64_t len = 0;
        // The array's length leaves out the padding before its first element, so the padding is
        // taken first and the length compared with what is left. Even an empty array has this
        // padding.
        if (!fixed(4, len) || len > kMaxArray || !align(alignment(sig[i])) || len > buf.size() - pos)
          return false;
        // element stays on the element's type, to be read again for each element, while i is set
        // back to the 'a' so that complete_type can carry it past the whole type. That way i is
        // right for an empty array as well.
        size_t end = pos + size_t(len), element = i;
        --i;  // past the whole array type, from its 'a'
        if (!complete_type(sig, i, 0, 0)) return false;
        // Bytes are taken as one string in v.s, with no items, so a long byte array costs one
        // value of kMaxValues and not one per byte.
        if (sig[element] == 'y') {
          v.s.assign(buf.substr(pos, size_t(len)));
          pos = end;
          return true;
        }
        while (pos < end) {
          size_t k = element;
          v.items.emplace_back();
          if (!value(sig, k, v.items.back(), depth + 1)) return false;
        }
        // An element may run over the array's end and still lie inside the buffer; the length was
        // wrong then.
        return pos == end;
      }
      case '(':
      case '{': {
        // A dict entry is stored as type 'e' with its key and value as items 0 and 1; a struct
        // keeps '(' and has an item per member.
        if (c == '{') v.type = 'e';
        if (!align(8)) return false;
        char close = c == '(' ? ')' : '}';
        while (i < sig.size() && sig[i] != close) {
          v.items.emplace_back();
          if (!value(sig, i, v.items.back(), depth + 1)) return false;
        }
        if (i >= sig.size()) return false;
        ++i;
        return true;
      }
      default:
        return false;  // h: no descriptors were agreed on
    }
  }
};

// The byte order comes from the frame's first byte, so b must begin at a frame, and the caller
// must have checked that four bytes lie at `at`.
uint32_t u32_at(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    uint32_t byte = uint8_t(b[at + k]);
    v |= b[0] == 'B' ? byte << (8 * (3 - k)) : byte << (8 * k);
  }
  return v;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using Clock = std::chrono::steady_clock;

// What is left of a wait, in whole milliseconds for poll, rounded up so that
// the wait is never cut short.
int ms_left(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? int(left) : 0;
}

// The machine's id: its first line, read with stdio, which unlike iostreams
// brings no locale machinery into the programs.
std::string machine_id() {
  // An id that cannot be read comes back empty, which dispatch() turns into an error answer.
  char line[64] = {};
  std::FILE* f = std::fopen("/etc/machine-id", "re");
  if (!f) return {};
  bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  std::string id = read ? line : "";
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace

// ------------------------------------------------------------ addresses

std::vector<Address> parse_addresses(std::string_view list) {
  // Takes a list such as "unix:path=/run/x;unix:abstract=y" in its order. Other transports and
  // malformed entries are passed over without failing the rest; keys other than path and abstract
  // are ignored.
  std::vector<Address> out;
  while (!list.empty()) {
    size_t semi = list.find(';');
    std::string_view entry = list.substr(0, semi);
    list = semi == std::string_view::npos ? std::string_view() : list.substr(semi + 1);
    size_t colon = entry.find(':');
    if (colon == std::string_view::npos || entry.substr(0, colon) != "unix") continue;
    Address a;
    bool ok = true;
    std::string_view params = entry.substr(colon + 1);
    while (ok && !params.empty()) {
      size_t comma = params.find(',');
      std::string_view kv = params.substr(0, comma);
      params = comma == std::string_view::npos ? std::string_view() : params.substr(comma + 1);
      size_t eq = kv.find('=');
      if (eq == std::string_view::npos) {
        ok = false;
        break;
      }
      std::string value;
      for (size_t k = eq + 1; k < kv.size(); ++k) {
        if (kv[k] != '%') {
          value += kv[k];
          continue;
        }
        // An escape needs two digits inside the value: "%2f" gives 2 * 16 + 15 = 47, a slash.
        // "%00" is refused, because a nul would end a socket path early.
        int hi = k + 2 < kv.size() ? unhex(kv[k + 1]) : -1, lo = k + 2 < kv.size() ? unhex(kv[k + 2]) : -1;
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
          ok = false;
          break;
        }
        value += char(hi * 16 + lo);
        k += 2;
      }
      std::string_view key = kv.substr(0, eq);
      if (key == "path") a.path = value;
      if (key == "abstract") a.abstract = value;
    }
    // Exactly one of the two must be given, since open() tells the kinds of socket apart by which
    // one is empty.
    if (ok && (a.path.empty() != a.abstract.empty())) out.push_back(a);
  }
  return out;
}

std::vector<Address> session_addresses() {
  // secure_getenv gives nothing in a program run with raised privileges. A variable that is set
  // decides alone: when it holds no usable address the list is empty, and the runtime directory is
  // not tried.
  const char* env = secure_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (env && *env) return parse_addresses(env);
  const char* runtime = secure_getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) return {Address{std::string(runtime) + "/bus", {}}};
  return {};
}

// ------------------------------------------------------------ values

bool valid_utf8(std::string_view s) {
  // n is the number of bytes that follow the lead byte. E2 82 AC gives 02, then 82, then 20AC. C0
  // and C1 are refused at once, as they could only begin overlong forms.
  size_t i = 0;
  while (i < s.size()) {
    uint8_t c = uint8_t(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      uint8_t d = uint8_t(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and what lies past Unicode.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// "/" alone is the root and the one path that may end in a slash; other paths have no empty
// elements.
bool valid_object_path(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  if (p.size() == 1) return true;
  if (p.back() == '/') return false;
  for (size_t k = 1; k < p.size(); ++k) {
    if (p[k] == '/') {
      if (p[k - 1] == '/') return false;
    } else if (!name_char(p[k], false)) {
      return false;
    }
  }
  return true;
}

// Zero or more complete types in a row, so the empty signature of a message without arguments is
// valid.
bool valid_signature(std::string_view sig) {
  if (sig.size() > 255) return false;
  size_t i = 0;
  while (i < sig.size())
    if (!complete_type(sig, i, 0, 0)) return false;
  return true;
}

// Offsets count from the start of this Body, not of the message. They agree because marshal()
// starts the body at a multiple of 8, the largest alignment there is.
Body& Body::pad(size_t n) {
  data_.resize((data_.size() + n - 1) & ~(n - 1), '\0');
  return *this;
}

// The bytes go out in the machine's own order, which marshal() names in the first byte of the
// header.
Body& Body::raw(const void* p, size_t n, size_t align) {
  pad(align);
  data_.append(static_cast<const char*>(p), n);
  return *this;
}

Body& Body::s(std::string_view v) {
  u(uint32_t(v.size()));
  data_.append(v);
  data_ += '\0';
  return *this;
}

// The length is a single byte, so v may have at most 255 characters.
Body& Body::g(std::string_view v) {
  y(uint8_t(v.size()));
  data_.append(v);
  data_ += '\0';
  return *this;
}

// The length is not known yet, so a zero holds its place. In marshal() the place is offset 12 and
// the elements start at 16: the padding between them is not counted, which is why both offsets are
// kept.
Body::Array Body::open_array(size_t element_align) {
  u(0);
  Array a{data_.size() - 4, 0};
  pad(element_align);
  a.start = data_.size();
  return a;
}

// Call it right after the last element, as everything appended since open_array counts as the
// array's content.
Body& Body::close_array(Array a) {
  uint32_t len = uint32_t(data_.size() - a.start);
  std::memcpy(&data_[a.at], &len, 4);
  return *this;
}

// ------------------------------------------------------------ messages

Message method_call(std::string destination, std::string path, std::string interface, std::string member) {
  Message m;
  m.destination = std::move(destination);
  m.path = std::move(path);
  m.interface = std::move(interface);
  m.member = std::move(member);
  return m;
}

std::string marshal(const Message& m) {
  Body h;
  // The fixed part of the header: byte order, type, flags, protocol version, body length, serial.
  // With the length of the field array that follows it makes the 16 bytes frame_size() reads.
  h.y(std::endian::native == std::endian::little ? 'l' : 'B').y(uint8_t(m.type)).y(m.flags).y(1);
  h.u(uint32_t(m.body.size())).u(m.serial);
  Body::Array fields = h.open_array(8);
  auto field = [&](uint8_t code, char type, std::string_view v) {
    // An empty field is left out, so a message carries only what was set. The codes are those
    // parse() switches on.
    if (v.empty() && type != 'g') return;
    h.open_struct().y(code).g(std::string_view(&type, 1));
    if (type == 'g') {
      h.g(v);
    } else {
      h.s(v);
    }
  };
  field(1, 'o', m.path);
  field(2, 's', m.interface);
  field(3, 's', m.member);
  field(4, 's', m.error_name);
  if (m.reply_serial) h.open_struct().y(5).g("u").u(m.reply_serial);
  field(6, 's', m.destination);
  field(7, 's', m.sender);
  if (!m.signature.empty()) field(8, 'g', m.signature);
  h.close_array(fields);
  std::string out = h.data();
  // The body starts at a multiple of 8, and this padding is not part of the field array's length,
  // which was closed before it.
  out.resize((out.size() + 7) & ~size_t(7), '\0');
  return out + m.body;
}

// The size of the frame at the start of b: 0 while fewer than 16 bytes are there, SIZE_MAX when
// they cannot begin a frame. With 61 bytes of fields and 5 of body it is 16 + 64 + 5 = 85. Both
// lengths are bounded before the sum, so it cannot overflow.
size_t frame_size(std::string_view b) {
  if (b.size() < 16) return 0;
  if ((b[0] != 'l' && b[0] != 'B') || b[3] != 1) return SIZE_MAX;
  size_t body = u32_at(b, 4), fields = u32_at(b, 12);
  if (fields > kMaxArray || body > kMaxFrame) return SIZE_MAX;
  size_t total = 16 + ((fields + 7) & ~size_t(7)) + body;
  return total > kMaxFrame ? SIZE_MAX : total;
}

bool parse(std::string_view frame, Message& m) {
  m = Message{};
  // The second test is for an empty frame, whose size 0 equals the 0 that stands for "not enough
  // yet".
  if (frame_size(frame) != frame.size() || frame.size() < 16) return false;
  Reader r{frame, frame[0] == 'B', 0};
  uint64_t type = 0, flags = 0, version = 0, body = 0, serial = 0;
  // The byte order mark was used to set up the reader. From here the fixed fields follow in wire
  // order, up to the field array at offset 12.
  r.pos = 1;
  if (!r.fixed(1, type) || !r.fixed(1, flags) || !r.fixed(1, version) || !r.fixed(4, body) ||
      !r.fixed(4, serial) || type < 1 || type > 4 || serial == 0)
    return false;
  m.type = Type(type);
  m.flags = uint8_t(flags);
  m.serial = uint32_t(serial);

  Value fields;
  size_t i = 0;
  // After the fields and their padding exactly the body must be left. The signature "a(yv)"
  // guarantees that each field has a code and a variant, so the item accesses below need no
  // checks.
  if (!r.value("a(yv)", i, fields, 0) || !r.align(8) || frame.size() - r.pos != body) return false;
  bool has_reply_serial = false;
  std::bitset<256> seen;
  for (const Value& f : fields.items) {
    const Value& v = f.items[1];
    const Value& inner = v.items[0];
    auto want = [&](const char* sig) { return v.s == sig; };
    // A field given twice would leave it to the reader which one counts.
    const uint8_t code = uint8_t(f.items[0].n);
    if (code == 0 || seen[code]) return false;
    seen[code] = true;
    switch (code) {
      case 1:
        if (!want("o")) return false;
        m.path = inner.s;
        break;
      case 2:
        if (!want("s") || !valid_interface(inner.s)) return false;
        m.interface = inner.s;
        break;
      case 3:
        if (!want("s") || !valid_member(inner.s)) return false;
        m.member = inner.s;
        break;
      case 4:
        if (!want("s") || !valid_interface(inner.s)) return false;
        m.error_name = inner.s;
        break;
      case 5:
        if (!want("u") || inner.n == 0) return false;
        m.reply_serial = uint32_t(inner.n);
        has_reply_serial = true;
        break;
      case 6:
        if (!want("s") || !valid_bus_name(inner.s)) return false;
        m.destination = inner.s;
        break;
      case 7:
        if (!want("s") || !valid_bus_name(inner.s)) return false;
        m.sender = inner.s;
        break;
      case 8:
        if (!want("g")) return false;
        m.signature = inner.s;
        break;
      case 9:
        if (!want("u") || inner.n != 0) return false;
        break;  // descriptors: never agreed on
      default:
        break;  // fields of later versions
    }
  }
  // What each type cannot do without: a call its path and member, a signal its interface too, an
  // answer the serial it belongs to.
  switch (m.type) {
    case Type::Call:
      if (m.path.empty() || m.member.empty()) return false;
      break;
    case Type::Signal:
      if (m.path.empty() || m.interface.empty() || m.member.empty()) return false;
      break;
    case Type::Error:
      if (m.error_name.empty() || !has_reply_serial) return false;
      break;
    case Type::Return:
      if (!has_reply_serial) return false;
      break;
  }
  // The same reader goes on into the body, so alignment still counts from the frame's start and
  // the header's values count against kMaxValues.
  i = 0;
  while (i < m.signature.size()) {
    m.args.emplace_back();
    if (!r.value(m.signature, i, m.args.back(), 0)) return false;
  }
  // Bytes the signature does not account for make the message invalid, such as a body without a
  // signature.
  return r.pos == frame.size();
}

// ------------------------------------------------------------ the connection

Connection::~Connection() { close(); }

// Connects to the first address that takes us. True means only that the socket is connected and
// the greeting on its way; the bus may still refuse us, which a later process() reports.
bool Connection::open(const std::vector<Address>& addresses) {
  close();
  for (const Address& a : addresses) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    const std::string& name = a.path.empty() ? a.abstract : a.path;
    size_t offset = a.path.empty() ? 1 : 0;  // an abstract name follows a nul
    if (name.size() + offset >= sizeof sa.sun_path) continue;
    std::memcpy(sa.sun_path + offset, name.data(), name.size());
    // A path is passed with its closing nul, already there from the zeroed struct. An abstract
    // name is told by its length alone, so a nul counted at its end would become part of the name.
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + offset + name.size() + (offset ? 0 : 1));
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), len) == 0) {
      fd_ = fd;
      break;
    }
    ::close(fd);
  }
  if (fd_ < 0) return false;
  // EXTERNAL: the bus knows our uid from the socket; we name it, hex-encoded.
  // BEGIN and the first messages wait for its OK: a proxy between us and the
  // bus (xdg-dbus-proxy, as in a sandbox) drops a client that sends them sooner.
  std::string uid = std::to_string(geteuid()), hex;
  // Each digit of the uid becomes the hex of its character: "1000" goes out as "31303030".
  for (char c : uid) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[uint8_t(c) >> 4];
    hex += digits[uint8_t(c) & 15];
  }
  // The count of 15 keeps the leading nul, at which a plain C string would end. The protocol wants
  // that byte before the first command.
  out_.assign("\0AUTH EXTERNAL ", 15);
  out_ += hex + "\r\n";
  // Hello must be the first message on the bus. Not yet authenticated, it goes to held_, ahead of
  // whatever the program queues after open().
  call(method_call(kBus, kBusPath, kBus, "Hello"), [this](const Message& m) {
    if (m.type == Type::Return && m.signature == "s") unique_name_ = m.str(0);
  });
  if (!drain()) {
    close();
    return false;
  }
  return true;
}

// Waiting reply handlers are dropped without being called. The serial goes on counting and
// on_signal and on_call stay, so the same object can be opened again.
void Connection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  authenticated_ = false;
  skip_ = 0;
  in_.clear();
  out_.clear();
  held_.clear();
  unique_name_.clear();
  pending_.clear();
}

// POLLOUT is asked for only with bytes to send; a socket is nearly always writable, and poll would
// return at once each time.
short Connection::events() const { return fd_ < 0 ? 0 : short(POLLIN | (out_.empty() ? 0 : POLLOUT)); }

bool Connection::process() {
  if (fd_ < 0) return false;
  // A handler run by fill() may close the connection, and fill() then still returns true, hence
  // the second test. drain() comes last so that answers the handlers queued leave in the same
  // round.
  bool alive = fill() && fd_ >= 0 && drain();
  if (!alive) {
    close();
    return false;
  }
  return true;
}

bool Connection::fill() {
  char chunk[16384];
  while (fd_ >= 0) {
    ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) return false;
    std::string_view got(chunk, size_t(n));
    // The rest of an oversized message is thrown away here before it reaches in_. What follows it
    // in the same chunk is kept.
    size_t skipped = std::min(skip_, got.size());
    skip_ -= skipped;
    in_.append(got.substr(skipped));
    // Frames are taken out after each chunk, so in_ holds little more than one kept message and a
    // chunk.
    if (!take()) return false;
  }
  return true;
}

bool Connection::take() {
  while (fd_ >= 0) {
    if (!authenticated_) {
      size_t eol = in_.find("\r\n");
      if (eol == std::string::npos) return in_.size() <= kMaxAuthLine;
      // Anything but OK, such as REJECTED, ends the connection: EXTERNAL is the only mechanism we
      // offer.
      if (in_.compare(0, 3, "OK ") != 0) return false;  // rejected
      authenticated_ = true;
      in_.erase(0, eol + 2);
      // BEGIN must come before the first message; held_ follows in the order it was queued.
      out_ += "BEGIN\r\n" + held_;
      held_.clear();
      continue;
    }
    size_t n = frame_size(in_);
    if (n == 0) return true;
    if (n == SIZE_MAX) return false;  // the stream has lost its frame
    if (n > kMaxKept) {
      // With 16384 bytes in hand of a message of 2097152, in_ is emptied and fill() passes over
      // the other 2080768.
      skip_ = n > in_.size() ? n - in_.size() : 0;
      in_.erase(0, std::min(n, in_.size()));
      continue;
    }
    if (in_.size() < n) return true;
    Message m;
    bool ok = parse(std::string_view(in_).substr(0, n), m);
    // The frame leaves in_ before its handler runs, because the handler may close the connection
    // or read on through call_wait(). A frame that fails to parse is dropped alone: its length was
    // known, so the next one is still found.
    in_.erase(0, n);
    if (ok) dispatch(m);
  }
  return true;
}

bool Connection::drain() {
  while (fd_ >= 0 && !out_.empty()) {
    // MSG_NOSIGNAL makes a bus that has gone an error here instead of a SIGPIPE that would end the
    // program. What the socket does not take now stays in out_ for the next round.
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    out_.erase(0, size_t(n));
  }
  return true;
}

void Connection::dispatch(Message& m) {
  switch (m.type) {
    case Type::Return:
    case Type::Error: {
      auto it = pending_.find(m.reply_serial);
      if (it == pending_.end()) return;
      // From whom we asked; a well-known name answers through its owner's
      // unique name, and the bus speaks for a callee that cannot answer.
      const Pending& p = it->second;
      bool bus_error = m.type == Type::Error && m.sender == kBus;
      bool from_peer =
          p.from.empty() ? !p.owner_query && !m.sender.empty() && m.sender[0] == ':' : m.sender == p.from;
      // An answer from someone else leaves the entry in place, so the right one can still come.
      if (!bus_error && !from_peer) return;
      // The handler is moved out and its entry erased before it runs, as it may make calls or
      // close the connection, and both change pending_.
      Handler h = std::move(it->second.handler);
      pending_.erase(it);
      if (h) h(m);
      return;
    }
    case Type::Signal:
      if (on_signal) on_signal(m);
      return;
    case Type::Call:
      if (m.interface == "org.freedesktop.DBus.Peer" && m.member == "Ping" && m.signature.empty()) {
        reply(m);
      } else if (m.interface == "org.freedesktop.DBus.Peer" && m.member == "GetMachineId") {
        std::string id = machine_id();
        if (id.size() == 32 && valid_utf8(id)) {
          reply(m, "s", Body().s(id).data());
        } else {
          error(m, "org.freedesktop.DBus.Error.FileNotFound", "no machine id");
        }
      } else if (on_call) {
        on_call(m);
      } else {
        error(m, "org.freedesktop.DBus.Error.UnknownObject", "no objects here");
      }
      return;
  }
}

void Connection::queue(Message& m) {
  if (fd_ < 0) return;
  // Zero is no valid serial, and queue_call() returns it for failure, so after 4294967295 comes 1.
  if (++serial_ == 0) serial_ = 1;
  m.serial = serial_;
  (authenticated_ ? out_ : held_) += marshal(m);
}

uint32_t Connection::queue_call(Message& m, Handler on_reply) {
  m.type = Type::Call;
  if (!on_reply) m.flags |= kNoReplyExpected;
  queue(m);
  if (fd_ < 0) return 0;
  if (on_reply) {
    // Only a unique name or the bus itself is the sender its answer will show. For a well-known
    // name this stays empty until call() learns the owner.
    std::string from =
        !m.destination.empty() && (m.destination[0] == ':' || m.destination == kBus) ? m.destination : "";
    pending_[m.serial] = Pending{std::move(from), std::move(on_reply)};
  }
  return m.serial;
}

uint32_t Connection::call(Message m, Handler on_reply) {
  const std::string& to = m.destination;
  if (!on_reply || to.empty() || to[0] == ':' || to == kBus) return queue_call(m, std::move(on_reply));
  // The bus answers GetNameOwner before it passes the call on, so the owner is
  // known before its answer can come.
  Message ask = method_call(kBus, kBusPath, kBus, "GetNameOwner");
  ask.signature = std::string(1, 's');
  ask.body = Body().s(to).data();
  // The empty handler is there so that the query gets an entry in pending_; its real handler needs
  // the serial of the call queued next.
  uint32_t query = queue_call(ask, [](const Message&) {});
  uint32_t serial = queue_call(m, std::move(on_reply));
  if (!query || !serial) return serial;
  // While owner_query is set and the owner unknown, dispatch() accepts only an error from the bus
  // for this call.
  pending_[serial].owner_query = query;
  pending_[query].handler = [this, serial](const Message& r) {
    // Looked up again by serial, as the call may have timed out in the meantime.
    auto it = pending_.find(serial);
    if (it == pending_.end()) return;
    if (r.type == Type::Return && r.signature == "s" && !r.str(0).empty() && r.str(0)[0] == ':')
      it->second.from = r.str(0);
  };
  return serial;
}

// Waits for one answer while all other traffic is handled as usual, so signal and call handlers
// can run inside it. An error answer returns false too, but leaves its message in reply.
bool Connection::call_wait(Message m, Message& reply, int timeout_ms) {
  bool done = false;
  uint32_t serial = call(std::move(m), [&](const Message& r) {
    reply = r;
    done = true;
  });
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done && fd_ >= 0) {
    int left = ms_left(until);
    if (left <= 0) break;
    pollfd p{fd_, events(), 0};
    if (poll(&p, 1, left) < 0 && errno != EINTR) break;
    if (!process()) break;
  }
  if (!done) {
    // The handler refers to this function's locals, so its entry must not outlive the wait: a late
    // answer would write to a dead stack frame. The query for the owner goes with it.
    if (auto it = pending_.find(serial); it != pending_.end()) pending_.erase(it->second.owner_query);
    pending_.erase(serial);
  }
  return done && reply.type == Type::Return;
}

void Connection::send(Message m) {
  // No handler is kept, so the callee is told not to answer. The message leaves with the next
  // process() or flush().
  if (m.type == Type::Call) m.flags |= kNoReplyExpected;
  queue(m);
}

void Connection::reply(const Message& call, std::string signature, std::string body) {
  // A caller that wants no answer gets none, so callers of reply() and error() need not look at
  // the flag.
  if (call.flags & kNoReplyExpected) return;
  Message r;
  r.type = Type::Return;
  r.reply_serial = call.serial;
  r.destination = call.sender;
  r.signature = std::move(signature);
  r.body = std::move(body);
  queue(r);
}

void Connection::error(const Message& call, const char* name, const char* text) {
  if (call.flags & kNoReplyExpected) return;
  Message r;
  r.type = Type::Error;
  r.reply_serial = call.serial;
  r.destination = call.sender;
  r.error_name = name;
  r.signature = std::string(1, 's');
  r.body = Body().s(text).data();
  queue(r);
}

// Sent without a handler, so a rule the bus refuses goes unnoticed here.
void Connection::add_match(const std::string& rule) {
  Message m = method_call(kBus, kBusPath, kBus, "AddMatch");
  m.signature = std::string(1, 's');
  m.body = Body().s(rule).data();
  call(std::move(m));
}

void Connection::remove_match(const std::string& rule) {
  Message m = method_call(kBus, kBusPath, kBus, "RemoveMatch");
  m.signature = std::string(1, 's');
  m.body = Body().s(rule).data();
  call(std::move(m));
}

bool Connection::flush(int timeout_ms) {
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  // This loop only writes. Before the bus's OK, which process() must read, it ends as soon as the
  // greeting is out, and messages in held_ make the result false.
  while (fd_ >= 0 && drain() && !out_.empty()) {
    int left = ms_left(until);
    if (left <= 0) return false;
    pollfd p{fd_, POLLOUT, 0};
    if (poll(&p, 1, left) < 0 && errno != EINTR) return false;
  }
  // What waits for the bus to let us in has not left.
  return fd_ >= 0 && out_.empty() && held_.empty();
}

}  // namespace qvo::dbus
