// The profile written by two programs at once, and by an editor while the
// program writes: nobody's change is lost. Each writer is a real process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "kernel/profile.h"
#include "platform/profile_folder.h"
#include "platform/windows.h"
#include "testing/harness.h"

namespace {

// A key's name: a letter and a number. Built by appending, as "K" + to_string
// makes g++ 12 at -O3 warn of an overlapping copy that cannot happen.
std::string key(const char* letter, int n) {
  std::string name = letter;
  name += std::to_string(n);
  return name;
}

class ProfileRace : public qvotest::ProfileFolder {
 protected:
  void SetUp() override {
    ProfileFolder::SetUp();
    mkdir(dir_.c_str(), 0700);
    qvo::testing::forget_profile();
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ProfileFolder::TearDown();
  }

  // Starts fn in a child process that waits for go() first.
  void spawn(const std::function<void()>& fn) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[1]);
      char c;
      if (::read(fds[0], &c, 1) != 1) _exit(2);
      qvo::testing::forget_profile();  // a program of its own
      fn();
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    close(fds[0]);
    children_.push_back(pid);
    starts_.push_back(fds[1]);
  }
  void go() {
    for (int fd : starts_) {
      EXPECT_EQ(::write(fd, "g", 1), 1);
      close(fd);
    }
    starts_.clear();
  }
  // Waits for every child; true when each ended well.
  bool join() {
    bool ok = true;
    for (pid_t pid : children_) {
      int status = 0;
      ok &= waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    children_.clear();
    return ok;
  }
  size_t count_lines(const std::string& text, const std::string& prefix, int n) {
    size_t found = 0;
    for (int i = 0; i < n; ++i)
      found += text.find("\n" + prefix + std::to_string(i) + "=") != std::string::npos;
    return found;
  }

  std::vector<pid_t> children_;
  std::vector<int> starts_;
};

// Two copies of the saver on two displays share one profile and write it at once.
TEST_F(ProfileRace, TwoProgramsWritingAtOnceKeepEachOthersKeys) {
  put(file_, "; mine\n[Other]\nX=1\n");
  const int kKeys = 300;
  for (const char* who : {"A", "B"}) {
    spawn([=] {
      for (int i = 0; i < kKeys; ++i)
        EXPECT_TRUE(WriteProfileString("PixavellScrn", (who + std::to_string(i)).c_str(), "1"));
    });
  }
  go();
  ASSERT_TRUE(join());
  std::string text = read(file_);
  EXPECT_EQ(count_lines(text, "A", kKeys), size_t(kKeys));
  EXPECT_EQ(count_lines(text, "B", kKeys), size_t(kKeys));
  EXPECT_EQ(text.rfind("; mine\n[Other]\nX=1\n", 0), 0u) << text.substr(0, 100);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"win.ini"});
}

// Our writers take turns: a write waits while another copy holds the profile's
// folder, and then changes the text that copy left.
TEST_F(ProfileRace, AWriteWaitsForTheCopyThatIsWriting) {
  put(file_, "[PixavellScrn]\nTimeBlackness=20\n");
  int held[2];
  ASSERT_EQ(pipe(held), 0);
  spawn([&] {
    close(held[0]);
    int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(flock(dir, LOCK_EX), 0);
    std::string text = read(file_);  // its read, change and rename, while it holds the folder
    ASSERT_EQ(::write(held[1], "h", 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    put(dir_ + "/.theirs", text + "Theirs=1\n");
    ASSERT_EQ(std::rename((dir_ + "/.theirs").c_str(), file_.c_str()), 0);
    close(dir);
  });
  close(held[1]);
  go();
  char c;
  ASSERT_EQ(::read(held[0], &c, 1), 1);
  close(held[0]);
  EXPECT_TRUE(WriteProfileString("PixavellScrn", "Ours", "1"));
  ASSERT_TRUE(join());
  EXPECT_EQ(read(file_), "[PixavellScrn]\nTimeBlackness=20\nTheirs=1\nOurs=1\n");
}

// An editor that saves as vim does: a new file with the whole text, renamed over
// the old one, while the program writes as often as it can.
TEST_F(ProfileRace, AnEditorSavingByRenameKeepsEveryLine) {
  put(file_, "[PixavellScrn]\nTimeBlackness=20\n[Editor]\n");
  const int kSaves = 300;
  spawn([&] {
    std::mt19937 random(7);
    for (int n = 0; n < kSaves; ++n) {
      std::string text = read(file_) + "E" + std::to_string(n) + "=x\n";
      std::string swap = dir_ + "/.win.ini.swp";
      put(swap, text);
      ASSERT_EQ(std::rename(swap.c_str(), file_.c_str()), 0);
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<int>(0, 2000)(random)));
    }
  });
  spawn([&] {
    for (int i = 0; access((dir_ + "/.done").c_str(), F_OK) != 0 && i < 1000000; ++i)
      WriteProfileString("PixavellScrn", key("K", i % 50).c_str(), std::to_string(i).c_str());
  });
  go();
  int status = 0;
  ASSERT_EQ(waitpid(children_[0], &status, 0), children_[0]);
  children_.erase(children_.begin());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  put(dir_ + "/.done", "");
  ASSERT_TRUE(join());
  std::remove((dir_ + "/.done").c_str());
  std::string text = read(file_);
  EXPECT_EQ(count_lines(text, "E", kSaves), size_t(kSaves)) << "every line the editor saved is there";
}

// An editor that saves in place, as nano does: the file is emptied, then written.
// The program writes just after the emptying, before the text is back.
TEST_F(ProfileRace, AnEditorSavingInPlaceIsWaitedFor) {
  std::string text = "; my comment\n[PixavellScrn]\nTimeBlackness=30\n[Another]\n";
  for (int i = 0; i < 300; ++i) text += key("O", i) + "=" + std::to_string(i) + "\n";
  put(file_, text);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int emptied[2];
    ASSERT_EQ(pipe(emptied), 0);
    spawn([&] {
      close(emptied[0]);
      int fd = open(file_.c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::write(emptied[1], "e", 1), 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));  // a slow disk, a busy machine
      ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
      close(fd);
    });
    close(emptied[1]);
    go();
    char c;
    ASSERT_EQ(::read(emptied[0], &c, 1), 1);
    close(emptied[0]);
    EXPECT_TRUE(WriteProfileString("PixavellScrn", "BackgroundF1", round % 2 ? "1,104" : "0,401"));
    ASSERT_TRUE(join());
    std::string now = read(file_);
    EXPECT_NE(now.find("; my comment\n"), std::string::npos) << now.substr(0, 200);
    EXPECT_NE(now.find("TimeBlackness=30\n"), std::string::npos) << now.substr(0, 200);
    EXPECT_EQ(count_lines(now, "O", 300), 300u);
    EXPECT_NE(now.find(round % 2 ? "BackgroundF1=1,104" : "BackgroundF1=0,401"), std::string::npos)
        << now.substr(0, 200);
  }
}

}  // namespace
