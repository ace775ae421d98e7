#include "importer/progress.h"

#include <unistd.h>

#include <cstdio>

namespace qvoimport {

namespace {
constexpr auto kQuiet = std::chrono::seconds(1);  // quick pictures say nothing
}

Progress::Progress(std::string picture, bool quiet)
    : picture_(std::move(picture)), start_(Clock::now()), tty_(isatty(STDERR_FILENO) == 1), quiet_(quiet) {}

Progress::~Progress() {
  // The line on a terminal is taken away again; the result line says the rest.
  if (shown_ && tty_) std::fputs("\r\033[K", stderr);
}

void Progress::report(double fraction, const char* stage) {
  if (quiet_) return;
  std::lock_guard lock(mutex_);
  Clock::time_point now = Clock::now();
  if (now - start_ < kQuiet) return;
  int percent = int(fraction * 100);
  if (percent > 99) percent = 99;
  if (tty_) {
    // Redrawn in place, at most ten times a second.
    if (percent == last_percent_ || (shown_ && now - last_ < std::chrono::milliseconds(100))) return;
    std::fprintf(stderr, "\rqvoimport: %s: %s, %d%%\033[K", picture_.c_str(), stage, percent);
  } else {
    // A log gets a line a second at most.
    if (shown_ && now - last_ < std::chrono::seconds(1)) return;
    std::fprintf(stderr, "qvoimport: %s: %s, %d%%\n", picture_.c_str(), stage, percent);
  }
  std::fflush(stderr);
  shown_ = true;
  last_ = now;
  last_percent_ = percent;
}

}  // namespace qvoimport
