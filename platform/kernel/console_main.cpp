// main() of a program without windows (qvomod): the kernel alone, with no driver
// to choose and no display to open. What the program still holds at its end is
// reported on stderr, as for the others.
#include <string>

#include "kernel/runtime.h"

int main(int argc, char** argv) {
  (void)argc;
  std::string program = argv[0];
  if (size_t slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  return qvo::run(WinMain, program, 1);
}
