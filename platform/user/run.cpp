// The window manager's part of a run: a clean start, the driver's events, the
// report of what the program left behind, and the clean-up after it.
#include <algorithm>

#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "session/session.h"
#include "user/wm.h"

namespace qvo {
namespace {

// Ending on a signal.
struct Ending {
  bool on = false;
  std::vector<HWND> sent;  // the windows already told to go
};
Ending& ending() { return runtime().get<Ending>(); }

bool first_time(HWND h) {
  std::vector<HWND>& sent = ending().sent;
  if (std::find(sent.begin(), sent.end(), h) != sent.end()) return false;
  sent.push_back(h);
  return true;
}

}  // namespace

void user_start() {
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

// Ending on a signal, as Close ends the program: the open dialogs are ended and
// a show is closed, each nested loop unwinds, and then the main window is closed
// the way its system menu closes it, so the program saves and exits as usual.
// Called whenever the queue has run dry.
void user_end_step() {
  if (take_end_signal()) ending().on = true;
  if (!ending().on) return;
  user::State& st = user::state();
  if (st.menu) user::close_menu();
  std::vector<HWND> dialogs, shows;
  for (HWND h : st.toplevels) {
    user::Window* w = user::window(h);
    if (!w || w->destroying) continue;
    if (w->className == "#32770") dialogs.push_back(h);
    if (w->kind == drv::WindowKind::Blank) shows.push_back(h);
  }
  for (HWND h : dialogs) EndDialog(h, IDCANCEL);
  if (!shows.empty()) {
    for (HWND h : shows) {
      if (first_time(h)) PostMessage(h, WM_CLOSE, 0, 0);
    }
    return;  // the show's loop ends first: it runs inside the others
  }
  if (!dialogs.empty()) {
    // An ended dialog's loop sees it only once it retrieves a message.
    for (HWND h : dialogs) {
      if (first_time(h)) PostMessage(h, WM_NULL, 0, 0);
    }
    return;
  }
  if (st.mainWindow && user::window(st.mainWindow)) {
    if (first_time(st.mainWindow)) PostMessage(st.mainWindow, WM_SYSCOMMAND, SC_CLOSE, 0);
  } else if (first_time(0)) {
    PostQuitMessage(0);
  }
}

void user_end() {
  // The program has returned: take its windows down without calling it again.
  user::State& st = user::state();
  for (HWND h : st.toplevels) {
    if (user::Window* w = user::window(h); w && w->drvId) driver().destroy_window(w->drvId);
  }
  st = user::State{};
}

namespace {

void start() {
  user_start();
  gdi::init_stock_objects();
  gdi::set_system_font_dpi(96);  // until the display says otherwise
}

void opened(const drv::Driver& d, const drv::Sink& sink) {
  gdi::set_system_font_dpi(d.dpi());
  session::attach(d, sink);
}

void end() {
  user_end();
  session::detach();
}

}  // namespace

const DisplayPart& display_part() {
  static constexpr DisplayPart kPart{start,
                                     user_deliver_event,
                                     session::watch,
                                     session::serve,
                                     session::desktop,
                                     session::idle,
                                     session::idle_times,
                                     session::bus_connection,
                                     session::bus_signals,
                                     opened,
                                     user_leaks,
                                     end};
  return kPart;
}

}  // namespace qvo
