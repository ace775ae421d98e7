// Another program taking the activation: changes of the root's
// _NET_ACTIVE_WINDOW. Any client may change a root property in a loop, and the
// root's changes cannot be selected one property at a time, so they are watched
// on a connection of their own: read a few events at a time, never waited on,
// so that a flood can neither fill our memory nor hold up the main connection.
// After one change the root is not listened to for a moment; the active window
// is then read once for all the changes made meanwhile.
#include <xcb/xcb.h>
#include <xcb/xcbext.h>  // xcb_poll_for_reply: an answer taken only once it is there

#include <cstdio>
#include <cstdlib>

#include "driver/x11/x11.h"

namespace qvo::drv::x11 {
namespace {

constexpr uint64_t kPause = 250;
constexpr int kEventsAtOnce = 256;  // then the wait's other work comes first
// Without a word from poll the connection is still read this often: a long
// paint waits for nothing, and an activation ends the show.
constexpr uint64_t kReadEvery = 16;

struct Watch {
  xcb_connection_t* c = nullptr;
  bool selected = false;
  uint64_t resume = 0;  // the root is not listened to until then
  bool asked = false;   // a read of the property is on its way
  unsigned sequence = 0;
  bool again = false;  // and it changed since that read was asked for
  bool more = false;   // events left unread by the last step
  uint64_t last_read = 0;
  ::Window active = 0;  // as last read
};
Watch g;

void select(bool on) {
  uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : 0;
  xcb_change_window_attributes(g.c, xcb_window_t(st().root), XCB_CW_EVENT_MASK, &mask);
  g.selected = on;
}

void ask() {
  if (g.asked) {
    g.again = true;
    return;
  }
  g.sequence = xcb_get_property(g.c, 0, xcb_window_t(st().root), xcb_atom_t(atom(kNetActiveWindow)),
                                XCB_ATOM_WINDOW, 0, 1)
                   .sequence;
  g.asked = true;
  g.again = false;
}

::Window value_of(xcb_get_property_reply_t* r) {
  if (!r || r->type != XCB_ATOM_WINDOW || r->format != 32 || xcb_get_property_value_length(r) != 4) return 0;
  return *static_cast<uint32_t*>(xcb_get_property_value(r));
}

// The answer to the read, when it has come; true when it had.
bool answered() {
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  if (!xcb_poll_for_reply(g.c, g.sequence, &reply, &error)) return false;
  g.asked = false;
  ::Window active = value_of(static_cast<xcb_get_property_reply_t*>(reply));
  std::free(reply);
  std::free(error);
  if (active != g.active) {
    g.active = active;
    if (active && !ours(active)) {
      Event e;
      e.kind = EventKind::OtherActivated;
      deliver(e);
    }
  }
  if (g.again) ask();
  return true;
}

}  // namespace

void watch_active_window(bool on) {
  State& s = st();
  if (!on) {
    if (g.c) xcb_disconnect(g.c);
    g = Watch{};
    return;
  }
  if (g.c) return;
  g.c = xcb_connect(DisplayString(s.dpy), nullptr);
  if (xcb_connection_has_error(g.c)) {
    std::fprintf(stderr, "%s: cannot watch the active window (a second connection to %s was refused)\n",
                 program_invocation_short_name, DisplayString(s.dpy));
    xcb_disconnect(g.c);
    g = Watch{};
    return;
  }
  select(true);
  ask();
  xcb_flush(g.c);
  // Where the activation is as we start is no change: the first answer only tells it.
  xcb_get_property_reply_t* first =
      xcb_get_property_reply(g.c, xcb_get_property_cookie_t{g.sequence}, nullptr);
  g.asked = false;
  g.active = value_of(first);
  std::free(first);
  g.last_read = now_ms();
}

void active_window_poll(pollfd* p) {
  p->fd = g.c ? xcb_get_file_descriptor(g.c) : -1;
  p->events = POLLIN;
}

uint64_t active_window_deadline() {
  if (!g.c) return UINT64_MAX;
  if (g.more) return 0;
  return g.selected ? UINT64_MAX : g.resume;
}

void active_window_process(bool ready) {
  if (!g.c) return;
  uint64_t now = now_ms();
  bool read = ready || g.more || now >= g.last_read + kReadEvery;
  if (read) g.last_read = now;
  g.more = false;
  for (int n = 0;; n++) {
    if (n == kEventsAtOnce) {
      g.more = true;
      break;
    }
    xcb_generic_event_t* e = read ? xcb_poll_for_event(g.c) : xcb_poll_for_queued_event(g.c);
    if (!e) break;
    if ((e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && g.selected) {
      // Deselected first: the read's answer then comes after the last change on its way.
      select(false);
      g.resume = now + kPause;
      if (reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == xcb_atom_t(atom(kNetActiveWindow)))
        ask();
    }
    std::free(e);
  }
  if (g.asked) answered();
  if (!g.selected && now >= g.resume) {
    select(true);
    ask();
  }
  xcb_flush(g.c);
  if (xcb_connection_has_error(g.c)) {
    // The server has gone; the main connection says so.
    xcb_disconnect(g.c);
    g = Watch{};
  }
}

}  // namespace qvo::drv::x11
