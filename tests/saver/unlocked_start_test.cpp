// A copy that can lock no file of its own: qvosaver does not start (it could
// be a second show on the display), while qvomod, which shows nothing, runs.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "markertool/unprivileged.h"

namespace {

TEST(NoLockOfItsOwn, TheSaverDoesNotStartAndQvomodStillRuns) {
  const passwd* pw = getpwnam("nobody");
  if (geteuid() != 0 || !pw) GTEST_SKIP() << "needs root and the user nobody";
  // nobody's shared lock folder is planted by someone else, and nobody has no other.
  std::string planted = "/tmp/qvosaver-" + std::to_string(pw->pw_uid);
  std::string aside = planted + ".aside-" + std::to_string(getpid());
  bool moved = rename(planted.c_str(), aside.c_str()) == 0;
  ASSERT_EQ(symlink("/", planted.c_str()), 0);
  char tmpl[] = "/tmp/qvo-nolock-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  chown(dir.c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/config") << "a file, not a folder";
  std::ofstream(dir + "/script.txt") << "at 0 quit\n";
  // Copies of the programs where nobody can reach them: the build folder may lie
  // in a home that only its owner can enter.
  const std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin + "/saver");
  std::filesystem::create_directories(bin + "/markertool");
  for (const char* program : {"/saver/qvosaver", "/markertool/qvomod"})
    std::filesystem::copy_file(std::string(QVO_BINARY_DIR) + program, bin + program);
  int code = qvo::test::as_unprivileged([&] {
    if (chdir(dir.c_str()) != 0) return 10;
    unsetenv("XDG_RUNTIME_DIR");
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("QVO_DRIVER", "headless", 1);
    setenv("QVO_SCRIPT", (dir + "/script.txt").c_str(), 1);
    int saver = std::system((bin + "/saver/qvosaver 2>" + dir + "/saver.err").c_str());
    int mod = std::system((bin + "/markertool/qvomod 2>/dev/null").c_str());
    if (!WIFEXITED(saver) || WEXITSTATUS(saver) != 1) return 1;
    if (!WIFEXITED(mod) || WEXITSTATUS(mod) != 0) return 2;
    return 0;
  });
  unlink(planted.c_str());
  if (moved) rename(aside.c_str(), planted.c_str());
  std::stringstream err;
  err << std::ifstream(dir + "/saver.err").rdbuf();
  std::system(("rm -rf " + dir).c_str());
  ASSERT_NE(code, qvo::test::kNoUser);
  EXPECT_EQ(code, 0) << "1: the saver did not end with 1; 2: qvomod did not end with 0\n" << err.str();
  EXPECT_NE(err.str().find(planted), std::string::npos) << err.str();
  EXPECT_NE(err.str().find("not started"), std::string::npos) << err.str();
}

}  // namespace
