// The org.freedesktop.ScreenSaver service against a bus played by the test, on
// a clock of the test's own: how often a bus that will not have us is tried
// again, and how many inhibitions the peers can make it hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "kernel/runtime.h"
#include "scripted_bus.h"
#include "session/session.h"

namespace {

using qvotest::ScriptedBus;
using namespace qvo::dbus;

uint64_t g_now = 0;

class InhibitBus : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    driver_.global_activity = [](bool) {};
    driver_.now_ms = [] { return g_now; };
    qvo::drv::Sink sink;
    sink.event = [](const qvo::drv::Event&) {};
    qvo::session::attach(driver_, sink);
  }
  void TearDown() override {
    qvo::session::detach();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }

  // The session's turn after a poll that found its descriptor ready.
  void serve() { qvo::session::bus_serve(true); }

  // Lets the bus in: the greeting, Hello and the name are answered.
  void let_in() {
    bus_.welcome(":1.7");
    serve();  // what was asked of the bus goes out
    Message m;
    while (bus_.next(m) && m.member != "RequestName") {
    }
    ASSERT_EQ(m.member, "RequestName");
    Message owner = ScriptedBus::from_bus(Type::Return, m.serial);
    owner.destination = ":1.7";
    owner.signature = "u";
    owner.body = Body().u(1).data();
    bus_.write_all(marshal(owner));
    serve();
  }

  ScriptedBus bus_;
  qvo::drv::Driver driver_;
};

// A bus that takes the socket and then refuses us (another user's, after su)
// or drops us after the greeting: one line, and the waits double up to 16 s.
// A bus that served a while and went is lost anew; one that drops us soon after
// letting us in goes on being waited for as long.
TEST_F(InhibitBus, ABusThatWillNotHaveUsIsTriedLessAndLessOften) {
  testing::internal::CaptureStderr();
  qvo::session::watch_activity(true);
  ASSERT_GE(qvo::session::bus_watch().fd, 0) << "the session never connected";
  struct Step {
    const char* what;
    uint64_t served;  // ms the bus served after letting us in; 0: it never did
    uint64_t wait;    // then the wait before the next try
  } steps[] = {
      {"refused", 0, 500},
      {"refused again", 0, 1000},
      {"dropped after the greeting", 0, 2000},
      {"refused", 0, 4000},
      {"refused", 0, 8000},
      {"refused", 0, 16000},
      {"refused at the longest wait", 0, 16000},
      {"let in, dropped soon after", 3000, 16000},
      {"let in, served a while", 16000, 500},
      {"refused after that", 0, 1000},
  };
  int tries = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    bus_.accept_client();
    if (s.served) {
      ASSERT_NO_FATAL_FAILURE(let_in());
      g_now += s.served;
      bus_.hang_up();
    } else if (std::string_view(s.what).starts_with("dropped")) {
      bus_.welcome();
      bus_.hang_up();
    } else {
      bus_.write_all("REJECTED EXTERNAL\r\n");
    }
    serve();
    qvo::drv::Watch w = qvo::session::bus_watch();
    ASSERT_EQ(w.fd, -1) << "the connection was kept";
    EXPECT_EQ(w.deadline, g_now + s.wait);
    // Not a moment before the wait is over.
    g_now = w.deadline - 1;
    qvo::session::bus_serve(false);
    EXPECT_FALSE(bus_.knocking());
    g_now = w.deadline;
    qvo::session::bus_serve(false);
    ASSERT_TRUE(bus_.knocking()) << "not tried again when the wait was over";
    ++tries;
  }
  EXPECT_EQ(tries, int(std::size(steps)));
  std::string said = testing::internal::GetCapturedStderr();
  const std::string& me = qvo::program_name();
  EXPECT_EQ(
      said,
      me + ": the session bus does not let us in; org.freedesktop.ScreenSaver is offered when it does\n" +
          me + ": lost the session bus; org.freedesktop.ScreenSaver is offered again when it is back\n");
}

