// A program's answer to --help and --version. main() gives it before anything
// of the layer starts, so that asking never starts the program; every other
// argument is left to the program, which reads none. Each program defines its
// own text, beside its WinMain; the layer's main() (platform/start/) answers.
#pragma once

namespace qvo {

struct Usage {
  const char* name;  // as the version line names the program
  const char* help;  // the text of --help, ending in a newline
};
extern const Usage program_usage;

// True when the command line asked for one of them, once it is answered on stdout.
bool answer_usage(int argc, char** argv);

}  // namespace qvo
