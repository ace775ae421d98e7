// Input for the Wayland end-to-end tests, given as a person gives it, through
// what each compositor offers a remote or virtual device: the wlroots virtual
// pointer (sway; keys come from wtype there), KWin's fake input, and mutter's
// RemoteDesktop session on the session bus. One long-lived client per desktop:
// short-lived virtual pointers crash sway 1.7 while other clients are up.
//
// One command a line on stdin, answered "ok" (or "error: why") on stdout once
// the compositor has it:
//   moveto X Y        the pointer to a point of the output
//   move DX DY        the pointer by so much
//   click BUTTON      press and release of left, middle or right
//   key CODE          press and release of an evdev key code
//   hold CODE         a press of an evdev key code, let go with the next key
//   type TEXT MS      the letters, digits and spaces of TEXT, MS apart
//
// Started with the argument "keyboard", it is a keyboard that comes now (a
// second one, as a remote or on-screen keyboard comes): on mutter a session of
// its own with no screen cast, whose first key is the caller's.
#include <linux/input-event-codes.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "fake-input-client-protocol.h"
#include "virtual-pointer-client-protocol.h"

namespace {

// Milliseconds of the monotonic clock cut to 32 bits, so 12 s and 345678901 ns give 12345. The
// value wraps after about 49.7 days; Wayland event times are 32-bit milliseconds with no fixed
// starting point.
uint32_t now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint32_t(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

// Splits the delay because nanosleep rejects a nanosecond part of a full second or more: 1250 ms
// becomes 1 s and 250000000 ns. A signal ends the sleep early, and the rest is not made up.
void sleep_ms(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Looks codes up in tables because evdev numbers keys by their place on the keyboard, not by the
// alphabet: KEY_A is 30, KEY_B is 48. Anything else, capitals included, gives -1, since no Shift
// is pressed here.
int evdev_key(char c) {
  static const int letters[26] = {KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I,
                                  KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R,
                                  KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  static const int digits[10] = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
  if (c >= 'a' && c <= 'z') return letters[c - 'a'];
  if (c >= '0' && c <= '9') return digits[c - '0'];
  if (c == ' ') return KEY_SPACE;
  return -1;
}

int evdev_button(const std::string& name) {
  if (name == "left") return BTN_LEFT;
  if (name == "middle") return BTN_MIDDLE;
  if (name == "right") return BTN_RIGHT;
  return -1;
}

// What each way in can do; an empty answer is success.
class Device {
 public:
  // Virtual because main() deletes the Wayland devices through a Device pointer.
  virtual ~Device() = default;
  virtual std::string move_to(double x, double y) = 0;
  virtual std::string move_by(double dx, double dy) = 0;
  virtual std::string button(int code, bool down) = 0;
  // A refusal by default: a device that does not override it fails "key", "hold" and "type" with
  // this text, while the pointer commands still work.
  virtual std::string key(int, bool) { return "this compositor's keys come from wtype"; }
};

// ---------------------------------------------------------------- Wayland

struct Globals {
  wl_seat* seat = nullptr;
  wl_output* output = nullptr;
  zwlr_virtual_pointer_manager_v1* pointers = nullptr;
  org_kde_kwin_fake_input* fake = nullptr;
  // Zero until output_mode has reported the current mode; Wlroots::move_to refuses to work without
  // a size.
  int32_t width = 0, height = 0;
};

// At the bound version 1 an output sends only its geometry and modes. The table still fills every
// slot, because libwayland aborts on an event whose handler is null.
void output_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                     int32_t) {}
void output_mode(void* data, wl_output*, uint32_t flags, int32_t w, int32_t h, int32_t) {
  auto* g = static_cast<Globals*>(data);
  // An output may announce several modes; only the one flagged as current gives the size.
  if (flags & WL_OUTPUT_MODE_CURRENT) g->width = w, g->height = h;
}
void output_done(void*, wl_output*) {}
void output_scale(void*, wl_output*, int32_t) {}
void output_text(void*, wl_output*, const char*) {}
const wl_output_listener output_listener = {output_geometry, output_mode, output_done,
                                            output_scale,    output_text, output_text};

// Runs once for each global the compositor announces and binds those of use. The first seat and
// the first output are kept and later ones passed over, so with several outputs the size is that
// of the first one announced.
void global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
  auto* g = static_cast<Globals*>(data);
  if (!std::strcmp(interface, wl_seat_interface.name) && !g->seat) {
    g->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (!std::strcmp(interface, wl_output_interface.name) && !g->output) {
    g->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 1));
    wl_output_add_listener(g->output, &output_listener, g);
  } else if (!std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name)) {
    g->pointers = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  } else if (!std::strcmp(interface, org_kde_kwin_fake_input_interface.name) && version >= 4) {
    // Version 4 is the one that brought the keyboard request Kde::key sends; an older fake input
    // is left unbound, and main() then goes on to mutter.
    g->fake = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
  }
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {global, global_remove};

class Wlroots : public Device {
 public:
  // Copies the globals, so the output size is the one known at construction: the registry and mode
  // events must have been handled before. The one virtual pointer made here serves every later
  // command.
  Wlroots(wl_display* d, const Globals& g)
      : display_(d),
        g_(g),
        pointer_(zwlr_virtual_pointer_manager_v1_create_virtual_pointer(g.pointers, g.seat)) {}
  std::string move_to(double x, double y) override {
    if (g_.width <= 0 || g_.height <= 0) return "no output size";
    // The position is sent as a fraction of the given extent: x 640 with width 1280 means halfway
    // across. Fractions of a pixel are cut off by the conversion to whole numbers.
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), uint32_t(x), uint32_t(y), uint32_t(g_.width),
                                            uint32_t(g_.height));
    return frame();
  }
  std::string move_by(double dx, double dy) override {
    zwlr_virtual_pointer_v1_motion(pointer_, now_ms(), wl_fixed_from_double(dx), wl_fixed_from_double(dy));
    return frame();
  }
  std::string button(int code, bool down) override {
    zwlr_virtual_pointer_v1_button(pointer_, now_ms(), uint32_t(code),
                                   down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    return frame();
  }

 private:
  // Ends the group of pointer events, which the compositor then takes as one, and waits for a
  // round trip. Requests are handled in order, so once it returns the compositor has had the
  // input, and "ok" can be answered.
  std::string frame() {
    zwlr_virtual_pointer_v1_frame(pointer_);
    return wl_display_roundtrip(display_) < 0 ? "the compositor went away" : "";
  }
  wl_display* display_;
  Globals g_;
  zwlr_virtual_pointer_v1* pointer_;
};

