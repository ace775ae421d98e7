// A progress line on stderr for a picture that takes more than a second.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

namespace qvoimport {

class Progress {
 public:
  // quiet: says nothing (another picture's line has the terminal).
  explicit Progress(std::string picture, bool quiet = false);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // fraction of the whole picture done, 0 to 1; the stage in a word or two.
  // Safe to call from the library's worker threads.
  void report(double fraction, const char* stage);

 private:
  using Clock = std::chrono::steady_clock;
  std::mutex mutex_;
  std::string picture_;
  Clock::time_point start_, last_;
  bool tty_, quiet_, shown_ = false;
  int last_percent_ = -1;
};

}  // namespace qvoimport
