// Window titles for desktops that want UTF-8.
#pragma once

#include <string>

namespace qvo::drv {

// The programs' texts are ANSI; text that already is UTF-8 stays as it is, any
// other byte is taken as Latin-1.
std::string to_utf8(const char* text);

}  // namespace qvo::drv