class Kde : public Device {
 public:
  // Authentication is asked for in the constructor so that it goes out before any input request on
  // this object.
  Kde(wl_display* d, const Globals& g) : display_(d), fake_(g.fake) {
    org_kde_kwin_fake_input_authenticate(fake_, "qvosaver tests", "input as a person gives it");
  }
  std::string move_to(double x, double y) override {
    // Takes the point itself in 24.8 fixed point, not a fraction of an extent, so no output size
    // is needed here.
    org_kde_kwin_fake_input_pointer_motion_absolute(fake_, wl_fixed_from_double(x), wl_fixed_from_double(y));
    return sync();
  }
  std::string move_by(double dx, double dy) override {
    org_kde_kwin_fake_input_pointer_motion(fake_, wl_fixed_from_double(dx), wl_fixed_from_double(dy));
    return sync();
  }
  std::string button(int code, bool down) override {
    org_kde_kwin_fake_input_button(fake_, uint32_t(code),
                                   down ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    return sync();
  }
  std::string key(int code, bool down) override {
    org_kde_kwin_fake_input_keyboard_key(fake_, uint32_t(code), down ? 1 : 0);
    return sync();
  }

 private:
  // Fake input has no frame request to group events; the round trip alone flushes the request and
  // waits until it has been handled.
  std::string sync() { return wl_display_roundtrip(display_) < 0 ? "the compositor went away" : ""; }
  wl_display* display_;
  org_kde_kwin_fake_input* fake_;
};

// ---------------------------------------------------------------- mutter

class Mutter : public Device {
 public:
  ~Mutter() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }
  std::string open(bool keyboard_only = false) {
    if (sd_bus_open_user(&bus_) < 0) return "no session bus";
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_method(bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                               "org.gnome.Mutter.RemoteDesktop", "CreateSession", &error, &reply, "");
    std::string why = failed(r, error);
    if (!why.empty()) return why;
    const char* path = nullptr;
    sd_bus_message_read(reply, "o", &path);
    session_ = path ? path : "";
    sd_bus_message_unref(reply);
    if (!keyboard_only) cast();  // optional: without PipeWire there is no absolute motion, nor a picture
    why = call("Start", "");
    if (!why.empty() || keyboard_only) return why;
    for (int i = 0; i < 100 && !stream_.empty() && node_ == 0; i++) {
      sd_bus_process(bus_, nullptr);
      sd_bus_wait(bus_, 50000);
    }
    // The first event of a fresh session can be lost: spend it on a key that types nothing.
    key(KEY_LEFTSHIFT, true);
    return key(KEY_LEFTSHIFT, false);
  }
  // The PipeWire node of the screen cast, or 0.
  uint32_t node() const { return node_; }
  std::string move_to(double x, double y) override {
    if (node_) return call("NotifyPointerMotionAbsolute", "sdd", stream_.c_str(), x, y);
    // Without a screen cast there is no absolute motion: to the corner, then on.
    std::string why = call("NotifyPointerMotionRelative", "dd", -100000.0, -100000.0);
    return why.empty() ? move_by(x, y) : why;
  }
  std::string move_by(double dx, double dy) override {
    return call("NotifyPointerMotionRelative", "dd", dx, dy);
  }
  std::string button(int code, bool down) override {
    return call("NotifyPointerButton", "ib", code, int(down));
  }
  std::string key(int code, bool down) override {
    return call("NotifyKeyboardKeycode", "ub", code, int(down));
  }

