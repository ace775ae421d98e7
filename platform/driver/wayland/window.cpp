// Top-level windows as Wayland surfaces. The show covers every output as an
// overlay layer surface that has the keyboard to itself, the icon sits on the
// bottom layer like a desktop icon, menus are popups of their owner and the
// rest are toplevels. Where the compositor has no layer shell (GNOME, weston)
// the show is a fullscreen toplevel and the icon a small one. The core draws
// every frame itself, so nothing is decorated by the compositor.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/rounding.h"
#include "driver/utf8.h"
#include "driver/wayland/wayland.h"

namespace qvo::drv::wl {
namespace {

// Two buffers are enough while the compositor lets go of one as it takes the
// next; a third covers a compositor that holds on a frame longer.
constexpr size_t kMaxBuffers = 3;

int logical(int px) { return std::max(1, int(round_nearest(px / st().scale))); }

// ------------------------------------------------------------ buffers

void release(void* data, wl_buffer* buffer);
const wl_buffer_listener kBufferListener = {release};

void drop_buffers(Win& w) {
  for (Buffer& b : w.buffers) drop_buffer(b);
  w.buffers.clear();
}

void commit(Win& w);

void frame_done(void* data, wl_callback* cb, uint32_t) {
  auto* w = static_cast<Win*>(data);
  wl_callback_destroy(cb);
  w->frame = nullptr;
  if (w->fullscreen == Win::Fullscreen::AtFirstFrame) {
    // Its first frame is on the screen: mutter has it in its stack now.
    w->fullscreen = Win::Fullscreen::Asked;
    xdg_toplevel_set_fullscreen(w->toplevel, st().primary ? st().primary->output : nullptr);
  } else if (w->fullscreen == Win::Fullscreen::AtNextFrame) {
    w->fullscreen = Win::Fullscreen::Done;
  }
  if (w->pending) commit(*w);
}
const wl_callback_listener kFrameListener = {frame_done};

void release(void* data, wl_buffer* buffer) {
  auto* w = static_cast<Win*>(data);
  for (Buffer& b : w->buffers) {
    if (b.buffer == buffer) b.busy = false;
  }
  if (w->pending && !w->frame) commit(*w);
}

void side_release(void*, wl_buffer*) {}
const wl_buffer_listener kSideBufferListener = {side_release};

// Shows what the core has drawn, once the compositor is ready for it: one
// commit a frame, whatever number of flushes came meanwhile.
void commit(Win& w) {
  State& s = st();
  if (!w.pending || !w.configured || w.frame || !w.surface || w.surface->width <= 0) return;
  Surface& src = *w.surface;
  Buffer* b = nullptr;
  for (Buffer& c : w.buffers) {
    if (!c.busy && c.width == src.width && c.height == src.height) {
      b = &c;
      break;
    }
  }
  if (!b) {
    // Free buffers of an old size are never shown again; left in place they
    // would fill the pool and no new one could be made.
    for (auto it = w.buffers.begin(); it != w.buffers.end();) {
      if (!it->busy && (it->width != src.width || it->height != src.height)) {
        drop_buffer(*it);
        it = w.buffers.erase(it);
      } else {
        ++it;
      }
    }
    if (w.buffers.size() >= kMaxBuffers) return;  // a release will bring us back
    w.buffers.emplace_back();
    if (!make_buffer(w.buffers.back(), src.width, src.height, &kBufferListener, &w)) {
      w.buffers.pop_back();
      return;
    }
    b = &w.buffers.back();
  }
  bring_up_to_date(*b, src);
  wl_surface_attach(w.wsurface, b->buffer, 0, 0);
  // The damage is what changed since the last commit, whichever buffer showed it.
  if (b->width != w.shown_w || b->height != w.shown_h || s.compositor_version < 4) {
    wl_surface_damage(w.wsurface, 0, 0, INT32_MAX, INT32_MAX);
  } else {
    for (const Rect& r : w.unshown.damage)
      wl_surface_damage_buffer(w.wsurface, r.left, r.top, r.right - r.left, r.bottom - r.top);
  }
  w.unshown.damage.clear();
  w.shown_w = b->width;
  w.shown_h = b->height;
  b->busy = true;
  w.frame = wl_surface_frame(w.wsurface);
  wl_callback_add_listener(w.frame, &kFrameListener, &w);
  wl_surface_commit(w.wsurface);
  w.pending = false;
  w.shown_once = true;
  if (w.fullscreen == Win::Fullscreen::Configured) w.fullscreen = Win::Fullscreen::AtNextFrame;
}

// Every buffer lacks what the core drew since it was last brought up to date,
// and the next commit shows it.
void note_changes(Win& w, const Surface& changes) {
  for (Buffer& b : w.buffers) lacks(b, changes);
  if (w.unshown.width != changes.width || w.unshown.height != changes.height) {
    w.unshown.width = changes.width;
    w.unshown.height = changes.height;
    w.unshown.damage.clear();
  }
  for (const Fill& f : changes.fills) w.unshown.add_damage(f.rect);
  for (const Rect& r : changes.damage) w.unshown.add_damage(r);
}

// The size the compositor shows the surface at, in logical units.
void set_logical(Win& w, int lw, int lh) {
  w.logical_w = std::max(lw, 1);
  w.logical_h = std::max(lh, 1);
  if (w.viewport) {
    wp_viewport_set_destination(w.viewport, w.logical_w, w.logical_h);
  } else if (int whole = int(round_nearest(st().scale)); whole > 1 && std::abs(st().scale - whole) < 0.01) {
    wl_surface_set_buffer_scale(w.wsurface, whole);
  }
}

// ------------------------------------------------------------ the blank window's backdrop

void side_configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t width,
                    uint32_t height);
void side_closed(void*, zwlr_layer_surface_v1*) {}
const zwlr_layer_surface_v1_listener kSideListener = {side_configure, side_closed};

void side_frame_done(void* data, wl_callback* cb, uint32_t) {
  auto* side = static_cast<Side*>(data);
  wl_callback_destroy(cb);
  side->frame = nullptr;
  if (side->place == Side::Place::AtFirstFrame) {
    side->place = Side::Place::Asked;
    xdg_toplevel_set_fullscreen(side->toplevel, side->output ? side->output->output : nullptr);
  } else if (side->place == Side::Place::AtNextFrame) {
    side->place = Side::Place::Done;
    wl_surface_set_input_region(side->surface, nullptr);  // all of it
    wl_surface_commit(side->surface);
  }
}
const wl_callback_listener kSideFrameListener = {side_frame_done};

void paint_side(Side& side) {
  if (!side.configured) return;
  // A buffer pixel for each of the output's own: a small buffer stretched over
  // it leaves the last row or column to the compositor's rounding, and sway's
  // renderer leaves it out. Without a viewport, the output's logical size.
  int bw = side.logical_w, bh = side.logical_h;
  if (const Output* o = side.output; side.viewport && o && o->mode_w > 0 && o->mode_h > 0) {
    bool across = (bw > bh) != (o->mode_w > o->mode_h) && o->mode_w != o->mode_h;
    bw = across ? o->mode_h : o->mode_w;
    bh = across ? o->mode_w : o->mode_h;
  }
  drop_buffer(side.buffer);
  if (!make_buffer(side.buffer, bw, bh, &kSideBufferListener, nullptr)) return;
  std::fill(side.buffer.data, side.buffer.data + size_t(bw) * size_t(bh), side.colour);
  if (side.viewport) wp_viewport_set_destination(side.viewport, side.logical_w, side.logical_h);
  wl_surface_attach(side.surface, side.buffer.buffer, 0, 0);
  wl_surface_damage(side.surface, 0, 0, INT32_MAX, INT32_MAX);
  if ((side.place == Side::Place::AtFirstFrame || side.place == Side::Place::Configured) && !side.frame) {
    if (side.place == Side::Place::Configured) side.place = Side::Place::AtNextFrame;
    side.frame = wl_surface_frame(side.surface);
    wl_callback_add_listener(side.frame, &kSideFrameListener, &side);
  }
  wl_surface_commit(side.surface);
}

void side_configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t width,
                    uint32_t height) {
  auto* side = static_cast<Side*>(data);
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  bool resized = int(width) != side->logical_w || int(height) != side->logical_h || !side->configured;
  side->logical_w = std::max(int(width), 1);
  side->logical_h = std::max(int(height), 1);
  side->configured = true;
  if (resized) paint_side(*side);
}

