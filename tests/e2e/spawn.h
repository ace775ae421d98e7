// Starting and stopping the programs a test or a benchmark runs beside the one
// it looks at: X servers, window managers, peers.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvo::e2e {

// A child with its standard streams on /dev/null (stderr kept with
// QVO_E2E_VERBOSE set); keep_fd stays open across its exec.
inline pid_t spawn(const std::vector<std::string>& args, int keep_fd = -1) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);  // nothing outlives a run that crashed
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  if (!getenv("QVO_E2E_VERBOSE")) dup2(null, 2);
  if (keep_fd >= 0) fcntl(keep_fd, F_SETFD, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// SIGTERM, and SIGKILL when the child is still there after the grace time.
inline void stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000)) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (auto waited = std::chrono::milliseconds(0); waited < grace; waited += std::chrono::milliseconds(10)) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// An X server that picks its own display and reports it on -displayfd (Xvfb,
// Xephyr): args is its command line without that option. The display as ":N",
// or empty when the server said nothing within 10 s; *pid is the child either way.
inline std::string start_display_server(std::vector<std::string> args, pid_t* pid) {
  *pid = 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  args.insert(args.begin() + 1, {"-displayfd", std::to_string(fds[1])});
  *pid = spawn(args, fds[1]);
  close(fds[1]);
  std::string number;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    char c;
    if (poll(&p, 1, 10000) <= 0 || read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

}  // namespace qvo::e2e
