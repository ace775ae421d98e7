// Runs a piece of a test as a user for whom file modes bind: root ignores them.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qvo::test {

constexpr int kNoUser = 77;

// fn runs in a forked child (as "nobody" when the test runs as root) and its
// result is the child's exit code; kNoUser when privileges cannot be dropped.
inline int as_unprivileged(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid < 0) return kNoUser;
  if (pid == 0) {
    if (geteuid() == 0) {
      const passwd* pw = getpwnam("nobody");
      if (!pw) _exit(kNoUser);
      const group* gr = getgrnam("nogroup");
      gid_t gid = gr ? gr->gr_gid : pw->pw_gid;
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(pw->pw_uid, pw->pw_uid, pw->pw_uid) != 0 || geteuid() == 0)
        _exit(kNoUser);
    }
    _exit(fn());
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace qvo::test
