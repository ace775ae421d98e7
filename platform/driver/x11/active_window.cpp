// Another program taking the activation: changes of the root's
// _NET_ACTIVE_WINDOW. Any client may change a root property in a loop, and the
// root's changes cannot be selected one property at a time, so they are watched
// on a connection of their own: read a few events at a time, never waited on,
// so that a flood can neither fill our memory nor hold up the main connection.
// After one change the root is not listened to for a moment; the active window
// is then read once for all the changes made meanwhile.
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

void select(bool on) {
  ActiveWatch& w = st().active_watch;
  uint32_t mask = on ? XCB_EVENT_MASK_PROPERTY_CHANGE : 0;
  xcb_change_window_attributes(w.c, xcb_window_t(st().root), XCB_CW_EVENT_MASK, &mask);
  w.selected = on;
}

void ask() {
  ActiveWatch& w = st().active_watch;
  if (w.asked) {
    w.again = true;
    return;
  }
  w.sequence = xcb_get_property(w.c, 0, xcb_window_t(st().root), xcb_atom_t(atom(kNetActiveWindow)),
                                XCB_ATOM_WINDOW, 0, 1)
                   .sequence;
  w.asked = true;
  w.again = false;
}

::Window value_of(xcb_get_property_reply_t* r) {
  if (!r || r->type != XCB_ATOM_WINDOW || r->format != 32 || xcb_get_property_value_length(r) != 4) return 0;
  return *static_cast<uint32_t*>(xcb_get_property_value(r));
}

// The answer to the read, once it has come.
void take_answer() {
  ActiveWatch& w = st().active_watch;
  void* reply = nullptr;
  xcb_generic_error_t* error = nullptr;
  if (!xcb_poll_for_reply(w.c, w.sequence, &reply, &error)) return;
  w.asked = false;
  ::Window active = value_of(static_cast<xcb_get_property_reply_t*>(reply));
  std::free(reply);
  std::free(error);
  if (active != w.active) {
    w.active = active;
    if (active && !ours(active)) {
      Event e;
      e.kind = EventKind::OtherActivated;
      deliver(e);
    }
  }
  if (w.again) ask();
}

}  // namespace

void watch_active_window(bool on) {
  State& s = st();
  ActiveWatch& w = s.active_watch;
  if (!on) {
    if (w.c) xcb_disconnect(w.c);
    w = ActiveWatch{};
    return;
  }
  if (w.c) return;
  w.c = xcb_connect(DisplayString(s.dpy), nullptr);
  if (xcb_connection_has_error(w.c)) {
    xcb_disconnect(w.c);
    w = ActiveWatch{};
    // A server that has gone refuses it too: then the main connection's loss is
    // the one thing to say, and saying it ends the program.
    XSync(s.dpy, False);
    std::fprintf(stderr, "%s: cannot watch the active window (a second connection to %s was refused)\n",
                 program_invocation_short_name, DisplayString(s.dpy));
    return;
  }
  select(true);
  ask();
  xcb_flush(w.c);
  // Where the activation is as we start is no change: the first answer only tells it.
  xcb_get_property_reply_t* first =
      xcb_get_property_reply(w.c, xcb_get_property_cookie_t{w.sequence}, nullptr);
  w.asked = false;
  w.active = value_of(first);
  std::free(first);
  w.last_read = now_ms();
}

void active_window_poll(pollfd* p) {
  ActiveWatch& w = st().active_watch;
  p->fd = w.c ? xcb_get_file_descriptor(w.c) : -1;
  p->events = POLLIN;
}

uint64_t active_window_deadline() {
  ActiveWatch& w = st().active_watch;
  if (!w.c) return UINT64_MAX;
  if (w.more) return 0;
  return w.selected ? UINT64_MAX : w.resume;
}

void active_window_process(bool ready) {
  ActiveWatch& w = st().active_watch;
  if (!w.c) return;
  uint64_t now = now_ms();
  bool read = ready || w.more || now >= w.last_read + kReadEvery;
  if (read) w.last_read = now;
  w.more = false;
  for (int n = 0;; n++) {
    if (n == kEventsAtOnce) {
      w.more = true;
      break;
    }
    xcb_generic_event_t* e = read ? xcb_poll_for_event(w.c) : xcb_poll_for_queued_event(w.c);
    if (!e) break;
    if ((e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && w.selected) {
      // Deselected first: the read's answer then comes after the last change on its way.
      select(false);
      w.resume = now + kPause;
      if (reinterpret_cast<xcb_property_notify_event_t*>(e)->atom == xcb_atom_t(atom(kNetActiveWindow)))
        ask();
    }
    std::free(e);
  }
  if (w.asked) take_answer();
  if (!w.selected && now >= w.resume) {
    select(true);
    ask();
  }
  xcb_flush(w.c);
  if (xcb_connection_has_error(w.c)) {
    // The server has gone; the main connection says so.
    xcb_disconnect(w.c);
    w = ActiveWatch{};
  }
}

}  // namespace qvo::drv::x11
