// qvomod run by root: a photo whose owner may not write it stays as it is,
// as it would for anyone else.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "saver/bmp_writer.h"

namespace {

TEST(QvomodAsRoot, LeavesReadOnlyPhotosAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  char tmpl[] = "/tmp/qvo-root-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  bmp::Options unstamped;
  unstamped.width = 16, unstamped.height = 8, unstamped.important = 0;
  auto bytes = bmp::make(unstamped);
  for (int k = 1; k <= 2; ++k) {
    std::string p = dir + "/qvopic" + std::to_string(k) + ".bmp";
    bmp::write(p, bytes);
    chmod(p.c_str(), k == 1 ? 0444 : 0644);
  }
  std::string qvomod = std::string(QVO_BINARY_DIR) + "/markertool/qvomod";
  EXPECT_EQ(std::system(("cd " + dir + " && env -u DISPLAY -u QVO_DRIVER " + qvomod + " 2>&1").c_str()), 0);
  EXPECT_EQ(bmp::read(dir + "/qvopic1.bmp"), bytes) << "the read-only photo was stamped";
  // The read-only photo ends the pass, so the next one is not reached either.
  EXPECT_EQ(bmp::read(dir + "/qvopic2.bmp"), bytes);
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
