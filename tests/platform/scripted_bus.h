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
  // Opens the client and reads its greeting, up to and with its Hello.
  std::string connect(Connection& c) {
    EXPECT_TRUE(c.open({abstract_ ? Address{{}, path_} : Address{path_, {}}}));
    return accept_client();
  }
  // The address a client of its own finds it at.
  std::string address() const { return (abstract_ ? "unix:abstract=" : "unix:path=") + path_; }
  // Takes the next client that connected, in place of the last, and reads its
  // greeting up to and with its Hello.
  std::string accept_client() {
    if (peer_ >= 0) close(peer_);
    buffer_.clear();
    peer_ = accept(listen_, nullptr, nullptr);
    std::string got;
    while (got.find("BEGIN\r\n") == std::string::npos || qvo::dbus::frame_size(after_begin(got)) == 0 ||
           after_begin(got).size() < qvo::dbus::frame_size(after_begin(got)))
      if (!read_some(got)) break;
    // What came behind the Hello is the next messages'.
    std::string after = after_begin(got);
    size_t hello = qvo::dbus::frame_size(after);
    if (hello && hello != SIZE_MAX && after.size() > hello) buffer_ = after.substr(hello);
    return got;
  }
  static std::string after_begin(const std::string& s) {
    size_t at = s.find("BEGIN\r\n");
    return at == std::string::npos ? std::string() : s.substr(at + 7);
  }
  // The greeting's answer and Hello's.
  void welcome(const char* unique = ":1.7") {
    write_all("OK 0123456789abcdef0123456789abcdef\r\n");
    Message hello = from_bus(Type::Return, 1);
    hello.destination = unique;
    hello.signature = "s";
    hello.body = Body().s(unique).data();
    write_all(qvo::dbus::marshal(hello));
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
  // The next whole message the client sent.
  bool next(Message& m) {
    while (true) {
      size_t n = qvo::dbus::frame_size(buffer_);
      if (n && n != SIZE_MAX && buffer_.size() >= n) {
        bool ok = qvo::dbus::parse(buffer_.substr(0, n), m);
        buffer_.erase(0, n);
        return ok;
      }
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0 || !read_some(buffer_)) return false;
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
};

}  // namespace qvotest
