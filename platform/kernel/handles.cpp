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

// The 65536 slots in blocks made when a handle first lands in them and freed
// when their last object goes: the round-robin walks the whole range in a long
// day, but only a few hundred objects live at once.
constexpr uint32_t kBlock = 256;
struct Block {
  std::array<Slot, kBlock> slots;
  uint32_t used = 0;
};

struct Table {
  std::array<std::unique_ptr<Block>, 65536 / kBlock> blocks;
  // Round-robin, so a freed handle is not reused soon. 1 to 31 are never handed
  // out: a class background of COLOR_xxx + 1 names a system colour, not a brush.
  uint32_t next = kFirst;
  std::array<size_t, size_t(Kind::Count)> live{};
  size_t stale = 0;  // releases of handles that were no longer held
  // The slot of h, or null when its block holds nothing.
  Slot* find(uint32_t h) {
    Block* b = blocks[h / kBlock].get();
    return b ? &b->slots[h % kBlock] : nullptr;
  }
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
    std::unique_ptr<Block>& b = t.blocks[h / kBlock];
    if (!b) b = std::make_unique<Block>();
    Slot& s = b->slots[h % kBlock];
    if (s.kind != Kind::Free) continue;
    ++b->used;
    s.kind = kind;
    s.stock = stock;
    s.obj = std::move(obj);
    if (!stock) ++t.live[size_t(kind)];
    return uint16_t(h);
  }
  return 0;
}

Object* handle_lookup(Kind kind, uint16_t h) {
  Slot* s = h ? table().find(h) : nullptr;
  return s && s->kind == kind ? s->obj.get() : nullptr;
}

Kind handle_kind(uint16_t h) {
  Slot* s = h ? table().find(h) : nullptr;
  return s ? s->kind : Kind::Free;
}

void handle_make_stock(uint16_t h) {
  Table& t = table();
  Slot* s = h ? t.find(h) : nullptr;
  if (!s || s->kind == Kind::Free || s->stock) return;
  s->stock = true;
  --t.live[size_t(s->kind)];
}

bool handle_is_stock(uint16_t h) {
  Slot* s = h ? table().find(h) : nullptr;
  return s && s->stock;
}

bool handle_remove(Kind kind, uint16_t h) {
  if (h == 0) return false;
  Table& t = table();
  Slot* s = t.find(h);
  if (!s || s->kind == Kind::Free) ++t.stale;
  if (!s || s->kind != kind || s->stock) return false;
  // Detach first: a destructor may look up or free other handles, or add one
  // to this block, so the block goes only if it is still empty afterwards.
  std::unique_ptr<Object> obj = std::move(s->obj);
  s->kind = Kind::Free;
  --t.live[size_t(kind)];
  std::unique_ptr<Block>& b = t.blocks[h / kBlock];
  --b->used;
  obj.reset();
  if (b && b->used == 0) b.reset();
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
