// The outputs: where each lies in the compositor's logical space and how many
// pixels it has. The layer's screen is the primary output in pixels, so that a
// 4K output at scale 2 shows the photos at their full resolution; its scale
// sets the desktop's resolution for the system font, as Xft.dpi does on X11.
#include <algorithm>
#include <cmath>

#include "driver/rounding.h"
#include "driver/wayland/wayland.h"

namespace qvo::drv::wl {
namespace {

void geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
              int32_t) {}

void mode(void* data, wl_output*, uint32_t flags, int32_t width, int32_t height, int32_t refresh) {
  if (!(flags & WL_OUTPUT_MODE_CURRENT)) return;
  auto* o = static_cast<Output*>(data);
  o->mode_w = width;
  o->mode_h = height;
  o->refresh_mhz = refresh;
}

void done(void*, wl_output*) { st().outputs_changed = true; }

void scale(void* data, wl_output*, int32_t factor) {
  static_cast<Output*>(data)->scale = std::max(factor, 1);
}

void name(void* data, wl_output*, const char* n) { static_cast<Output*>(data)->label = n ? n : ""; }
void description(void*, wl_output*, const char*) {}

const wl_output_listener kOutputListener = {geometry, mode, done, scale, name, description};

void logical_position(void* data, zxdg_output_v1*, int32_t x, int32_t y) {
  auto* o = static_cast<Output*>(data);
  o->x = x;
  o->y = y;
}

void logical_size(void* data, zxdg_output_v1*, int32_t w, int32_t h) {
  auto* o = static_cast<Output*>(data);
  o->width = w;
  o->height = h;
  o->have_logical = w > 0 && h > 0;
}

void xdg_done(void*, zxdg_output_v1*) { st().outputs_changed = true; }
void xdg_name(void*, zxdg_output_v1*, const char*) {}
void xdg_description(void*, zxdg_output_v1*, const char*) {}

const zxdg_output_v1_listener kXdgOutputListener = {logical_position, logical_size, xdg_done, xdg_name,
                                                    xdg_description};

// Power saving: the monitor counts as off once every output is, as a desktop
// switches them all off together; one left on still shows the show.
void power_mode(void* data, zwlr_output_power_v1*, uint32_t mode) {
  static_cast<Output*>(data)->powered_off = mode == ZWLR_OUTPUT_POWER_V1_MODE_OFF;
  st().power_changed = true;
}
void power_failed(void* data, zwlr_output_power_v1* p) {
  // Another client watches its power already, or the output went: not known.
  auto* o = static_cast<Output*>(data);
  zwlr_output_power_v1_destroy(p);
  o->power = nullptr;
  o->powered_off = false;
  st().power_changed = true;
}
const zwlr_output_power_v1_listener kPowerListener = {power_mode, power_failed};

#ifdef QVO_HAVE_KDE_DPMS
// KWin's: a mode counts where the output supports power saving at all.
void dpms_supported(void* data, org_kde_kwin_dpms*, uint32_t supported) {
  static_cast<Output*>(data)->dpms_supported = supported != 0;
}
void dpms_mode(void* data, org_kde_kwin_dpms*, uint32_t mode) {
  static_cast<Output*>(data)->dpms_mode = mode;
}
void dpms_done(void* data, org_kde_kwin_dpms*) {
  auto* o = static_cast<Output*>(data);
  o->powered_off = o->dpms_supported && o->dpms_mode != ORG_KDE_KWIN_DPMS_MODE_ON;
  st().power_changed = true;
}
const org_kde_kwin_dpms_listener kDpmsListener = {dpms_supported, dpms_mode, dpms_done};
#endif

void watch_power(Output* o) {
  State& s = st();
  if (s.power_manager && !o->power) {
    o->power = zwlr_output_power_manager_v1_get_output_power(s.power_manager, o->output);
    zwlr_output_power_v1_add_listener(o->power, &kPowerListener, o);
  }
#ifdef QVO_HAVE_KDE_DPMS
  if (s.kde_dpms && !o->dpms) {
    o->dpms = org_kde_kwin_dpms_manager_get(s.kde_dpms, o->output);
    org_kde_kwin_dpms_add_listener(o->dpms, &kDpmsListener, o);
  }
#endif
}

void drop(Output* o) {
  if (o->power) zwlr_output_power_v1_destroy(o->power);
#ifdef QVO_HAVE_KDE_DPMS
  if (o->dpms) org_kde_kwin_dpms_release(o->dpms);
#endif
  if (o->xdg) zxdg_output_v1_destroy(o->xdg);
  wl_output_destroy(o->output);
  delete o;
}

void watch_logical(Output* o) {
  State& s = st();
  if (!s.output_manager || o->xdg) return;
  o->xdg = zxdg_output_manager_v1_get_xdg_output(s.output_manager, o->output);
  zxdg_output_v1_add_listener(o->xdg, &kXdgOutputListener, o);
}

// The output's logical size: what xdg-output says, else its pixels over its scale.
void logical(const Output& o, int* w, int* h) {
  if (o.have_logical) {
    *w = o.width;
    *h = o.height;
  } else {
    *w = std::max(o.mode_w / o.scale, 1);
    *h = std::max(o.mode_h / o.scale, 1);
  }
}

}  // namespace

