// The headless driver from C++: an in-memory screen, a virtual clock that moves
// only while the program waits, scripted input and screenshots. The real binaries
// take the same script from the file named by QVO_SCRIPT; the tests run a
// program on it through the harness (platform/testing/harness.h, the tests' library).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows.h"

namespace qvo::headless {

enum class Action : uint8_t {
  Shot,           // text: PNG path
  Key,            // key: virtual key (press and release)
  Type,           // text: characters, one key after another
  Move,           // x, y
  Click,          // button, x, y
  DblClick,       // button, x, y
  Drag,           // button, x, y to x2, y2: pressed, moved there in steps, released
  Wheel,          // button (4 up, 5 down, 6 left, 7 right), x, y: one notch of the wheel
  Activity,       // another program retrieves a key press
  ActivateOther,  // another program takes the activation
  Quit,           // the main window is closed from its system menu
  Call,           // in-process only: fn runs when the clock reaches at; text names it in reports
};

struct Command {
  uint64_t at = 0;  // virtual milliseconds of timeGetTime, from the clock's start onwards (may pass 2^32)
  Action action = Action::Quit;
  int x = 0, y = 0;
  int x2 = 0, y2 = 0;  // Drag: where the button comes up
  int button = 1;      // 1 left, 2 middle, 3 right; for Wheel 4 to 7
  uint16_t key = 0;
  std::vector<uint16_t> held;  // Key: modifiers held down around it ("alt+f4")
  std::string text;
  std::function<void()> fn;
};

struct Script {
  int width = 1024, height = 768;
  uint32_t clock = 0;             // timeGetTime at start
  int64_t calendar = 0;           // time() at start
  int dpi = 96;                   // the desktop's resolution, which sizes the system font
  uint64_t frame_ms = 0;          // a display frame, for loops that pace themselves; 0: none
  std::vector<Command> commands;  // in file order; run in time order
};

// Parses a script; on a malformed line returns nullopt and says "line N: reason".
std::optional<Script> parse(std::string_view text, std::string* error);
std::optional<uint16_t> key_by_name(std::string_view name);

// Gives the headless driver this script for the next run that opens it.
void use(Script script);
bool script_pending();  // use() gave one that no run has opened yet
// Reads and parses a script file; false with "path: line N: reason" (or why it
// cannot be read) in *error.
bool load(const char* path, Script* out, std::string* error);

// The Call commands of the last run that never ran (the program ended first or
// stopped waiting), one line each ("the check at 1500 never ran"), in time order.
std::vector<std::string> unrun_calls();

// How often the last run slept: the waits that moved the virtual clock, each of
// which would be a wakeup on a real display.
uint64_t sleeps();
// How often the last run sent its drawing to the screen (flushes of damage).
uint64_t flushes();
// The clock moves on by ms without a sleep, as when the machine's other work
// keeps a program from waking on time (for a Call to make a wake late).
void stall(uint64_t ms);

// The composed screen as the user would see it (0x00RRGGBB, row-major).
uint32_t pixel(int x, int y);
std::vector<uint32_t> screen();
int screen_width();
int screen_height();
bool save_png(const std::string& path);
// Whether the mouse cursor shows where the pointer is.
bool cursor_visible();

// The sounds the program started, in order (their byte sizes). Each plays for its
// length on the virtual clock, until it ends or is stopped.
std::vector<uint32_t> sounds_played();

}  // namespace qvo::headless
