// The session's D-Bus client: the wire format against hand-made bytes and its
// own, the connection against a scripted bus that sends what a real one never
// would, and against a real dbus-daemon with gdbus and dbus-send as peers.
#include "session/dbus.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "scripted_bus.h"
#include "support/capture.h"
#include "support/listening.h"
#include "support/sandbox.h"

namespace {

using namespace qvo::dbus;
using qvotest::pump;
using qvotest::ScriptedBus;

// ------------------------------------------------------------ addresses

TEST(DbusAddress, ListsTheUnixAddressesInOrder) {
  // One of the two strings is filled for each address that counts, the other stays empty. An
  // escaped separator belongs to the value: %2c and %3B in the third row come out as a comma and a
  // semicolon inside the path and do not split the address or the list.
  struct Case {
    const char* list;
    std::vector<std::pair<std::string, std::string>> want;  // path, abstract
  } cases[] = {
      {"unix:path=/run/user/1000/bus", {{"/run/user/1000/bus", ""}}},
      {"unix:abstract=/tmp/dbus-Abc,guid=0123", {{"", "/tmp/dbus-Abc"}}},
      {"unix:path=/tmp/a%20b%2cc%3Bd", {{"/tmp/a b,c;d", ""}}},
      {"tcp:host=localhost,port=1;unix:path=/x;unix:abstract=y", {{"/x", ""}, {"", "y"}}},
      {"unix:path=/x%zz;unix:path=/y", {{"/y", ""}}},          // a broken escape spoils its address only
      {"unix:path=/x%2;unix:path=/y%00", {}},                  // a cut escape, a nul
      {"unix:tmpdir=/tmp;unix:path=/a,abstract=b;unix:", {}},  // a server's, or neither or both
      {"unix:path=;;unix:path", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const Address& a : parse_addresses(c.list)) got.emplace_back(a.path, a.abstract);
    EXPECT_EQ(got, c.want) << c.list;
  }
}

// The order of choice: the address in DBUS_SESSION_BUS_ADDRESS wins, without it the socket named
// bus in the runtime folder is taken, and with neither variable the list is empty. The environment
// is read anew at every call, as the changing answers within this one process show.
TEST(DbusAddress, FallsBackToTheRuntimeFoldersBus) {
  qvotest::Sandbox sandbox;
  auto addresses = session_addresses();
  ASSERT_EQ(addresses.size(), 1u);
  EXPECT_EQ(addresses[0].path, sandbox.dir() + "/run/bus");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:abstract=x", 1);
  ASSERT_EQ(session_addresses().size(), 1u);
  EXPECT_EQ(session_addresses()[0].abstract, "x");
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("XDG_RUNTIME_DIR");
  EXPECT_TRUE(session_addresses().empty());
}

// ------------------------------------------------------------ the wire format

std::string hex_bytes(const char* hex) {
  std::string out;
  for (const char* p = hex; p[0] && p[1]; p += 2) {
    // Stepping back by one and then on by two skips just the space. In "01 02" p goes from 0 to 2,
    // finds the space, returns to 1 and lands on 3, where the next pair starts.
    if (*p == ' ') {
      --p;
      continue;
    }
    out += char(std::stoi(std::string(p, 2), nullptr, 16));
  }
  return out;
}

TEST(DbusWire, ReadsABigEndianReply) {
  // A method return to serial 1 with one uint32, 42, as a big-endian peer sends it.
  std::string frame = hex_bytes(
      "42020001 00000004 00000002 0000000f"  // B, return, flags, v1; body 4; serial 2; fields 15
      "05017500 00000001"                    // REPLY_SERIAL u 1
      "08016700 01750000"                    // SIGNATURE g "u", padded to 8
      "0000002a");
  // The size adds up as 16 bytes of fixed header, 15 of fields padded to 16, and 4 of body: 36 in
  // all.
  ASSERT_EQ(frame_size(frame), frame.size());
  Message m;
  ASSERT_TRUE(parse(frame, m));
  EXPECT_EQ(m.type, Type::Return);
  EXPECT_EQ(m.serial, 2u);
  EXPECT_EQ(m.reply_serial, 1u);
  ASSERT_EQ(m.signature, "u");
  EXPECT_EQ(m.num(0), 42u);
}

// A notification's body, the richest the programs send, written and read back.
TEST(DbusWire, ANotificationReadsBackAsWritten) {
  Message m = method_call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                          "org.freedesktop.Notifications", "Notify");
  m.serial = 7;
  // Eight values: s, u, s, s, s, as, a{sv}, i. The signature is set by hand, apart from the body,
  // so the calls on Body below must follow it in order and type.
  m.signature = "susssasa{sv}i";
  Body b;
  b.s("qvosaver").u(0).s("").s("No photos").s("Add some.");
  // The 4 is the alignment of the elements: a string starts with a 32-bit length. Dictionary
  // entries align to 8 like structs, hence the 8 for the hints. close_array must follow the last
  // element, since the array's length is known only then.
  Body::Array actions = b.open_array(4);
  b.s("default").s("Open");
  b.close_array(actions);
  Body::Array hints = b.open_array(8);
  // A dictionary entry lies on the wire like a struct of key and value, so open_struct serves for
  // both. It needs no closing call, as the format marks no end of a struct.
  b.open_struct().s("desktop-entry").variant("s").s("qvosaver");
  b.open_struct().s("urgency").variant("y").y(2);
  // 1 << 40 does not fit into 32 bits, so a reader that kept only the low half of a t would give
  // 0.
  b.open_struct().s("x").variant("t").t(1ull << 40);
  b.close_array(hints).i(-1);
  m.body = b.data();

