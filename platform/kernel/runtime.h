// The registry of the layer's parts, made per run, and the start and end of a
// program run.
//
// A Runtime holds every part of the layer's state: the installed driver, the
// handle table, the window manager, the profile held in memory, the caches of
// drawing and sound. Each part keeps its state in a struct of its own, which
// runtime().get<T>() makes on first use. run() makes a fresh Runtime and
// destroys it at its end, so a second run in one process starts exactly as the
// first did; outside a run (tests of the core, tools) one is made on first use
// and lasts. A driver's state lives from its open to its close, the program's
// embedded resources with the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/driver.h"
#include "platform/windows.h"

namespace qvo {

using WinMainFn = int (*)(HINSTANCE, HINSTANCE, LPSTR, int);

class Runtime {
 public:
  Runtime() = default;
  ~Runtime();  // the parts go in the reverse of the order they came
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // This runtime's T, made on first use.
  template <class T>
  T& get() {
    size_t slot = slot_of<T>();
    if (slot < parts_.size() && parts_[slot].object) return *static_cast<T*>(parts_[slot].object);
    return *static_cast<T*>(keep(slot, new T(), [](void* p) { delete static_cast<T*>(p); }));
  }
  // Destroys this runtime's T, if it has one; the next get makes a new one.
  template <class T>
  void drop() {
    drop_slot(slot_of<T>());
  }

  size_t parts() const { return order_.size(); }  // how many parts it holds

  // The runtime in use; the one of the run going on.
  static Runtime& current();

  // Makes a fresh runtime the one in use while it lives, with the driver and
  // sound device of the one it replaces installed.
  class Scope {
   public:
    Scope();
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Runtime& runtime() { return *fresh_; }

   private:
    Runtime* outer_;
    Runtime* fresh_;
  };

 private:
  struct Part {
    void* object = nullptr;
    void (*destroy)(void*) = nullptr;
  };
  template <class T>
  static size_t slot_of() {
    static const size_t slot = next_slot();
    return slot;
  }
  static size_t next_slot();
  void* keep(size_t slot, void* object, void (*destroy)(void*));
  void drop_slot(size_t slot);

  std::vector<Part> parts_;    // by slot
  std::vector<size_t> order_;  // the slots in the order their parts were made
};

inline Runtime& runtime() { return Runtime::current(); }

const drv::Driver& driver();
// The driver with its display open: opened on first use, so a program that never
// shows anything (qvomod) never needs a display. Exits with 1 when it cannot open.
const drv::Driver& display();
// Installs a driver and the sound device for the next run, with harmless
// defaults for what they leave empty (no sound device: nothing plays).
void install_driver(const drv::Driver& d, const drv::Sound* sound = nullptr);
const drv::Sound& sound_device();

// The layer's clock: the driver's monotonic milliseconds, or, while a loop paces
// itself by the millisecond (timeWaitPast), that loop's own step: up to a frame
// ahead of the driver's, or behind it after a late wake until the steps that
// fell due meanwhile are taken. Never goes back.
uint64_t now_ms();
// now_ms() reads t, without asking the driver, until the loop's next step or
// its end (end_pacing); t is never less than what now_ms() read before.
void pace_to(uint64_t t);
// The paced loop is over (the program waits for input): the driver's clock
// again, or the last step while that is still ahead of it.
void end_pacing();

// The running program's name, for the layer's own lines on stderr.
const std::string& program_name();
// A program's name as main() is given it: the last part of its path.
inline std::string base_name(const char* argv0) {
  std::string name = argv0;
  if (size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  return name;
}

struct DisplayPart;
// Starts the layer on the installed driver, runs winMain and ends the layer:
// the exit code, or 1 when the display cannot be opened. A program with windows
// names the display part (display_part()); one without (qvomod) runs on the
// kernel alone.
int run(WinMainFn winMain, const std::string& programName, int nCmdShow, const DisplayPart* part = nullptr);

// True once after SIGTERM, SIGINT or SIGHUP came during the run: the program is
// to end as Close ends it. A second such signal ends the process at once.
bool take_end_signal();

// At every wait for input: about once a second, the run's lock files are
// checked and taken again where someone removed them.
void keep_lock();

// The last run's leak report: one line per kind still held ("2 brush"), empty when clean.
const std::vector<std::string>& last_leaks();

// The window manager's side of a run (platform/user).
void user_start();                               // the built-in window classes
void user_deliver_event(const drv::Event& e);    // the driver's sink
void user_end();                                 // destroy what the program left, silently
void user_leaks(std::vector<std::string>& out);  // timers, hooks, procedure instances
void user_end_step();                            // the next step of ending on a signal

// The display part of the layer (windows, drawing, the session, the drivers)
// joins a run through this table, which the program's main() hands to run(): a
// program without windows (qvomod) links the kernel alone and none of the
// display libraries.
struct DisplayPart {
  void (*start)() = nullptr;  // before WinMain: a clean window manager, the stock objects
  void (*deliver)(const drv::Event& e) = nullptr;
  drv::Watch (*watch)() = nullptr;  // the session bus, for the driver's poll
  bool (*serve)(bool ready) = nullptr;
  bool (*desktop)(drv::Desktop what, bool on) = nullptr;
  bool (*idle)(drv::IdleFact fact, int64_t at) = nullptr;
  drv::IdleTimes (*idle_times)() = nullptr;
  dbus::Connection* (*bus)(uint32_t* generation) = nullptr;
  void (*bus_signals)(void (*handler)(const dbus::Message& m)) = nullptr;
  void (*opened)(const drv::Driver& d, const drv::Sink& sink) = nullptr;  // the display is open
  void (*leaks)(std::vector<std::string>& out) = nullptr;
  void (*end)() = nullptr;  // before the display closes
};
const DisplayPart& display_part();  // platform/user/run.cpp

}  // namespace qvo
