// The pictures of one run, made into photos side by side: each in a process of
// its own, so that one picture's decoder, its warnings, its errors and its
// memory are its own, as many at once as the cores and the memory allow, and
// ahead of the picture the run is waiting for. The results are taken in the
// order the pictures were given.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "importer/picture.h"

namespace qvoimport {

class Conversions {
 public:
  Conversions(const std::vector<std::string>& pictures, const Request& request);
  ~Conversions();  // work still going is stopped
  Conversions(const Conversions&) = delete;
  Conversions& operator=(const Conversions&) = delete;

  // The photo of pictures[i], as make_photo makes it, and throwing as it does.
  // needed: how many pictures from i on the run can use at most; that many are
  // made at once, as far as the workers go.
  IndexedPicture take(size_t i, size_t needed);

  size_t workers() const { return workers_; }

 private:
  struct Job {
    pid_t pid = 0;
    int result = -1;    // the worker's pipe, which brings its photo
    std::string bytes;  // what came through it so far
    bool done = false;
    int status = 0;
  };
  void start(size_t i);
  void reap_one();
  size_t running() const;

  const std::vector<std::string>& pictures_;
  Request request_;
  std::vector<Job> jobs_;
  size_t workers_ = 1;
  size_t waiting_for_ = 0;  // the picture the run takes next
};

}  // namespace qvoimport