  std::string frame = marshal(m);
  ASSERT_EQ(frame_size(frame), frame.size());
  Message r;
  ASSERT_TRUE(parse(frame, r));
  EXPECT_EQ(r.serial, 7u);
  EXPECT_EQ(r.destination, m.destination);
  EXPECT_EQ(r.path, m.path);
  EXPECT_EQ(r.interface, m.interface);
  EXPECT_EQ(r.member, m.member);
  ASSERT_EQ(r.args.size(), 8u);
  EXPECT_EQ(r.str(3), "No photos");
  ASSERT_EQ(r.args[5].items.size(), 2u);
  EXPECT_EQ(r.args[5].items[1].s, "Open");
  // How a parsed dictionary is nested: each item is an entry of type 'e', whose items are the key
  // and a variant. The variant keeps its signature in s and the value inside it as items[0].
  const Value& dict = r.args[6];
  ASSERT_EQ(dict.items.size(), 3u);
  EXPECT_EQ(dict.items[0].type, 'e');
  EXPECT_EQ(dict.items[0].items[1].items[0].s, "qvosaver");
  EXPECT_EQ(dict.items[1].items[1].items[0].n, 2u);
  EXPECT_EQ(dict.items[2].items[1].s, "t");
  EXPECT_EQ(dict.items[2].items[1].items[0].n, 1ull << 40);
  // The cast back to 32 bits gives -1 whether num holds the value with its sign extended or as
  // 0xffffffff.
  EXPECT_EQ(int32_t(r.num(7)), -1);
}

// Parsed from a block of exactly its size, so that the sanitizers see a read
// a byte past it, which a string's own nul would hide.
bool parse_exact(const std::string& frame, Message& m) {
  std::vector<char> exact(frame.begin(), frame.end());
  return parse(std::string_view(exact.data(), exact.size()), m);
}

// A signal of one signature and body, whole.
std::string signal_frame(const std::string& signature, const std::string& body) {
  // Signature and body go in as given and need not fit together, which is how the tests below get
  // broken frames. The serial, path, interface and member are all valid, so a refusal is due to
  // the two arguments.
  Message m;
  m.type = Type::Signal;
  m.serial = 3;
  m.path = "/a";
  m.interface = "a.b";
  m.member = "C";
  m.signature = signature;
  m.body = body;
  return marshal(m);
}

TEST(DbusWire, RefusesWhatBreaksTheFormat) {
  auto s = [](std::string_view v) { return Body().s(v).data(); };
  // 33 arrays around a byte, one more than the format allows. The body is a single empty array, so
  // nothing but the signature can cause the refusal; the same shape with 32 is taken at the end of
  // this test.
  std::string deep_sig(33, 'a');
  deep_sig += 'y';
  Body nested;
  // Each "v" is the signature of a variant that holds another variant. With 70 of them the nesting
  // goes well past the limit of 64, which a later test tries on both sides.
  for (int k = 0; k < 70; ++k) nested.g("v");
  std::string nested_variants = nested.g("u").u(9).data();
  // The rows on arrays turn on the length in front of them. A length of 6 with four-byte elements
  // ends in the middle of the second one, and a length of 64 runs past a body that has a single
  // element. The sound counterpart below has 8 for two elements.
  struct Case {
    const char* what;
    std::string frame;
  } cases[] = {
      {"a string without its nul",
       [&] {
         std::string f = signal_frame("s", s("abc"));
         // A string ends the body and the body ends the frame, so the last byte is the string's
         // closing nul.
         f.back() = 'x';
         return f;
       }()},
      {"a nul inside a string", signal_frame("s", s(std::string("a\0c", 3)))},
      {"an overlong form", signal_frame("s", s("\xC0\x80"))},
      {"a surrogate", signal_frame("s", s("\xED\xA0\x80"))},
      {"a sequence cut short", signal_frame("s", s("ab\xE2\x82"))},
      {"a string longer than the body", signal_frame("s", Body().u(1000).data() + "abc")},
      {"a boolean of 2", signal_frame("b", Body().u(2).data())},
      {"an object path with an empty element", signal_frame("o", s("/a//b"))},
      {"an object path ending in a slash", signal_frame("o", s("/a/"))},
      {"an unbalanced signature", signal_frame("g", Body().g("(ii").data())},
      {"arrays nested too deep", signal_frame(deep_sig, Body().u(0).data())},
      {"variants nested too deep", signal_frame("v", nested_variants)},
      {"a variant of two types", signal_frame("v", Body().g("ii").data() + std::string(8, '\0'))},
      {"an array longer than the body", signal_frame("ai", Body().u(64).u(1).data())},
      {"an array ending inside an element", signal_frame("ai", Body().u(6).u(1).u(2).data())},
      {"padding that is not nul", signal_frame("yu", Body().y(1).data() + "\x01\0\0" + Body().u(5).data())},
      {"a body longer than its signature", signal_frame("u", Body().u(1).u(2).data())},
      {"a descriptor", signal_frame("h", Body().u(0).data())},
      {"a message cut short", signal_frame("u", Body().u(1).data()).substr(0, 40)},
      {"a signal without a member",
       [&] {
         Message m;
         m.type = Type::Signal;
         m.serial = 1;
         m.path = "/a";
         m.interface = "a.b";
         return marshal(m);
       }()},
      {"serial 0",
       [&] {
         std::string f = signal_frame("", "");
         // Bytes 8 to 11 hold the serial. All four are cleared, so it is 0 in either byte order.
         f[8] = f[9] = f[10] = f[11] = 0;
         return f;
       }()},
      {"version 2",
       [&] {
         std::string f = signal_frame("", "");
         f[3] = 2;
         return f;
       }()},
  };
  for (const Case& c : cases) {
    Message m;
    EXPECT_FALSE(parse_exact(c.frame, m)) << c.what;
  }
  // And the same shapes, sound, are taken.
  Message m;
  EXPECT_TRUE(parse(signal_frame("s", s("h\xC3\xA9llo \xF0\x9F\x98\x80")), m));
  EXPECT_TRUE(parse(signal_frame("ai", Body().u(8).u(1).u(2).data()), m));
  EXPECT_TRUE(parse(signal_frame("v", Body().g("v").g("v").g("u").u(9).data()), m));
  EXPECT_TRUE(parse(signal_frame(std::string(32, 'a') + "y", Body().u(0).data()), m));
}

