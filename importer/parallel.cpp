#include "importer/parallel.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

namespace qvoimport {
namespace {

// What one worker may be expected to hold: a camera picture decoded at its
// reduced size, the photo and its palette search. A machine gets no more
// workers than its available memory holds of these; each still has the run's
// cap, so a larger picture is read as before.
constexpr uint64_t kWorkerBytes = uint64_t(512) << 20;

size_t cores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return size_t(std::max(1, CPU_COUNT(&set)));
  return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

uint64_t available_memory() {
  std::ifstream meminfo("/proc/meminfo");
  for (std::string key; meminfo >> key;) {
    uint64_t kib = 0;
    meminfo >> kib;
    if (key == "MemAvailable:") return kib * 1024;
    meminfo.ignore(64, '\n');
  }
  return kWorkerBytes;
}

// The record a worker leaves: what it made, or why not.
enum Kind : uint8_t { kPhoto, kPictureError, kNoMemory };

void put(std::string& out, const void* p, size_t n) { out.append(static_cast<const char*>(p), n); }
void put_text(std::string& out, const std::string& text) {
  uint32_t n = uint32_t(text.size());
  put(out, &n, 4);
  out += text;
}

bool write_all(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

struct Reader {
  const std::string& bytes;
  size_t at = 0;
  bool get(void* p, size_t n) {
    if (bytes.size() - at < n) return false;
    std::memcpy(p, bytes.data() + at, n);
    at += n;
    return true;
  }
  bool text(std::string& out) {
    uint32_t n = 0;
    if (!get(&n, 4) || bytes.size() - at < n) return false;
    out.assign(bytes, at, n);
    at += n;
    return true;
  }
};

[[noreturn]] void work(const std::string& picture, const Request& request, int out, bool quiet) {
  std::string record;
  try {
    IndexedPicture photo;
    {
      Progress progress(picture, quiet);
      photo = make_photo(picture, request, progress);
    }
    record += char(kPhoto);
    int32_t size[3] = {photo.width, photo.height, photo.colours};
    put(record, size, sizeof size);
    put(record, photo.palette.data(), sizeof photo.palette);
    put_text(record, photo.note);
    put(record, photo.pixels.data(), photo.pixels.size());
  } catch (const PictureError& e) {
    record.assign(1, char(kPictureError));
    put_text(record, e.what());
  } catch (const std::bad_alloc&) {
    record.assign(1, char(kNoMemory));
  } catch (const std::exception& e) {
    record.assign(1, char(kPictureError));
    put_text(record, e.what());
  }
  _exit(write_all(out, record) ? 0 : 1);
}

}  // namespace

Conversions::Conversions(const std::vector<std::string>& pictures, const Request& request)
    : pictures_(pictures), request_(request), jobs_(pictures.size()) {
  uint64_t memory_bound = std::max<uint64_t>(1, available_memory() / kWorkerBytes);
  workers_ = size_t(std::min<uint64_t>(cores(), memory_bound));
}

Conversions::~Conversions() {
  for (Job& job : jobs_) {
    if (job.pid && !job.done) {
      kill(job.pid, SIGKILL);
      while (waitpid(job.pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (job.result >= 0) close(job.result);
  }
}

size_t Conversions::running() const {
  return size_t(std::count_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.pid && !j.done; }));
}

void Conversions::start(size_t i) {
  Job& job = jobs_[i];
  // A pipe, not a file: a file size limit on the run is for the photo files.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    throw PictureError(std::string("no room for its photo: ") + std::strerror(errno));
  // Beside other workers, libimagequant's OpenMP threads would spend more time
  // spinning while they wait for each other than they save: one each, then.
  int threads = jobs_.size() > 1 ? 1 : int(std::clamp<size_t>(cores(), 1, 4));
  bool quiet = i != waiting_for_;  // the terminal's progress line is the awaited picture's
  pid_t parent = getpid();
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]), close(fds[1]);
    throw PictureError(std::string("no process to read it in: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // A worker goes with the run, however the run ends, and leaves the files to it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    close(fds[0]);
    set_palette_threads(threads);
    work(pictures_[i], request_, fds[1], quiet);
  }
  close(fds[1]);
  job.pid = pid;
  job.result = fds[0];
}

// Reads what the running workers have written until one of them is done.
void Conversions::reap_one() {
  std::vector<pollfd> polled;
  std::vector<Job*> of;
  for (Job& job : jobs_) {
    if (job.pid && !job.done) {
      polled.push_back(pollfd{job.result, POLLIN, 0});
      of.push_back(&job);
    }
  }
  if (polled.empty()) return;
  if (poll(polled.data(), polled.size(), -1) < 0) return;  // a signal: the caller asks again
  char buffer[1 << 16];
  for (size_t k = 0; k < polled.size(); ++k) {
    if (!polled[k].revents) continue;
    Job& job = *of[k];
    ssize_t n = read(job.result, buffer, sizeof buffer);
    if (n > 0) {
      job.bytes.append(buffer, size_t(n));
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The end of what it wrote: it has finished, or died.
    while (waitpid(job.pid, &job.status, 0) < 0 && errno == EINTR) {
    }
    close(job.result);
    job.result = -1;
    job.done = true;
  }
}

IndexedPicture Conversions::take(size_t i, size_t needed) {
  waiting_for_ = i;
  const size_t end = std::min(jobs_.size(), i + std::max<size_t>(1, needed));
  for (;;) {
    for (size_t j = i; j < end && running() < workers_; ++j)
      if (!jobs_[j].pid) start(j);
    if (jobs_[i].done) break;
    reap_one();
  }
  std::string bytes;
  bytes.swap(jobs_[i].bytes);
  const int status = jobs_[i].status;
  // A worker that did not finish was ended by the picture library (what it said is on stderr).
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.empty())
    throw PictureError("the picture library failed on it");
  Reader in{bytes};
  uint8_t kind = 0;
  in.get(&kind, 1);
  if (kind == kNoMemory) throw std::bad_alloc();
  std::string text;
  if (kind == kPictureError) {
    in.text(text);
    throw PictureError(text);
  }
  IndexedPicture photo;
  int32_t size[3] = {};
  bool whole =
      in.get(size, sizeof size) && in.get(photo.palette.data(), sizeof photo.palette) && in.text(photo.note);
  photo.width = size[0], photo.height = size[1], photo.colours = size[2];
  size_t pixels = size_t(std::max(0, photo.width)) * size_t(std::max(0, photo.height));
  if (!whole || bytes.size() - in.at != pixels) throw PictureError("the picture library failed on it");
  photo.pixels.assign(bytes.begin() + ptrdiff_t(in.at), bytes.end());
  return photo;
}

}  // namespace qvoimport
