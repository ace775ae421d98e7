// Runs a program on the headless driver so that a scheduled check that never ran
// (the program ended first, or stopped waiting) fails the test that scheduled it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/headless.h"

namespace qvotest {

inline void expect_every_check_ran() {
  for (const std::string& line : qvo::headless::unrun_calls()) ADD_FAILURE() << line;
}

inline int run_checked(int (*winMain)(HINSTANCE, HINSTANCE, LPSTR, int), int nCmdShow = 1) {
  int code = qvo::headless::run_program(winMain, nCmdShow);
  expect_every_check_ran();
  return code;
}

}  // namespace qvotest
