// Other programs' activity: XInput2 raw events on the root, and changes of the
// active window (active_window.cpp); the server's idle time where there is no
// XInput2, and beside XInput2 for the clients that reset it (what a reset means
// is the session's): told by SYNC's idle alarm where the server has one, read
// every second where not. Key codes are never looked at. Beside them, what the
// server itself does at its own times: its screen saver coming and going, its
// power saving switching the monitor off, for the session, which lets these
// come first. Nothing here holds them off.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/x11/x11.h"

namespace qvo::drv::x11 {
namespace {

// One raw motion a while is as good as a thousand: after one, motion is not
// selected for this long, so that a moving pointer does not wake us for every event.
constexpr uint64_t kMotionPause = 250;
// How often the power saving's state is worth reading.
constexpr uint64_t kDpmsCheckPeriod = 1000;
// The idle time's alarm rings at every fall of the idle time, a device's input
// as much as a client's reset: it is heard only once the devices have been quiet
// this long, longer than the motion pause, so that neither a typing user nor
// the pointer moving while its events are paused wakes us twice. A client's
// reset in that while is at most this much behind the user's own input.
constexpr uint64_t kQuietBeforeAlarm = 300;

// A state of the desktop's for the session; what it reports ends the wait.
void desktop(Desktop what, bool on) {
  State& s = st();
  if (s.sink.desktop && s.sink.desktop(what, on)) s.delivered++;
}

// What the idle counter showed: the session judges it, and reports what it finds.
void idle(IdleFact fact, int64_t at) {
  State& s = st();
  if (s.sink.idle && s.sink.idle(fact, at)) s.delivered++;
}

IdleTimes idle_times() { return st().sink.idle_times ? st().sink.idle_times() : IdleTimes{}; }

bool saver_on() {
  State& s = st();
  XScreenSaverInfo info{};
  return s.idle_ext && XScreenSaverQueryInfo(s.dpy, s.root, &info) && info.state != ScreenSaverOff;
}

// Xwayland names its devices after itself; newer ones also have an extension of that name.
bool is_xwayland() {
  State& s = st();
  int op = 0, ev = 0, err = 0;
  if (XQueryExtension(s.dpy, "XWAYLAND", &op, &ev, &err)) return true;
  if (s.xi_opcode < 0) return false;
  int n = 0;
  XIDeviceInfo* devices = XIQueryDevice(s.dpy, XIAllDevices, &n);
  bool found = false;
  for (int i = 0; i < n && !found; i++)
    found = devices[i].name && std::strncmp(devices[i].name, "xwayland-", 9) == 0;
  if (devices) XIFreeDeviceInfo(devices);
  return found;
}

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
  if (!XScreenSaverQueryInfo(s.dpy, s.root, &info)) return idle_times().last_input;
  return int64_t(now_ms()) - int64_t(info.idle);
}

// The server's IDLETIME counter, where SYNC has one.
XSyncCounter find_idle_counter() {
  State& s = st();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XSyncQueryExtension(s.dpy, &event, &error) || !XSyncInitialize(s.dpy, &major, &minor)) return 0;
  int n = 0;
  XSyncSystemCounter* counters = XSyncListSystemCounters(s.dpy, &n);
  XSyncCounter found = 0;
  for (int i = 0; i < n; ++i)
    if (std::strcmp(counters[i].name, "IDLETIME") == 0) found = counters[i].counter;
  if (counters) XSyncFreeSystemCounterList(counters);
  if (found) s.sync_event = event;
  return found;
}

// An alarm for the idle time falling back to 0; it rings again at each fall,
// until destroyed.
void make_idle_alarm(bool on) {
  State& s = st();
  if (!on) {
    if (s.idle_alarm) XSyncDestroyAlarm(s.dpy, s.idle_alarm);
    s.idle_alarm = 0;
    return;
  }
  XSyncAlarmAttributes a{};
  a.trigger.counter = s.idle_counter;
  a.trigger.value_type = XSyncAbsolute;
  XSyncIntToValue(&a.trigger.wait_value, 1);
  a.trigger.test_type = XSyncNegativeTransition;
  XSyncIntToValue(&a.delta, 0);
  a.events = True;
  s.idle_alarm = XSyncCreateAlarm(
      s.dpy,
      XSyncCACounter | XSyncCAValueType | XSyncCAValue | XSyncCATestType | XSyncCADelta | XSyncCAEvents, &a);
  s.alarm_heard = true;
}

// Whether the alarm's rings reach us.
void hear_idle_alarm(bool on) {
  State& s = st();
  if (!s.idle_alarm || s.alarm_heard == on) return;
  XSyncAlarmAttributes a{};
  a.events = on;
  XSyncChangeAlarm(s.dpy, s.idle_alarm, XSyncCAEvents, &a);
  s.alarm_heard = on;
}

}  // namespace

