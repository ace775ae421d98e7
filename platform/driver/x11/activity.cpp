// Other programs' activity: XInput2 raw events on the root and changes of the
// active window; the server's idle time where there is no XInput2, and beside
// XInput2 for the clients that reset it (XResetScreenSaver: video players,
// xdg-screensaver). Key codes are never looked at. The active window is
// active_window.cpp's.

#include <algorithm>
#include <cstdio>

#include "driver/x11/x11.h"

namespace qvo::drv::x11 {
namespace {

// One raw motion a while is as good as a thousand: after one, motion is not
// selected for this long, so that a moving pointer does not wake us for every event.
constexpr uint64_t kMotionPause = 250;
constexpr uint64_t kIdlePollPeriod = 250;
// With XInput2 the idle time only tells of resets, which come every few seconds.
constexpr uint64_t kResetPollPeriod = 1000;
// How far the idle time's last input may lie after the last raw event we saw
// and still be that event (the two clocks and the event's way to us).
constexpr int64_t kRawSlack = 50;
// A client's reset is seen up to a poll late and the idle count moves in whole
// seconds, so a client that resets as often as the idle time would lose the
// race about half the time. A reset therefore counts again at the next polls.
constexpr int kResetEchoes = 2;

uint64_t g_next_idle_poll = 0;
bool g_no_xinput2 = false;

void other(EventKind kind, uint16_t message) {
  Event e;
  e.kind = kind;
  e.message = message;
  deliver(e);
}

void select_raw(bool motion) {
  State& s = st();
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (s.global) {
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawButtonPress);
    // Releases are no activity, but they too reset the idle time, which must
    // not be taken for a client's reset.
    XISetMask(bits, XI_RawKeyRelease);
    XISetMask(bits, XI_RawButtonRelease);
    if (motion) XISetMask(bits, XI_RawMotion);
  }
  XIEventMask mask;
  mask.deviceid = XIAllMasterDevices;  // all devices would report every event twice
  mask.mask_len = sizeof bits;
  mask.mask = bits;
  XISelectEvents(s.dpy, s.root, &mask, 1);
  s.motion_selected = motion && s.global;
}

// The time of the last input anywhere, from the server's idle counter; before
// we started, it is below 0.
int64_t last_input() {
  State& s = st();
  XScreenSaverInfo info{};
  if (!XScreenSaverQueryInfo(s.dpy, s.root, &info)) return s.last_input_ms;
  return int64_t(now_ms()) - int64_t(info.idle);
}

}  // namespace

void init_activity() {
  State& s = st();
  int event = 0, error = 0;
  s.xi_opcode = -1;
  if (!g_no_xinput2 && XQueryExtension(s.dpy, "XInputExtension", &s.xi_opcode, &event, &error)) {
    int major = 2, minor = 2;
    if (XIQueryVersion(s.dpy, &major, &minor) != Success || major < 2) s.xi_opcode = -1;
  } else {
    s.xi_opcode = -1;
  }
  s.idle_ext = XScreenSaverQueryExtension(s.dpy, &event, &error);
}

void pretend_no_xinput2(bool on) { g_no_xinput2 = on; }

void global_activity(bool on) {
  State& s = st();
  if (!s.dpy || s.global == on) return;
  s.global = on;
  watch_active_window(on);
  if (s.xi_opcode >= 0) {
    select_raw(on);
  } else if (on) {
    if (!s.idle_warned) {
      std::fprintf(
          stderr,
          s.idle_ext
              ? "%s: the X server has no XInput2; other programs' input is seen through its idle time\n"
              : "%s: the X server has neither XInput2 nor MIT-SCREEN-SAVER; other programs' input "
                "goes unseen\n",
          program_invocation_short_name);
      s.idle_warned = true;
    }
  }
  if (on) {
    inhibit_start();
  } else {
    inhibit_stop();
  }
  if (on && s.idle_ext) {
    s.last_input_ms = last_input();
    g_next_idle_poll = now_ms() + (s.xi_opcode >= 0 ? kResetPollPeriod : kIdlePollPeriod);
  }
  XFlush(s.dpy);
}

void handle_raw(XGenericEventCookie* cookie) {
  State& s = st();
  if (!s.global) return;
  s.last_raw_ms = int64_t(now_ms());
  switch (cookie->evtype) {
    case XI_RawKeyPress:
      other(EventKind::OtherActivity, activity_message_key());
      break;
    case XI_RawButtonPress:
      other(EventKind::OtherActivity,
            activity_message_button(static_cast<XIRawEvent*>(cookie->data)->detail));
      break;
    case XI_RawMotion:
      if (!s.motion_selected) break;  // already on its way when we stopped listening
      other(EventKind::OtherActivity, activity_message_motion());
      select_raw(false);
      s.motion_resume = now_ms() + kMotionPause;
      break;
    default:
      break;
  }
}

void poll_activity() {
  State& s = st();
  if (!s.global) return;
  uint64_t now = now_ms();
  bool xi = s.xi_opcode >= 0;
  if (xi && !s.motion_selected && now >= s.motion_resume) select_raw(true);
  if (s.reset_pending) {
    // Decided only now that the events read with the idle time have been seen:
    // a reset that no raw event explains came from a client.
    s.reset_pending = false;
    if (s.last_raw_ms + kRawSlack < s.last_input_ms) {
      other(EventKind::OtherActivity, activity_message_motion());
      s.reset_echoes = kResetEchoes;
    }
  }
  if (!s.idle_ext || now < g_next_idle_poll) return;
  g_next_idle_poll = now + (xi ? kResetPollPeriod : kIdlePollPeriod);
  if (xi && s.reset_echoes > 0) {
    --s.reset_echoes;
    other(EventKind::OtherActivity, activity_message_motion());
  }
  // The idle time going back means input, or a client that reset the server's
  // screen-saver timer without any; either way someone is there. A few
  // milliseconds either way are the rounding of the two clocks.
  int64_t input = last_input();
  bool back = input > s.last_input_ms + 20;
  if (input > s.last_input_ms) s.last_input_ms = input;
  if (!back) return;
  if (xi) {
    s.reset_pending = true;
  } else {
    other(EventKind::OtherActivity, activity_message_motion());
  }
}

uint64_t activity_deadline() {
  State& s = st();
  if (!s.global) return UINT64_MAX;
  if (s.reset_pending) return 0;
  uint64_t at = s.idle_ext ? g_next_idle_poll : UINT64_MAX;
  if (s.xi_opcode >= 0 && !s.motion_selected) at = std::min(at, s.motion_resume);
  return at;
}

}  // namespace qvo::drv::x11