// The backdrop as a fullscreen toplevel (no layer shell): its size comes with
// the toplevel's configure, the output's own where the compositor names none.
void side_toplevel_configure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array* states) {
  auto* side = static_cast<Side*>(data);
  if (side->place == Side::Place::Asked) {
    for (const auto* state = static_cast<const uint32_t*>(states->data);
         (const char*)state < (const char*)states->data + states->size; state++)
      if (*state == XDG_TOPLEVEL_STATE_FULLSCREEN) side->place = Side::Place::Configured;
  }
  int lw = width, lh = height;
  if ((lw <= 0 || lh <= 0) && side->output) {
    const Output& o = *side->output;
    lw = o.have_logical ? o.width : std::max(o.mode_w / o.scale, 1);
    lh = o.have_logical ? o.height : std::max(o.mode_h / o.scale, 1);
  }
  side->pending_w = std::max(lw, 1);
  side->pending_h = std::max(lh, 1);
}
void side_toplevel_close(void*, xdg_toplevel*) {}
void side_toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void side_toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}
const xdg_toplevel_listener kSideToplevelListener = {side_toplevel_configure, side_toplevel_close,
                                                     side_toplevel_bounds, side_toplevel_capabilities};

void side_surface_configure(void* data, xdg_surface* xs, uint32_t serial) {
  auto* side = static_cast<Side*>(data);
  xdg_surface_ack_configure(xs, serial);
  bool resized =
      side->pending_w != side->logical_w || side->pending_h != side->logical_h || !side->configured;
  side->logical_w = side->pending_w;
  side->logical_h = side->pending_h;
  side->configured = true;
  if (resized || side->place == Side::Place::Configured) paint_side(*side);
}
const xdg_surface_listener kSideSurfaceListener = {side_surface_configure};

