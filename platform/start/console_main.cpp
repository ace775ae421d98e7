// main() of a program without windows (qvomod): the kernel alone, with no driver
// to choose and no display to open. What the program still holds at its end is
// reported on stderr, as for the others.
#include "kernel/runtime.h"
#include "platform/usage.h"

int main(int argc, char** argv) {
  if (qvo::answer_usage(argc, argv)) return 0;
  return qvo::run(WinMain, qvo::base_name(argv[0]), 1);
}