// A header made field by field, so that a field can be left out, given twice
// or given a code no field has.
struct Field {
  uint8_t code;
  char type;  // s o g, or u with the number as text
  std::string value;
};

// Writes a message without a body straight through Body instead of marshal, so that the fields
// come out in the order and number given, valid or not. Body's numbers are in the machine's own
// byte order, and the first byte has to say which one that is.
std::string header_frame(Type type, const std::vector<Field>& fields) {
  Body h;
  // After the byte order come type, flags 0, version 1, a body length of 0 and serial 7. Type and
  // fields are thus the only things that vary between the cases.
  h.y(std::endian::native == std::endian::little ? 'l' : 'B').y(uint8_t(type)).y(0).y(1).u(0).u(7);
  Body::Array a = h.open_array(8);
  for (const Field& f : fields) {
    // A field is a struct of its code and a variant: first the one-letter signature, then the
    // value in that type. A path is written like a string, as the two differ only in the
    // signature.
    h.open_struct().y(f.code).g(std::string(1, f.type));
    if (f.type == 'u') {
      h.u(uint32_t(std::stoul(f.value)));
    } else if (f.type == 'g') {
      h.g(f.value);
    } else {
      h.s(f.value);
    }
  }
  h.close_array(a);
  std::string out = h.data();
  // The header is filled up with nuls to a multiple of 8 even when no body follows: 57 bytes
  // become 64, and 64 stay 64.
  out.resize((out.size() + 7) & ~size_t(7), '\0');
  return out;
}

TEST(DbusWire, EachKindOfMessageHasTheFieldsItNeedsEachOnce) {
  const Field path{1, 'o', "/a"}, iface{2, 's', "a.b"}, member{3, 's', "C"}, error{4, 's', "a.Error.X"},
      reply{5, 'u', "3"}, to{6, 's', ":1.2"}, from{7, 's', ":1.3"};
  // Field codes are judged in two ways. An unknown code such as 10 is passed over, so that later
  // versions of the protocol can add fields, but giving it twice is refused as for a known one.
  // Code 0 is invalid by itself.
  struct Case {
    const char* what;
    Type type;
    std::vector<Field> fields;
    bool taken;
  } cases[] = {
      {"a call", Type::Call, {path, member}, true},
      {"a call with everything", Type::Call, {path, iface, member, to, from}, true},
      {"a call without a path", Type::Call, {iface, member}, false},
      {"a call without a member", Type::Call, {path, iface}, false},
      {"a signal", Type::Signal, {path, iface, member}, true},
      {"a signal without a path", Type::Signal, {iface, member}, false},
      {"a signal without an interface", Type::Signal, {path, member}, false},
      {"a signal without a member", Type::Signal, {path, iface}, false},
      {"an error", Type::Error, {error, reply}, true},
      {"an error without its name", Type::Error, {reply}, false},
      {"an error without the serial it answers", Type::Error, {error}, false},
      {"a return", Type::Return, {reply}, true},
      {"a return without the serial it answers", Type::Return, {}, false},
      {"a return to serial 0", Type::Return, {{5, 'u', "0"}}, false},
      {"a member twice", Type::Call, {path, member, {3, 's', "D"}}, false},
      {"a path twice", Type::Call, {path, path, member}, false},
      {"a reply serial twice", Type::Return, {reply, reply}, false},
      {"a sender twice", Type::Signal, {path, iface, member, from, from}, false},
      {"field code 0", Type::Call, {path, member, {0, 's', "x"}}, false},
      {"a later version's field", Type::Call, {path, member, {10, 's', "x"}}, true},
      {"a later version's field twice", Type::Call, {path, member, {10, 's', "x"}, {10, 's', "y"}}, false},
      {"a path given as a string", Type::Call, {{1, 's', "/a"}, member}, false},
  };
  for (const Case& c : cases) {
    Message m;
    EXPECT_EQ(parse_exact(header_frame(c.type, c.fields), m), c.taken) << c.what;
  }
}

