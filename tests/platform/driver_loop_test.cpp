// The desktop drivers' one wait: every source polled at once, each called back
// in the order it joined, the earliest deadline of any of them kept.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "driver/loop.h"

namespace {

using qvo::drv::Loop;
using qvo::drv::Watch;

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    close(fd[1]);
  }
  void fill() { ASSERT_EQ(write(fd[1], "x", 1), 1); }
};

// The sources' state: plain functions, as the drivers' tables are.
Pipe* g_pipes[3];
uint64_t g_deadline[3];
bool g_ends[3];
std::string g_turns;
short g_seen[3];
Loop g_loop;

template <int N>
Loop::Source source() {
  return Loop::Source{[] {
                        return Watch{g_pipes[N]->fd[0], POLLIN, g_deadline[N]};
                      },
                      [](short revents) {
                        g_turns += char('a' + N);
                        g_seen[N] = revents;
                        return g_ends[N] && revents != 0;
                      }};
}

class DriverLoop : public ::testing::Test {
 protected:
  Pipe pipes[3];
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      g_pipes[i] = &pipes[i];
      g_deadline[i] = UINT64_MAX;
      g_ends[i] = false;
      g_seen[i] = 0;
    }
    g_turns.clear();
    g_loop.start();
    g_loop.join(source<0>());
    g_loop.join(source<1>());
    g_loop.join(source<2>());
  }
};

TEST_F(DriverLoop, EverySourceHasItsTurnInTheOrderItJoinedAndOnlyTheReadyOnesSeeEvents) {
  pipes[2].fill();
  EXPECT_FALSE(g_loop.poll(UINT64_MAX)) << "no source asked to end the wait";
  EXPECT_EQ(g_turns, "abc");
  EXPECT_EQ(g_seen[0], 0);
  EXPECT_EQ(g_seen[1], 0);
  EXPECT_TRUE(g_seen[2] & POLLIN);
}

TEST_F(DriverLoop, AReadySourceThatAsksEndsTheWaitAfterTheOthersHadTheirTurn) {
  g_ends[0] = true;
  pipes[0].fill();
  pipes[1].fill();
  EXPECT_TRUE(g_loop.poll(UINT64_MAX));
  EXPECT_EQ(g_turns, "abc") << "the later sources still have their turn";
  EXPECT_TRUE(g_seen[1] & POLLIN);
}

// Deadlines on the loop's own clock: the caller's or the earliest source's,
// whichever comes first; one that has passed does not wait at all.
TEST_F(DriverLoop, TheEarliestDeadlineEndsAWaitWithNothingReady) {
  struct Case {
    const char* what;
    uint64_t caller, source;
  };
  const Case cases[] = {
      {"the caller's", 30, UINT64_MAX},
      {"a source's", UINT64_MAX, 30},
      {"the earlier of both", 500000, 30},
      {"one already past", 0, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    g_deadline[1] = c.source;
    uint64_t due = std::min(c.caller, c.source);
    EXPECT_FALSE(g_loop.poll(c.caller));
    EXPECT_GE(g_loop.now_ms(), due) << "woke before the deadline";
    EXPECT_EQ(g_turns, "abc") << "each source has its turn after a timeout too";
  }
}

TEST(DriverLoopClock, SleepPastMovesTheClockBeyondTheTime) {
  Loop loop;
  loop.start();
  uint64_t t = loop.now_ms() + 5;
  loop.sleep_past(t);
  EXPECT_GT(loop.now_ms(), t);
}

// A paced sleep that watches connections: something to read ends it at once,
// nothing to read lets it run to its time, and a watch that cannot be polled
// still owes the sleep.
TEST(DriverLoopClock, SleepPastWatchingEndsWhenSomethingIsReadableAndOnlyThen) {
  Loop loop;
  loop.start();
  Pipe quiet, busy;
  busy.fill();
  pollfd both[2] = {{quiet.fd[0], POLLIN, 0}, {busy.fd[0], POLLIN, 0}};
  uint64_t far = loop.now_ms() + 10000;
  EXPECT_TRUE(loop.sleep_past(far, both, 2));
  EXPECT_LT(loop.now_ms(), far);
  EXPECT_EQ(both[1].revents & POLLIN, POLLIN);

  pollfd one{quiet.fd[0], POLLIN, 0};
  uint64_t t = loop.now_ms() + 5;
  EXPECT_FALSE(loop.sleep_past(t, &one, 1));
  EXPECT_GT(loop.now_ms(), t);

  pollfd too_many[1] = {{quiet.fd[0], POLLIN, 0}};
  t = loop.now_ms() + 5;
  EXPECT_FALSE(loop.sleep_past(t, too_many, -1)) << "an error is no reason to wake early";
  EXPECT_GT(loop.now_ms(), t);
}

}  // namespace
