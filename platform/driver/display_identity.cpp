/*
 * Turns the spellings of one display into one identity string, and finds and probes the Wayland
 * socket. An X11 name is split into host and number, and a host found to be this machine becomes
 * "local", so ":0" and "localhost:0.1" both give "x11-local-0". On Wayland the environment gives a
 * socket path, which is resolved into an identity or tried with a connection. An empty path means
 * that none could be formed, and is to be checked before probing.
 */
#include "driver/display_identity.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qvo::drv {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view first_label(std::string_view host) { return host.substr(0, host.find('.')); }

// An address literal that belongs to one of this machine's interfaces.
bool local_address(const std::string& host) {
  // inet_pton takes literals only, so a host name ends in false here without any DNS lookup.
  in_addr v4;
  in6_addr v6;
  bool is4 = inet_pton(AF_INET, host.c_str(), &v4) == 1;
  bool is6 = !is4 && inet_pton(AF_INET6, host.c_str(), &v6) == 1;
  if (!is4 && !is6) return false;
  if (is4 && (ntohl(v4.s_addr) >> 24) == 127) return true;
  if (is6 && IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* a = list; a && !found; a = a->ifa_next) {
    // getifaddrs lists interfaces without an address with a null ifa_addr.
    if (!a->ifa_addr) continue;
    if (is4 && a->ifa_addr->sa_family == AF_INET)
      found = std::memcmp(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, &v4, sizeof v4) == 0;
    if (is6 && a->ifa_addr->sa_family == AF_INET6)
      found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, &v6, sizeof v6) == 0;
  }
  freeifaddrs(list);
  return found;
}

// host must already be in lower case. Two qualified names have to match in full: box.a.org is not
// box.b.org.
bool this_machine(const std::string& host, std::string_view this_host) {
  if (host.empty() || host == "unix" || host == "localhost" || host == "localhost.localdomain") return true;
  std::string me = lower(this_host);
  if (!me.empty()) {
    if (host == me) return true;
    // "box" and "box.example.org" name the same machine when one of them is unqualified.
    if ((host.find('.') == std::string::npos || me.find('.') == std::string::npos) &&
        first_label(host) == first_label(me))
      return true;
  }
  return local_address(host);
}

}  // namespace

std::string x11_display_identity(std::string_view display, std::string_view this_host) {
  if (display.empty()) return "x11";
  // [protocol/][host]:number[.screen]
  size_t colon = display.rfind(':');
  // The last colon, since an IPv6 host has its own: "[::1]:0" splits into "[::1]" and "0".
  if (colon == std::string_view::npos) return "x11-" + lower(display);
  std::string_view number = display.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  bool digits = !number.empty();
  for (char c : number) digits = digits && std::isdigit(static_cast<unsigned char>(c));
  std::string_view host = display.substr(0, colon);
  size_t slash = host.find('/');
  // "tcp/box" becomes "box"; a leading slash is kept, to be recognised as a path below.
  if (slash != std::string_view::npos && host.front() != '/') host = host.substr(slash + 1);
  if (!digits || (!host.empty() && host.front() == '/'))
    return "x11-" + lower(display);  // a socket path, or not a number
  // inet_pton does not accept the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // "host::N" is DECnet; an IPv6 literal keeps its colons.
  bool decnet = !host.empty() && host.back() == ':' && host.find(':') == host.size() - 1;
  if (decnet) host.remove_suffix(1);
  // Leading zeros do not make another display.
  while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
  std::string h = lower(host);
  if (!decnet && this_machine(h, this_host)) return "x11-local-" + std::string(number);
  return "x11-" + std::string(decnet ? "decnet-" : "") + h + "-" + std::string(number);
}

std::string x11_display_identity(std::string_view display) {
  char host[256] = "";
  // The last byte stays zero, so a cut name is still terminated.
  gethostname(host, sizeof host - 1);
  return x11_display_identity(display, host);
}

std::string wayland_socket_path() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  std::string path = name && *name ? name : "wayland-0";
  if (path[0] == '/') return path;
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (!dir || !*dir) return {};
  return std::string(dir) + "/" + path;
}

std::string wayland_display_identity(const std::string& socket_path) {
  if (socket_path.empty()) return "wayland";
  char resolved[PATH_MAX];
  // Symbolic links are resolved, so two routes to one socket share an identity.
  if (realpath(socket_path.c_str(), resolved)) return std::string("wayland-") + resolved;
  // Gone already: the same spelling still makes the same name.
  return "wayland-" + socket_path;
}

// Empty when something listens or no probe could be made, else the reason. The non-blocking socket
// keeps a full backlog from stalling the caller.
std::string wayland_unanswered(const std::string& socket_path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof addr.sun_path) return "the socket path " + socket_path + " is too long";
  // copy adds no terminator; the zeroed addr supplies it.
  socket_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {};  // no probe: the driver's own connect says why
  // EAGAIN: it listens, with its backlog full for a moment.
  bool answers = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 || errno == EAGAIN;
  // Saved first, as close may change errno.
  int err = errno;
  close(fd);
  return answers ? std::string() : std::strerror(err);
}

}  // namespace qvo::drv
