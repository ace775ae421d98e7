// The seat: keys through xkbcommon into the programs' virtual-key codes, the
// pointer in screen pixels, key repeat as Windows has it (presses without
// releases in between), and the pointer's picture.
#include <linux/input-event-codes.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "driver/keysyms.h"
#include "driver/rounding.h"
#include "driver/wayland/wayland.h"

namespace qvo::drv::wl {
namespace {

// ------------------------------------------------------------ keyboard

void keymap(void*, wl_keyboard*, uint32_t format, int32_t fd, uint32_t size) {
  State& s = st();
  if (format != WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1) {
    ::close(fd);
    return;
  }
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  xkb_keymap* km = xkb_keymap_new_from_string(s.xkb, static_cast<const char*>(map), XKB_KEYMAP_FORMAT_TEXT_V1,
                                              XKB_KEYMAP_COMPILE_NO_FLAGS);
  munmap(map, size);
  if (!km) return;
  if (s.xkb_state_) xkb_state_unref(s.xkb_state_);
  if (s.keymap) xkb_keymap_unref(s.keymap);
  s.keymap = km;
  s.xkb_state_ = xkb_state_new(km);
}

void key_event(uint32_t code, bool down) {
  State& s = st();
  if (!s.xkb_state_ || !s.key_focus) return;
  xkb_keycode_t kc = code + 8;
  xkb_keysym_t sym = xkb_state_key_get_one_sym(s.xkb_state_, kc);
  Event e;
  e.kind = down ? EventKind::KeyDown : EventKind::KeyUp;
  e.window = s.key_focus;
  // An open menu has the keys, whichever of our surfaces the compositor gave them to.
  for (Win* w : s.windows) {
    if (w->kind == WindowKind::Popup && w->wsurface) e.window = w->id;
  }
  // The level the modifiers chose decides the keypad (Num Lock); for the rest the
  // unshifted symbol names the key, as 'A' names both a and A.
  e.vk = vk_from_keysym(sym);
  if (!e.vk) {
    const xkb_keysym_t* syms = nullptr;
    xkb_layout_index_t layout = xkb_state_key_get_layout(s.xkb_state_, kc);
    if (xkb_keymap_key_get_syms_by_level(s.keymap, kc, layout, 0, &syms) > 0) e.vk = vk_from_keysym(syms[0]);
  }
  if (down) {
    bool control =
        xkb_state_mod_name_is_active(s.xkb_state_, XKB_MOD_NAME_CTRL, XKB_STATE_MODS_EFFECTIVE) > 0;
    uint32_t ch = char_from_keysym(sym);
    if (control && ch >= 0x40 && ch < 0x80) ch &= 0x1F;  // Ctrl+letter types a control character
    e.ch = ch == 0x7F ? 0 : ch;
  }
  post(e);
}

void enter(void*, wl_keyboard*, uint32_t, wl_surface* surface, wl_array*) {
  State& s = st();
  Win* w = find(surface);
  if (!w) return;
  s.key_focus = w->id;
  Event e;
  e.kind = EventKind::FocusIn;
  e.window = w->id;
  post(e);
}

void leave(void*, wl_keyboard*, uint32_t, wl_surface* surface) {
  State& s = st();
  Win* w = find(surface);
  s.repeat_key = 0;
  if (!w || s.key_focus != w->id) return;
  s.key_focus = 0;
  s.lost_focus = w->id;  // a loss, unless another of ours gets it in the same batch
}

void key(void*, wl_keyboard*, uint32_t serial, uint32_t, uint32_t code, uint32_t state) {
  State& s = st();
  bool down = state == WL_KEYBOARD_KEY_STATE_PRESSED;
  if (down) s.serial = serial;
  key_event(code, down);
  if (down && s.keymap && xkb_keymap_key_repeats(s.keymap, code + 8) && s.repeat_rate > 0) {
    s.repeat_key = code;
    s.repeat_at = now_ms() + uint64_t(s.repeat_delay);
  } else if (!down && s.repeat_key == code) {
    s.repeat_key = 0;
  }
}

void modifiers(void*, wl_keyboard*, uint32_t, uint32_t depressed, uint32_t latched, uint32_t locked,
               uint32_t group) {
  State& s = st();
  if (s.xkb_state_) xkb_state_update_mask(s.xkb_state_, depressed, latched, locked, 0, 0, group);
}

void repeat_info(void*, wl_keyboard*, int32_t rate, int32_t delay) {
  State& s = st();
  s.repeat_rate = rate;
  s.repeat_delay = delay;
}

const wl_keyboard_listener kKeyboardListener = {keymap, enter, leave, key, modifiers, repeat_info};

// ------------------------------------------------------------ pointer

// A point on one of our surfaces, in the core's screen pixels.
bool to_screen(Win& w, double lx, double ly, int* x, int* y) {
  double sx = w.logical_w ? double(w.width) / w.logical_w : st().scale;
  double sy = w.logical_h ? double(w.height) / w.logical_h : st().scale;
  *x = w.x + int(std::floor(lx * sx));
  *y = w.y + int(std::floor(ly * sy));
  return true;
}

void pointer_event(EventKind kind, int button) {
  State& s = st();
  Win* w = find(s.pointer_focus);
  if (!w) return;
  Event e;
  e.kind = kind;
  e.window = w->id;
  e.button = button;
  to_screen(*w, s.pointer_x, s.pointer_y, &e.x, &e.y);
  // Only the latest position matters: a motion replaces the one before it.
  if (kind == EventKind::Motion && !s.queue.empty() && s.queue.back().kind == EventKind::Motion &&
      s.queue.back().window == e.window) {
    s.queue.back() = e;
    return;
  }
  post(e);
}

// The show's window that a surface belongs to, its own or a backdrop beside it.
Win* show_of(wl_surface* surface) {
  for (Win* w : st().windows) {
    if (w->kind != WindowKind::Blank) continue;
    if (w->wsurface == surface) return w;
    for (const auto& side : w->sides)
      if (side->surface == surface) return w;
  }
  return nullptr;
}

void pointer_enter(void*, wl_pointer*, uint32_t serial, wl_surface* surface, wl_fixed_t x, wl_fixed_t y) {
  State& s = st();
  Win* w = find(surface);
  s.pointer_serial = serial;
  if (show_of(surface)) s.show_lost_pointer = false;  // from one output's part of the show to another's
  if (!w) {
    s.pointer_focus = 0;
    return;
  }
  s.pointer_focus = w->id;
  s.pointer_x = wl_fixed_to_double(x);
  s.pointer_y = wl_fixed_to_double(y);
  apply_cursor();
  pointer_event(EventKind::Motion, 0);
}

void pointer_leave(void*, wl_pointer*, uint32_t, wl_surface* surface) {
  State& s = st();
  s.pointer_focus = 0;
  // Nothing of ours lies above the show: unless it comes back to the show in
  // the same batch, something of the desktop's took it (a lock screen).
  if (show_of(surface)) s.show_lost_pointer = true;
}

void motion(void*, wl_pointer*, uint32_t, wl_fixed_t x, wl_fixed_t y) {
  State& s = st();
  s.pointer_x = wl_fixed_to_double(x);
  s.pointer_y = wl_fixed_to_double(y);
  pointer_event(EventKind::Motion, 0);
}

void button(void*, wl_pointer*, uint32_t serial, uint32_t, uint32_t code, uint32_t state) {
  State& s = st();
  if (state == WL_POINTER_BUTTON_STATE_PRESSED) s.serial = serial;
  // The programs know three buttons; the others (side buttons) are nothing to them.
  int b = code == BTN_LEFT ? 1 : code == BTN_MIDDLE ? 2 : code == BTN_RIGHT ? 3 : 0;
  if (!b) return;
  pointer_event(state == WL_POINTER_BUTTON_STATE_PRESSED ? EventKind::ButtonDown : EventKind::ButtonUp, b);
}

// The wheel: one turn up, down, left or right is a press of button 4 to 7, as
// on X11. A wheel says its notches (axis_discrete, before the axis event it
// belongs to); a touchpad's smooth scrolling counts a notch every so far.
constexpr double kNotch = 10;

void wheel(uint32_t which, double amount, int notches) {
  int button = which == WL_POINTER_AXIS_VERTICAL_SCROLL ? (amount < 0 ? 4 : 5) : (amount < 0 ? 6 : 7);
  for (int i = 0; i < std::min(notches, 8); i++) pointer_event(EventKind::ButtonDown, button);
}

void axis(void*, wl_pointer*, uint32_t, uint32_t which, wl_fixed_t value) {
  State& s = st();
  double v = wl_fixed_to_double(value);
  if (s.discrete_pending) {
    s.discrete_pending = false;  // the notches were counted already
    return;
  }
  double& sum = which == WL_POINTER_AXIS_VERTICAL_SCROLL ? s.scroll_y : s.scroll_x;
  if ((sum < 0) != (v < 0)) sum = 0;
  sum += v;
  if (std::abs(sum) < kNotch) return;
  int notches = int(std::abs(sum) / kNotch);
  wheel(which, sum, notches);
  sum -= notches * kNotch * (sum < 0 ? -1 : 1);  // what is left of a notch
}

void frame(void*, wl_pointer*) {}
void axis_source(void*, wl_pointer*, uint32_t) {}
void axis_stop(void*, wl_pointer*, uint32_t, uint32_t which) {
  (which == WL_POINTER_AXIS_VERTICAL_SCROLL ? st().scroll_y : st().scroll_x) = 0;
}
void axis_discrete(void*, wl_pointer*, uint32_t which, int32_t discrete) {
  if (!discrete) return;
  st().discrete_pending = true;
  wheel(which, discrete, std::abs(discrete));
}
void axis_value120(void*, wl_pointer*, uint32_t, int32_t) {}

const wl_pointer_listener kPointerListener = {pointer_enter, pointer_leave, motion,      button,
                                              axis,          frame,         axis_source, axis_stop,
                                              axis_discrete, axis_value120};

// ------------------------------------------------------------ seat

void capabilities(void*, wl_seat* seat, uint32_t caps) {
  State& s = st();
  if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !s.keyboard) {
    s.keyboard = wl_seat_get_keyboard(seat);
    wl_keyboard_add_listener(s.keyboard, &kKeyboardListener, nullptr);
  } else if (!(caps & WL_SEAT_CAPABILITY_KEYBOARD) && s.keyboard) {
    wl_keyboard_release(s.keyboard);
    s.keyboard = nullptr;
    s.key_focus = 0;
    // The seat's last keyboard went (a virtual one, one unplugged): the leave
    // that came with it is no move of the focus, and the window that had the
    // keys gets those of the next keyboard.
    s.lost_focus = 0;
  }
  if ((caps & WL_SEAT_CAPABILITY_POINTER) && !s.pointer) {
    s.pointer = wl_seat_get_pointer(seat);
    wl_pointer_add_listener(s.pointer, &kPointerListener, nullptr);
  } else if (!(caps & WL_SEAT_CAPABILITY_POINTER) && s.pointer) {
    wl_pointer_release(s.pointer);
    s.pointer = nullptr;
    s.pointer_focus = 0;
  }
}

void seat_name(void*, wl_seat*, const char*) {}

const wl_seat_listener kSeatListener = {capabilities, seat_name};

}  // namespace