void add_side(Win& w, Output* o) {
  State& s = st();
  w.sides.push_back(std::make_unique<Side>());
  Side& side = *w.sides.back();
  side.output = o;
  side.colour = w.surface ? w.surface->backdrop : 0;
  side.surface = wl_compositor_create_surface(s.compositor);
  if (s.viewporter) side.viewport = wp_viewporter_get_viewport(s.viewporter, side.surface);
  if (!s.layer_shell) {
    side.xsurface = xdg_wm_base_get_xdg_surface(s.wm_base, side.surface);
    xdg_surface_add_listener(side.xsurface, &kSideSurfaceListener, &side);
    side.toplevel = xdg_surface_get_toplevel(side.xsurface);
    xdg_toplevel_add_listener(side.toplevel, &kSideToplevelListener, &side);
    xdg_toplevel_set_title(side.toplevel, to_utf8(w.title.c_str()).c_str());
    xdg_toplevel_set_app_id(side.toplevel, program_invocation_short_name);
    // As the show's own window: mutter raises it as it makes it fullscreen.
    // Until it is on its output it lies where mutter puts new windows, and
    // takes no pointer there, which would leave it as it goes.
    if (s.gnome) {
      side.place = Side::Place::AtFirstFrame;
      wl_region* none = wl_compositor_create_region(s.compositor);
      wl_surface_set_input_region(side.surface, none);
      wl_region_destroy(none);
    } else {
      xdg_toplevel_set_fullscreen(side.toplevel, o->output);
    }
    wl_surface_commit(side.surface);
    return;
  }
  side.layer = zwlr_layer_shell_v1_get_layer_surface(s.layer_shell, side.surface, o->output,
                                                     ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY, "qvosaver");
  zwlr_layer_surface_v1_add_listener(side.layer, &kSideListener, &side);
  zwlr_layer_surface_v1_set_anchor(
      side.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                      ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
  zwlr_layer_surface_v1_set_exclusive_zone(side.layer, -1);
  wl_surface_commit(side.surface);
}

void drop_side(Side& side) {
  if (side.frame) wl_callback_destroy(side.frame);
  drop_buffer(side.buffer);
  if (side.viewport) wp_viewport_destroy(side.viewport);
  if (side.layer) zwlr_layer_surface_v1_destroy(side.layer);
  if (side.toplevel) xdg_toplevel_destroy(side.toplevel);
  if (side.xsurface) xdg_surface_destroy(side.xsurface);
  if (side.surface) wl_surface_destroy(side.surface);
  side = Side{};
}

// One backdrop on each output beside the primary, added and dropped with them.
void sync_sides(Win& w) {
  State& s = st();
  if (w.kind != WindowKind::Blank || (!w.layer && !w.toplevel)) return;
  for (auto& side : w.sides) {
    if (!side->output || side->output == s.primary) drop_side(*side);
  }
  std::erase_if(w.sides, [](const auto& d) { return !d->surface; });
  for (Output* o : s.outputs) {
    if (o == s.primary) continue;
    if (std::none_of(w.sides.begin(), w.sides.end(), [&](const auto& d) { return d->output == o; }))
      add_side(w, o);
  }
}

// ------------------------------------------------------------ roles

void layer_configure(void* data, zwlr_layer_surface_v1* layer, uint32_t serial, uint32_t width,
                     uint32_t height) {
  auto* w = static_cast<Win*>(data);
  zwlr_layer_surface_v1_ack_configure(layer, serial);
  int lw = width ? int(width) : logical(w->width), lh = height ? int(height) : logical(w->height);
  if (w->configured && lw == w->logical_w && lh == w->logical_h) return;  // the same again
  set_logical(*w, lw, lh);
  w->configured = true;
  w->pending = true;
  commit(*w);
}

void layer_closed(void* data, zwlr_layer_surface_v1*) {
  // The compositor took it away (its output went): for the core, a loss of the
  // activation; the icon comes back on the output that is primary now.
  auto* w = static_cast<Win*>(data);
  w->layer_gone = true;
  st().outputs_changed = true;
  Event e;
  e.kind = EventKind::FocusOut;
  e.window = w->id;
  post(e);
}

const zwlr_layer_surface_v1_listener kLayerListener = {layer_configure, layer_closed};

void surface_configure(void* data, xdg_surface* xs, uint32_t serial) {
  auto* w = static_cast<Win*>(data);
  xdg_surface_ack_configure(xs, serial);
  if (!w->configured) {
    set_logical(*w, w->logical_w ? w->logical_w : logical(w->width),
                w->logical_h ? w->logical_h : logical(w->height));
    w->configured = true;
    w->pending = true;
  }
  commit(*w);
}
const xdg_surface_listener kSurfaceListener = {surface_configure};

void toplevel_configure(void* data, xdg_toplevel*, int32_t width, int32_t height, wl_array* states) {
  auto* w = static_cast<Win*>(data);
  if (w->fullscreen == Win::Fullscreen::Asked) {
    for (const auto* state = static_cast<const uint32_t*>(states->data);
         (const char*)state < (const char*)states->data + states->size; state++)
      if (*state == XDG_TOPLEVEL_STATE_FULLSCREEN) {
        w->fullscreen = Win::Fullscreen::Configured;
        w->pending = true;  // a commit, even of the same size, puts it in its place
      }
  }
  // Our windows keep their size; only the show takes what a fullscreen output has.
  if (w->kind == WindowKind::Blank && width > 0 && height > 0) {
    bool resized = width != w->logical_w || height != w->logical_h;
    w->logical_w = width;
    w->logical_h = height;
    if (w->configured && resized) {
      set_logical(*w, width, height);
      w->pending = true;  // the new size holds from the next commit
    }
  }
}

void toplevel_close(void* data, xdg_toplevel*) {
  Event e;
  e.kind = EventKind::CloseRequest;
  e.window = static_cast<Win*>(data)->id;
  post(e);
}

void toplevel_bounds(void*, xdg_toplevel*, int32_t, int32_t) {}
void toplevel_capabilities(void*, xdg_toplevel*, wl_array*) {}

const xdg_toplevel_listener kToplevelListener = {toplevel_configure, toplevel_close, toplevel_bounds,
                                                 toplevel_capabilities};

void popup_configure(void* data, xdg_popup*, int32_t x, int32_t y, int32_t, int32_t) {
  // Where the compositor put the menu, which may differ from where we asked.
  auto* w = static_cast<Win*>(data);
  Win* parent = find(w->parent);
  if (!parent) return;
  int px = parent->x + int(round_nearest(x * st().scale)),
      py = parent->y + int(round_nearest(y * st().scale));
  if (px == w->x && py == w->y) return;
  w->x = px;
  w->y = py;
  Event e;
  e.kind = EventKind::Moved;
  e.window = w->id;
  e.x = px;
  e.y = py;
  post(e);
}

void popup_done(void* data, xdg_popup*) {
  // Dismissed by a click elsewhere: as if the menu had lost the focus.
  Event e;
  e.kind = EventKind::FocusOut;
  e.window = static_cast<Win*>(data)->id;
  post(e);
}

void popup_repositioned(void*, xdg_popup*, uint32_t) {}

const xdg_popup_listener kPopupListener = {popup_configure, popup_done, popup_repositioned};

void set_fixed_size(Win& w) {
  int lw = logical(w.width), lh = logical(w.height);
  xdg_toplevel_set_min_size(w.toplevel, lw, lh);
  xdg_toplevel_set_max_size(w.toplevel, lw, lh);
}

void make_toplevel(Win& w) {
  State& s = st();
  w.xsurface = xdg_wm_base_get_xdg_surface(s.wm_base, w.wsurface);
  xdg_surface_add_listener(w.xsurface, &kSurfaceListener, &w);
  w.toplevel = xdg_surface_get_toplevel(w.xsurface);
  xdg_toplevel_add_listener(w.toplevel, &kToplevelListener, &w);
  xdg_toplevel_set_title(w.toplevel, to_utf8(w.title.c_str()).c_str());
  xdg_toplevel_set_app_id(w.toplevel, program_invocation_short_name);
  if (Win* parent = find(w.parent); parent && parent->toplevel && w.kind == WindowKind::Normal)
    xdg_toplevel_set_parent(w.toplevel, parent->toplevel);
  if (w.kind == WindowKind::Blank) {
    // mutter raises a window as it makes it fullscreen, which fails (with a
    // CRITICAL in its log) until the window has been shown.
    if (s.gnome)
      w.fullscreen = Win::Fullscreen::AtFirstFrame;
    else
      xdg_toplevel_set_fullscreen(w.toplevel, s.primary ? s.primary->output : nullptr);
  } else {
    set_fixed_size(w);
  }
  // mutter focuses every new toplevel, and xdg-shell has no way to refuse it:
  // the icon would take the keyboard from the user's program whenever it
  // appears, and get it back whenever a show ends. Minimized it has no focus
  // and waits where GNOME keeps minimized windows (Alt+Tab, the overview),
  // as an iconic program waits on a desktop.
  if (w.kind == WindowKind::Icon && s.gnome) xdg_toplevel_set_minimized(w.toplevel);
}

void place_icon(Win& w) {
  State& s = st();
  int lw = logical(w.width), lh = logical(w.height);
  zwlr_layer_surface_v1_set_size(w.layer, uint32_t(lw), uint32_t(lh));
  // Its place from the output's bottom-left corner, where a desktop icon sits.
  int left = int(round_nearest(w.x / s.scale)),
      bottom = int(round_nearest((s.screen_h - w.y - w.height) / s.scale));
  zwlr_layer_surface_v1_set_margin(w.layer, 0, 0, std::max(bottom, 0), std::max(left, 0));
}

void make_layer(Win& w) {
  State& s = st();
  bool blank = w.kind == WindowKind::Blank;
  w.output = s.primary;
  w.layer_gone = false;
  w.layer = zwlr_layer_shell_v1_get_layer_surface(
      s.layer_shell, w.wsurface, s.primary ? s.primary->output : nullptr,
      blank ? ZWLR_LAYER_SHELL_V1_LAYER_OVERLAY : ZWLR_LAYER_SHELL_V1_LAYER_BOTTOM, "qvosaver");
  zwlr_layer_surface_v1_add_listener(w.layer, &kLayerListener, &w);
  if (blank) {
    zwlr_layer_surface_v1_set_anchor(
        w.layer, ZWLR_LAYER_SURFACE_V1_ANCHOR_TOP | ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM |
                     ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT | ZWLR_LAYER_SURFACE_V1_ANCHOR_RIGHT);
    zwlr_layer_surface_v1_set_exclusive_zone(w.layer, -1);  // over the panels too
    zwlr_layer_surface_v1_set_keyboard_interactivity(w.layer,
                                                     ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_EXCLUSIVE);
  } else {
    zwlr_layer_surface_v1_set_anchor(w.layer,
                                     ZWLR_LAYER_SURFACE_V1_ANCHOR_BOTTOM | ZWLR_LAYER_SURFACE_V1_ANCHOR_LEFT);
    // The keyboard only once it is clicked, so that its menu can be worked with keys.
    zwlr_layer_surface_v1_set_keyboard_interactivity(
        w.layer, s.layer_shell_version >= 4 ? ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_ON_DEMAND
                                            : ZWLR_LAYER_SURFACE_V1_KEYBOARD_INTERACTIVITY_NONE);
    place_icon(w);
  }
}

bool make_popup(Win& w) {
  State& s = st();
  Win* parent = find(w.parent);
  if (!parent || (!parent->xsurface && !parent->layer)) return false;
  xdg_positioner* pos = xdg_wm_base_create_positioner(s.wm_base);
  xdg_positioner_set_size(pos, logical(w.width), logical(w.height));
  int ax = int(round_nearest((w.x - parent->x) / s.scale)),
      ay = int(round_nearest((w.y - parent->y) / s.scale));
  xdg_positioner_set_anchor_rect(pos, ax, ay, 1, 1);
  xdg_positioner_set_anchor(pos, XDG_POSITIONER_ANCHOR_TOP_LEFT);
  xdg_positioner_set_gravity(pos, XDG_POSITIONER_GRAVITY_BOTTOM_RIGHT);
  xdg_positioner_set_constraint_adjustment(
      pos, XDG_POSITIONER_CONSTRAINT_ADJUSTMENT_SLIDE_X | XDG_POSITIONER_CONSTRAINT_ADJUSTMENT_SLIDE_Y);
  w.xsurface = xdg_wm_base_get_xdg_surface(s.wm_base, w.wsurface);
  xdg_surface_add_listener(w.xsurface, &kSurfaceListener, &w);
  w.popup = xdg_surface_get_popup(w.xsurface, parent->xsurface, pos);
  xdg_positioner_destroy(pos);
  xdg_popup_add_listener(w.popup, &kPopupListener, &w);
  if (!parent->xsurface) zwlr_layer_surface_v1_get_popup(parent->layer, w.popup);
  // A menu has the keyboard while it is open; without a recent input it cannot.
  if (s.seat && s.serial) xdg_popup_grab(w.popup, s.seat, s.serial);
  return true;
}

void map(Win& w) {
  State& s = st();
  w.wsurface = wl_compositor_create_surface(s.compositor);
  if (s.viewporter) w.viewport = wp_viewporter_get_viewport(s.viewporter, w.wsurface);
  w.configured = false;
  w.logical_w = w.logical_h = 0;
  switch (w.kind) {
    case WindowKind::Blank:
    case WindowKind::Icon:
      if (s.layer_shell) {
        make_layer(w);
      } else {
        make_toplevel(w);
      }
      break;
    case WindowKind::Popup:
      if (!make_popup(w)) make_toplevel(w);
      break;
    case WindowKind::Normal:
      make_toplevel(w);
      break;
  }
  for (Buffer& b : w.buffers) lacks_all(b);
  w.shown_w = w.shown_h = 0;
  wl_surface_commit(w.wsurface);  // no buffer yet: asks for the first configure
  if (w.kind == WindowKind::Blank) {
    sync_sides(w);
    watch_toplevels(true);
  }
  // The core paints at once, a dissolve without a wait: the window must be
  // ready for its buffers before show_window returns.
  w.pending = true;
  wl_display_roundtrip(s.display);
  if (w.kind == WindowKind::Blank) toplevels_known();
  if (s.key_focus == 0 && w.kind == WindowKind::Blank) s.lost_focus = 0;
}

void unmap(Win& w) {
  State& s = st();
  if (!w.wsurface) return;
  // A menu goes before the window it belongs to.
  for (Win* o : s.windows) {
    if (o != &w && o->parent == w.id && o->popup) unmap(*o);
  }
  for (auto& side : w.sides) drop_side(*side);
  w.sides.clear();
  if (w.kind == WindowKind::Blank) watch_toplevels(false);
  if (w.frame) wl_callback_destroy(w.frame);
  w.frame = nullptr;
  w.pending = false;
  drop_buffers(w);
  if (w.viewport) wp_viewport_destroy(w.viewport);
  if (w.popup) xdg_popup_destroy(w.popup);
  if (w.toplevel) xdg_toplevel_destroy(w.toplevel);
  if (w.xsurface) xdg_surface_destroy(w.xsurface);
  if (w.layer) zwlr_layer_surface_v1_destroy(w.layer);
  wl_surface_destroy(w.wsurface);
  w.viewport = nullptr;
  w.popup = nullptr;
  w.toplevel = nullptr;
  w.xsurface = nullptr;
  w.layer = nullptr;
  w.wsurface = nullptr;
  w.configured = false;
  w.shown_once = false;
  w.fullscreen = Win::Fullscreen::Done;
  // Gone by the core's own doing: no loss of the focus to report.
  if (s.key_focus == w.id) s.key_focus = 0;
  if (s.lost_focus == w.id) s.lost_focus = 0;
  if (s.pointer_focus == w.id) s.pointer_focus = 0;
  wl_display_flush(s.display);
}

}  // namespace

