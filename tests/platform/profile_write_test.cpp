// How the profile file is written and read as a file: no kill leaves half a file
// or a stray temporary, links and read-only files are treated as their owner
// expects, the file is parsed once per change, and a huge one is left alone.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "kernel/profile.h"
#include "markertool/unprivileged.h"
#include "platform/profile_folder.h"
#include "platform/windows.h"
#include "support/capture.h"
#include "testing/harness.h"

namespace {

class ProfileFile : public qvotest::ProfileFolder {
 protected:
  void SetUp() override {
    ProfileFolder::SetUp();
    qvo::testing::forget_profile();
    qvo::testing::use_unnamed_temporaries(true);
  }
  void TearDown() override {
    qvo::testing::use_unnamed_temporaries(true);
    ProfileFolder::TearDown();
  }

  static mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  static bool is_link(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  static std::string stderr_of(const std::function<void()>& fn) { return qvotest::stderr_of(fn); }
  static size_t lines(const std::string& s) { return qvotest::lines(s); }
  static std::string get(const char* key) {
    char buf[256];
    GetProfileString("S", key, "~", buf, sizeof buf);
    return buf;
  }

 public:
};

// The value of the n-th write in the kill loop: large enough that a write takes
// a while, and of a length that changes from one write to the next.
std::string value(long n) {
  return std::string(size_t(40000 + (n % 13) * 997), char('a' + n % 26)) + ":" + std::to_string(n);
}

// The n of a whole profile of the kill loop; -1 when the file is not one of them.
long whole(const std::string& text) {
  const std::string head = "[S]\nK=";
  if (text.compare(0, head.size(), head) != 0 || text.empty() || text.back() != '\n') return -1;
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return -1;
  long n = std::atol(text.c_str() + colon + 1);
  return text == head + value(n) + "\n" ? n : -1;
}

TEST_F(ProfileFile, AKillAtAnyMomentLeavesAWholeProfileAndNoTemporary) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporaries" : "named temporaries");
    qvo::testing::use_unnamed_temporaries(unnamed);
    qvo::testing::forget_profile();
    std::system(("rm -rf " + dir_).c_str());
    ASSERT_TRUE(WriteProfileString("S", "K", value(0).c_str()));
    // Kills are spread over a few writes' time, whatever this machine's disk costs.
    auto t0 = std::chrono::steady_clock::now();
    for (long n = 1; n <= 5; ++n) ASSERT_TRUE(WriteProfileString("S", "K", value(n).c_str()));
    long per_write_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() /
        5;
    std::mt19937 random(unnamed ? 1 : 2);
    long longest = 3 * per_write_us + 200;  // the latest moment of a kill, in microseconds

    const int kKills = 600;
    long last = 5;
    int kills = 0, lost = 0, left_behind = 0, most_at_once = 0, advanced = 0;
    // A loaded machine may start a child late: then kills come later, until a
    // fair share of them lands after a write.
    while (kills < kKills || (advanced < kKills / 10 && kills < 10 * kKills)) {
      ++kills;
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (long n = last + 1;; ++n) WriteProfileString("S", "K", value(n).c_str());
      }
      usleep(useconds_t(std::uniform_int_distribution<long>(0, longest)(random)));
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
      long n = whole(read(file_));
      if (n < last) {
        ++lost;  // empty, mixed, or older than what was already there
        continue;
      }
      advanced += n > last;
      if (advanced * 4 < kills) longest += longest / 20;
      last = n;
      int temporaries = int(names(dir_).size()) - 1;
      left_behind += temporaries > 0;
      most_at_once = std::max(most_at_once, temporaries);
    }
    // The next write takes away what a killed one left.
    qvo::testing::forget_profile();
    ASSERT_TRUE(WriteProfileString("S", "K", value(last + 1).c_str()));
    EXPECT_EQ(lost, 0);
    EXPECT_LE(most_at_once, 1) << "temporaries must not pile up";
    EXPECT_EQ(names(dir_), std::vector<std::string>{"win.ini"});
    EXPECT_GE(advanced, kKills / 10) << "the kills must land inside writes, not only before them";
    std::cout << (unnamed ? "unnamed" : "named") << ": " << kills << " kills, " << advanced
              << " after a write had landed, profiles lost " << lost << ", a temporary left by "
              << left_behind << " kills (never more than " << most_at_once
              << "), temporaries after the next write " << names(dir_).size() - 1 << "\n";
  }
}

