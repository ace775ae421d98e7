// The C run-time pieces whose results the layer controls: calendar time comes
// from the driver (so the headless clock decides it), and the generator has the
// exact arithmetic the programs rely on.
#include <unistd.h>

#include <cctype>
#include <cstdint>

#include "kernel/runtime.h"
#include "platform/windows.h"

namespace crt {
namespace {
struct Seed {
  uint32_t state = 1;
};
uint32_t& seed() { return qvo::runtime().get<Seed>().state; }
}  // namespace

time_t time(time_t* out) {
  const qvo::drv::Driver& d = qvo::driver();
  time_t t = d.calendar();
  if (out) *out = t;
  return t;
}

void srand(unsigned s) { seed() = s; }

int rand() {
  uint32_t& s = seed();
  s = s * 22695477u + 1u;
  return int((s >> 16) & 0x7FFF);
}

long atol(const char* s) {
  if (!s) return 0;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') negative = *s++ == '-';
  // A long is 32 bits to the programs: a longer number wraps modulo 2^32, as
  // unsigned arithmetic does, rather than overflowing into undefined behaviour.
  uint32_t v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) v = v * 10u + uint32_t(*s++ - '0');
  if (negative) v = 0u - v;
  return long(int32_t(v));
}

char* _getcwd(char* buf, int size) {
  if (!buf || size <= 0) return nullptr;
  return ::getcwd(buf, size_t(size));
}

}  // namespace crt
