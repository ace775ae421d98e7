// Writing a file whole: what replace() leaves under the name and beside it when
// another program changes the file at the worst moment, and where the unnamed
// file cannot be given a name.
#include "kernel/file_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

// Every test gets a fresh folder and a descriptor on it: replace() works through the descriptor,
// while the helpers go by path and so see the result independently. The members are public because
// the lambdas in the race table reach them through a FileReplace reference, which protected access
// would refuse.
class FileReplace : public ::testing::Test {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/qvo-replace-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    dirfd_ = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd_, 0);
  }
  void TearDown() override {
    close(dirfd_);
    // With an error code remove_all reports a failure instead of throwing, so a failed cleanup
    // does not fail the test.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  void put(const std::string& name, const std::string& text) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // A file that cannot be opened reads as empty text.
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Names with a leading dot are listed too, so a forgotten temporary shows up here. Sorted,
  // because the directory's own order is unspecified.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The span covers the local view, and the view the caller's text; both last until replace()
  // returns.
  qvo::file::Replaced write(const std::string& text, const qvo::file::Replace& how) const {
    std::string_view piece = text;
    return qvo::file::replace(dirfd_, "f", std::span(&piece, 1), how);
  }
  struct stat stat_of(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::stat((dir_ + "/" + name).c_str(), &st), 0);
    return st;
  }
  // The inode gives away a file renamed into place; size and time give away one written in place,
  // where the inode stays.
  static bool same(const struct stat& a, const struct stat& b) {
    return a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec;
  }

  std::string dir_;
  int dirfd_ = -1;
};

TEST_F(FileReplace, WritesTheWholeFileWithItsModeAndLeavesNothingBeside) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    std::filesystem::remove(dir_ + "/f");
    qvo::file::Replace how;
    how.unnamed = unnamed;
    how.mode = 0640;
    std::string first = "first", second = "second, longer";
    std::string_view pieces[] = {"sec", "ond, ", "longer"};
    // The first write finds no file under the name, the second replaces one. The second text comes
    // in three pieces that must be joined in order, with no gap.
    ASSERT_EQ(write(first, how).status, qvo::file::Replaced::Status::Done);
    qvo::file::Replaced r = qvo::file::replace(dirfd_, "f", pieces, how);
    ASSERT_EQ(r.status, qvo::file::Replaced::Status::Done);
    EXPECT_EQ(read("f"), second);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(stat_of("f").st_mode & 07777, 0640u);
    EXPECT_EQ(r.st.st_ino, stat_of("f").st_ino) << "what it reports is the file under the name";
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
  }
}

// The race made to happen: another program changes the file just after the
// last look before the new file takes the name.
TEST_F(FileReplace, AFileChangedAfterTheLastLookIsPutBack) {
  struct Case {
    const char* name;
    bool there;  // a file under the name at first
    std::function<void(FileReplace&)> change;
    const char* after;
  } cases[] = {
      {"saved by rename", true,
       [](FileReplace& t) {
         t.put("theirs", "theirs");
         std::rename((t.dir_ + "/theirs").c_str(), (t.dir_ + "/f").c_str());
       },
       "theirs"},
      {"written in place", true, [](FileReplace& t) { t.put("f", "edited in place"); }, "edited in place"},
      {"made where there was none", false, [](FileReplace& t) { t.put("f", "theirs"); }, "theirs"},
  };
  for (bool unnamed : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (unnamed ? ", unnamed" : ", named"));
      std::filesystem::remove(dir_ + "/f");
      if (c.there) put("f", "old");
      // Empty stands for no file at the first look, so a null stat in the hook then counts as
      // unchanged.
      std::optional<struct stat> seen;
      if (c.there) seen = stat_of("f");
      int looks = 0;
      qvo::file::Replace how;
      how.unnamed = unnamed;
      how.unchanged = [&](const struct stat* now) {
        // The answer is worked out before the change is made. The first look thus truthfully says
        // unchanged and replace() goes on; were the change made first, that look would already
        // notice it and the putting back would go untested.
        bool same_as_seen = now ? seen && same(*now, *seen) : !seen;
        if (++looks == 1) c.change(*this);  // just after the look
        return same_as_seen;
      };
      qvo::file::Replaced r = write("ours", how);
      EXPECT_EQ(r.status, qvo::file::Replaced::Status::Changed);
      EXPECT_GE(looks, 2) << "the file that took the name is looked at again";
      EXPECT_EQ(read("f"), c.after);
      EXPECT_EQ(names(), std::vector<std::string>{"f"});
    }
  }
}

TEST_F(FileReplace, AnUnchangedFileIsReplacedAfterOneLookBeforeAndOneAfter) {
  put("f", "old");
  struct stat seen = stat_of("f");
  int looks = 0;
  qvo::file::Replace how;
  // Both looks are held against the stat taken before the write, and the count must come to
  // exactly two.
  how.unchanged = [&](const struct stat* now) {
    ++looks;
    return now && same(*now, seen);
  };
  EXPECT_EQ(write("ours", how).status, qvo::file::Replaced::Status::Done);
  EXPECT_EQ(read("f"), "ours");
  EXPECT_EQ(looks, 2);
  EXPECT_EQ(names(), std::vector<std::string>{"f"});
}