// Peers that take inhibitions without end: each is held to its share, and all
// of them together to the whole, at a cost that does not grow with what is held.
TEST_F(InhibitBus, HoldsABoundedNumberPerPeerAndInAll) {
  constexpr int kPerPeer = 512, kAll = 8192;
  qvo::session::watch_activity(true);
  bus_.accept_client();
  ASSERT_NO_FATAL_FAILURE(let_in());
  uint32_t serial = 0;
  std::map<uint32_t, std::string> asked;  // serial: the peer that asked
  auto call = [&](const std::string& peer, const char* member, uint32_t cookie = 0) {
    Message m = method_call(":1.7", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", member);
    m.serial = ++serial;
    m.sender = peer;
    if (cookie) {
      m.signature = "u";
      m.body = Body().u(cookie).data();
    } else {
      m.signature = "ss";
      m.body = Body().s("player").s("a film").data();
    }
    asked[m.serial] = peer;
    return marshal(m);
  };
  // Sends the calls and reads every answer: the cookies given, per peer, and the errors.
  struct Answers {
    std::map<std::string, std::vector<uint32_t>> cookies;
    std::vector<std::string> errors;
  };
  auto exchange = [&](const std::string& calls) {
    Answers a;
    size_t expected = asked.size();
    bus_.write_all(calls);
    for (size_t got = 0; got < expected;) {
      serve();
      Message r;
      if (!bus_.next(r)) break;
      if (r.type != Type::Return && r.type != Type::Error) continue;
      ++got;
      if (r.type == Type::Error) {
        a.errors.push_back(r.error_name + ": " + r.str(0));
      } else if (r.signature == "u") {
        a.cookies[asked.at(r.reply_serial)].push_back(uint32_t(r.num(0)));
      }
    }
    asked.clear();
    return a;
  };
  auto peer = [](int k) { return ":1." + std::to_string(100 + k); };

  // The first peer asks for one more than its share, in batches.
  Answers first;
  for (int batch = 0; batch < 4; ++batch) {
    std::string calls;
    for (int k = 0; k < (kPerPeer + 1) / 4 + (batch == 3); ++k) calls += call(peer(0), "Inhibit");
    Answers a = exchange(calls);
    first.cookies[peer(0)].insert(first.cookies[peer(0)].end(), a.cookies[peer(0)].begin(),
                                  a.cookies[peer(0)].end());
    first.errors.insert(first.errors.end(), a.errors.begin(), a.errors.end());
  }
  EXPECT_EQ(first.cookies[peer(0)].size(), size_t(kPerPeer));
  EXPECT_EQ(first.errors, std::vector<std::string>{"org.freedesktop.ScreenSaver.Error.TooMany: too many "
                                                   "inhibitions of this connection"});
  EXPECT_TRUE(qvo::session::inhibited());

  // The others fill the whole; the next peer is refused its first.
  for (int p = 1; p < kAll / kPerPeer; ++p) {
    std::string calls;
    for (int k = 0; k < kPerPeer; ++k) calls += call(peer(p), "Inhibit");
    Answers a = exchange(calls);
    EXPECT_EQ(a.cookies[peer(p)].size(), size_t(kPerPeer)) << peer(p);
    EXPECT_TRUE(a.errors.empty()) << a.errors.front();
  }
  const std::string late = peer(kAll / kPerPeer);
  Answers refused = exchange(call(late, "Inhibit"));
  EXPECT_EQ(refused.errors,
            std::vector<std::string>{"org.freedesktop.ScreenSaver.Error.TooMany: too many inhibitions held"});

  // One gives back one: the late peer has it; another's cookie is not its to give back.
  uint32_t given = first.cookies[peer(0)].front();
  Answers back = exchange(call(peer(1), "UnInhibit", given) + call(peer(0), "UnInhibit", given) +
                          call(late, "Inhibit") + call(late, "Inhibit"));
  EXPECT_EQ(back.cookies[late].size(), 1u);
  ASSERT_EQ(back.errors.size(), 2u);
  EXPECT_TRUE(back.errors[0].starts_with("org.freedesktop.ScreenSaver.Error.NotInhibited")) << back.errors[0];
  EXPECT_TRUE(back.errors[1].starts_with("org.freedesktop.ScreenSaver.Error.TooMany")) << back.errors[1];

  // The peers leave the bus: what they held goes with them, and room is made.
  auto left = [&](const std::string& name) {
    Message m;
    m.type = Type::Signal;
    m.serial = ++serial;
    m.sender = kBus;
    m.path = kBusPath;
    m.interface = kBus;
    m.member = "NameOwnerChanged";
    m.signature = "sss";
    m.body = Body().s(name).s(name).s("").data();
    return marshal(m);
  };
  bus_.write_all(left(peer(0)));
  std::string calls;
  for (int k = 0; k < kPerPeer; ++k) calls += call(late, "Inhibit");
  Answers room = exchange(calls);
  EXPECT_EQ(room.cookies[late].size(), size_t(kPerPeer - 1)) << "the late peer's share";
  std::string everyone;
  for (int p = 1; p <= kAll / kPerPeer; ++p) everyone += left(peer(p));
  bus_.write_all(everyone);
  serve();
  EXPECT_FALSE(qvo::session::inhibited()) << "an inhibition outlived its holder";
}

}  // namespace