// Each bound of the format, once just inside and once just past.
TEST(DbusWire, TakesWhatIsJustInsideEachBoundAndNothingPast) {
  // Makes n + 1 levels: the message's own "v" is the first, each "v" written here opens one more,
  // and the last holds the number. So variants(63) is 64 deep and variants(64) is 65.
  auto variants = [](int n) {
    Body b;
    for (int k = 0; k < n; ++k) b.g("v");
    return b.g("u").u(9).data();
  };
  // structs(2) gives "((y))". Opening a struct only aligns to 8, and a body starts aligned, so one
  // byte of body is enough at any depth.
  auto structs = [](int n) { return std::string(size_t(n), '(') + "y" + std::string(size_t(n), ')'); };
  // 1 << 26 is 67108864 bytes, the most an array may hold. The whole message stays below the
  // format's limit of twice that, so the array's own bound decides.
  std::string bytes(size_t(1) << 26, 'x');
  std::string whole = signal_frame("u", Body().u(1).data());
  std::string short_body = whole, long_fields = whole;
  // Bytes 4 and 12 are the low bytes of the two lengths in a little-endian frame. The case that
  // uses short_body drops its last byte as well, so the frame has the size it states and fails
  // because 3 bytes are too few for a "u".
  short_body[4] = 3;  // the body's length, one byte less than it has
  long_fields[12]++;  // the fields' length, one byte more
  struct Case {
    const char* what;
    std::string frame;
    bool taken;
  } cases[] = {
      {"a string and its nul", signal_frame("s", Body().u(3).data() + std::string("abc\0", 4)), true},
      {"a string with no room for its nul", signal_frame("s", Body().u(3).data() + "abc"), false},
      {"a signature and its nul", signal_frame("g", Body().y(2).data() + std::string("ii\0", 3)), true},
      {"a signature with no room for its nul", signal_frame("g", Body().y(2).data() + "ii"), false},
      {"64 variants deep", signal_frame("v", variants(63)), true},
      {"65 variants deep", signal_frame("v", variants(64)), false},
      {"32 structs deep", signal_frame(structs(32), std::string(1, '\1')), true},
      {"33 structs deep", signal_frame(structs(33), std::string(1, '\1')), false},
      {"the longest array", signal_frame("ay", Body().u(uint32_t(bytes.size())).data() + bytes), true},
      {"an array a byte longer",
       signal_frame("ay", Body().u(uint32_t(bytes.size() + 1)).data() + bytes + "x"), false},
      {"a body of the length it says", whole, true},
      {"a body one byte short of its length", whole.substr(0, whole.size() - 1), false},
      {"a body a byte past its length", whole + '\0', false},
      {"a body shorter than its signature", short_body.substr(0, short_body.size() - 1), false},
      {"header fields a byte longer than they are", long_fields, false},
  };
  for (const Case& c : cases) {
    Message m;
    EXPECT_EQ(parse_exact(c.frame, m), c.taken) << c.what;
  }
}

TEST(DbusWire, Utf8IsTakenOnlyInItsShortestForm) {
  // The rows stand on either side of each edge: E0 A0 80 is U+0800, the first character that needs
  // three bytes, ED 9F BF is U+D7FF, the last before the surrogates, and F4 8F BF BF is U+10FFFF,
  // the last of all.
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"\x7F", true},
      {"\xC1\xBF", false},  // U+007F in two bytes
      {"\xC2\x80", true},
      {"\xE0\x9F\xBF", false},  // U+07FF in three
      {"\xE0\xA0\x80", true},
      {"\xED\x9F\xBF", true},
      {"\xED\xA0\x80", false},  // the surrogates
      {"\xED\xBF\xBF", false},
      {"\xEE\x80\x80", true},
      {"\xF0\x8F\xBF\xBF", false},  // U+FFFF in four
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82\xAC", true},
      {"\xE2\x82", false},  // cut short
      {"\xE2\x82\x41", false},
      {"\x80", false},
  };
  for (const Case& c : cases) {
    // Copied without the literal's closing nul. For a sequence cut short, a read past the end then
    // leaves the block, where the sanitizers can see it, and does not quietly find a nul.
    std::vector<char> exact(c.bytes, c.bytes + std::strlen(c.bytes));
    EXPECT_EQ(valid_utf8(std::string_view(exact.data(), exact.size())), c.valid)
        << testing::PrintToString(c.bytes);
  }
}