const wl_keyboard_listener& keyboard_listener() { return kKeyboardListener; }

void seat_added(wl_seat* seat) {
  State& s = st();
  s.seat = seat;
  if (!s.xkb) s.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  wl_seat_add_listener(seat, &kSeatListener, nullptr);
}

void release_input() {
  State& s = st();
  if (s.cursor_surface) wl_surface_destroy(s.cursor_surface);
  if (s.cursor_theme) wl_cursor_theme_destroy(s.cursor_theme);
  if (s.keyboard) wl_keyboard_release(s.keyboard);
  if (s.pointer) wl_pointer_release(s.pointer);
  if (s.seat) wl_seat_release(s.seat);
  if (s.xkb_state_) xkb_state_unref(s.xkb_state_);
  if (s.keymap) xkb_keymap_unref(s.keymap);
  if (s.xkb) xkb_context_unref(s.xkb);
  s.cursor_surface = nullptr;
  s.cursor_theme = nullptr;
  s.keyboard = nullptr;
  s.pointer = nullptr;
  s.seat = nullptr;
  s.xkb_state_ = nullptr;
  s.keymap = nullptr;
  s.xkb = nullptr;
}

// None over the show once the core hides it; the theme's arrow elsewhere, as
// the compositor would otherwise leave whatever picture the pointer had.
void apply_cursor() {
  State& s = st();
  Win* w = find(s.pointer_focus);
  if (!s.pointer || !w) return;
  if (w->cursor_hidden) {
    wl_pointer_set_cursor(s.pointer, s.pointer_serial, nullptr, 0, 0);
    return;
  }
  if (!s.cursor_theme) {
    const char* size = std::getenv("XCURSOR_SIZE");
    int px = size && std::atoi(size) > 0 ? std::atoi(size) : 24;
    s.cursor_theme = wl_cursor_theme_load(std::getenv("XCURSOR_THEME"), int(px * st().scale), s.shm);
    s.cursor_surface = wl_compositor_create_surface(s.compositor);
  }
  wl_cursor* arrow = s.cursor_theme ? wl_cursor_theme_get_cursor(s.cursor_theme, "left_ptr") : nullptr;
  if (!arrow || arrow->image_count == 0) return;
  wl_cursor_image* image = arrow->images[0];
  wl_buffer* buffer = wl_cursor_image_get_buffer(image);
  int scale = std::max(1, int(round_nearest(s.scale)));
  wl_surface_set_buffer_scale(s.cursor_surface, scale);
  wl_surface_attach(s.cursor_surface, buffer, 0, 0);
  wl_surface_damage(s.cursor_surface, 0, 0, INT32_MAX, INT32_MAX);
  wl_surface_commit(s.cursor_surface);
  wl_pointer_set_cursor(s.pointer, s.pointer_serial, s.cursor_surface, int32_t(image->hotspot_x) / scale,
                        int32_t(image->hotspot_y) / scale);
}

uint64_t repeat_deadline() {
  State& s = st();
  return s.repeat_key && s.key_focus ? s.repeat_at : UINT64_MAX;
}

void repeat_due() {
  State& s = st();
  if (!s.repeat_key || !s.key_focus || now_ms() < s.repeat_at) return;
  key_event(s.repeat_key, true);
  s.repeat_at = now_ms() + uint64_t(std::max(1000 / std::max(s.repeat_rate, 1), 1));
}

}  // namespace qvo::drv::wl
