// The session bus client's reader on whatever a bus could send: a stream of
// messages, an address list, a signature. Nothing may be read past the input,
// and what the reader takes must hold what the format promises.
//
// Input: a selector byte (0 or other: messages, 1: an address list, 2: a
// signature), then the bytes.
#include <cstdlib>
#include <string_view>

#include "session/dbus.h"

namespace {

using namespace qvo::dbus;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_value(const Value& v) {
  switch (v.type) {
    case 'b':
      check(v.n <= 1);
      break;
    case 's':
      check(valid_utf8(v.s) && v.s.find('\0') == std::string::npos);
      break;
    case 'o':
      check(valid_object_path(v.s));
      break;
    case 'g':
      check(valid_signature(v.s));
      break;
    case 'v':
      check(valid_signature(v.s) && v.items.size() == 1 && !v.s.empty() && v.items[0].type == v.s[0]);
      break;
    default:
      break;
  }
  for (const Value& item : v.items) check_value(item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 1:
      for (const Address& a : parse_addresses(in)) check(a.path.empty() != a.abstract.empty());
      return 0;
    case 2:
      valid_signature(in);
      return 0;
    default:
      break;
  }
  // Frames one after another, as the connection takes them off the socket.
  while (true) {
    size_t n = frame_size(in);
    if (n == 0 || n == SIZE_MAX || n > in.size()) return 0;
    Message m;
    if (parse(in.substr(0, n), m)) {
      check(valid_signature(m.signature));
      if (!m.path.empty()) check(valid_object_path(m.path));
      check(m.serial != 0);
      for (const Value& v : m.args) check_value(v);
    }
    in.remove_prefix(n);
  }
}
