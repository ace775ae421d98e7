// The programs' desktop drivers are modules, opened when the run picks one:
// a program on Wayland never loads X's libraries, nor one on X11 Wayland's.
// They are looked for where the build or the installation put them, beside
// the program's own folder, never on a search path.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/drivers.h"
#include "kernel/library.h"

namespace qvo::drv {
namespace {

std::string module_path(const char* name) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, size_t(n)) : std::string();
  dir.erase(dir.rfind('/') + 1);  // npos + 1: all of it
  return dir + QVO_DRIVER_RELDIR "/" + name + ".so";
}

// A module that cannot be opened makes a driver whose open says why, as a
// display that cannot be opened does, and the run ends with code 1.
template <int N>
struct Missing {
  static inline std::string why;
  static bool open(const Sink&) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why.c_str());
    return false;
  }
};

// A module's table is read only when it was built from the same declaration
// as ours: one of another build (left over by an older installation) may lay
// its entries out otherwise, and calling them would crash.
template <int N>
const Driver& open_module(const char* name) {
  static Driver missing;
  std::string path = module_path(name);
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string why = lib ? path + " is not a driver of this program" : dlerror();
  const char* abi = lib ? static_cast<const char*>(dlsym(lib, "qvo_driver_abi")) : nullptr;
  const Driver* (*entry)() = nullptr;
  if (lib && (!abi || std::strncmp(abi, QVO_DRIVER_ABI, sizeof QVO_DRIVER_ABI) != 0)) {
    why = path + " is from another build of this program";
  } else if (find_function(lib, "qvo_driver_module", entry)) {
    if (const Driver* d = entry()) return *d;  // kept open for the process
  }
  if (lib) dlclose(lib);
  Missing<N>::why = "the " + std::string(name) + " driver cannot be loaded: " + why;
  missing.name = name;
  missing.open = Missing<N>::open;
  return missing;
}

}  // namespace

#if QVO_HAVE_X11
const Driver& x11_driver() {
  static const Driver& d = open_module<0>("x11");
  return d;
}
#endif
#if QVO_HAVE_WAYLAND
const Driver& wayland_driver() {
  static const Driver& d = open_module<1>("wayland");
  return d;
}
#endif

}  // namespace qvo::drv
