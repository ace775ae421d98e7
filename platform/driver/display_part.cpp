// Joins the display part of the layer (windows, drawing, sound, the drivers) to
// every run. Linked whole into each program that links the display part: nothing
// else refers to this object, and its registration must run before main().
#include "driver/driver.h"
#include "gdi/gdi_internal.h"
#include "kernel/runtime.h"
#include "sound/sound.h"

namespace {

void start() {
  qvo::user_reset();
  qvo::gdi::init_stock_objects();
  qvo::gdi::set_system_font_dpi(96);  // until the display says otherwise
}

void opened(const qvo::drv::Driver& d) { qvo::gdi::set_system_font_dpi(d.dpi()); }

void fill_sound(qvo::drv::Driver& d) {
  if (!d.play_sound) d.play_sound = qvo::sound::device_play;
  if (!d.stop_sound) d.stop_sound = qvo::sound::device_stop;
  if (!d.sound_playing) d.sound_playing = qvo::sound::device_playing;
}

[[maybe_unused]] const bool registered = [] {
  qvo::DisplayPart part;
  part.start = start;
  part.deliver = qvo::user_deliver_event;
  part.opened = opened;
  part.leaks = qvo::user_leaks;
  part.end = qvo::user_end;
  part.default_driver = qvo::drv::headless_driver;
  part.fill_sound = fill_sound;
  qvo::register_display_part(part);
  return true;
}();

}  // namespace
