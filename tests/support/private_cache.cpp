// Linked into every test program: what the programs it runs keep in the user's
// cache folder (the glyph cache) goes to a folder of this process instead, so
// that no test reads or writes the user's own.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

struct PrivateCache {
  std::string dir;
  pid_t owner = getpid();
  PrivateCache() {
    char pattern[] = "/tmp/qvotest-cache-XXXXXX";
    if (mkdtemp(pattern)) dir = pattern;
    // No folder: a cache that can never be made rather than the user's.
    setenv("XDG_CACHE_HOME", dir.empty() ? "/dev/null/qvotest-cache" : dir.c_str(), 1);
  }
  ~PrivateCache() {
    std::error_code ec;
    if (!dir.empty() && getpid() == owner) std::filesystem::remove_all(dir, ec);  // not in a forked child
  }
} private_cache;

}  // namespace
