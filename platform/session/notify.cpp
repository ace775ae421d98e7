// Telling the user about something only they can mend: one line on stderr, and a
// desktop notification when the session has a notification service. The
// service's answer is waited for, at most two seconds: GNOME's asks the bus who
// sent the notification, and drops it when the sender has already gone. A
// service the bus can start is started by it; an absent one is answered for at
// once by the bus.
#include <cstdio>

#include "kernel/runtime.h"
#include "platform/windows.h"
#include "session/dbus.h"

namespace {

constexpr int kServiceAnswer = 2000;  // milliseconds, a start of the service included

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
  Message answer;
  return bus.call_wait(std::move(m), answer, kServiceAnswer);
}

}  // namespace

BOOL NotifyUser(LPCSTR summary, LPCSTR text) {
  if (!summary || !text) return FALSE;
  const char* app = qvo::program_name().empty() ? "qvosaver" : qvo::program_name().c_str();
  std::fprintf(stderr, "%s: %s: %s\n", app, summary, text);
  return notify(app, summary, text) ? TRUE : FALSE;
}
