// Telling the user about something only they can mend: one line on stderr, and a
// desktop notification when the session has a notification service. The
// service is never waited for, so a slow or absent one never holds the program
// up; only the bus itself is, for at most half a second, so that the message
// has left before the connection closes. A service the bus can start is
// started by it.
#include <cstdio>

#include "kernel/runtime.h"
#include "platform/windows.h"

#if QVO_HAVE_SDBUS
#include <systemd/sd-bus.h>
#endif

namespace {

#if QVO_HAVE_SDBUS
constexpr uint64_t kBusAnswer = 500000;  // microseconds the bus itself may take

bool notify(const char* app, const char* summary, const char* text) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return false;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, "org.freedesktop.Notifications",
                                         "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                         "Notify");
  // app name, replaces id, icon, summary, body, actions, hints, expiry (-1: the server's).
  if (r >= 0)
    r = sd_bus_message_append(m, "susssasa{sv}i", app, 0u, app, summary, text, 0, 1, "desktop-entry", "s",
                              app, -1);
  if (r >= 0) r = sd_bus_message_set_expect_reply(m, 0);
  if (r >= 0) r = sd_bus_send(bus, m, nullptr);
  sd_bus_message_unref(m);
  // The bus handles a connection's messages in order: once it has answered a
  // ping it has passed the notification on (or started the service for it),
  // and the connection may close. The service itself is never waited for.
  if (r >= 0) {
    sd_bus_message* ping = nullptr;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_call(bus, &ping, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.Peer", "Ping");
    if (r >= 0) r = sd_bus_call(bus, ping, kBusAnswer, nullptr, &reply);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(ping);
  }
  sd_bus_flush_close_unref(bus);
  return r >= 0;
}
#else
bool notify(const char*, const char*, const char*) { return false; }
#endif

}  // namespace

BOOL NotifyUser(LPCSTR summary, LPCSTR text) {
  if (!summary || !text) return FALSE;
  const char* app = qvo::program_name().empty() ? "qvosaver" : qvo::program_name().c_str();
  std::fprintf(stderr, "%s: %s: %s\n", app, summary, text);
  return notify(app, summary, text) ? TRUE : FALSE;
}