void add_output(wl_registry* r, uint32_t name_, uint32_t version) {
  auto* o = new Output;
  o->name = name_;
  o->output =
      static_cast<wl_output*>(wl_registry_bind(r, name_, &wl_output_interface, std::min(version, 4u)));
  wl_output_add_listener(o->output, &kOutputListener, o);
  st().outputs.push_back(o);
  watch_logical(o);
  watch_power(o);
}

bool remove_output(uint32_t name_) {
  State& s = st();
  auto it = std::find_if(s.outputs.begin(), s.outputs.end(), [&](Output* o) { return o->name == name_; });
  if (it == s.outputs.end()) return false;
  Output* o = *it;
  s.outputs.erase(it);
  // The blank window's backdrop on it goes with it.
  for (Win* w : s.windows) {
    if (w->output == o) w->output = nullptr;
    for (auto& side : w->sides) {
      if (side->output == o) side->output = nullptr;
    }
  }
  if (s.primary == o) s.primary = nullptr;
  drop(o);
  s.outputs_changed = true;
  s.power_changed = true;
  return true;
}

void forget_outputs() {
  for (Output* o : st().outputs) drop(o);
  st().outputs.clear();
}

void output_manager_ready() {
  for (Output* o : st().outputs) watch_logical(o);
}

void power_manager_ready() {
  for (Output* o : st().outputs) watch_power(o);
}

void power_update() {
  State& s = st();
  s.power_changed = false;
  bool off = !s.outputs.empty() &&
             std::all_of(s.outputs.begin(), s.outputs.end(), [](const Output* o) { return o->powered_off; });
  desktop(Desktop::MonitorOff, off || s.power_save);
}

// The primary is the output at the logical origin, as a desktop puts its first
// monitor there; else the first announced.
void choose_primary() {
  State& s = st();
  Output* p = nullptr;
  for (Output* o : s.outputs) {
    if (o->mode_w <= 0) continue;
    if (!p || (o->x == 0 && o->y == 0 && (p->x != 0 || p->y != 0))) p = o;
  }
  int old_w = s.screen_w, old_h = s.screen_h;
  s.primary = p;
  if (!p) {
    // No output yet (a compositor still starting): a screen of some size, to be corrected.
    s.scale = 1;
    if (!s.screen_w) s.screen_w = 1024, s.screen_h = 768;
  } else {
    int lw = 0, lh = 0;
    logical(*p, &lw, &lh);
    // Pixels per logical unit: fractional where xdg-output gives the logical size.
    s.scale = std::max(double(p->mode_w) / lw, 1.0);
    // A rotated output has its mode across: its pixels follow the logical shape.
    bool across = (lw > lh) != (p->mode_w > p->mode_h) && p->mode_w != p->mode_h;
    s.screen_w = across ? p->mode_h : p->mode_w;
    s.screen_h = across ? p->mode_w : p->mode_h;
    s.scale = double(s.screen_w) / lw;
  }
  if (old_w && (old_w != s.screen_w || old_h != s.screen_h)) {
    Event e;
    e.kind = EventKind::ScreenChanged;
    e.rect = Rect{0, 0, s.screen_w, s.screen_h};
    post(e);
  }
}

int dpi() {
  int d = int(round_nearest(96 * st().scale));
  return std::clamp(d, 24, 960);
}

}  // namespace qvo::drv::wl
