// How a program's resources are embedded: the build turns the resource script
// into a table of these, which registers itself before WinMain runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvo::res {

struct Entry {
  uint16_t type;     // RT_BITMAP 2, RT_ICON 3, RT_DIALOG 5, RT_RCDATA 10, ...
  uint16_t id;       // the integer id; for a named resource, the id its name resolves to
  const char* name;  // the name in the module's name table, or null for an id-only resource
  const uint8_t* data;
  uint32_t size;
};

struct Registrar {
  Registrar(const Entry* entries, size_t count);
};

}  // namespace qvo::res
