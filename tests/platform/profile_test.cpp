// The profile against real files: names without regard to case, either line
// ending, every other line kept byte for byte, atomic replacement, and a folder
// that cannot be written losing the write without harm.
#include "kernel/profile.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "markertool/unprivileged.h"
#include "platform/profile_folder.h"
#include "platform/windows.h"
#include "testing/harness.h"

namespace {

// Lays exact bytes into a win.ini under a fresh folder, runs the profile calls on it in this
// process, and checks the value returned or the whole text left on disk. The calls find the file
// through XDG_CONFIG_HOME, which the base fixture sets before the test body. Comparing whole
// files, not just the key written, is what catches a lost comment or a changed line ending. What
// the profile code remembers of earlier reads and writes outlives a put, so cases that depend on a
// fresh start call forget_profile first.
class ProfileTest : public qvotest::ProfileFolder {
 protected:
  // Hides the base's two-argument put, hence the qualified call below. The base makes only home_,
  // so the folder is made here; on later calls mkdir fails because it exists, which does no harm.
  void put(const std::string& text) {
    mkdir(dir_.c_str(), 0700);
    ProfileFolder::put(file_, text);
  }
  std::string text() const { return read(file_); }
  std::vector<std::string> folder() const { return names(dir_); }
  // The default "~Unknown" tells a missing key from one that is present but empty, which gives "".
  // A size above 256 would overrun buf.
  static std::string get(const char* section, const char* key, int size = 128) {
    char buf[256];
    GetProfileString(section, key, "~Unknown", buf, size);
    return buf;
  }
};

// Rows pin the parser's choices: the first '=' splits, so "Key=a=b" gives "a=b"; the first of two
// equal keys wins; a header without its ']' opens no section; and a last line needs no line
// ending.
TEST_F(ProfileTest, Reading) {
  struct Case {
    const char* file;
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"[PixavellScrn]\nTimeBlackness=20\n", "PixavellScrn", "TimeBlackness", "20"},
      {"[pixavellscrn]\ntimeblackness=20\n", "PixavellScrn", "TIMEBLACKNESS", "20"},
      {"[PixavellScrn]\r\nBackgroundF3=1,103\r\n", "PixavellScrn", "BackgroundF3", "1,103"},
      {"[ PixavellScrn ]\n  Key  =  a b  \n", "PixavellScrn", "Key", "a b"},
      {"[S]\nKey=a=b\n", "S", "Key", "a=b"},
      {"[S]\nKey=\n", "S", "Key", ""},
      {"[S]\nKey=first\nKEY=second\n", "S", "key", "first"},
      {"[Other]\nKey=no\n[S]\nKey=yes", "S", "Key", "yes"},
      {"[S]\n;Key=comment\n", "S", "Key", "~Unknown"},
      {"[S]\nnot a line\n=novalue\nKey=1\n", "S", "Key", "1"},
      {"Key=outside\n[S]\n", "S", "Key", "~Unknown"},
      {"[S]\n[T]\nKey=t\n", "S", "Key", "~Unknown"},
      {"\xEF\xBB\xBF[S]\nKey=bom\n", "S", "Key", "bom"},
      {"[S\nKey=broken header\n", "S", "Key", "~Unknown"},
  };
  // Nothing is forgotten between rows, so each rewritten file must also be noticed as changed, or
  // a row would get the answer of the one before.
  for (const Case& c : cases) {
    put(c.file);
    EXPECT_EQ(get(c.section, c.key), c.value) << c.file;
  }
}

TEST_F(ProfileTest, MissingFileGivesDefaultsAndCreatesNothing) {
  EXPECT_EQ(get("PixavellScrn", "TimeBlackness"), "~Unknown");
  EXPECT_EQ(GetProfileInt("PixavellScrn", "TimeBlackness", 20), 20u);
  // Only a write may create the folder; a read that made it would leave traces of a program that
  // saved nothing.
  EXPECT_EQ(access(dir_.c_str(), F_OK), -1);
}

// The size counts the terminating zero, while the result does not: size 4 holds "abc" and returns
// 3, and size 1 has room for the zero alone and returns 0. A default is cut the same way,
// "defaults" at size 5 becoming "defa".
TEST_F(ProfileTest, StringIsCutToTheBuffer) {
  put("[S]\nKey=abcdef\n");
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  EXPECT_EQ(GetProfileString("S", "Key", "", buf, 4), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], '#') << "nothing past the size";
  EXPECT_EQ(GetProfileString("S", "Key", "", buf, 1), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(GetProfileString("S", "Missing", "defaults", buf, 5), 4);
  EXPECT_STREQ(buf, "defa");
}