TEST(DbusWire, AFrameIsSizedFromItsFirstSixteenBytes) {
  std::string f = signal_frame("u", Body().u(1).data());
  // The two special results mean different things: 0 asks for more bytes, as 15 do not yet hold
  // both lengths, while SIZE_MAX says that no message can start this way and waiting is no use.
  EXPECT_EQ(frame_size(f.substr(0, 15)), 0u);
  EXPECT_EQ(frame_size(f.substr(0, 16)), f.size());
  std::string bad = f;
  bad[0] = 'x';
  EXPECT_EQ(frame_size(bad), SIZE_MAX);
  bad = f;
  // All four bytes are set, so the length is 4294967295 in either byte order, far above what a
  // message may have.
  bad[4] = bad[5] = bad[6] = bad[7] = char(0xff);  // a body of 4 GiB
  EXPECT_EQ(frame_size(bad), SIZE_MAX);
}

// ------------------------------------------------------------ a scripted bus

TEST(DbusConnection, GreetsWithItsUidAndTakesItsNameFromHello) {
  ScriptedBus bus;
  Connection c;
  std::string greeting = bus.connect(c);
  std::string uid = std::to_string(geteuid()), hex;
  // The uid goes out as the hex codes of its decimal digits, not as a hex number: 1000 becomes
  // 31303030.
  for (char ch : uid) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", ch);
    hex += two;
  }
  // Nothing more until the bus has answered: a proxy (xdg-dbus-proxy) drops a
  // client that sends BEGIN sooner.
  EXPECT_EQ(greeting, std::string("\0AUTH EXTERNAL ", 15) + hex + "\r\n");
  bus.welcome(":1.7");
  EXPECT_TRUE(pump(c, [&] { return !c.unique_name().empty(); }));
  EXPECT_EQ(c.unique_name(), ":1.7");
  Message hello;
  ASSERT_TRUE(bus.begin(hello));
  EXPECT_EQ(hello.destination, kBus);
  EXPECT_EQ(hello.member, "Hello");
  EXPECT_EQ(hello.serial, 1u);
}

// Every message comes whole, however the stream is cut: here a byte at a time,
// from a bus in the abstract namespace.
TEST(DbusConnection, ReadsMessagesWholeAcrossReads) {
  ScriptedBus bus(true);
  Connection c;
  bus.connect(c);
  std::vector<std::string> heard;
  c.on_signal = [&](const Message& m) { heard.push_back(m.str(0)); };
  // The bus's answer to the greeting is part of the same stream, so the change from text lines to
  // messages is cut into single bytes too. Hello gets no answer here, and the signals must be
  // heard all the same.
  std::string stream = "OK 0123456789abcdef0123456789abcdef\r\n";
  for (const char* word : {"one", "two", "three"}) {
    Message m;
    m.type = Type::Signal;
    m.serial = 9;
    m.sender = ":1.3";
    m.path = "/x";
    m.interface = "x.y";
    m.member = "Z";
    m.signature = "s";
    m.body = Body().s(word).data();
    stream += marshal(m);
  }
  for (char ch : stream) {
    bus.write_all(std::string(1, ch));
    ASSERT_TRUE(c.process());
  }
  EXPECT_TRUE(pump(c, [&] { return heard.size() == 3; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"one", "two", "three"}));
}

