// One copy per user and display: flocks held for the life of the program, on
// files of the user's own in folders nobody else may write.
#pragma once

#include <string>
#include <vector>

namespace qvo {

class InstanceLock {
 public:
  enum class State {
    One,       // this is the one copy
    Previous,  // another copy of this program holds the lock
    None,      // no file of our own could be locked anywhere
  };
  // tmp: the shared folder of the last fallback, /tmp but for tests.
  explicit InstanceLock(const std::string& programName, const std::string& tmp = "/tmp");
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  State state() const { return state_; }
  bool previous() const { return state_ == State::Previous; }

 private:
  std::vector<int> fds_;
  State state_ = State::None;
};

}  // namespace qvo
