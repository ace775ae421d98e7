// Keysyms to the layer's virtual-key codes and characters, and the messages that
// stand for other programs' activity. Free of Xlib, so that the layer's own
// names can be used beside it.
#pragma once

#include <cstdint>

namespace qvo::drv::x11 {

uint16_t vk_from_keysym(unsigned long keysym);    // 0 for a key the programs have no code for
uint32_t char_from_keysym(unsigned long keysym);  // 0 when the key types nothing
uint16_t activity_message_key();
uint16_t activity_message_button(int button);  // the wheel counts as the middle button
uint16_t activity_message_motion();

}  // namespace qvo::drv::x11
