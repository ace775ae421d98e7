// The program's resources: tables embedded at build time (see tools/embed), found
// by type and id or by name. A found resource's HRSRC is its place in the
// registered tables plus one. Each LoadResource makes a handle with its own copy
// of the bytes, so a program that writes into a locked resource spoils nothing
// for the next load, and a read past the end is caught like any heap overrun.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "kernel/handles.h"
#include "kernel/resource_internal.h"
#include "kernel/runtime.h"
#include "platform/resources.h"

namespace qvo::res {
namespace {

// The program's embedded tables, registered before main() as they are part of
// its image; function-local, so that Registrars in any translation unit find it
// constructed.
std::vector<const Entry*>& registry() {
  static std::vector<const Entry*> entries;
  return entries;
}

struct Loaded;
// Every loaded resource, so that a pointer into one can be told how far it may read.
struct Loads {
  std::vector<const Loaded*> all;
};
std::vector<const Loaded*>& loads() { return runtime().get<Loads>().all; }

struct Loaded final : Object {
  const Entry* entry = nullptr;
  std::unique_ptr<uint8_t[]> bytes;
  uint32_t locks = 0;
  Loaded() { loads().push_back(this); }
  ~Loaded() override { std::erase(loads(), this); }
};

Loaded* loaded(HGLOBAL h) { return handle_get<Loaded>(Kind::Resource, h); }

// An integer id: MAKEINTRESOURCE(n) or the text "#n". Ids start at 1.
std::optional<uint16_t> id_of(LPCSTR name) {
  if (IS_INTRESOURCE(name)) {
    uint16_t id = uint16_t(reinterpret_cast<uintptr_t>(name));
    return id ? std::optional<uint16_t>(id) : std::nullopt;
  }
  if (name[0] != '#' || name[1] == '\0') return std::nullopt;
  uint32_t v = 0;
  for (const char* p = name + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + uint32_t(*p - '0');
    if (v > 0xFFFF) return std::nullopt;
  }
  return v ? std::optional<uint16_t>(uint16_t(v)) : std::nullopt;
}

// Names compare as Windows compares them: ASCII letters without regard to case.
bool same_name(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? char(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? char(*b - 32) : *b;
    if (x != y) return false;
    if (!x) return true;
  }
}

const Entry* entry(HRSRC res) {
  const auto& all = registry();
  return res >= 1 && res <= all.size() ? all[res - 1] : nullptr;
}

}  // namespace

Registrar::Registrar(const Entry* entries, size_t count) {
  for (size_t i = 0; i < count; ++i) registry().push_back(&entries[i]);
}

std::optional<size_t> bytes_from(const void* p) {
  auto at = reinterpret_cast<uintptr_t>(p);
  for (const Loaded* r : loads()) {
    auto start = reinterpret_cast<uintptr_t>(r->bytes.get());
    size_t size = r->entry->size;
    // An empty resource still has its one byte of storage.
    if (r->bytes && at >= start && at - start < std::max<size_t>(size, 1))
      return size - std::min<size_t>(size, at - start);
  }
  return std::nullopt;
}

bool unlock(HGLOBAL h) {
  Loaded* r = loaded(h);
  if (!r || r->locks == 0) return false;
  --r->locks;
  return true;
}

}  // namespace qvo::res

using namespace qvo;

HRSRC FindResource(HINSTANCE, LPCSTR name, LPCSTR type) {
  // One module a process: every instance handle names the program itself.
  if (!name || !type) return 0;
  std::optional<uint16_t> t = res::id_of(type);
  if (!t) return 0;
  std::optional<uint16_t> id = res::id_of(name);
  if (!id && name[0] == '#') return 0;  // "#" with no valid number after it
  const auto& all = res::registry();
  for (size_t i = 0; i < all.size() && i < 0xFFFF; ++i) {
    const res::Entry& e = *all[i];
    if (e.type != *t) continue;
    if (id ? e.id == *id : e.name && res::same_name(e.name, name)) return HRSRC(i + 1);
  }
  return 0;
}

HGLOBAL LoadResource(HINSTANCE, HRSRC res) {
  const res::Entry* e = res::entry(res);
  if (!e) return 0;
  auto r = std::make_unique<res::Loaded>();
  r->entry = e;
  r->bytes = std::make_unique_for_overwrite<uint8_t[]>(e->size ? e->size : 1);
  if (e->size) std::memcpy(r->bytes.get(), e->data, e->size);
  return handle_add(Kind::Resource, std::move(r));
}

void* LockResource(HGLOBAL h) {
  res::Loaded* r = res::loaded(h);
  if (!r) return nullptr;
  ++r->locks;
  return r->bytes.get();
}

// As on Windows, zero when the resource was released.
BOOL FreeResource(HGLOBAL h) { return handle_remove(Kind::Resource, h) ? FALSE : TRUE; }

DWORD SizeofResource(HINSTANCE, HRSRC res) {
  const res::Entry* e = res::entry(res);
  return e ? e->size : 0;
}