// A reply counts from the connection asked, or as an error from the bus. A
// well-known name is asked of the bus first: its answer counts only from the
// unique name that owned it then, and not before the owner is known.
TEST(DbusConnection, TakesAReplyOnlyFromWhomItAsked) {
  constexpr const char* kApp = "org.example.App";
  // Each row sends one reply with serial 500 from the sender under test, then a proper one with
  // serial 501. For a call to :1.5 answered by :1.9 the first is ignored and the second taken, so
  // taken_serial is 501. Where taken is true it is 500, and the second must change nothing.
  struct Case {
    const char* to;
    const char* owner;  // what the bus says of a well-known name; null: it has none
    const char* from;
    Type type;
    bool taken;
    bool owner_late = false;  // the answer comes before the bus has named the owner
  } cases[] = {
      {":1.5", nullptr, ":1.5", Type::Return, true}, {":1.5", nullptr, ":1.9", Type::Return, false},
      {":1.5", nullptr, ":1.9", Type::Error, false}, {":1.5", nullptr, kBus, Type::Error, true},
      {":1.5", nullptr, kBus, Type::Return, false},  {kBus, nullptr, ":1.9", Type::Return, false},
      {kBus, nullptr, kBus, Type::Return, true},     {kApp, ":1.4", ":1.4", Type::Return, true},
      {kApp, ":1.4", ":1.4", Type::Error, true},     {kApp, ":1.4", ":1.9", Type::Return, false},
      {kApp, ":1.4", ":1.9", Type::Error, false},    {kApp, ":1.4", "org.other.App", Type::Return, false},
      {kApp, ":1.4", kApp, Type::Return, false},     {kApp, ":1.4", kBus, Type::Error, true},
      {kApp, nullptr, ":1.9", Type::Return, false},  {kApp, ":1.4", ":1.4", Type::Return, false, true},
  };
  ScriptedBus bus;
  Connection c;
  bus.connect(c);
  bus.welcome();
  ASSERT_TRUE(pump(c, [&] { return !c.unique_name().empty(); }));  // let in: what is asked goes out at once
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.to) + " from " + k.from + (k.owner_late ? ", owner named late" : ""));
    int answers = 0;
    uint32_t taken_serial = 0;
    uint32_t serial = c.call(method_call(k.to, "/p", "i.f", "M"), [&](const Message& r) {
      ++answers;
      taken_serial = r.serial;
    });
    // Once the connection no longer asks for POLLOUT, all it had to send is written, so the bus
    // can read it below without serving the connection in between.
    ASSERT_TRUE(pump(c, [&] { return !(c.events() & POLLOUT); }));
    Message ask, sent;
    std::string owner_said;
    // For a well-known name the question about its owner goes out before the call itself, so it
    // must be read first. For a unique name or the bus there is no such question, and owner_said
    // stays empty.
    if (std::string_view(k.to) == kApp) {
      ASSERT_TRUE(bus.next(ask));
      EXPECT_EQ(ask.destination, kBus);
      EXPECT_EQ(ask.member, "GetNameOwner");
      ASSERT_EQ(ask.signature, "s");
      EXPECT_EQ(ask.str(0), kApp);
      Message owner = ScriptedBus::from_bus(k.owner ? Type::Return : Type::Error, ask.serial);
      if (k.owner) {
        owner.signature = "s";
        owner.body = Body().s(k.owner).data();
      } else {
        owner.error_name = "org.freedesktop.DBus.Error.NameHasNoOwner";
      }
      owner_said = marshal(owner);
    }
    ASSERT_TRUE(bus.next(sent));
    EXPECT_EQ(sent.serial, serial);
    EXPECT_EQ(sent.destination, k.to) << "the call goes to the name it was made to";
    // Normally the owner is known before any reply comes. In the late row the reply with 500 gets
    // there first and is dropped although :1.4 is the right sender; the one with 501 follows the
    // owner's name and counts.
    if (!k.owner_late) bus.write_all(owner_said);
    Message reply = ScriptedBus::from_bus(k.type, serial);
    reply.serial = 500;
    reply.sender = k.from;
    if (k.type == Type::Error) reply.error_name = "x.Error.Failed";
    bus.write_all(marshal(reply));
    if (k.owner_late) bus.write_all(owner_said);
    // The same answer again, from where it ought to come: a reply taken once is gone.
    Message proper = reply;
    proper.serial = 501;
    // Who may answer: the owner if there is one, the bus for a well-known name nobody owns, else
    // the connection called. On behalf of others the bus can only report a failure, so the type
    // below becomes Error in that case.
    proper.sender = k.owner ? k.owner : std::string_view(k.to) == kApp ? kBus : k.to;
    proper.type = proper.sender == kBus && std::string_view(k.to) != kBus ? Type::Error : Type::Return;
    if (proper.type == Type::Error) proper.error_name = "org.freedesktop.DBus.Error.ServiceUnknown";
    bus.write_all(marshal(proper));
    ASSERT_TRUE(pump(
        c, [&] { return answers > 0; }, 1000));
    // The condition is never met, so this serves the connection for the full 50 ms. A second
    // answer to the same call would arrive in that time and make the count 2.
    pump(
        c, [] { return false; }, 50);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(taken_serial, k.taken ? 500u : 501u);
  }
}

TEST(DbusConnection, AnswersCallsItHasNoHandlerFor) {
  ScriptedBus bus;
  Connection c;
  Message m;
  bus.connect(c);
  bus.welcome();
  auto call = [&](const char* iface, const char* member, uint8_t flags) {
    // All the calls share serial 40, so the replies are told apart by their order and type, not by
    // reply_serial.
    Message q = method_call(":1.7", "/anything", iface, member);
    q.serial = 40;
    q.flags = flags;
    q.sender = ":1.2";
    bus.write_all(marshal(q));
  };
  call("org.freedesktop.DBus.Peer", "Ping", 0);
  call("org.example.Thing", "Do", kNoReplyExpected);  // nothing goes back for it
  call("org.example.Thing", "Do", 0);
  // Nothing in the connection tells that a call has been answered, so it is simply served for 200
  // ms before the bus reads what came back.
  pump(
      c, [] { return false; }, 200);
  ASSERT_TRUE(bus.next(m));
  EXPECT_EQ(m.type, Type::Return);
  EXPECT_EQ(m.reply_serial, 40u);
  EXPECT_EQ(m.destination, ":1.2");
  ASSERT_TRUE(bus.next(m));
  EXPECT_EQ(m.type, Type::Error);
  EXPECT_EQ(m.error_name, "org.freedesktop.DBus.Error.UnknownObject");
  EXPECT_EQ(m.reply_serial, 40u);
}