 private:
  static std::string failed(int r, sd_bus_error& error) {
    std::string why = r < 0 ? (error.message ? error.message : std::strerror(-r)) : "";
    sd_bus_error_free(&error);
    return why;
  }
  template <typename... A>
  std::string call(const char* method, const char* types, A... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r =
        sd_bus_call_method(bus_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(),
                           "org.gnome.Mutter.RemoteDesktop.Session", method, &error, nullptr, types, args...);
    return failed(r, error);
  }
  // A screen cast of the monitor, tied to the input session.
  void cast() {
    char* id = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_get_property_string(bus_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(),
                                   "org.gnome.Mutter.RemoteDesktop.Session", "SessionId", &error, &id) < 0) {
      sd_bus_error_free(&error);
      return;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.gnome.Mutter.ScreenCast", "/org/gnome/Mutter/ScreenCast",
                               "org.gnome.Mutter.ScreenCast", "CreateSession", &error, &reply, "a{sv}", 1,
                               "remote-desktop-session-id", "s", id);
    std::free(id);
    const char* path = nullptr;
    if (r < 0 || sd_bus_message_read(reply, "o", &path) < 0) {
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      return;
    }
    std::string cast = path;
    sd_bus_message_unref(reply);
    reply = nullptr;
    // The primary monitor, or with an extent named, the area of all of them.
    if (area_w > 0 && area_h > 0)
      r = sd_bus_call_method(bus_, "org.gnome.Mutter.ScreenCast", cast.c_str(),
                             "org.gnome.Mutter.ScreenCast.Session", "RecordArea", &error, &reply, "iiiia{sv}",
                             0, 0, area_w, area_h, 0);
    else
      r = sd_bus_call_method(bus_, "org.gnome.Mutter.ScreenCast", cast.c_str(),
                             "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor", &error, &reply, "sa{sv}",
                             "", 0);
    if (r < 0 || sd_bus_message_read(reply, "o", &path) < 0) {
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
      return;
    }
    stream_ = path;
    sd_bus_message_unref(reply);
    sd_bus_match_signal(
        bus_, nullptr, "org.gnome.Mutter.ScreenCast", stream_.c_str(), "org.gnome.Mutter.ScreenCast.Stream",
        "PipeWireStreamAdded",
        [](sd_bus_message* m, void* self, sd_bus_error*) {
          sd_bus_message_read(m, "u", &static_cast<Mutter*>(self)->node_);
          return 0;
        },
        this);
  }

 public:
  int area_w = 0, area_h = 0;

 private:
  sd_bus* bus_ = nullptr;
  std::string session_, stream_;
  uint32_t node_ = 0;
};

