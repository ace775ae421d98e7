/*
 * Times are kept as nanoseconds of the monotonic clock and handed out as whole milliseconds since
 * start, which has to run before join, since it empties the source list. The sleeps and poll turn
 * such a millisecond back into an instant on that clock before they block.
 */
#include "driver/loop.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qvo::drv {
namespace {

uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

timespec to_timespec(uint64_t ns) { return timespec{time_t(ns / 1000000000u), long(ns % 1000000000u)}; }

}  // namespace

void Loop::start() {
  origin_ns_ = monotonic_ns();
  count_ = 0;
}

void Loop::join(const Source& source) {
  if (count_ == kMaxSources) std::abort();  // a driver's own fixed set; more is a fault of the build
  sources_[count_++] = source;
}

uint64_t Loop::now_ms() const { return (monotonic_ns() - origin_ns_) / 1000000u; }

void Loop::sleep_past(uint64_t t) const {
  // now_ms rounds down, so it first exceeds t at the full millisecond t + 1: for t = 5, at
  // 6,000,000 ns.
  timespec at = to_timespec(origin_ns_ + (t + 1) * 1000000u);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

bool Loop::sleep_past(uint64_t t, pollfd* fds, int count) const {
  const uint64_t at = origin_ns_ + (t + 1) * 1000000u;
  for (;;) {
    // The timeout is relative, so it is worked out afresh after an interruption.
    uint64_t now = monotonic_ns();
    if (now >= at) return false;
    timespec left = to_timespec(at - now);
    int n = ppoll(fds, nfds_t(count), &left, nullptr);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      // Nothing to watch after all: the sleep is still owed.
      sleep_past(t);
      return false;
    }
  }
}

bool Loop::poll(uint64_t deadline) {
  pollfd p[kMaxSources];
  uint64_t until = deadline;
  for (int i = 0; i < count_; ++i) {
    Watch w = sources_[i].want ? sources_[i].want() : Watch{};
    p[i] = pollfd{w.fd, w.events, 0};
    until = std::min(until, w.deadline);
  }
  // No limit has its own branch, as UINT64_MAX would overflow in the multiplication below.
  if (until == UINT64_MAX) {
    ::poll(p, nfds_t(count_), -1);
  } else {
    uint64_t now = monotonic_ns(), at = origin_ns_ + until * 1000000u;
    // A deadline already past gives 0, since the unsigned difference would wrap to a huge wait.
    timespec left = to_timespec(at > now ? at - now : 0);
    ppoll(p, nfds_t(count_), &left, nullptr);
  }
  bool ended = false;
  for (int i = 0; i < count_; ++i)
    if (sources_[i].ready && sources_[i].ready(p[i].revents)) ended = true;
  return ended;
}

}  // namespace qvo::drv