WindowId create_window(const WindowDesc& d) {
  State& s = st();
  auto* w = new Win;
  w->id = ++s.next_id;
  w->kind = d.kind;
  w->x = d.x;
  w->y = d.y;
  w->width = std::max(d.width, 1);
  w->height = std::max(d.height, 1);
  w->parent = d.transient_for;
  w->title = d.title ? d.title : "";
  w->surface = d.surface;
  s.windows.push_back(w);
  return w->id;
}

void destroy_window(WindowId id) {
  State& s = st();
  Win* w = find(id);
  if (!w) return;
  unmap(*w);
  s.windows.erase(std::find(s.windows.begin(), s.windows.end(), w));
  delete w;
}

void destroy_all_windows() {
  while (!st().windows.empty()) destroy_window(st().windows.back()->id);
}

void set_title(WindowId id, const char* title) {
  Win* w = find(id);
  if (!w) return;
  w->title = title ? title : "";
  if (w->toplevel) xdg_toplevel_set_title(w->toplevel, to_utf8(w->title.c_str()).c_str());
}

void show_window(WindowId id, bool visible) {
  Win* w = find(id);
  if (!w || w->visible == visible) return;
  w->visible = visible;
  if (visible) {
    map(*w);
  } else {
    unmap(*w);
  }
  wl_display_flush(st().display);
}

