// Telling the user about something only they can mend: one line on stderr, and a
// desktop notification when the session has a notification service. The
// service is never waited for, so a slow or absent one never holds the program
// up; only the bus itself is, for at most half a second, so that the message
// has left before the connection closes. A service the bus can start is
// started by it.
#include <cstdio>

#include "kernel/runtime.h"
#include "platform/windows.h"
#include "session/dbus.h"

namespace {

constexpr int kBusAnswer = 500;  // milliseconds the bus itself may take

bool notify(const char* app, const char* summary, const char* text) {
  using namespace qvo::dbus;
  Connection bus;
  if (!bus.open_session()) return false;
  Message m = method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          "org.freedesktop.Notifications", "Notify");
  // app name, replaces id, icon, summary, body, actions, hints, expiry (-1: the server's).
  m.signature = "susssasa{sv}i";
  Body b;
  b.s(app).u(0).s(app).s(summary).s(text);
  b.close_array(b.open_array(4));
  Body::Array hints = b.open_array(8);
  b.open_struct().s("desktop-entry").variant("s").s(app);
  b.close_array(hints).i(-1);
  m.body = b.data();
  bus.send(std::move(m));
  // The bus handles a connection's messages in order: once it has answered a
  // ping it has passed the notification on (or started the service for it),
  // and the connection may close. The service itself is never waited for.
  Message pong;
  return bus.call_wait(method_call(kBus, kBusPath, "org.freedesktop.DBus.Peer", "Ping"), pong, kBusAnswer);
}

}  // namespace

BOOL NotifyUser(LPCSTR summary, LPCSTR text) {
  if (!summary || !text) return FALSE;
  const char* app = qvo::program_name().empty() ? "qvosaver" : qvo::program_name().c_str();
  std::fprintf(stderr, "%s: %s: %s\n", app, summary, text);
  return notify(app, summary, text) ? TRUE : FALSE;
}
