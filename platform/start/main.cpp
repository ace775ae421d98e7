// main() of a program with windows: chooses the driver from the bootstrap list,
// as SDL_VIDEODRIVER does for SDL, and runs WinMain on it. The programs
// themselves read neither the command line nor the environment.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver/drivers.h"
#include "kernel/runtime.h"
#include "platform/headless.h"
#include "platform/usage.h"

namespace {

std::string g_no_display;  // why no desktop can be opened

bool cannot_open(const qvo::drv::Sink&) {
  std::fprintf(stderr, "%s: cannot open the display: %s\n", qvo::program_name().c_str(),
               g_no_display.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (qvo::answer_usage(argc, argv)) return 0;
  std::string program = qvo::base_name(argv[0]);
  qvo::drv::Choice choice = qvo::drv::choose_driver();
  if (choice.unknown) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), choice.why.c_str());
    return 2;
  }
  const qvo::drv::Entry* entry = choice.entry;
  if (!entry) {
    // A program that never shows anything still runs; one that does is told why it cannot.
    g_no_display = choice.why;
    qvo::drv::Driver none;
    none.name = "none";
    none.open = cannot_open;
    qvo::install_driver(none);
    return qvo::run(WinMain, program, 1, &qvo::display_part());
  }
  if (!choice.why.empty()) std::fprintf(stderr, "%s: %s\n", program.c_str(), choice.why.c_str());
  bool headless = entry->driver().name == std::string("headless");
  if (headless) {
    // The script stops a run before the program starts when it is malformed.
    qvo::headless::Script script;
    std::string error;
    if (const char* path = std::getenv("QVO_SCRIPT");
        path && *path && !qvo::headless::load(path, &script, &error)) {
      std::fprintf(stderr, "%s: %s\n", program.c_str(), error.c_str());
      return 2;
    }
    qvo::headless::use(std::move(script));
  }
  qvo::install_driver(entry->driver(), &entry->sound());
  int code = qvo::run(WinMain, program, 1, &qvo::display_part());
  // A headless run is a check: what the program still held fails it.
  return headless && !qvo::last_leaks().empty() ? 3 : code;
}
