// The profile parser on any text: a value that was written is read back, and a
// write leaves every other line as it was.
//
// Input: a flag byte (bit 0: no key, bit 1: no value), then section, key and
// value, each ended by a NUL, then the file's text.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/profile.h"

namespace {
std::string_view next(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(p, 0, size_t(end - p)));
  const uint8_t* stop = nul ? nul : end;
  std::string_view s(reinterpret_cast<const char*>(p), size_t(stop - p));
  p = nul ? nul + 1 : end;
  return s;
}

// Lines without their endings: a write may give the last line the ending it lacked
// (which makes a stray CR at the very end part of a CRLF).
std::vector<std::string_view> lines(std::string_view t) {
  std::vector<std::string_view> out;
  while (!t.empty()) {
    size_t nl = t.find('\n');
    std::string_view l = t.substr(0, nl);
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    out.push_back(l);
    t.remove_prefix(nl == std::string_view::npos ? t.size() : nl + 1);
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t* p = data + 1;
  const uint8_t* end = data + size;
  std::string section(next(p, end)), key(next(p, end)), value(next(p, end));
  std::string_view text(reinterpret_cast<const char*>(p), size_t(end - p));
  const char* k = data[0] & 1 ? nullptr : key.c_str();
  const char* v = data[0] & 2 ? nullptr : value.c_str();

  auto before = qvo::profile::find(text, section, key);
  auto updated = qvo::profile::update(text, section, k, v);
  if (!updated) return 0;
  if (k && v) {
    auto after = qvo::profile::find(*updated, section, key);
    if (!after || *after != trim(value)) __builtin_trap();
  }
  if (k && !v && before) {
    // Removing a key takes out exactly one line.
    if (updated->size() >= text.size()) __builtin_trap();
  }
  if (k) {
    // Line by line, the new text is the old one with at most one line changed or
    // taken out, and at most a new section of three lines put in.
    std::vector<std::string_view> a = lines(text), b = lines(*updated);
    size_t head = 0, tail = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    while (tail < a.size() - head && tail < b.size() - head &&
           a[a.size() - 1 - tail] == b[b.size() - 1 - tail])
      ++tail;
    if (a.size() - head - tail > 1 || b.size() - head - tail > a.size() - head - tail + 3) __builtin_trap();
  }
  return 0;
}
