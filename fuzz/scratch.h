// A private folder for one fuzzing process: made once, entered, and removed
// with everything in it when the process ends.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace qvo::fuzz {

// Returns the folder; subfolders named are made inside it.
inline const std::string& enter_scratch(std::initializer_list<const char*> folders = {}) {
  static std::string dir;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qvo-fuzz-XXXXXX";
  if (!mkdtemp(tmpl.data()) || chdir(tmpl.c_str()) != 0) std::abort();
  dir = tmpl;
  for (const char* f : folders) std::filesystem::create_directories(dir + "/" + f);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // our own mkdtemp folder, nothing else
  });
  return dir;
}

inline void put(const char* name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name, "wb");
  if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
}

}  // namespace qvo::fuzz
