/*
 * Answers --help and --version on stdout; true tells main to exit with 0 before any run. The first
 * of the two wins, other arguments are passed over.
 */
#include "platform/usage.h"

#include <cstdio>
#include <cstring>

namespace qvo {

bool answer_usage(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(program_usage.help, stdout);
      return true;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      // A program named like the package prints that name once.
      if (std::strcmp(program_usage.name, QVO_PACKAGE) == 0)
        std::printf("%s %s\n", program_usage.name, QVO_VERSION);
      else
        std::printf("%s (%s) %s\n", program_usage.name, QVO_PACKAGE, QVO_VERSION);
      return true;
    }
  }
  return false;
}

}  // namespace qvo
