// Runs a program on the headless driver so that a scheduled check that never ran
// (the program ended first, or stopped waiting) fails the test that scheduled it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/harness.h"

namespace qvotest {

// A check at a time of the virtual clock (a timeGetTime value), named in reports.
inline qvo::headless::Command call(uint64_t at, std::function<void()> fn, std::string name = "") {
  qvo::headless::Command c;
  c.at = at;
  c.action = qvo::headless::Action::Call;
  c.fn = std::move(fn);
  c.text = std::move(name);
  return c;
}

inline void expect_every_check_ran() {
  for (const std::string& line : qvo::headless::unrun_calls()) ADD_FAILURE() << line;
}

inline int run_checked(int (*winMain)(HINSTANCE, HINSTANCE, LPSTR, int), int nCmdShow = 1) {
  int code = qvo::headless::run_program(winMain, nCmdShow);
  expect_every_check_ran();
  return code;
}

}  // namespace qvotest