// A key that is present never yields the default 7: with no leading digit, or with a sign first,
// it counts as 0. Larger numbers keep their low 16 bits, so 70000 reads as 4464.
TEST_F(ProfileTest, IntegerIsTheLeadingDigits) {
  struct Case {
    const char* line;
    UINT value;
  } cases[] = {
      {"N=20", 20},   {"N=  45  ", 45},   {"N=3abc", 3},
      {"N=abc", 0},   {"N=", 0},          {"N=-5", 0},
      {"N=+5", 0},    {"N=65535", 65535}, {"N=70000", 70000 - 65536},
      {"N=0012", 12}, {"M=1", 7},  // missing: the default
  };
  for (const Case& c : cases) {
    put(std::string("[S]\n") + c.line + "\n");
    EXPECT_EQ(GetProfileInt("S", "N", 7), c.value) << c.line;
  }
}

TEST_F(ProfileTest, FirstWriteCreatesFolderAndFile) {
  EXPECT_TRUE(WriteProfileString("PixavellScrn", "TimeBlackness", "20"));
  EXPECT_TRUE(WriteProfileString("PixavellScrn", "BackgroundF1", "0,400"));
  EXPECT_EQ(text(), "[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=0,400\n");
  EXPECT_EQ(GetProfileInt("PixavellScrn", "TimeBlackness", 5), 20u);
}

TEST_F(ProfileTest, WritesKeepEverythingElse) {
  struct Case {
    const char* before;
    const char* section;
    // nullptr, given with a null value, removes the section from its header up to the next one,
    // comments included.
    const char* key;
    // nullptr removes the key's line; if there is no such key the call still succeeds and the text
    // stays the same.
    const char* value;
    const char* after;
  } cases[] = {
      // Replacing: only the value changes, the line's own spelling stays.
      {"; my settings\n[Desktop]\nWallpaper=x.bmp\n\n[pixavellscrn]\n  timeBlackness = 20 ; old\ngarbage "
       "line\n"
       "[Sounds]\nA=b\n",
       "PixavellScrn", "TimeBlackness", "30",
       "; my settings\n[Desktop]\nWallpaper=x.bmp\n\n[pixavellscrn]\n  timeBlackness = 30\ngarbage line\n"
       "[Sounds]\nA=b\n"},
      // Adding: after the section's last key, before the blank line that ends it.
      {"[PixavellScrn]\r\nTimeBlackness=20\r\n; note\r\n\r\n[Next]\r\nX=1\r\n", "PixavellScrn",
       "BackgroundF2", "1,103",
       "[PixavellScrn]\r\nTimeBlackness=20\r\nBackgroundF2=1,103\r\n; note\r\n\r\n[Next]\r\nX=1\r\n"},
      {"[PixavellScrn]", "PixavellScrn", "K", "v", "[PixavellScrn]\nK=v\n"},
      {"[S]\nK=old", "S", "K", "new", "[S]\nK=new"},
      // A new section goes at the end, in the file's own line ending.
      {"[A]\r\nX=1", "PixavellScrn", "K", "v", "[A]\r\nX=1\r\n\r\n[PixavellScrn]\r\nK=v\r\n"},
      {"[A]\nX=1\n\n", "PixavellScrn", "K", "v", "[A]\nX=1\n\n[PixavellScrn]\nK=v\n"},
      // Only the first section of a name counts.
      {"[S]\nK=1\n[S]\nK=2\n", "S", "K", "3", "[S]\nK=3\n[S]\nK=2\n"},
      // Removing a key, and a whole section.
      {"[S]\nA=1\nK=2\nB=3\n", "S", "K", nullptr, "[S]\nA=1\nB=3\n"},
      {"[A]\nX=1\n[S]\nK=2\n; c\n[B]\nY=2\n", "S", nullptr, nullptr, "[A]\nX=1\n[B]\nY=2\n"},
      {"[A]\nX=1\n", "S", "K", nullptr, "[A]\nX=1\n"},
  };
  // In the first row "; old" goes too: text after the value on a key's line is part of the value,
  // not a comment to keep.
  for (const Case& c : cases) {
    qvo::testing::forget_profile();  // each profile as a new run finds it
    put(c.before);
    EXPECT_TRUE(WriteProfileString(c.section, c.key, c.value)) << c.before;
    EXPECT_EQ(text(), c.after) << c.before;
  }
}

