// qvoimport --check: what the saver will make of qvopic1.bmp to qvopic6.bmp.
#pragma once

#include <cstdio>
#include <string>

namespace qvoimport {

// Writes one line per photo file to out and returns the exit code: 0 when the show
// will go through all six, 1 when it will not (or the folder cannot be read).
int check_folder(const std::string& dir, FILE* out, FILE* err);

}  // namespace qvoimport