// What cannot go on ends the connection; a message too large to keep is read
// past, and the next one still comes.
TEST(DbusConnection, EndsOnABrokenStreamAndReadsPastAHugeMessage) {
  {
    ScriptedBus bus;
    Connection c;
    bus.connect(c);
    bus.write_all("REJECTED EXTERNAL\r\n");
    EXPECT_TRUE(pump(c, [&] { return !c.is_open(); }));
  }
  {
    ScriptedBus bus;
    Connection c;
    bus.connect(c);
    bus.welcome();
    // 16 bytes are just what frame_size needs for a verdict; with fewer the connection would go on
    // waiting for the rest.
    bus.write_all(std::string(16, 'x'));  // no message starts so
    EXPECT_TRUE(pump(c, [&] { return !c.is_open(); }));
  }
  {
    ScriptedBus bus;
    Connection c;
    bus.connect(c);
    bus.welcome();
    std::vector<size_t> heard;
    c.on_signal = [&](const Message& m) { heard.push_back(m.args.empty() ? 0 : m.str(0).size()); };
    // Written from a second thread because a message of 3 MiB can fill the socket's buffer and
    // block the writer until this thread, inside pump, reads it.
    std::thread writer([&] {
      // The sizes lie on both sides of the limit: 3 << 20 is 3145728 bytes and must be dropped,
      // 300 << 10 is 307200 and must be kept. Two signals are therefore heard out of three.
      bus.write_all(signal_frame("s", Body().s(std::string(3 << 20, 'a')).data()));
      bus.write_all(signal_frame("s", Body().s(std::string(300 << 10, 'b')).data()));
      bus.write_all(signal_frame("s", Body().s("end").data()));
    });
    EXPECT_TRUE(pump(
        c, [&] { return heard.size() == 2; }, 10000));
    // The thread uses bus by reference and must have ended before the block does; a thread still
    // joinable when destroyed would also terminate the program.
    writer.join();
    EXPECT_TRUE(c.is_open());
    EXPECT_EQ(heard, (std::vector<size_t>{300 << 10, 3}));
  }
}

// ------------------------------------------------------------ a real bus

