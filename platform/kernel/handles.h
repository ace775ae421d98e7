// Every object the programs hold by handle lives here: one table of typed slots.
// A stale or wrong-typed handle finds nothing and is refused by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvo {

enum class Kind : uint8_t {
  Free,
  Window,
  DC,
  Brush,
  Pen,
  Palette,
  Bitmap,
  Memory,
  Resource,
  Icon,
  Cursor,
  Menu,
  Count
};

const char* kind_name(Kind k);

struct Object {
  virtual ~Object() = default;
};

// Adds an object; 0 when the table is full. Stock objects are never reported as leaks.
uint16_t handle_add(Kind kind, std::unique_ptr<Object> obj, bool stock = false);
Object* handle_lookup(Kind kind, uint16_t h);
template <class T>
T* handle_get(Kind kind, uint16_t h) {
  return static_cast<T*>(handle_lookup(kind, h));
}
Kind handle_kind(uint16_t h);
// Makes an object shared by the whole module (an icon loaded from resources): never a leak.
void handle_make_stock(uint16_t h);
bool handle_is_stock(uint16_t h);
// Destroys the object; false for a stale, wrong-typed or stock handle.
bool handle_remove(Kind kind, uint16_t h);
size_t handle_count(Kind kind);  // live, non-stock
size_t handle_count_all();
// How often a handle was released that was no longer held (released twice).
size_t handle_stale_releases();

}  // namespace qvo