void init_activity() {
  State& s = st();
  int event = 0, error = 0;
  s.xi_opcode = -1;
  if (XQueryExtension(s.dpy, "XInputExtension", &s.xi_opcode, &event, &error)) {
    int major = 2, minor = 2;
    if (XIQueryVersion(s.dpy, &major, &minor) != Success || major < 2) s.xi_opcode = -1;
  } else {
    s.xi_opcode = -1;
  }
  s.idle_ext = XScreenSaverQueryExtension(s.dpy, &event, &error);
  s.saver_event = s.idle_ext ? event : -1;
  s.xwayland = is_xwayland();
  // The alarm serves beside the raw events only: without them every fall of
  // the idle time is activity, and the idle time is read often anyway.
  s.idle_counter = s.xi_opcode >= 0 && s.idle_ext ? find_idle_counter() : 0;
  s.dpms = DPMSQueryExtension(s.dpy, &event, &error) && DPMSCapable(s.dpy);
}

bool monitor_off() {
  State& s = st();
  CARD16 level = DPMSModeOn;
  BOOL enabled = False;
  return s.dpms && DPMSInfo(s.dpy, &level, &enabled) && enabled && level != DPMSModeOn;
}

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
  if (on && s.idle_ext) {
    idle(s.xi_opcode >= 0 ? IdleFact::Watched : IdleFact::WatchedAlone, s.idle_counter ? 0 : last_input());
    s.next_idle_poll = s.idle_counter ? UINT64_MAX : now_ms() + idle_times().read_every;
  }
  if (s.idle_counter) make_idle_alarm(on);
  if (s.idle_ext) XScreenSaverSelectInput(s.dpy, s.root, on ? ScreenSaverNotifyMask : 0);
  if (on) {
    // Where things stand now; the events tell of each change from here on.
    desktop(Desktop::Xwayland, s.xwayland);
    desktop(Desktop::Saver, saver_on());
    s.next_dpms_check = 0;
  }
  XFlush(s.dpy);
}

bool handle_saver(const XEvent& ev) {
  State& s = st();
  if (s.saver_event < 0 || ev.type != s.saver_event + ScreenSaverNotify) return false;
  const auto& n = reinterpret_cast<const XScreenSaverNotifyEvent&>(ev);
  if (s.global) desktop(Desktop::Saver, n.state != ScreenSaverOff);
  return true;
}

void handle_raw(XGenericEventCookie* cookie) {
  State& s = st();
  if (!s.global) return;
  idle(IdleFact::Device, int64_t(now_ms()));
  s.raw_at = now_ms();
  hear_idle_alarm(false);  // the devices speak for themselves
  switch (cookie->evtype) {
    case XI_RawKeyPress:
      other(EventKind::OtherActivity, session::activity_key());
      break;
    case XI_RawButtonPress:
      other(EventKind::OtherActivity,
            session::activity_button(static_cast<XIRawEvent*>(cookie->data)->detail));
      break;
    case XI_RawMotion:
      if (!s.motion_selected) break;  // already on its way when we stopped listening
      other(EventKind::OtherActivity, session::activity_motion());
      select_raw(false);
      s.motion_resume = now_ms() + kMotionPause;
      break;
    default:
      break;
  }
}

bool handle_idle_alarm(const XEvent& ev) {
  State& s = st();
  if (s.sync_event < 0 || ev.type != s.sync_event + XSyncAlarmNotify) return false;
  const auto& alarm = reinterpret_cast<const XSyncAlarmNotifyEvent&>(ev);
  if (s.global && alarm.alarm == s.idle_alarm) idle(IdleFact::Reset, int64_t(now_ms()));
  return true;
}

void poll_activity() {
  State& s = st();
  if (!s.global) return;
  uint64_t now = now_ms();
  bool xi = s.xi_opcode >= 0;
  if (xi && !s.motion_selected && now >= s.motion_resume) select_raw(true);
  if (s.idle_alarm && !s.alarm_heard && now >= s.raw_at + kQuietBeforeAlarm) hear_idle_alarm(true);
  idle(IdleFact::Wait, int64_t(now));
  // Read when the program wakes anyway (its idle count ticks every second), never a wake of its own.
  if (s.dpms && now >= s.next_dpms_check) {
    s.next_dpms_check = now + kDpmsCheckPeriod;
    desktop(Desktop::MonitorOff, monitor_off());
  }
  if (!s.idle_ext || now < s.next_idle_poll) return;
  s.next_idle_poll = now + idle_times().read_every;
  idle(IdleFact::Read, last_input());
}

uint64_t activity_deadline() {
  State& s = st();
  if (!s.global) return UINT64_MAX;
  int64_t due = idle_times().judge_at;
  if (due == 0) return 0;
  uint64_t at = s.idle_ext ? s.next_idle_poll : UINT64_MAX;
  if (due != INT64_MAX) at = std::min(at, uint64_t(std::max<int64_t>(due, 0)));
  if (s.idle_alarm && !s.alarm_heard) at = std::min(at, s.raw_at + kQuietBeforeAlarm);
  if (s.xi_opcode >= 0 && !s.motion_selected) at = std::min(at, s.motion_resume);
  return at;
}

}  // namespace qvo::drv::x11
