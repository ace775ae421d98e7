// The screen-saver policy that is the same on every desktop, above the drivers:
// what counts as activity, the org.freedesktop.ScreenSaver service and who holds
// which inhibition, and the one rule of the desktop's own idle world: its
// inhibitors, lock, blanking and power saving come first; a show only fills
// the time between the idle time and the desktop's own first action, and any
// input ends it at once.
//
// The shape: a driver reports facts (a device's input came, the desktop's idle
// counter went back, its screen saver came on) and carries out requests
// (Driver::ungrab); the session decides what they mean. The core tells the session when a show
// covers the screen and when other programs' activity is watched. The bus has
// no thread of its own: its descriptor joins the driver's one poll through the
// Sink's watch and serve, as every driver with a session bus offers it.
#pragma once

#include <cstdint>

#include "kernel/driver.h"

namespace qvo::session {

// ------------------------------------------------------------ the run

// The display is open: the session reports activity through its sink.
void attach(const drv::Driver& d, const drv::Sink& sink);
// Before the display closes: the service ends and the blanking runs again.
void detach();

// Whether the core watches other programs' activity (a message hook is set):
// the service is offered while it does, so a program with no hook never
// touches the bus.
void watch_activity(bool on);

// Whether a show covers the screen, as GetActive says.
void show(bool on);
bool showing();

// ------------------------------------------------------------ the desktop first

// One of the desktop's own states came or went, as the driver sees it. While
// one holds no show starts: that counts as activity, as an inhibition does,
// and one line a run says why. One that comes during a show ends it at once,
// the keyboard and pointer given up first, so that a locker starting at that
// moment gets them. True when it reported events.
bool desktop(drv::Desktop what, bool on);
bool desktop_holds();  // any of them holds

// A fact of the desktop's idle counter (X11's), as the driver reads it beside
// the devices' own events: the session judges it and reports the activity it
// finds. True when it reported some.
bool idle(drv::IdleFact fact, int64_t at);
drv::IdleTimes idle_times();

// For the driver's poll: what the bus and the desktop's states wait for, and
// their turn after it (ready: poll found the bus's descriptor ready). serve
// is true when it reported activity.
drv::Watch watch();
bool serve(bool ready);

// The messages that stand for other programs' activity when a driver reports
// it to the hook: a key, a button (1 left, 3 right, any other the middle one,
// the wheel among them), a move of the pointer.
uint16_t activity_key();
uint16_t activity_button(int button);
uint16_t activity_motion();

// ------------------------------------------------------------ the bus service

bool inhibited();
// What the bus waits for now (fd -1: nothing), and its turn after the poll
// (ready: poll found its descriptor ready; true when it reported activity):
// the bus's own part of watch and serve.
drv::Watch bus_watch();
bool bus_serve(bool ready);
// The one connection to the session bus a run has, for the drivers too (the
// Sink's bus and bus_signals).
dbus::Connection* bus_connection(uint32_t* generation);
void bus_signals(void (*handler)(const dbus::Message& m));

// ------------------------------------------------------------ activity

// The desktop's idle counter read beside the devices' own events. The counter
// going back means input, or a client that reset it without any (a video
// player's XResetScreenSaver, xdg-screensaver); either way someone is there.
// Where the devices' events are seen too, a reset that none of them explains
// came from such a client.
class IdleResets {
 public:
  // devices: the devices' own events are seen (XInput2 raw events).
  void start(bool devices, int64_t last_input);
  void device_input(int64_t at);
  // At a poll of the counter, with the last input it knows of: true when that
  // is activity to report now.
  bool sample(int64_t last_input);
  // At every wait, once the events read with the last sample have been seen:
  // true when a reset has turned out to be a client's.
  bool settle();
  bool pending() const { return pending_; }  // settle wants to run at once
  int64_t last_input() const { return last_input_; }
  uint64_t poll_period() const;  // how often the counter is worth reading

  // Where the counter says itself when it goes back, nothing is polled: a
  // reset at `at` is judged once the devices' events of that moment have had
  // the time to arrive.
  void reset_seen(int64_t at);
  // At every wait: true when activity is to be reported now (a client's reset,
  // or one of its echoes).
  bool due(int64_t now);
  int64_t next_due() const;  // when due has something to decide; INT64_MAX: nothing

 private:
  bool devices_ = false;
  bool pending_ = false;
  int echoes_ = 0;  // polls at which a client's reset counts once more
  int64_t last_input_ = 0;
  int64_t last_device_ = INT64_MIN / 2;  // long ago
  int64_t reset_at_ = INT64_MAX;         // a reset told of and not yet judged
  int64_t next_echo_ = INT64_MAX;
};

}  // namespace qvo::session
