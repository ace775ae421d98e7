// The session's part of a run: which display it reports to, whether a show
// covers the screen, and whether other programs' activity is watched.
#include "session/session.h"

#include <algorithm>
#include <cstdio>

#include "kernel/runtime.h"
#include "platform/windows.h"
#include "session/session_internal.h"

namespace qvo::session {

State& state() { return runtime().get<State>(); }

void attach(const drv::Driver& d, const drv::Sink& sink) {
  State& s = state();
  s = State{};
  s.driver = &d;
  s.sink = sink;
}

void detach() {
  State& s = state();
  watch_activity(false);
  show(false);
  s = State{};
}

void report_activity() {
  State& s = state();
  drv::Event e;
  e.kind = drv::EventKind::OtherActivity;
  e.message = WM_MOUSEMOVE;
  if (s.sink.event) s.sink.event(e);
}

void watch_activity(bool on) {
  State& s = state();
  if (!s.driver || s.watching == on) return;
  s.watching = on;
  // The bus first and last: the driver may ask the desktop over it.
  if (on) {
    bus_start();
    s.driver->global_activity(true);
  } else {
    s.driver->global_activity(false);
    bus_stop();
  }
}

void show(bool on) { state().showing = on; }

bool showing() { return state().showing; }

// ------------------------------------------------------------ the desktop first

namespace {

// While a state holds, activity goes out at every wake, at least this often.
constexpr uint64_t kReportPeriod = 1000;
constexpr uint64_t kReportAtMost = 250;

// Why no show comes, said once a run; none for what is the desktop's ordinary
// business (a lock screen), nor for a lost bus, which the bus's own line tells.
const char* why(drv::Desktop what) {
  switch (what) {
    case drv::Desktop::Saver:
      return "the X server's own screen saver has blanked the screen, and no show starts while it is on: "
             "its timeout (xset q, \"Screen Saver\") is shorter than qvosaver's idle time; raise it "
             "(xset s 900) or turn it off (xset s off) to see the photos";
    case drv::Desktop::MonitorOff:
      return "the monitor is switched off by the desktop's power saving: no show until there is input; "
             "to see the photos, put its times above qvosaver's idle time (on X11: xset q, \"DPMS\")";
    case drv::Desktop::NoIdle:
      return "the Wayland compositor tells nobody when its user is idle; no show will start";
    case drv::Desktop::Xwayland:
      return "this X server is the Xwayland of a Wayland desktop, where the input of the desktop's own "
             "programs cannot be seen, so no show will start; qvosaver's Wayland driver is the one to use "
             "(WAYLAND_DISPLAY set, QVO_DRIVER unset or wayland)";
    default:
      return nullptr;
  }
}

// What the user is away from: the show has nothing to fill once these come.
bool away(drv::Desktop what) {
  return what == drv::Desktop::Saver || what == drv::Desktop::MonitorOff || what == drv::Desktop::Locked;
}

uint64_t now() { return state().driver ? state().driver->now_ms() : 0; }

void report_now() {
  report_activity();
  state().next_report = now() + kReportPeriod;
}

}  // namespace

bool desktop(drv::Desktop what, bool on) {
  State& s = state();
  uint32_t bit = 1u << unsigned(what);
  bool was = s.holds & bit;
  s.holds = on ? s.holds | bit : s.holds & ~bit;
  if (!on) {
    // Gone: the idle time counts from here, as from input.
    if (!was) return false;
    report_now();
    return true;
  }
  if (was) return false;
  if (!(s.said & bit) && !(s.showing && away(what))) {
    if (const char* text = why(what)) std::fprintf(stderr, "%s: %s\n", program_name().c_str(), text);
    s.said |= bit;
  }
  if (s.showing && away(what)) end_show();
  report_now();
  return true;
}

void end_show() {
  State& s = state();
  if (!s.showing || !s.driver) return;
  // The keyboard and pointer first: a locker starting now retries its grab
  // only briefly. Then the show ends as when another program takes over.
  s.driver->ungrab();
  drv::Event e;
  e.kind = drv::EventKind::OtherActivated;
  if (s.sink.event) s.sink.event(e);
}

bool desktop_holds() { return state().holds != 0; }

bool idle(drv::IdleFact fact, int64_t at) {
  IdleResets& r = state().resets;
  bool report = false;
  switch (fact) {
    case drv::IdleFact::Watched:
    case drv::IdleFact::WatchedAlone:
      r.start(fact == drv::IdleFact::Watched, at);
      break;
    case drv::IdleFact::Device:
      r.device_input(at);
      break;
    case drv::IdleFact::Reset:
      r.reset_seen(at);
      break;
    case drv::IdleFact::Read:
      report = r.sample(at);
      break;
    case drv::IdleFact::Wait:
      // Decided only now that the events read with the counter have been seen.
      report = r.settle();
      report = r.due(at) || report;
      break;
  }
  if (report) report_activity();
  return report;
}

drv::IdleTimes idle_times() {
  const IdleResets& r = state().resets;
  return drv::IdleTimes{r.poll_period(), r.pending() ? 0 : r.next_due(), r.last_input()};
}

drv::Watch watch() {
  drv::Watch w = bus_watch();
  State& s = state();
  if (s.holds) w.deadline = std::min(w.deadline, s.next_report);
  return w;
}

bool serve(bool ready) {
  bool reported = bus_serve(ready);
  State& s = state();
  // At every wake while a state holds, the idle timer's among them, so that
  // holding wakes nothing of its own.
  if (s.holds && now() + kReportPeriod >= s.next_report + kReportAtMost) {
    report_now();
    reported = true;
  }
  return reported;
}

}  // namespace qvo::session
