// The window manager's part of a run: a clean start, the driver's events, the
// report of what the program left behind, and the clean-up after it.
#include "kernel/runtime.h"
#include "user/wm.h"

namespace qvo {

void user_reset() {
  user::state() = user::State{};
  user::register_builtin_classes();
  user::register_dialog_classes();
}

void user_deliver_event(const drv::Event& e) { user::state().events.push_back(e); }

void user_leaks(std::vector<std::string>& out) {
  user::State& st = user::state();
  if (!st.timers.empty()) out.push_back(std::to_string(st.timers.size()) + " timer");
  if (!st.hooks.empty()) out.push_back(std::to_string(st.hooks.size()) + " hook");
  if (!st.instances.empty()) out.push_back(std::to_string(st.instances.size()) + " procedure instance");
}

void user_end() {
  // The program has returned: take its windows down without calling it again.
  user::State& st = user::state();
  for (HWND h : st.toplevels) {
    if (user::Window* w = user::window(h); w && w->drvId) driver().destroy_window(w->drvId);
  }
  st = user::State{};
}

}  // namespace qvo
