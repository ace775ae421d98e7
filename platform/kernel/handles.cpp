#include "kernel/handles.h"

#include <array>

#include "kernel/runtime.h"

namespace qvo {
namespace {

constexpr uint32_t kFirst = 32;

struct Slot {
  Kind kind = Kind::Free;
  bool stock = false;
  std::unique_ptr<Object> obj;
};

struct Table {
  std::vector<Slot> slots = std::vector<Slot>(65536);
  // Round-robin, so a freed handle is not reused soon. 1 to 31 are never handed
  // out: a class background of COLOR_xxx + 1 names a system colour, not a brush.
  uint32_t next = kFirst;
  std::array<size_t, size_t(Kind::Count)> live{};
  size_t stale = 0;  // releases of handles that were no longer held
};

Table& table() { return runtime().get<Table>(); }

}  // namespace

const char* kind_name(Kind k) {
  static const char* const names[] = {"free",   "window",       "DC",       "brush", "pen",    "palette",
                                      "bitmap", "memory block", "resource", "icon",  "cursor", "menu"};
  return names[size_t(k)];
}

uint16_t handle_add(Kind kind, std::unique_ptr<Object> obj, bool stock) {
  Table& t = table();
  for (uint32_t tries = 0; tries < 65536 - kFirst; ++tries) {
    uint32_t h = t.next;
    t.next = t.next == 65535 ? kFirst : t.next + 1;
    Slot& s = t.slots[h];
    if (s.kind != Kind::Free) continue;
    s.kind = kind;
    s.stock = stock;
    s.obj = std::move(obj);
    if (!stock) ++t.live[size_t(kind)];
    return uint16_t(h);
  }
  return 0;
}

Object* handle_lookup(Kind kind, uint16_t h) {
  if (h == 0) return nullptr;
  Slot& s = table().slots[h];
  return s.kind == kind ? s.obj.get() : nullptr;
}

Kind handle_kind(uint16_t h) { return h == 0 ? Kind::Free : table().slots[h].kind; }

void handle_make_stock(uint16_t h) {
  Table& t = table();
  Slot& s = t.slots[h];
  if (h == 0 || s.kind == Kind::Free || s.stock) return;
  s.stock = true;
  --t.live[size_t(s.kind)];
}

bool handle_is_stock(uint16_t h) { return h != 0 && table().slots[h].stock; }

bool handle_remove(Kind kind, uint16_t h) {
  if (h == 0) return false;
  Table& t = table();
  Slot& s = t.slots[h];
  if (s.kind == Kind::Free) ++t.stale;
  if (s.kind != kind || s.stock) return false;
  // Detach first: a destructor may look up or free other handles.
  std::unique_ptr<Object> obj = std::move(s.obj);
  s.kind = Kind::Free;
  --t.live[size_t(kind)];
  obj.reset();
  return true;
}

size_t handle_stale_releases() { return table().stale; }

size_t handle_count(Kind kind) { return table().live[size_t(kind)]; }

size_t handle_count_all() {
  size_t n = 0;
  for (size_t c : table().live) n += c;
  return n;
}

}  // namespace qvo