// A sandbox whose system call filter refuses linkat (as container runtimes and
// service managers may): the unnamed file cannot get a name, so the text goes
// to a named temporary instead.
TEST_F(FileReplace, WhereLinkingIsRefusedANamedTemporaryIsUsed) {
  put("f", "old");
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "named");
    // The child reports by exit code, since a failed expectation in a forked process would not
    // reach the parent's results. Each way of failing has its own code.
    enum { kOk = 0, kNoFilter = 70, kLinkable = 71, kNotWritten = 72 };
    // A seccomp filter cannot be taken off again, so it is installed in a child and the other
    // tests keep their linkat.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Loads the system call's number and compares it with linkat: on a match it falls through to
      // the EPERM return, otherwise it skips one instruction to the one that allows the call.
      sock_filter refuse_linkat[] = {
          BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
          BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_linkat, 0, 1),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
          BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      };
      sock_fprog program{sizeof refuse_linkat / sizeof refuse_linkat[0], refuse_linkat};
      // Without privileges the kernel accepts a filter only after no_new_privs is set, so the
      // order matters. _exit leaves without running the exit handlers copied from the parent.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(kNoFilter);
      if (linkat(dirfd_, "f", dirfd_, "probe", 0) == 0 || errno != EPERM) _exit(kLinkable);
      qvo::file::Replace how;
      how.mode = 0644;
      how.unnamed = unnamed;
      // The text differs between the passes, so what the first pass left cannot satisfy the second
      // one's check.
      _exit(write(unnamed ? "new, unnamed first" : "new", how).status == qvo::file::Replaced::Status::Done
                ? kOk
                : kNotWritten);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code means something only if the child exited by itself; one killed by a signal
    // stops the test here.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), kNoFilter) << "seccomp filters are part of every Linux we build for";
    ASSERT_NE(WEXITSTATUS(status), kLinkable) << "linkat was not refused: nothing tested";
    EXPECT_EQ(WEXITSTATUS(status), kOk);
    EXPECT_EQ(read("f"), unnamed ? "new, unnamed first" : "new");
    EXPECT_EQ(stat_of("f").st_mode & 07777, 0644u);
    EXPECT_EQ(names(), std::vector<std::string>{"f"});
  }
}

TEST_F(FileReplace, StaleTemporariesOfTheNamedFilesGoHeldOnesAndOthersStay) {
  // ".f.backup" also has six characters after its dot, like ".f.Zq81xP", so length alone cannot
  // decide what goes. ".h" is not among the bases passed below, so its temporary stays.
  for (const char* n : {".f.part-Ab3xY9", ".f.Zq81xP", ".f.backup", ".g.part-Ab3xY9", ".h.part-Ab3xY9"})
    put(n, "x");
  put(".f.part-Held42", "held");
  int held = open((dir_ + "/.f.part-Held42").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // An flock lock belongs to the open file, which the child shares after the fork. The parent's
  // close therefore does not release it; it lasts until the child is killed.
  pid_t pid = fork();  // the lock held by another process, as another writer would
  if (pid == 0) {
    pause();
    _exit(0);
  }
  close(held);
  std::string bases[] = {"f", "g"};
  qvo::file::remove_stale_temporaries(dirfd_, bases, false);
  EXPECT_EQ(names(),
            (std::vector<std::string>{".f.Zq81xP", ".f.backup", ".f.part-Held42", ".h.part-Ab3xY9"}));
  qvo::file::remove_stale_temporaries(dirfd_, bases, true);
  EXPECT_EQ(names(), (std::vector<std::string>{".f.backup", ".f.part-Held42", ".h.part-Ab3xY9"}))
      << "an earlier version's names, but never one a user would give";
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(FileReplace, FollowsLinksToTheFileTheyName) {
  put("real", "x");
  // The first link is relative and counts from the folder it lies in, the second is absolute;
  // following "two" goes through both kinds.
  ASSERT_EQ(symlink("real", (dir_ + "/one").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/one").c_str(), (dir_ + "/two").c_str()), 0);
  ASSERT_EQ(symlink("loop2", (dir_ + "/loop1").c_str()), 0);
  ASSERT_EQ(symlink("loop1", (dir_ + "/loop2").c_str()), 0);
  auto t = qvo::file::follow(dir_ + "/two");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->file, dir_ + "/real");
  EXPECT_EQ(t->dir, dir_);
  EXPECT_EQ(t->base, "real");
  EXPECT_TRUE(t->linked && t->exists);
  // Cleared first, so that ELOOP can only come from the call below.
  errno = 0;
  EXPECT_FALSE(qvo::file::follow(dir_ + "/loop1"));
  EXPECT_EQ(errno, ELOOP);
  // A name with no file still yields a target, marked as not existing; only the loop yields none.
  auto missing = qvo::file::follow(dir_ + "/none");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists || missing->linked);
}

}  // namespace
