// The programs' main(): chooses the driver, as SDL_VIDEODRIVER does for SDL, and
// runs WinMain on it. The programs themselves read neither the command line nor
// the environment.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/runtime.h"
#include "platform/headless.h"

namespace {

bool wayland_socket() {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return false;
  std::string path = name;
  if (path[0] != '/') {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || !*dir) return false;
    path = std::string(dir) + "/" + path;
  }
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  std::string program = qvo::base_name(argv[0]);

  const char* choice = std::getenv("QVO_DRIVER");
  // A Wayland session gets the native driver, which sees the whole desktop's
  // input; Xwayland stays for whoever asks for x11, and for a WAYLAND_DISPLAY
  // that names no compositor.
  bool native = qvo::drv::wayland_driver() && wayland_socket();
  std::string name = choice && *choice ? choice : native ? "wayland" : "x11";
  if (name == "headless") {
    qvo::headless::Script script;
    if (const char* path = std::getenv("QVO_SCRIPT"); path && *path) {
      std::ifstream in(path, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "%s: cannot read the script %s\n", program.c_str(), path);
        return 2;
      }
      std::stringstream text;
      text << in.rdbuf();
      std::string error;
      auto parsed = qvo::headless::parse(text.str(), &error);
      if (!parsed) {
        std::fprintf(stderr, "%s: %s: %s\n", program.c_str(), path, error.c_str());
        return 2;
      }
      script = std::move(*parsed);
    }
    qvo::headless::use(std::move(script));
    int code = qvo::run(WinMain, program, 1);
    return qvo::last_leaks().empty() ? code : 3;
  }
  if (name == "x11") {
    if (const qvo::drv::Driver* x11 = qvo::drv::x11_driver()) {
      qvo::install_driver(*x11);
    } else {
      // A program that never shows anything still runs; one that does is told why it cannot.
      qvo::drv::Driver none;
      none.name = "x11";
      none.open = [](const qvo::drv::Sink&) {
        std::fprintf(
            stderr, "%s: cannot open the display: this build lacks the X11 driver; set QVO_DRIVER=headless\n",
            qvo::program_name().c_str());
        return false;
      };
      qvo::install_driver(none);
    }
    return qvo::run(WinMain, program, 1);
  }
  if (name == "wayland") {
    if (const qvo::drv::Driver* wl = qvo::drv::wayland_driver()) {
      qvo::install_driver(*wl);
      return qvo::run(WinMain, program, 1);
    }
    std::fprintf(stderr, "%s: this build lacks the Wayland driver; set QVO_DRIVER=x11\n", program.c_str());
    return 2;
  }
  std::fprintf(stderr, "%s: unknown driver \"%s\" in QVO_DRIVER (choose wayland, x11 or headless)\n",
               program.c_str(), name.c_str());
  return 2;
}
