// wsprintf and the string helpers of USER.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/windows.h"

namespace {

// Builds wsprintf's result in a string: the format is scanned once, each conversion is rendered to
// a field, pad brings the field to its width, and the whole is cut and copied to the buffer at the
// end. pad never shortens a field, left alignment wins over zeros, and a minus sign stays ahead of
// them: -5 in width 4 gives -005. The string helpers below take a null source as empty.
void pad(std::string& out, const std::string& field, int width, bool left, bool zero) {
  int fill = width - int(field.size());
  if (fill <= 0) {
    out += field;
  } else if (left) {
    out += field;
    out.append(size_t(fill), ' ');
  } else if (zero && !field.empty() && field[0] == '-') {
    out += '-';
    out.append(size_t(fill), '0');
    out.append(field, 1);
  } else {
    out.append(size_t(fill), zero ? '0' : ' ');
    out += field;
  }
}

}  // namespace

int wsprintf(LPSTR buf, LPCSTR format, ...) {
  if (!buf || !format) return 0;
  va_list ap;
  va_start(ap, format);
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    ++p;
    bool left = false, zero = false;
    // A leading 0 is a flag, not part of the width: %05d sets zero and leaves 5 to be read as the
    // width.
    for (; *p == '-' || *p == '0'; ++p) (*p == '-' ? left : zero) = true;
    int width = 0;
    while (*p >= '0' && *p <= '9') width = width * 10 + (*p++ - '0');
    bool longArg = false;
    if (*p == 'l') longArg = true, ++p;
    char field[32];
    switch (*p) {
      case 'd':
      case 'i':
        // LONG is 32 bits, whatever the C long of this machine is.
        std::snprintf(field, sizeof field, "%ld", long(longArg ? va_arg(ap, int32_t) : va_arg(ap, int)));
        pad(out, field, width, left, zero);
        break;
      case 'u':
        std::snprintf(field, sizeof field, "%lu",
                      (unsigned long)(longArg ? va_arg(ap, uint32_t) : va_arg(ap, unsigned)));
        pad(out, field, width, left, zero);
        break;
      case 'x':
      case 'X':
        std::snprintf(field, sizeof field, *p == 'x' ? "%lx" : "%lX",
                      (unsigned long)(longArg ? va_arg(ap, uint32_t) : va_arg(ap, unsigned)));
        pad(out, field, width, left, zero);
        break;
      case 'c':
        // Characters and strings are padded with spaces even when the 0 flag is given.
        pad(out, std::string(1, char(va_arg(ap, int))), width, left, false);
        break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        pad(out, s ? s : "(null)", width, left, false);
        break;
      }
      case '%':
        out += '%';
        break;
      case 0:
        // The format ended after a percent sign. Stepping back lets the loop's ++p land on the
        // terminator instead of passing it.
        --p;
        break;
      default:
        // An unknown letter is copied as it stands and takes no argument.
        out += *p;
        break;
    }
  }
  va_end(ap);
  // At most 1024 characters: callers size their buffers to that bound.
  if (out.size() > 1024) out.resize(1024);
  // The terminator is copied too, but is not counted in the result.
  std::memcpy(buf, out.c_str(), out.size() + 1);
  return int(out.size());
}

LPSTR lstrcpy(LPSTR dst, LPCSTR src) {
  if (!dst) return dst;
  std::strcpy(dst, src ? src : "");
  return dst;
}

int lstrlen(LPCSTR s) { return s ? int(std::strlen(s)) : 0; }
