// A small D-Bus client: the session bus's address, the greeting, the wire
// format of the messages the session exchanges, and a connection that joins
// the caller's poll. Everything that comes off the socket is checked before it
// is used: a message that does not fit the format is dropped whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvo::dbus {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

// ------------------------------------------------------------ addresses

struct Address {
  std::string path;      // a socket in the file system, or
  std::string abstract;  // a name in the abstract namespace
};
// The unix addresses of a server address list, in order; the others are left out.
std::vector<Address> parse_addresses(std::string_view list);
// DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
std::vector<Address> session_addresses();

// ------------------------------------------------------------ values

// One value as read. Numbers (y b n q i u x t d) are in n, as their bits;
// strings (s o g) and byte arrays in s; the other containers (a, r for a
// struct, e for a dict entry, v) hold their values in items, and a variant its
// value's signature in s.
struct Value {
  char type = 0;
  uint64_t n = 0;
  std::string s;
  std::vector<Value> items;
};

bool valid_signature(std::string_view sig);
bool valid_object_path(std::string_view path);
bool valid_utf8(std::string_view s);

// A message body as it is written, in the host's byte order. Alignment is
// from the start of the body, which the header pads to 8.
class Body {
 public:
  Body& y(uint8_t v) { return raw(&v, 1, 1); }
  Body& b(bool v) { return u(v ? 1 : 0); }
  Body& i(int32_t v) { return raw(&v, 4, 4); }
  Body& u(uint32_t v) { return raw(&v, 4, 4); }
  Body& t(uint64_t v) { return raw(&v, 8, 8); }
  Body& s(std::string_view v);
  Body& o(std::string_view v) { return s(v); }
  Body& g(std::string_view v);
  // An array: open gives the place of its length and its first element,
  // close writes the length.
  struct Array {
    size_t at, start;
  };
  Array open_array(size_t element_align);
  Body& close_array(Array a);
  Body& open_struct() { return pad(8); }  // a struct or a dict entry
  Body& variant(std::string_view sig) { return g(sig); }
  const std::string& data() const { return data_; }

 private:
  Body& pad(size_t n);
  Body& raw(const void* p, size_t n, size_t align);
  std::string data_;
};

// ------------------------------------------------------------ messages

enum class Type : uint8_t { Call = 1, Return = 2, Error = 3, Signal = 4 };
constexpr uint8_t kNoReplyExpected = 1;

struct Message {
  Type type = Type::Call;
  uint8_t flags = 0;
  uint32_t serial = 0, reply_serial = 0;
  // A one-letter signature is set as std::string(1, c): from a literal, g++ 12
  // at -O3 warns of an overlap that is not there.
  std::string path, interface, member, error_name, destination, sender, signature;
  std::string body;         // as sent: a Body's data
  std::vector<Value> args;  // as read

  // The arguments, once the signature is known to be the expected one.
  const std::string& str(size_t i) const { return args[i].s; }
  uint64_t num(size_t i) const { return args[i].n; }
  bool is(std::string_view iface, std::string_view name) const {
    return interface == iface && member == name;
  }
};

Message method_call(std::string destination, std::string path, std::string interface, std::string member);

// The wire form of a message, serial and all.
std::string marshal(const Message& m);

// How long the message that starts the buffer is, once its first 16 bytes are
// there: 0 when fewer are, SIZE_MAX when they cannot start a message.
size_t frame_size(std::string_view buffer);
// Reads one whole message; false, and m unspecified, when it breaks the format
// (a length, an alignment, a string, a signature or the nesting).
bool parse(std::string_view frame, Message& m);

// ------------------------------------------------------------ the connection

// A connection to a bus: non-blocking, its descriptor for the caller's poll,
// what it has to send queued until the socket takes it.
class Connection {
 public:
  using Handler = std::function<void(const Message&)>;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Connects and queues the greeting and Hello; false when no address answers.
  bool open(const std::vector<Address>& addresses);
  bool open_session() { return open(session_addresses()); }
  void close();
  bool is_open() const { return fd_ >= 0; }
  const std::string& unique_name() const { return unique_name_; }

  int fd() const { return fd_; }
  short events() const;  // for poll
  // After the poll: reads, hands out what came, and writes what it can. False
  // once the connection is gone (closed by the bus, or broken).
  bool process();

  // A call; on_reply hears its return or error, from the destination alone
  // (or an error from the bus), if it is given. A well-known name is asked of
  // the bus first, in the same stream: its answer counts only from the unique
  // name that owned it then. Returns the serial.
  uint32_t call(Message m, Handler on_reply = {});
  // A call that is waited for, at most timeout_ms, with nothing else served
  // meanwhile but what process() would; false when no answer came.
  bool call_wait(Message m, Message& reply, int timeout_ms);
  void send(Message m);  // a signal, or a call whose answer nobody wants
  void reply(const Message& call, std::string signature = {}, std::string body = {});
  void error(const Message& call, const char* name, const char* text);
  void add_match(const std::string& rule);
  void remove_match(const std::string& rule);
  // Waits until everything queued has left, at most timeout_ms.
  bool flush(int timeout_ms);

  Handler on_call;    // method calls to us; unanswered ones get an error
  Handler on_signal;  // the signals the matches let through, and those sent to us

 private:
  struct Pending {
    // Whom the answer must come from; empty: any connection, unless the owner
    // of a well-known name is still to be heard of (owner_query).
    std::string from;
    Handler handler;
    uint32_t owner_query = 0;  // the serial of GetNameOwner for it
  };
  void queue(Message& m);
  uint32_t queue_call(Message& m, Handler on_reply);
  bool fill();   // reads what is there; false at the end of the stream or an error
  bool drain();  // writes what the socket takes
  bool take();   // parses and hands out the whole messages read
  void dispatch(Message& m);

  int fd_ = -1;
  bool authenticated_ = false;
  uint32_t serial_ = 0;
  size_t skip_ = 0;  // bytes of a message too large to keep, still to come
  std::string in_, out_;
  std::string held_;  // messages made before the bus let us in
  std::string unique_name_;
  std::map<uint32_t, Pending> pending_;
};

}  // namespace qvo::dbus
