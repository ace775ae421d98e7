// What qvomod says for --help.
#include "platform/usage.h"

// Keep this in step with GetInfo and WinMain in qvomod.cpp: the early stop and the constant exit
// status 0 are promised here. The raw string keeps its line breaks as typed.
const qvo::Usage qvo::program_usage = {"qvomod", R"(Usage: qvomod [--help | --version]

Stamps the photo marker into qvopic1.bmp to qvopic5.bmp of the current folder,
so that qvosaver shows them: in each BMP file four bytes of the header change,
and nothing else. The pass stops at the first file that cannot be opened for
writing or is too short for its headers. qvopic6.bmp is never stamped;
qvoimport makes and stamps all six. Other arguments are ignored, and the exit
status is always 0.

Options:
  --help      show this text and end
  --version   show the version and end

See qvomod(1).
)"};
