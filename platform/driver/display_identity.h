// One name for one display, however the environment spells it, so that a second
// copy on the same display is recognised. No connection is needed.
#pragma once

#include <string>
#include <string_view>

namespace qvo::drv {

// "x11-local-N" for display N of this host (":N", ":N.S", "unix:N",
// "localhost:N", "tcp/<this host>:N", ...), "x11-<host>-N" for another host;
// the screen number does not count. "x11" when there is no name.
std::string x11_display_identity(std::string_view display, std::string_view this_host);
std::string x11_display_identity(std::string_view display);  // on this machine

// The socket of the Wayland compositor that WAYLAND_DISPLAY names, as
// libwayland finds it: a path as it stands, a name in XDG_RUNTIME_DIR,
// "wayland-0" when unset; empty when a name has no XDG_RUNTIME_DIR to lie in.
std::string wayland_socket_path();
// "wayland-" and the socket's path with its links resolved: one name for one
// compositor, whether WAYLAND_DISPLAY gives its name or its path.
std::string wayland_display_identity(const std::string& socket_path);
// Why no compositor answers at the socket (missing, nobody listening), or
// empty when one does: one connect, closed at once, as libwayland's needs.
std::string wayland_unanswered(const std::string& socket_path);

}  // namespace qvo::drv
