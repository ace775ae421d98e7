// One name for one X display, however DISPLAY spells it, so that a second copy
// on the same display is recognised. Plain text work: no connection is needed.
#pragma once

#include <string>
#include <string_view>

namespace qvo::drv {

// "x11-local-N" for display N of this host (":N", ":N.S", "unix:N",
// "localhost:N", "tcp/<this host>:N", ...), "x11-<host>-N" for another host;
// the screen number does not count. "x11" when there is no name.
std::string x11_display_identity(std::string_view display, std::string_view this_host);
std::string x11_display_identity(std::string_view display);  // on this machine

}  // namespace qvo::drv
