// Running qvosaver's real WinMain on the headless driver, with checks at chosen
// moments of the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel/runtime.h"
#include "saver/bmp_writer.h"
#include "saver/qvosaver.h"
#include "support/harness.h"
#include "testing/harness.h"

namespace qvotest {

class Saver {
 public:
  // Script lines as a user would write them ("at 2000 key space").
  Saver& lines(const std::string& text) {
    std::string error;
    auto parsed = qvo::headless::parse(text, &error);
    EXPECT_TRUE(parsed) << error;
    if (parsed) {
      if (parsed->width != 1024 || parsed->height != 768)
        script_.width = parsed->width, script_.height = parsed->height;
      if (parsed->clock) script_.clock = parsed->clock;
      if (parsed->calendar) script_.calendar = parsed->calendar;
      if (parsed->dpi != 96) script_.dpi = parsed->dpi;
      for (auto& c : parsed->commands) script_.commands.push_back(std::move(c));
    }
    return *this;
  }
  // fn runs when the clock reaches t (a timeGetTime value); the test fails when it
  // never does, naming the check by its time and name.
  Saver& at(uint64_t t, std::function<void()> fn, std::string name = "") {
    script_.commands.push_back(qvotest::call(t, std::move(fn), std::move(name)));
    return *this;
  }
  Saver& event(uint64_t t, qvo::drv::Event e) {
    return at(t, [e] { qvo::user_deliver_event(e); });
  }
  qvo::headless::Script& script() { return script_; }
  int run(int nCmdShow = SW_SHOWNORMAL) {
    qvo::headless::use(script_);
    return qvotest::run_checked(WinMain, nCmdShow);
  }

 private:
  qvo::headless::Script script_;
};

// A small photo with the marker; 16 x 16 dissolves in four ticks.
inline void photo(const std::string& name, int width = 16, int height = 16) {
  bmp::Options o;
  o.width = width;
  o.height = height;
  bmp::write(name, bmp::make(o));
}

inline qvo::drv::Event key_event(qvo::drv::EventKind kind, uint16_t vk) {
  qvo::drv::Event e;
  e.kind = kind;
  e.vk = vk;
  return e;
}

inline qvo::drv::Event pointer_event(qvo::drv::EventKind kind, int x, int y, int button = 1) {
  qvo::drv::Event e;
  e.kind = kind;
  e.x = x, e.y = y, e.button = button;
  e.window = 1;
  return e;
}

}  // namespace qvotest
