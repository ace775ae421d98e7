// The desktop drivers' clock and their one wait. Every source a driver waits on
// (its display connection, the core's wake descriptor, the session's bus, one
// of its own) joins the loop once; each wait is then one poll of all of them up
// to the earliest deadline any of them has, after which each has its turn, in
// the order they joined. The headless driver keeps its virtual clock behind the
// same face: the table's now_ms and wait_past.
#pragma once

#include <poll.h>

#include <cstdint>

#include "kernel/driver.h"

namespace qvo::drv {

class Loop {
 public:
  struct Source {
    // Before each poll: the descriptor and events to poll for now (fd -1: none)
    // and when the source wants its turn at the latest (on now_ms's clock).
    Watch (*want)() = nullptr;
    // After it, with what poll found (0: nothing, a deadline came): true ends
    // the wait.
    bool (*ready)(short revents) = nullptr;
  };
  static constexpr int kMaxSources = 6;

  // Starts the clock at 0 and forgets the sources of an earlier display.
  void start();
  void join(const Source& source);

  uint64_t now_ms() const;  // milliseconds of the monotonic clock since start
  uint64_t origin_ms() const { return origin_ns_ / 1000000u; }  // the monotonic clock at start
  void sleep_past(uint64_t t) const;                            // until now_ms() has moved past t
  // The same sleep, ended early when one of fds is readable (they are polled
  // for POLLIN): true then, false once the time has come.
  bool sleep_past(uint64_t t, pollfd* fds, int count) const;
  // One poll of every source, until one is ready or until the earliest of
  // deadline and the sources' own (UINT64_MAX: no limit); then every source's
  // turn. True when a source ended the wait.
  bool poll(uint64_t deadline);

 private:
  uint64_t origin_ns_ = 0;
  Source sources_[kMaxSources];
  int count_ = 0;
};

}  // namespace qvo::drv
