// The inhibition service under a flood: peers that each ask for 512
// inhibitions, one call after another as a bus passes them on. The bus is
// played here over a socket of its own; what is timed is the session reading,
// answering and keeping them (and this side writing and reading the bytes).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "session/dbus.h"
#include "session/session.h"

namespace {

using namespace qvo::dbus;

uint64_t g_now = 0;

// One listening socket in the abstract namespace, and the session's connection to it.
struct PlayedBus {
  int listener = -1, peer = -1;
  PlayedBus() {
    std::string name = "qvo-inhibit-bench-" + std::to_string(getpid());
    listener = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path + 1, sizeof sa.sun_path - 1, "%s", name.c_str());
    bind(listener, reinterpret_cast<sockaddr*>(&sa),
         socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size()));
    listen(listener, 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:abstract=" + name).c_str(), 1);
  }
  ~PlayedBus() {
    if (peer >= 0) close(peer);
    close(listener);
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  void write_all(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = write(peer, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return;
      at += size_t(n);
    }
  }
  // Everything the session has written so far, thrown away.
  void discard() {
    char chunk[65536];
    while (recv(peer, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
  }
};

std::string from_bus(Type type, uint32_t reply_to, const char* signature, const std::string& body) {
  Message m;
  m.type = type;
  m.serial = 1000 + reply_to;
  m.reply_serial = reply_to;
  m.sender = kBus;
  m.destination = ":1.1";
  m.signature = signature;
  m.body = body;
  return marshal(m);
}

void BM_InhibitFlood(benchmark::State& state) {
  const int peers = int(state.range(0)), each = 512;
  // The calls, in batches the socket takes whole.
  std::vector<std::string> batches(1);
  uint32_t serial = 0;
  for (int k = 0; k < each; ++k)
    for (int p = 0; p < peers; ++p) {
      Message m =
          method_call(":1.1", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "Inhibit");
      m.serial = ++serial;
      m.sender = ":1." + std::to_string(100 + p);
      m.signature = "ss";
      m.body = Body().s("player").s("a film").data();
      if (batches.back().size() > 60000) batches.emplace_back();
      batches.back() += marshal(m);
    }
  qvo::drv::Driver driver;
  driver.global_activity = [](bool) {};
  driver.now_ms = [] { return g_now; };
  qvo::drv::Sink sink;
  sink.event = [](const qvo::drv::Event&) {};
  for (auto _ : state) {
    state.PauseTiming();
    PlayedBus bus;
    qvo::session::attach(driver, sink);
    qvo::session::watch_activity(true);
    bus.peer = accept(bus.listener, nullptr, nullptr);
    bus.write_all("OK 0123456789abcdef0123456789abcdef\r\n" +
                  from_bus(Type::Return, 1, "s", Body().s(":1.1").data()));
    qvo::session::bus_serve(true);
    // Hello is 1, the match 2, the name 3.
    bus.write_all(from_bus(Type::Return, 3, "u", Body().u(1).data()));
    qvo::session::bus_serve(true);
    bus.discard();
    state.ResumeTiming();
    for (const std::string& batch : batches) {
      bus.write_all(batch);
      qvo::session::bus_serve(true);
      bus.discard();
    }
    state.PauseTiming();
    if (!qvo::session::inhibited()) state.SkipWithError("nothing was held");
    qvo::session::detach();
    state.ResumeTiming();
  }
  state.counters["calls"] = double(peers) * each;
}
BENCHMARK(BM_InhibitFlood)
    ->Arg(10)
    ->Arg(300)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
