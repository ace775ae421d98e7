// A private folder for one fuzzing process: made once, entered, and removed
// with the files named in it when the process ends.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

namespace qvo::fuzz {

inline void enter_scratch(std::initializer_list<const char*> names) {
  static std::string dir;
  static std::vector<std::string> files;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvo-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) std::abort();
  dir = tmpl;
  files.assign(names.begin(), names.end());
  std::atexit([] {
    for (const std::string& f : files) unlink((dir + "/" + f).c_str());
    rmdir(dir.c_str());
  });
}

inline void put(const char* name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name, "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
}

}  // namespace qvo::fuzz
