// X keysyms, which xkbcommon shares, to the layer's virtual-key codes and
// characters: the X11 and the Wayland drivers read keys by them. Free of Xlib,
// so that the layer's own names can be used beside it.
#pragma once

#include <cstdint>

namespace qvo::drv {

uint16_t vk_from_keysym(unsigned long keysym);    // 0 for a key the programs have no code for
uint32_t char_from_keysym(unsigned long keysym);  // 0 when the key types nothing

}  // namespace qvo::drv
