// A profile folder of a test's own: XDG_CONFIG_HOME points into a fresh folder,
// removed afterwards, with the file helpers the profile tests read it by.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qvotest {

class ProfileFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvo-profile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("XDG_CONFIG_HOME", home_.c_str(), 1);
    dir_ = home_ + "/qvosaver";
    file_ = dir_ + "/win.ini";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  static void put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in a folder, sorted, without "." and "..".
  static std::vector<std::string> names(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 public:
  std::string home_, dir_, file_;  // the folder XDG_CONFIG_HOME names, ours in it, the profile
};

}  // namespace qvotest
