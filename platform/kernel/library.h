// System libraries opened when a program first needs them, so that one that
// never plays a sound or draws a new glyph never loads or maps them.
#pragma once

#include <dlfcn.h>

namespace qvo {

// The library by its soname, opened once and kept for the process (libraries
// such as fontconfig and ALSA keep state that must outlive their last call);
// null when it is not installed.
inline void* open_library(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// Sets fn to the library's function of that name; false when lib is null or
// lacks it. The library's own header gives fn its type.
template <class F>
bool find_function(void* lib, const char* name, F& fn) {
  fn = lib ? reinterpret_cast<F>(dlsym(lib, name)) : nullptr;
  return fn != nullptr;
}

}  // namespace qvo