// A key edited on disk since the program read or wrote it keeps the edit when
// the program, as it ends, writes back the value it had; a value the program
// changed wins. A plain write (the user's SAVE) always writes what it is given.
TEST_F(ProfileTest, HandEditsOfKeysTheProgramDidNotChangeAreKept) {
  struct Case {
    const char* what;
    const char* before;  // nullptr: no profile
    bool read_int;       // TimeBlackness read with GetProfileInt, else as a string
    const char* edit;    // the file as the user leaves it after the read (nullptr: untouched)
    // Written in order. An entry starting with '@' is no write but the file's new text, put there
    // by hand between two writes; the last entry must be a real write, as the plain-save check
    // uses it.
    std::vector<const char*> writes;
    // Expected for the write at the end only; a plain save is checked against the last value
    // written.
    const char* after;
  } cases[] = {
      {"the same value written back", "[S]\nT=5\n", true, "[S]\nT=60\n", {"5"}, "[S]\nT=60\n"},
      {"written back twice", "[S]\nT=5\n", true, "[S]\nT=60\n", {"5", "5"}, "[S]\nT=60\n"},
      {"a string written back", "[S]\nT=0,400\n", false, "[S]\nT=1,104\n", {"0,400"}, "[S]\nT=1,104\n"},
      {"the number as the program took it", "[S]\nT=05 ; five\n", true, "[S]\nT=60\n", {"5"}, "[S]\nT=60\n"},
      {"a key added by hand to a fresh profile", nullptr, true, "[S]\nT=60\n", {"20"}, "[S]\nT=60\n"},
      {"a string added by hand to a fresh profile",
       nullptr,
       false,
       "[S]\nT=1,104\n",
       {"0,400"},
       "[S]\nT=1,104\n"},
      {"a string the program changed",
       "[S]\nT=0,400\n",
       false,
       "[S]\nT=1,104\n",
       {"1,103"},
       "[S]\nT=1,103\n"},
      {"a value the program changed", "[S]\nT=5\n", true, "[S]\nT=60\n", {"30"}, "[S]\nT=30\n"},
      {"no edit", "[S]\nT=5\n", true, nullptr, {"30"}, "[S]\nT=30\n"},
      {"a fresh profile gets its key", nullptr, true, nullptr, {"20"}, "[S]\nT=20\n"},
      {"an edit after the program's own write",
       "[S]\nT=5\n",
       true,
       nullptr,
       {"30", "@[S]\nT=7\n", "30"},
       "[S]\nT=7\n"},
  };
  for (bool at_end : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (at_end ? ", at the end" : ", a save"));
      qvo::testing::forget_profile();
      // Rows with no profile must start without a file, and the previous row has left one.
      std::filesystem::remove_all(dir_);
      if (c.before) put(c.before);
      if (c.read_int) {
        // The default 20 is what a fresh profile yields. Every integer row that has a file holds a
        // 5, also "05 ; five", which the program takes as 5.
        EXPECT_EQ(GetProfileInt("S", "T", 20), c.before && std::strstr(c.before, "5") ? 5u : 20u);
      } else {
        get("S", "T");
      }
      // The edit has to come after the read: it is the difference between the value the program
      // took and the one now on disk that marks a hand edit. A key that was missing at the read
      // and is there now counts as one too.
      if (c.edit) put(c.edit);
      for (const char* w : c.writes) {
        if (w[0] == '@') {
          put(w + 1);  // an edit between two writes
        } else {
          // Keeping an edit is also a success. In the last row the program reads 5 and writes 30,
          // the user puts 7, and the second 30 equals the program's own last value, so 7 stays.
          EXPECT_TRUE(at_end ? WriteProfileStringUnlessEdited("S", "T", w) : WriteProfileString("S", "T", w));
        }
      }
      EXPECT_EQ(text(), at_end ? std::string(c.after) : "[S]\nT=" + std::string(c.writes.back()) + "\n");
    }
  }
}

