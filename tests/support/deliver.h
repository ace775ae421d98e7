// Input handed to the layer as a driver reports it, for the cases that drive the
// keyboard event by event.
#pragma once

#include <cstdint>

#include "kernel/runtime.h"

namespace qvotest {

inline void deliver(qvo::drv::EventKind kind, uint16_t vk, uint32_t ch = 0) {
  qvo::drv::Event e;
  e.kind = kind;
  e.vk = vk;
  e.ch = ch;
  qvo::user_deliver_event(e);
}

}  // namespace qvotest
