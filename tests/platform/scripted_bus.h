// A bus played by the test: a listening socket that reads what the client sends
// and writes what the test gives it, so that it can send what a real bus never
// would. Beside it, a loop that lets a connection work until a condition holds.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "session/dbus.h"
#include "support/sandbox.h"

namespace qvotest {

using qvo::dbus::Address;
using qvo::dbus::Body;
using qvo::dbus::Connection;
using qvo::dbus::Message;
using qvo::dbus::Type;

// Waits on the connection's descriptor and lets it work, until done says so.
inline bool pump(Connection& c, const std::function<bool()>& done, int ms = 3000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    pollfd p{c.fd(), c.events(), 0};
    poll(&p, 1, 20);
    if (!c.process()) return done();
  }
  return true;
}

// A listening socket that plays the bus: it reads what the client sends and
// writes what the test gives it.
class ScriptedBus {
 public:
  // abstract: a name in the abstract namespace rather than a file.
  explicit ScriptedBus(bool abstract = false) : abstract_(abstract) {
    path_ = sandbox_.dir() + "/bus";
    listen_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path + abstract, sizeof sa.sun_path - 1, "%s", path_.c_str());
    socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + abstract + path_.size() + !abstract);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&sa), len), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
  }
  ~ScriptedBus() {
    if (peer_ >= 0) close(peer_);
    close(listen_);
  }
  // Opens the client and reads its greeting: the AUTH line, after which a
  // client waits for the bus's answer.
  std::string connect(Connection& c) {
    EXPECT_TRUE(c.open({abstract_ ? Address{{}, path_} : Address{path_, {}}}));
    return accept_client();
  }
  // The address a client of its own finds it at.
  std::string address() const { return (abstract_ ? "unix:abstract=" : "unix:path=") + path_; }
  // Takes the next client that connected, in place of the last, and reads its
  // greeting up to the end of its AUTH line.
  std::string accept_client() {
    if (peer_ >= 0) close(peer_);
    buffer_.clear();
    begun_ = false;
    peer_ = accept(listen_, nullptr, nullptr);
    std::string got;
    while (got.find("\r\n") == std::string::npos)
      if (!read_some(got)) break;
    size_t eol = got.find("\r\n");
    if (eol != std::string::npos) {
      buffer_ = got.substr(eol + 2);  // sent too soon: the test sees it in begin()
      got.erase(eol + 2);
    }
    return got;
  }
  // The greeting's answer and Hello's (Hello is always the client's first call).
  void welcome(const char* unique = ":1.7") {
    write_all("OK 0123456789abcdef0123456789abcdef\r\n");
    Message hello = from_bus(Type::Return, 1);
    hello.destination = unique;
    hello.signature = "s";
    hello.body = Body().s(unique).data();
    write_all(qvo::dbus::marshal(hello));
  }
  // After the welcome: what the client sent next, BEGIN and its Hello; false
  // when they did not come so.
  bool begin(Message& hello) {
    begun_ = true;
    while (buffer_.size() < 7)
      if (!wait_and_read()) return false;
    if (buffer_.compare(0, 7, "BEGIN\r\n") != 0) return false;
    buffer_.erase(0, 7);
    return next(hello);
  }
  static Message from_bus(Type type, uint32_t reply_to) {
    Message m;
    m.type = type;
    m.serial = 100 + reply_to;
    m.reply_serial = reply_to;
    m.sender = qvo::dbus::kBus;
    return m;
  }
  void write_all(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      ssize_t n = write(peer_, bytes.data() + at, bytes.size() - at);
      ASSERT_GT(n, 0) << "the client stopped reading";
      at += size_t(n);
    }
  }
  // The next whole message the client sent, past BEGIN and its Hello.
  bool next(Message& m) {
    if (!begun_) {
      Message hello;
      if (!begin(hello)) return false;
    }
    while (true) {
      size_t n = qvo::dbus::frame_size(buffer_);
      if (n && n != SIZE_MAX && buffer_.size() >= n) {
        bool ok = qvo::dbus::parse(buffer_.substr(0, n), m);
        buffer_.erase(0, n);
        return ok;
      }
      if (!wait_and_read()) return false;
    }
  }
  int peer() const { return peer_; }
  // Whether a client waits to be taken.
  bool knocking() const {
    pollfd p{listen_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  void hang_up() {
    if (peer_ >= 0) close(peer_);
    peer_ = -1;
  }

 private:
  bool wait_and_read() {
    pollfd p{peer_, POLLIN, 0};
    return poll(&p, 1, 2000) > 0 && read_some(buffer_);
  }
  bool read_some(std::string& into) {
    char chunk[4096];
    ssize_t n = read(peer_, chunk, sizeof chunk);
    if (n <= 0) return false;
    into.append(chunk, size_t(n));
    return true;
  }
  Sandbox sandbox_;
  bool abstract_;
  std::string path_;
  int listen_ = -1, peer_ = -1;
  std::string buffer_;
  bool begun_ = false;  // BEGIN and the Hello have been read
};

}  // namespace qvotest
