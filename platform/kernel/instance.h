// One copy per user and display: an flock held for the life of the program.
#pragma once

#include <string>

namespace qvo {

class InstanceLock {
 public:
  explicit InstanceLock(const std::string& programName);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // True when another copy of this program holds the lock.
  bool previous() const { return previous_; }

 private:
  int fd_ = -1;
  bool previous_ = false;
};

}  // namespace qvo
