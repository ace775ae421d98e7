// What the session's files share.
#pragma once

#include "kernel/driver.h"
#include "platform/windows.h"
#include "session/session.h"

namespace qvo::session {

struct State {
  const drv::Driver* driver = nullptr;  // the open display, null outside a run
  drv::Sink sink;
  bool watching = false;
  bool showing = false;
  uint32_t holds = 0;  // the desktop's states that hold, a bit each
  uint32_t said = 0;   // the ones this run has said
  uint64_t next_report = 0;
  IdleResets resets;  // the desktop's idle counter, judged beside the devices' events
};
State& state();

// Other programs' activity as the session decides it: one mouse move.
void report_activity();
// The desktop comes first: a show that runs ends, as when another program takes over.
void end_show();

// inhibit.cpp
void bus_start();  // offers the service, unless another program does
void bus_stop();

}  // namespace qvo::session
