// The session's part of a run: which display it reports to, whether a show
// covers the screen, and whether other programs' activity is watched.
#include "session/session.h"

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
  s.driver->global_activity(on);
  if (on) {
    bus_start();
  } else {
    bus_stop();
  }
}

// The desktop's own blanking waits while a show covers the screen, and runs
// again once none does.
void show(bool on) {
  State& s = state();
  if (!s.driver || s.showing == on) return;
  s.showing = on;
  s.driver->hold_blanking(on);
}

bool showing() { return state().showing; }

bool monitor_off(bool off) {
  State& s = state();
  if (off && !s.said_monitor_off) {
    std::fprintf(
        stderr,
        "%s: the monitor is switched off by the desktop's power saving: no show until there is input\n",
        program_name().c_str());
    s.said_monitor_off = true;
  }
  return off;
}

}  // namespace qvo::session
