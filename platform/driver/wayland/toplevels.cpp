// Other programs' windows, while a show is on: a window that appears is the
// desktop's activation moving, as a new window takes it on every other
// desktop. A compositor whose show keeps the keyboard to itself (sway's
// exclusive overlay) tells of it only through its list of toplevels
// (wlr-foreign-toplevel-management). Listened to during a show alone, so that
// the icon never wakes for a window that comes or goes.
#include <algorithm>

#include "driver/wayland/wayland.h"

namespace qvo::drv::wl {
namespace {

void handle_title(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void handle_app_id(void*, zwlr_foreign_toplevel_handle_v1*, const char*) {}
void handle_output(void*, zwlr_foreign_toplevel_handle_v1*, wl_output*) {}
void handle_state(void*, zwlr_foreign_toplevel_handle_v1*, wl_array*) {}
void handle_done(void*, zwlr_foreign_toplevel_handle_v1*) {}
void handle_parent(void*, zwlr_foreign_toplevel_handle_v1*, zwlr_foreign_toplevel_handle_v1*) {}

void forget(zwlr_foreign_toplevel_handle_v1* h) {
  auto& all = st().toplevels;
  all.erase(std::remove(all.begin(), all.end(), h), all.end());
  zwlr_foreign_toplevel_handle_v1_destroy(h);
}

void handle_closed(void*, zwlr_foreign_toplevel_handle_v1* h) { forget(h); }

const zwlr_foreign_toplevel_handle_v1_listener kHandleListener = {handle_title,  handle_app_id, handle_output,
                                                                  handle_output, handle_state,  handle_done,
                                                                  handle_closed, handle_parent};

void toplevel(void*, zwlr_foreign_toplevel_manager_v1*, zwlr_foreign_toplevel_handle_v1* h) {
  State& s = st();
  if (!s.toplevel_manager) {
    // Announced after we asked the list to stop.
    zwlr_foreign_toplevel_handle_v1_destroy(h);
    return;
  }
  zwlr_foreign_toplevel_handle_v1_add_listener(h, &kHandleListener, nullptr);
  s.toplevels.push_back(h);
  // The windows there when the show began are announced first; any after that is new.
  if (!s.toplevels_known) return;
  Event e;
  e.kind = EventKind::OtherActivated;
  post(e);
}

void finished(void*, zwlr_foreign_toplevel_manager_v1* m) { zwlr_foreign_toplevel_manager_v1_destroy(m); }

const zwlr_foreign_toplevel_manager_v1_listener kManagerListener = {toplevel, finished};

}  // namespace

void watch_toplevels(bool on) {
  State& s = st();
  if (on == (s.toplevel_manager != nullptr) || !s.toplevel_manager_name) return;
  if (on) {
    s.toplevel_manager = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
        s.registry, s.toplevel_manager_name, &zwlr_foreign_toplevel_manager_v1_interface, 1));
    zwlr_foreign_toplevel_manager_v1_add_listener(s.toplevel_manager, &kManagerListener, nullptr);
    s.toplevels_known = false;
    return;
  }
  // The compositor ends the list with finished, which lets the manager go.
  zwlr_foreign_toplevel_manager_v1_stop(s.toplevel_manager);
  s.toplevel_manager = nullptr;
  while (!s.toplevels.empty()) forget(s.toplevels.back());
}

void toplevels_known() { st().toplevels_known = st().toplevel_manager != nullptr; }

}  // namespace qvo::drv::wl