void move_window(WindowId id, int x, int y, int width, int height) {
  Win* w = find(id);
  if (!w) return;
  bool resized = std::max(width, 1) != w->width || std::max(height, 1) != w->height;
  bool moved = x != w->x || y != w->y;
  if (!moved && !resized) return;
  w->x = x;
  w->y = y;
  w->width = std::max(width, 1);
  w->height = std::max(height, 1);
  if (!w->wsurface || w->kind == WindowKind::Blank) return;
  if (w->popup && (moved || resized)) {
    // A menu is placed when it opens; one that moves opens again where it now is.
    unmap(*w);
    map(*w);
    return;
  }
  if (w->layer) {
    place_icon(*w);
    if (resized) set_logical(*w, logical(w->width), logical(w->height));
    wl_surface_commit(w->wsurface);
  } else if (w->toplevel && resized) {
    set_fixed_size(*w);
    set_logical(*w, logical(w->width), logical(w->height));
  }
  if (resized) {
    w->pending = true;
    commit(*w);
  }
}

void flush(WindowId id, Surface& s) {
  Win* w = find(id);
  if (!w) {
    s.damage.clear();
    s.fills.clear();
    return;
  }
  if (!s.shown()) {
    w->pending = true;
    note_changes(*w, s);
  }
  s.damage.clear();
  s.fills.clear();
  if (!w->wsurface) return;
  if (w->kind == WindowKind::Blank) {
    for (auto& side : w->sides) {
      if (side->colour != s.backdrop) {
        side->colour = s.backdrop;
        paint_side(*side);
      }
    }
  }
  // A long paint (a dissolve) flushes without waiting in between: what the
  // compositor has said meanwhile (frames done, buffers let go) is read first,
  // and the commit leaves at once, not at the next flush a frame later.
  read_now();
  commit(*w);
  wl_display_flush(st().display);
}