class RealBus : public ::testing::Test {
 protected:
  // Starts a private dbus-daemon on a socket in the sandbox. With --nofork it stays the child
  // whose pid is in daemon_, which TearDown needs to stop it and wait for it. The variable set
  // last leads open_session and the peers' tools to this bus.
  void SetUp() override {
    address_ = "unix:path=" + sandbox_.dir() + "/bus";
    daemon_ = fork();
    if (daemon_ == 0) {
      std::string arg = "--address=" + address_;
      freopen("/dev/null", "w", stderr);
      execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", arg.c_str(),
             static_cast<char*>(nullptr));
      // Reached only if the daemon could not be started. _exit ends the child at once, without
      // running the rest of the tests a second time or flushing buffers copied from the parent.
      _exit(127);
    }
    // Until it accepts, for 30 s at the most (a busy machine).
    for (int i = 0; i < 3000 && !qvotest::accepts(sandbox_.dir() + "/bus"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    kill(daemon_, SIGTERM);
    waitpid(daemon_, nullptr, 0);
  }
  bool open(Connection& c) {
    // An open socket is not enough: the name arrives with the answer to Hello, and the tests need
    // it as the destination for their peers.
    return c.open_session() && pump(c, [&] { return !c.unique_name().empty(); });
  }
  // A peer's command line, run while the connection is served; what it printed.
  std::string run(Connection& c, const std::string& command) {
    // The peer waits for an answer that only this thread can give, so its command runs in another
    // one while pump serves the connection. Run here directly, each would wait for the other.
    auto done = std::async(std::launch::async, [command] { return qvotest::output_of(command); });
    pump(
        c, [&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 10000);
    return done.get();
  }

  qvotest::Sandbox sandbox_;
  std::string address_;
  pid_t daemon_ = -1;
};

// gdbus calls us with a string, a number, a list and a dictionary; it reads
// our answer back.
TEST_F(RealBus, AnswersGdbusAndIsUnderstood) {
  Connection c;
  ASSERT_TRUE(open(c));
  std::string seen;
  // gdbus first asks for the introspection data to learn the argument types, so that call is
  // answered apart and leaves seen alone. Any other call is checked against the expected signature
  // before its arguments are touched by index.
  c.on_call = [&](const Message& m) {
    if (m.is("org.freedesktop.DBus.Introspectable", "Introspect"))
      return c.reply(m, "s",
                     Body()
                         .s("<node><interface name='org.example.T'><method name='Echo'>"
                            "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
                            "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
                            "<arg type='s' direction='out'/><arg type='u' direction='out'/>"
                            "<arg type='b' direction='out'/></method></interface></node>")
                         .data());
    seen = m.signature;
    if (m.signature != "suasa{sv}") return c.error(m, "org.example.Error.Args", "wrong arguments");
    std::string text = m.str(0) + "!";
    for (const Value& v : m.args[2].items) text += v.s;
    const Value& entry = m.args[3].items.at(0);
    c.reply(m, "sub", Body().s(text).u(uint32_t(m.num(1)) + 1).b(entry.items[1].items[0].n == 5).data());
  };
  std::string out =
      run(c, "gdbus call --session --dest " + c.unique_name() +
                 " --object-path /t --method org.example.T.Echo \"'h\u00e9llo'\" 7 \"['a', 'b']\" "
                 "\"{'k': <5>}\"");
  EXPECT_EQ(seen, "suasa{sv}");
  EXPECT_EQ(out, "('h\u00e9llo!ab', uint32 8, true)\n");
  out = run(c,
            "dbus-send --session --print-reply --dest=" + c.unique_name() + " /t org.example.T.Echo int32:1");
  EXPECT_NE(out.find("org.example.Error.Args"), std::string::npos) << out;
  out = run(c, "dbus-send --session --print-reply --dest=" + c.unique_name() +
                   " /t org.freedesktop.DBus.Peer.Ping");
  EXPECT_NE(out.find("method return"), std::string::npos) << out;
  // The machine's id, as the file has it without its newline.
  std::string id;
  if (FILE* f = fopen("/etc/machine-id", "r")) {
    char line[64] = {};
    if (fgets(line, sizeof line, f)) id.assign(line, strcspn(line, "\n"));
    fclose(f);
  }
  out = run(c, "dbus-send --session --print-reply --dest=" + c.unique_name() +
                   " /t org.freedesktop.DBus.Peer.GetMachineId");
  // A machine id has 32 hex digits. If the file gave none of that length, the reply has to be an
  // error that names the missing file.
  if (id.size() == 32) {
    EXPECT_NE(out.find("string \"" + id + "\""), std::string::npos) << out;
  } else {
    EXPECT_NE(out.find("FileNotFound"), std::string::npos) << out;
  }
}

// A match brings the signals it names, from whoever sends them, and no others.
TEST_F(RealBus, TheMatchesBringTheirSignals) {
  Connection c;
  ASSERT_TRUE(open(c));
  std::vector<std::string> heard;
  c.on_signal = [&](const Message& m) {
    // The filter is needed because the bus also sends signals of its own, such as NameAcquired,
    // which would otherwise end up in the list.
    if (m.interface == "org.example.S") heard.push_back(m.member + ":" + (m.args.empty() ? "" : m.str(0)));
  };
  c.add_match("type='signal',interface='org.example.S',member='Wanted'");
  Message ignored;
  // A round trip to the bus, which handles one connection's messages in order. When its error is
  // back, the match added just before is in force, and no signal below can come too early for it.
  ASSERT_FALSE(c.call_wait(method_call(kBus, kBusPath, kBus, "NoSuchMethod"), ignored, 2000));
  EXPECT_EQ(ignored.type, Type::Error) << "the bus's error is taken as the answer";
  // The unwanted signal goes first and its sender has ended before the next one starts. Had it
  // been let through, it would stand ahead of "Wanted:yes" in the list.
  run(c, "dbus-send --session --type=signal /s org.example.S.Other string:no");
  run(c, "dbus-send --session --type=signal /s org.example.S.Wanted string:yes");
  EXPECT_TRUE(pump(c, [&] { return !heard.empty(); }));
  EXPECT_EQ(heard, std::vector<std::string>{"Wanted:yes"});
}

// Two of our own connections through the daemon: a large message, an
// unanswered call given up on, and the second address of a list.
TEST_F(RealBus, LargeMessagesPassAndAnUnansweredCallIsGivenUp) {
  // Nothing listens at the first two addresses, one abstract and one a path, so open must go on to
  // the third.
  setenv(
      "DBUS_SESSION_BUS_ADDRESS",
      ("unix:abstract=" + sandbox_.dir() + "/none;unix:path=" + sandbox_.dir() + "/none;" + address_).c_str(),
      1);
  Connection a, b;
  ASSERT_TRUE(open(a));
  ASSERT_TRUE(open(b));
  std::string big(400 << 10, 'q');
  b.on_call = [&](const Message& m) {
    if (m.member == "Echo") b.reply(m, "s", Body().s(m.str(0)).data());
    // Silent leaves the call unanswered.
  };
  Message echo = method_call(b.unique_name(), "/b", "org.example.B", "Echo");
  echo.signature = "s";
  echo.body = Body().s(big).data();
  std::string got;
  // A reply of another shape sets "?", so that the wait below ends at once and the comparison
  // fails, instead of running through all its rounds.
  a.call(echo, [&](const Message& r) { got = r.signature == "s" ? r.str(0) : "?"; });
  // Both ends live in this one thread and have to be served in turn, since a large message passes
  // in pieces that one side writes and the other reads. With 10 ms for each poll, 500 rounds last
  // about 10 s at the most.
  auto both = [&] {
    for (Connection* c : {&a, &b}) {
      pollfd p{c->fd(), c->events(), 0};
      poll(&p, 1, 10);
      c->process();
    }
    return !got.empty();
  };
  for (int k = 0; k < 500 && !both(); ++k) {
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_EQ(got, big);

  Message reply;
  auto start = std::chrono::steady_clock::now();
  // A call without an answer must use up its 300 ms, return false and leave the connection open,
  // as giving up on one call says nothing about the bus.
  EXPECT_FALSE(a.call_wait(method_call(b.unique_name(), "/b", "org.example.B", "Silent"), reply, 300));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_TRUE(a.is_open());
}

}  // namespace