std::string run(Device& device, const std::string& line) {
  static int held = 0;  // a modifier that "hold" pressed
  std::istringstream in(line);
  std::string command;
  in >> command;
  if (command == "moveto" || command == "move") {
    double x = 0, y = 0;
    if (!(in >> x >> y)) return "two numbers wanted";
    return command == "moveto" ? device.move_to(x, y) : device.move_by(x, y);
  }
  if (command == "click" || command == "press" || command == "release") {
    std::string name;
    in >> name;
    int code = evdev_button(name);
    if (code < 0) return "no such button";
    if (command != "click") return device.button(code, command == "press");
    std::string why = device.button(code, true);
    return why.empty() ? device.button(code, false) : why;
  }
  if (command == "key") {
    int code = 0;
    if (!(in >> code)) return "a key code wanted";
    std::string why = device.key(code, true);
    if (why.empty()) why = device.key(code, false);
    if (held && why.empty()) why = device.key(held, false);
    held = 0;
    return why;
  }
  if (command == "hold") {
    if (!(in >> held)) return "a key code wanted";
    return device.key(held, true);
  }
  if (command == "type") {
    std::string text;
    int ms = 0;
    if (!(in >> text >> ms)) return "text and a delay wanted";
    for (char& c : text) {
      if (c == '_') c = ' ';
      int code = evdev_key(c);
      if (code < 0) return std::string("cannot type ") + c;
      std::string why = device.key(code, true);
      if (why.empty()) why = device.key(code, false);
      if (!why.empty()) return why;
      sleep_ms(ms);
    }
    return "";
  }
  return "unknown command " + command;
}

}  // namespace

// An argument WxH names the extent of all the outputs together, which absolute
// motion spans (wlroots tells no output's place on wl_output).
int main(int argc, char** argv) {
  Globals g;
  int extent_w = 0, extent_h = 0;
  bool keyboard_only = argc > 1 && std::string(argv[1]) == "keyboard";
  if (argc > 1 && !keyboard_only) std::sscanf(argv[1], "%dx%d", &extent_w, &extent_h);
  wl_display* display = wl_display_connect(nullptr);
  Device* device = nullptr;
  Mutter mutter;
  if (display) {
    wl_registry_add_listener(wl_display_get_registry(display), &registry_listener, &g);
    wl_display_roundtrip(display);
    wl_display_roundtrip(display);
    if (extent_w > 0 && extent_h > 0) g.width = extent_w, g.height = extent_h;
  }
  std::unique_ptr<Device> owned;
  if (display && g.pointers && g.seat) {
    owned = std::make_unique<Wlroots>(display, g);
  } else if (display && g.fake) {
    owned = std::make_unique<Kde>(display, g);
  } else {
    mutter.area_w = extent_w, mutter.area_h = extent_h;
    std::string why = mutter.open(keyboard_only);
    if (!why.empty()) {
      std::printf("error: no way to give input here (%s)\n", why.c_str());
      std::fflush(stdout);
      if (display) wl_display_disconnect(display);
      return 1;
    }
    device = &mutter;
    if (mutter.node()) std::printf("stream %u\n", mutter.node());
  }
  if (owned) device = owned.get();
  if (display) wl_display_roundtrip(display);
  std::printf("ok\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string why = run(*device, line);
    if (why.empty()) {
      std::printf("ok\n");
    } else {
      std::printf("error: %s\n", why.c_str());
    }
    std::fflush(stdout);
  }
  owned.reset();
  if (display) wl_display_disconnect(display);
  return 0;
}