TEST_F(ProfileFile, KindsOfProfile) {
  struct Case {
    const char* name;
    std::function<void(ProfileFile&)> make;
    bool written;       // the write succeeds
    const char* where;  // the file that holds the text afterwards, under home_
    mode_t mode;        // its mode afterwards
    bool link;          // win.ini is still a link
    size_t stderr_lines;
  } cases[] = {
      {"new file", [](ProfileFile&) {}, true, "qvosaver/win.ini", 0600, false, 0},
      {"link to a file",
       [](ProfileFile& t) {
         put(t.home_ + "/dotfiles.ini", "[S]\nK=old\n; mine\n");
         chmod((t.home_ + "/dotfiles.ini").c_str(), 0640);
         symlink("../dotfiles.ini", t.file_.c_str());
       },
       true, "dotfiles.ini", 0640, true, 0},
      {"link to a link to a file",
       [](ProfileFile& t) {
         put(t.home_ + "/dotfiles.ini", "[S]\nK=old\n; mine\n");
         chmod((t.home_ + "/dotfiles.ini").c_str(), 0604);
         symlink((t.home_ + "/dotfiles.ini").c_str(), (t.home_ + "/middle.ini").c_str());
         symlink("../middle.ini", t.file_.c_str());
       },
       true, "dotfiles.ini", 0604, true, 0},
      // What `echo >` through the link would do: the file it names is made, never the link's 0777.
      {"dangling link", [](ProfileFile& t) { symlink((t.home_ + "/dotfiles.ini").c_str(), t.file_.c_str()); },
       true, "dotfiles.ini", 0600, true, 0},
      {"dangling link into a missing folder",
       [](ProfileFile& t) { symlink((t.home_ + "/gone/dotfiles.ini").c_str(), t.file_.c_str()); }, false,
       nullptr, 0, true, 1},
      {"read-only file",
       [](ProfileFile& t) {
         put(t.file_, "[S]\nK=old\n; mine\n");
         chmod(t.file_.c_str(), 0444);
       },
       false, "qvosaver/win.ini", 0444, false, 1},
      {"writable by others but not by its owner",
       [](ProfileFile& t) {
         put(t.file_, "[S]\nK=old\n; mine\n");
         chmod(t.file_.c_str(), 0466);
       },
       false, "qvosaver/win.ini", 0466, false, 1},
      // What cannot hold a profile is left as it is, with the same line as a read-only file.
      {"FIFO", [](ProfileFile& t) { mkfifo(t.file_.c_str(), 0600); }, false, nullptr, 0, false, 1},
      {"link to a device", [](ProfileFile& t) { symlink("/dev/zero", t.file_.c_str()); }, false, nullptr, 0,
       true, 1},
      {"link loop",
       [](ProfileFile& t) {
         symlink("loop.ini", t.file_.c_str());
         symlink("win.ini", (t.dir_ + "/loop.ini").c_str());
       },
       false, nullptr, 0, true, 1},
      {"folder", [](ProfileFile& t) { mkdir(t.file_.c_str(), 0700); }, false, nullptr, 0, false, 1},
      {"link to a read-only file",
       [](ProfileFile& t) {
         put(t.home_ + "/dotfiles.ini", "[S]\nK=old\n; mine\n");
         chmod((t.home_ + "/dotfiles.ini").c_str(), 0400);
         symlink("../dotfiles.ini", t.file_.c_str());
       },
       false, "dotfiles.ini", 0400, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf " + home_ + "/* " + home_ + "/.[!.]*").c_str());
    mkdir(dir_.c_str(), 0700);
    qvo::testing::forget_profile();
    umask(022);
    c.make(*this);
    std::string before = c.where ? read(home_ + "/" + c.where) : "";
    BOOL first = FALSE, second = FALSE;
    std::string said = stderr_of([&] {
      first = WriteProfileString("S", "K", "new");
      second = WriteProfileString("S", "Other", "2");
    });
    EXPECT_EQ(first, c.written);
    EXPECT_EQ(second, c.written);
    EXPECT_EQ(lines(said), c.stderr_lines) << said;
    if (c.stderr_lines) {
      EXPECT_NE(said.find(file_), std::string::npos) << "the line names the profile: " << said;
    }
    EXPECT_EQ(is_link(file_), c.link);
    if (c.where) {
      std::string now = read(home_ + "/" + c.where);
      if (c.written) {
        std::string expected = before.empty() ? "[S]\nK=new\nOther=2\n" : "[S]\nK=new\nOther=2\n; mine\n";
        EXPECT_EQ(now, expected);
        EXPECT_EQ(get("K"), "new");
      } else {
        EXPECT_EQ(now, before) << "left alone";
      }
      EXPECT_EQ(mode_of(home_ + "/" + c.where), c.mode);
    }
    std::vector<std::string> expected{"win.ini"};
    if (std::string(c.name) == "link loop") expected.insert(expected.begin(), "loop.ini");
    EXPECT_EQ(names(dir_), expected) << "no temporary, nothing else";
    if (c.stderr_lines) {
      EXPECT_NE(said.find("the settings are not saved"), std::string::npos) << said;
    }
  }
}

// In a folder its user may not write, the profile cannot be replaced: one line says so.
TEST_F(ProfileFile, AProfileInAReadOnlyFolderSaysItIsNotSaved) {
  mkdir(dir_.c_str(), 0755);
  put(file_, "[S]\nK=old\n");
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chown(file_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod(home_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);  // root's, and nobody's to read only
  int said_lines = qvo::test::as_unprivileged([&] {
    qvo::testing::forget_profile();
    BOOL ok = TRUE;
    std::string said =
        stderr_of([&] { ok = WriteProfileString("S", "K", "new") || WriteProfileString("S", "J", "2"); });
    if (ok || said.find(file_) == std::string::npos || said.find("folder") == std::string::npos) return 100;
    return int(lines(said));
  });
  ASSERT_NE(said_lines, qvo::test::kNoUser) << "privileges could not be dropped";
  EXPECT_EQ(said_lines, 1);
  EXPECT_EQ(read(file_), "[S]\nK=old\n");
  chmod(dir_.c_str(), 0700);
}

TEST_F(ProfileFile, TheFileIsParsedOncePerChange) {
  mkdir(dir_.c_str(), 0700);
  put(file_, "[S]\nA=1\nB=2\n");
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(get("A"), "1");
    EXPECT_EQ(GetProfileInt("S", "B", 0), 2u);
  }
  EXPECT_EQ(qvo::testing::profile_reads(), 1u) << "twenty calls, one read";

  // Our own write is known without reading it back.
  EXPECT_TRUE(WriteProfileString("S", "A", "3"));
  EXPECT_EQ(get("A"), "3");
  EXPECT_EQ(qvo::testing::profile_reads(), 1u);

  // An edit of the same size within the same second: the nanoseconds tell.
  struct stat st;
  stat(file_.c_str(), &st);
  put(file_, "[S]\nA=4\nB=2\n");
  timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  EXPECT_EQ(get("A"), "4");
  EXPECT_EQ(qvo::testing::profile_reads(), 2u);

  // A file replaced by another of the same size and times is another file.
  std::string other = dir_ + "/other.ini";
  put(other, "[S]\nA=5\nB=2\n");
  stat(file_.c_str(), &st);
  timespec same[2] = {st.st_atim, st.st_mtim};
  utimensat(AT_FDCWD, other.c_str(), same, 0);
  rename(other.c_str(), file_.c_str());
  EXPECT_EQ(get("A"), "5");

  // An edit that changes the size is seen at once, and so is the file's removal.
  put(file_, "[S]\nA=66\n");
  EXPECT_EQ(get("A"), "66");
  unlink(file_.c_str());
  EXPECT_EQ(get("A"), "~");
}

TEST_F(ProfileFile, AProfileOverTheLimitIsNeitherReadNorWritten) {
  mkdir(dir_.c_str(), 0700);
  put(file_, "[S]\nK=1\n");
  ASSERT_EQ(truncate(file_.c_str(), off_t(qvo::profile::kLargest) + 1), 0);  // sparse
  struct stat before, after;
  stat(file_.c_str(), &before);
  std::string said = stderr_of([&] {
    EXPECT_EQ(get("K"), "~") << "the default";
    EXPECT_EQ(GetProfileInt("S", "K", 7), 7u);
    EXPECT_FALSE(WriteProfileString("S", "K", "2"));
    EXPECT_FALSE(WriteProfileString("S", "J", "3"));
  });
  EXPECT_EQ(lines(said), 1u) << said;
  EXPECT_NE(said.find(file_), std::string::npos) << said;
  EXPECT_EQ(qvo::testing::profile_reads(), 0u);
  stat(file_.c_str(), &after);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // At the limit it is read, once.
  ASSERT_EQ(truncate(file_.c_str(), off_t(qvo::profile::kLargest)), 0);
  EXPECT_EQ(get("K"), "1");
  EXPECT_EQ(get("K"), "1");
  EXPECT_EQ(qvo::testing::profile_reads(), 1u);
}

TEST_F(ProfileFile, OnlyOurOwnStaleTemporariesAreTakenAway) {
  mkdir(dir_.c_str(), 0700);
  put(file_, "[S]\nK=1\n");
  put(dir_ + "/.win.ini.part-Ab3xY9", "left by a killed write");
  put(dir_ + "/.win.ini.Zq81xP", "left by a killed write of an earlier version");
  put(dir_ + "/.win.ini.backup", "the user's");
  put(dir_ + "/.win.ini.part-Held42", "a write in progress in another copy");
  put(dir_ + "/.other.ini.part-Ab3xY9", "another file's");
  int held = open((dir_ + "/.win.ini.part-Held42").c_str(), O_RDONLY);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  // flock belongs to the open file, so a forked copy holds it the way another program would.
  pid_t pid = fork();
  if (pid == 0) {
    pause();
    _exit(0);
  }
  close(held);
  EXPECT_TRUE(WriteProfileString("S", "K", "2"));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(names(dir_), (std::vector<std::string>{".other.ini.part-Ab3xY9", ".win.ini.backup",
                                                   ".win.ini.part-Held42", "win.ini"}));
  EXPECT_EQ(read(file_), "[S]\nK=2\n");

  // In the folder a link points into, only our own kind is taken away.
  std::string real = home_ + "/dotfiles.ini";
  put(real, "[S]\nK=1\n");
  put(home_ + "/.dotfiles.ini.Zq81xP", "the user's");
  put(home_ + "/.dotfiles.ini.part-Ab3xY9", "left by a killed write");
  unlink(file_.c_str());
  symlink(real.c_str(), file_.c_str());
  EXPECT_TRUE(WriteProfileString("S", "K", "3"));
  EXPECT_EQ(names(home_), (std::vector<std::string>{".dotfiles.ini.Zq81xP", "dotfiles.ini", "qvosaver"}));
}

}  // namespace
