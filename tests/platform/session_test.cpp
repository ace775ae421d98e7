// The screen-saver policy above the drivers: when the desktop's blanking waits,
// when other programs' activity is watched, and what the idle counter's resets mean.
#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_asked;  // what the session asked of the driver, in order
std::vector<qvo::drv::Event> g_reported;

qvo::drv::Driver recording_driver() {
  qvo::drv::Driver d;
  d.hold_blanking = [](bool on) { g_asked.push_back(on ? "hold" : "release"); };
  d.global_activity = [](bool on) { g_asked.push_back(on ? "watch" : "unwatch"); };
  d.now_ms = [] { return uint64_t(0); };
  return d;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    g_asked.clear();
    g_reported.clear();
    qvo::drv::Sink sink;
    sink.event = [](const qvo::drv::Event& e) { g_reported.push_back(e); };
    qvo::session::attach(driver_, sink);
  }
  void TearDown() override { qvo::session::detach(); }
  qvo::drv::Driver driver_ = recording_driver();
};

TEST_F(Session, TheDesktopsBlankingWaitsExactlyWhileAShowCoversTheScreen) {
  qvo::session::show(true);
  qvo::session::show(true);  // a second blank window changes nothing
  EXPECT_TRUE(qvo::session::showing());
  qvo::session::show(false);
  EXPECT_FALSE(qvo::session::showing());
  qvo::session::show(true);
  qvo::session::detach();  // the run ends during a show: the blanking runs again
  qvo::session::show(false);
  EXPECT_EQ(g_asked, (std::vector<std::string>{"hold", "release", "hold", "release"}));
}

TEST_F(Session, ActivityIsWatchedWhileAskedForAndNoLonger) {
  qvo::session::watch_activity(true);
  qvo::session::watch_activity(true);
  qvo::session::watch_activity(false);
  qvo::session::watch_activity(true);
  qvo::session::detach();
  EXPECT_EQ(g_asked, (std::vector<std::string>{"watch", "unwatch", "watch", "unwatch"}));
}

// A monitor that the desktop's power saving has switched off keeps the show
// away for as long as it is off, and the run says why once.
TEST_F(Session, AMonitorSwitchedOffIsActivityAndSaidOnceARun) {
  std::string said;
  for (int run = 0; run < 2; run++) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(qvo::session::monitor_off(false));
    EXPECT_TRUE(qvo::session::monitor_off(true));
    EXPECT_TRUE(qvo::session::monitor_off(true));
    EXPECT_FALSE(qvo::session::monitor_off(false));
    EXPECT_TRUE(qvo::session::monitor_off(true));
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("monitor is switched off"), std::string::npos) << said;
    // The next run says it again.
    qvo::session::detach();
    SetUp();
  }
}

TEST(IdleResets, AResetNoDeviceExplainsIsAClientsAndCountsAgainAtTheNextPolls) {
  struct Step {
    const char* what;
    int64_t device;      // a device event at this time first (-1: none)
    int64_t last_input;  // the counter's last input at the poll
    bool sampled, settled;
  };
  // Beside the devices' events: a reset decided at the settle that follows the sample.
  const Step steps[] = {
      {"nothing new", -1, 0, false, false},
      {"rounding of the clocks", -1, 15, false, false},
      {"a device's input explains it", 1000, 1010, false, false},
      {"a client's reset", -1, 2000, false, true},
      {"first echo", -1, 2000, true, false},
      {"second echo", -1, 2000, true, false},
      {"echoes used up", -1, 2000, false, false},
  };
  qvo::session::IdleResets r;
  r.start(true, 0);
  EXPECT_EQ(r.poll_period(), 1000u);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.device >= 0) r.device_input(s.device);
    EXPECT_EQ(r.sample(s.last_input), s.sampled);
    EXPECT_EQ(r.settle(), s.settled);
    EXPECT_FALSE(r.pending());
  }
}

TEST(IdleResets, AResetTheCounterToldOfIsJudgedOnceTheDevicesCouldHaveSpoken) {
  struct Step {
    const char* what;
    int64_t device;  // a device event at this time first (-1: none)
    int64_t reset;   // the counter tells of a reset at this time (-1: none)
    int64_t now;     // then due() is asked at this time
    bool due;
  };
  const Step steps[] = {
      {"nothing told", -1, -1, 500, false},
      {"a key's own reset, its event first", 1000, 1002, 1003, false},
      {"the pointer's, its event after", 2030, 2000, 2060, false},
      {"a client's, not yet judged", -1, 3000, 3020, false},
      {"judged: a client's", -1, -1, 3050, true},
      {"no echo before a second", -1, -1, 3500, false},
      {"first echo", -1, -1, 4050, true},
      {"second echo", -1, -1, 5050, true},
      {"echoes used up", -1, -1, 9000, false},
  };
  qvo::session::IdleResets r;
  r.start(true, 0);
  EXPECT_EQ(r.next_due(), INT64_MAX);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.device >= 0) r.device_input(s.device);
    if (s.reset >= 0) r.reset_seen(s.reset);
    EXPECT_LE(r.next_due(), s.due ? s.now : INT64_MAX);
    EXPECT_EQ(r.due(s.now), s.due);
  }
  EXPECT_EQ(r.next_due(), INT64_MAX) << "nothing left to wake for";
}

TEST(IdleResets, WithoutTheDevicesEventsEveryResetIsActivityAtOnce) {
  qvo::session::IdleResets r;
  r.start(false, 0);
  EXPECT_EQ(r.poll_period(), 250u);
  EXPECT_FALSE(r.sample(10));
  EXPECT_TRUE(r.sample(500));
  EXPECT_FALSE(r.settle());
  EXPECT_FALSE(r.sample(500)) << "no echoes: the counter says it all";
}

}  // namespace