void set_cursor_visible(WindowId id, bool visible) {
  Win* w = find(id);
  if (!w) return;
  w->cursor_hidden = !visible;
  if (st().pointer_focus == id) apply_cursor();
}

void outputs_changed() {
  for (Win* w : st().windows) {
    if (!w->wsurface) continue;
    if (w->kind == WindowKind::Blank) sync_sides(*w);
    if (w->kind == WindowKind::Icon && w->layer) {
      if (w->layer_gone || w->output != st().primary) {
        // Its output went, or another is primary now: it moves there.
        unmap(*w);
        map(*w);
        continue;
      }
      place_icon(*w);
      wl_surface_commit(w->wsurface);
    }
  }
}

// Only the compositor can move a window here: the core never drags one itself,
// whose place it does not know.
bool begin_move(WindowId id) {
  State& s = st();
  Win* w = find(id);
  if (w && w->toplevel && s.seat && s.serial) xdg_toplevel_move(w->toplevel, s.seat, s.serial);
  return true;
}

// The show has the keyboard from the moment it appears (exclusive keyboard on
// the overlay layer, or the focus a new fullscreen toplevel is given); it
// appears only on the compositor's word that nobody is there.
bool grab(WindowId id) {
  Win* w = find(id);
  return w && (w->kind != WindowKind::Blank || show_due());
}
void ungrab() {}

}  // namespace qvo::drv::wl