TEST_F(ProfileTest, TextThatWouldBreakTheFileIsRefused) {
  put("[S]\nK=1\n");
  // Each row would be read back as something else: the line break in the first value would start a
  // section of its own, and key "A=B" with value "1" would come back as key "A" with value "B=1".
  for (auto [section, key, value] : std::vector<std::array<const char*, 3>>{{"S", "K", "1\n[Evil]\nX=1"},
                                                                            {"S", "K\r", "1"},
                                                                            {"S", "A=B", "1"},
                                                                            {"S]", "K", "1"},
                                                                            {"", "K", "1"},
                                                                            {"S", "", "1"},
                                                                            {"S", "[T]", "1"},
                                                                            {nullptr, "K", "1"}}) {
    EXPECT_FALSE(WriteProfileString(section, key, value)) << (key ? key : "(null)");
  }
  EXPECT_EQ(text(), "[S]\nK=1\n");
}

TEST_F(ProfileTest, ReplacementIsAtomicAndKeepsTheMode) {
  put("[S]\nK=1\n");
  // 0640 differs from the 0600 a newly made profile gets, so the check below can tell a copied
  // mode from a fresh one.
  chmod(file_.c_str(), 0640);
  struct stat before, after;
  stat(file_.c_str(), &before);
  EXPECT_TRUE(WriteProfileString("S", "K", "2"));
  stat(file_.c_str(), &after);
  // Writing in place would keep the inode. With a rename, whoever opens the file finds either the
  // old text or the new, never a part.
  EXPECT_NE(before.st_ino, after.st_ino) << "a new file renamed over the old one";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(folder(), std::vector<std::string>{"win.ini"}) << "no temporary file left";
}

TEST_F(ProfileTest, ALinkedProfileStaysALink) {
  mkdir(dir_.c_str(), 0700);
  std::string real = home_ + "/dotfiles.ini";
  // The unnamed stream closes at the end of this statement, so the text is on file before the
  // write reads it.
  std::ofstream(real) << "[S]\nK=1\n";
  ASSERT_EQ(symlink(real.c_str(), file_.c_str()), 0);
  EXPECT_TRUE(WriteProfileString("S", "K", "2"));
  struct stat st;
  // lstat looks at the link itself, where stat would follow it. A rename onto win.ini would have
  // put a plain file in the link's place.
  lstat(file_.c_str(), &st);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(get("S", "K"), "2");
}

TEST_F(ProfileTest, EditsByTheUserAreSeenAtOnce) {
  EXPECT_TRUE(WriteProfileString("S", "K", "1"));
  // The program knows its own write without reading it back, so this shows that the remembered
  // text gives way to a newer file.
  put("[S]\nK=edited\n");
  EXPECT_EQ(get("S", "K"), "edited");
}

TEST_F(ProfileTest, AFolderThatCannotBeWrittenLosesTheWriteOnly) {
  // The configuration folder lies under a plain file: nothing can be created.
  std::string blocker = home_ + "/file";
  std::ofstream(blocker) << "x";
  // A path that runs through a plain file fails for every user, root included, so this half needs
  // no change of user.
  setenv("XDG_CONFIG_HOME", blocker.c_str(), 1);
  EXPECT_FALSE(WriteProfileString("S", "K", "1"));
  EXPECT_EQ(GetProfileInt("S", "K", 9), 9u);
  // The second half must find the profile under home_ again.
  setenv("XDG_CONFIG_HOME", home_.c_str(), 1);

  // A folder the user may read but not write: the old file stays as it was.
  put("[S]\nK=1\n; keep me\n");
  // The folders were made with mode 0700, which would keep another user from even reaching the
  // file. These modes let that user read everything on the path and write nothing.
  chmod(dir_.c_str(), 0755);
  chmod(file_.c_str(), 0644);
  chmod(home_.c_str(), 0755);
  // The outcome comes back as a number: 1 if the write claimed success, 2 if the old value could
  // no longer be read, 0 if all is well.
  int code = qvo::test::as_unprivileged([] {
    if (WriteProfileString("S", "K", "2")) return 1;
    char buf[16];
    GetProfileString("S", "K", "", buf, sizeof buf);
    return std::string(buf) == "1" ? 0 : 2;
  });
  if (code == qvo::test::kNoUser) GTEST_SKIP() << "cannot run as a user without rights to the folder";
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text(), "[S]\nK=1\n; keep me\n");
  // A failed write must not leave its temporary file behind either.
  EXPECT_EQ(folder(), std::vector<std::string>{"win.ini"});
}

}  // namespace
