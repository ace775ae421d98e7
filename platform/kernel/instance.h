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
  // Takes again each lock whose file was removed or replaced since it was
  // taken, so that a second copy still finds it; quick enough for every second.
  void keep();

 private:
  struct Held {
    int fd;
    std::string folder;
    bool shared;
    bool lost = false;  // could not be taken again: said once
  };
  std::string program_, name_;
  std::vector<Held> held_;
  State state_ = State::None;
};

}  // namespace qvo
