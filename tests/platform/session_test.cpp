// The screen-saver policy above the drivers: the desktop's own idle world first,
// when other programs' activity is watched, and what the idle counter's resets mean.
#include "session/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qvo::drv::Desktop;
using qvo::drv::EventKind;

std::vector<std::string> g_asked;  // what the session asked of the driver and reported, in order
std::vector<qvo::drv::Event> g_reported;
uint64_t g_now = 0;

qvo::drv::Driver recording_driver() {
  qvo::drv::Driver d;
  d.global_activity = [](bool on) { g_asked.push_back(on ? "watch" : "unwatch"); };
  d.ungrab = [] { g_asked.push_back("ungrab"); };
  d.now_ms = [] { return g_now; };
  return d;
}

class Session : public ::testing::Test {
 protected:
  void SetUp() override {
    g_asked.clear();
    g_reported.clear();
    g_now = 0;
    qvo::drv::Sink sink;
    sink.event = [](const qvo::drv::Event& e) {
      g_reported.push_back(e);
      g_asked.push_back(e.kind == EventKind::OtherActivated ? "activated" : "activity");
    };
    qvo::session::attach(driver_, sink);
  }
  void TearDown() override { qvo::session::detach(); }
  qvo::drv::Driver driver_ = recording_driver();
};

// While one of the desktop's states holds, no show can start: activity goes out
// at once and then at every wake, at least once a second, without a wake of
// its own while the idle timer wakes anyway; and once more when it has gone.
TEST_F(Session, TheDesktopsStatesHoldTheShowOffAndTheIdleTimeCountsFromTheirEnd) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(qvo::session::watch().deadline, UINT64_MAX) << "nothing holds: no wake";
  EXPECT_FALSE(qvo::session::desktop(Desktop::Saver, false)) << "not there, not gone";
  EXPECT_TRUE(qvo::session::desktop(Desktop::Saver, true));
  EXPECT_FALSE(qvo::session::desktop(Desktop::Saver, true)) << "told again: nothing new";
  EXPECT_TRUE(qvo::session::desktop_holds());
  EXPECT_EQ(g_asked, (std::vector<std::string>{"activity"}));
  EXPECT_EQ(qvo::session::watch().deadline, 1000u);
  struct Wake {
    uint64_t at;
    bool reports;
  };
  // The idle timer's wakes, a little late each; a wake just after a report adds none.
  const Wake wakes[] = {{100, false}, {1010, true}, {1100, false}, {2020, true}, {3030, true}};
  for (const Wake& w : wakes) {
    SCOPED_TRACE(w.at);
    g_now = w.at;
    g_asked.clear();
    EXPECT_EQ(qvo::session::serve(false), w.reports);
    EXPECT_EQ(g_asked.size(), w.reports ? 1u : 0u);
    EXPECT_LE(qvo::session::watch().deadline, g_now + 1000);
  }
  g_asked.clear();
  EXPECT_TRUE(qvo::session::desktop(Desktop::Saver, false));
  EXPECT_EQ(g_asked, (std::vector<std::string>{"activity"})) << "the idle time counts from its end";
  EXPECT_FALSE(qvo::session::desktop_holds());
  g_now = 5000;
  EXPECT_FALSE(qvo::session::serve(false));
  EXPECT_EQ(qvo::session::watch().deadline, UINT64_MAX);
  testing::internal::GetCapturedStderr();
}

// What each state does: whether it ends a show that is on (the input given up
// first, for a locker), and whether the run says why it keeps the show away,
// once, however often it comes.
TEST_F(Session, EachStateEndsAShowOrIsSaidAsItShould) {
  struct Case {
    Desktop what;
    bool ends_show;
    const char* said;  // nullptr: nothing said
  };
  const Case cases[] = {
      {Desktop::Saver, true, "xset s"},       {Desktop::MonitorOff, true, "monitor is switched off"},
      {Desktop::Locked, true, nullptr},       {Desktop::NoIdle, false, "tells nobody when its user is idle"},
      {Desktop::Xwayland, false, "Xwayland"}, {Desktop::IdleLost, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.what));
    for (bool showing : {false, true}) {
      qvo::session::detach();
      SetUp();
      qvo::session::show(showing);
      testing::internal::CaptureStderr();
      for (int again = 0; again < 2; again++) {
        qvo::session::desktop(c.what, true);
        qvo::session::desktop(c.what, false);
      }
      std::string said = testing::internal::GetCapturedStderr();
      std::vector<std::string> expected;
      if (showing && c.ends_show) expected = {"ungrab", "activated"};
      expected.push_back("activity");
      expected.push_back("activity");  // its end
      if (showing && c.ends_show) expected.insert(expected.end(), {"ungrab", "activated"});
      expected.push_back("activity");
      expected.push_back("activity");
      EXPECT_EQ(g_asked, expected) << (showing ? "during a show" : "no show");
      // A show it ends has filled its time: that is nothing to say.
      if (!c.said || (showing && c.ends_show)) {
        EXPECT_EQ(said, "");
      } else {
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
      }
    }
  }
}

TEST_F(Session, ActivityIsWatchedWhileAskedForAndNoLonger) {
  qvo::session::watch_activity(true);
  qvo::session::watch_activity(true);
  qvo::session::watch_activity(false);
  qvo::session::watch_activity(true);
  qvo::session::detach();
  EXPECT_EQ(g_asked, (std::vector<std::string>{"watch", "unwatch", "watch", "unwatch"}));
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
