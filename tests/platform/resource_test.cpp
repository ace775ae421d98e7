// FindResource and its kin over a small table of our own, registered the way the
// build's embedded resources register themselves.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>

#include "kernel/handles.h"
#include "kernel/resource_internal.h"
#include "platform/resources.h"
#include "platform/windows.h"

namespace {

// The four payloads differ in length (5, 3, 6 and 1 bytes), so a lookup that lands on the wrong
// entry shows in the size as well as in the bytes.
const uint8_t kBitmap[] = {1, 2, 3, 4, 5};
const uint8_t kIcon[] = {9, 8, 7};
const uint8_t kSound[] = {'R', 'I', 'F', 'F', 0, 0};
const uint8_t kOther[] = {42};

// Each entry gives the type number, the id, an optional name, the data and its size. Types 2, 3
// and 10 are RT_BITMAP, RT_ICON and RT_RCDATA.
const qvo::res::Entry kEntries[] = {
    {2, 1701, nullptr, kBitmap, sizeof kBitmap},
    {3, 1, "PixavellScrn", kIcon, sizeof kIcon},
    {10, 7, "AboutWave", kSound, sizeof kSound},
    {2, 1, nullptr, kOther, sizeof kOther},  // the icon's id again, under another type
};
// Registers the table during static initialisation, before a test can run. It must stay below
// kEntries, whose address it is given.
const qvo::res::Registrar registrar(kEntries, std::size(kEntries));

constexpr HINSTANCE kInst = 1;

// One FindResource call and the payload it should lead to; a null want makes size irrelevant.
struct Lookup {
  LPCSTR name;
  LPCSTR type;
  const uint8_t* want;  // null: not found
  size_t size;
};

TEST(Resource, FindsByIdNameAndNumberText) {
  const Lookup cases[] = {
      {MAKEINTRESOURCE(1701), RT_BITMAP, kBitmap, sizeof kBitmap},
      {"#1701", RT_BITMAP, kBitmap, sizeof kBitmap},
      {MAKEINTRESOURCE(1701), "#2", kBitmap, sizeof kBitmap},
      {"PixavellScrn", RT_ICON, kIcon, sizeof kIcon},
      {"pixavellscrn", RT_ICON, kIcon, sizeof kIcon},
      {"PIXAVELLSCRN", RT_ICON, kIcon, sizeof kIcon},
      {MAKEINTRESOURCE(1), RT_ICON, kIcon, sizeof kIcon},  // a name stands for its id
      {MAKEINTRESOURCE(1), RT_BITMAP, kOther, sizeof kOther},
      {"AboutWave", RT_RCDATA, kSound, sizeof kSound},
      // Misses: no handle.
      {MAKEINTRESOURCE(1702), RT_BITMAP, nullptr, 0},
      {MAKEINTRESOURCE(1998), RT_BITMAP, nullptr, 0},
      {MAKEINTRESOURCE(1701), RT_ICON, nullptr, 0},
      {"PixavellScrn", RT_BITMAP, nullptr, 0},
      {"Pixavell", RT_ICON, nullptr, 0},
      {"PixavellScrnX", RT_ICON, nullptr, 0},
      {"AboutWave", RT_BITMAP, nullptr, 0},
      {"#", RT_BITMAP, nullptr, 0},
      {"#17x1", RT_BITMAP, nullptr, 0},
      {"#0", RT_BITMAP, nullptr, 0},
      {"#67237", RT_BITMAP, nullptr, 0},  // 1701 + 65536 must not wrap onto 1701
      {"", RT_BITMAP, nullptr, 0},
      {nullptr, RT_BITMAP, nullptr, 0},
      {MAKEINTRESOURCE(1701), nullptr, nullptr, 0},
      {MAKEINTRESOURCE(1701), "BITMAP", nullptr, 0},
  };
  for (const Lookup& c : cases) {
    // A numeric name is a small integer held in a pointer, so it is printed as a number: building
    // a std::string from it would read from address 1701. The null name takes the same branch and
    // prints as 0.
    SCOPED_TRACE(IS_INTRESOURCE(c.name) ? std::to_string(uintptr_t(c.name)) : std::string(c.name));
    HRSRC r = FindResource(kInst, c.name, c.type);
    if (!c.want) {
      EXPECT_EQ(r, 0);
      continue;
    }
    // Stops the test at once, because the size, load and lock below all need a found resource.
    ASSERT_NE(r, 0);
    EXPECT_EQ(SizeofResource(kInst, r), c.size);
    HGLOBAL h = LoadResource(kInst, r);
    ASSERT_NE(h, 0);
    const void* p = LockResource(h);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, c.want, c.size), 0);
    GlobalUnlock(h);
    // FreeResource reports success as FALSE, so this expects the release to work.
    EXPECT_EQ(FreeResource(h), FALSE);
  }
  // Covers the misses as well as the hits: neither kind of lookup may leave a resource handle
  // behind.
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Resource), 0u);
}

TEST(Resource, LoadingRefusesWhatIsNotFound) {
  EXPECT_EQ(LoadResource(kInst, 0), 0);
  // Four entries make this 5, a non-zero value that no lookup in this test returned.
  EXPECT_EQ(LoadResource(kInst, HRSRC(std::size(kEntries) + 1)), 0);
  // A failed find may be passed straight on: the 0 it returns makes the load return 0 too.
  EXPECT_EQ(LoadResource(kInst, FindResource(kInst, MAKEINTRESOURCE(1998), RT_BITMAP)), 0);
  EXPECT_EQ(SizeofResource(kInst, 0), 0u);
  EXPECT_EQ(LockResource(0), nullptr);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Resource), 0u);
}

TEST(Resource, LocksCountAndFreeingEndsTheHandle) {
  HGLOBAL h = LoadResource(kInst, FindResource(kInst, "AboutWave", RT_RCDATA));
  ASSERT_NE(h, 0);
  EXPECT_EQ(qvo::handle_kind(h), qvo::Kind::Resource);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Resource), 1u);

  void* a = LockResource(h);
  void* b = LockResource(h);
  // The second lock adds to a count and gives the same address; it does not make a second copy.
  EXPECT_EQ(a, b);
  // Two locks are outstanding. This call takes off one and GlobalUnlock the other, so both work on
  // the same count and the third unlock finds it at zero.
  EXPECT_TRUE(qvo::res::unlock(h));
  GlobalUnlock(h);  // the second lock, undone through the memory manager
  EXPECT_FALSE(qvo::res::unlock(h)) << "no lock should be left";

  EXPECT_EQ(FreeResource(h), FALSE);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Resource), 0u);
  // From here on the handle is stale, and locking, unlocking and releasing must each refuse it.
  EXPECT_EQ(LockResource(h), nullptr);
  EXPECT_FALSE(qvo::res::unlock(h));
  EXPECT_NE(FreeResource(h), FALSE) << "a second release must fail";
}

TEST(Resource, OnlyResourceHandlesAreTaken) {
  // A memory block has the same HGLOBAL type as a loaded resource, so only the kind behind the
  // handle can tell them apart.
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 16);
  ASSERT_NE(block, 0);
  EXPECT_EQ(LockResource(block), nullptr);
  EXPECT_FALSE(qvo::res::unlock(block));
  // Non-zero means the release was refused. The lock and GlobalFree below then show that the block
  // is still usable and still owned by the caller.
  EXPECT_NE(FreeResource(block), FALSE);
  EXPECT_NE(GlobalLock(block), nullptr) << "the block must survive";
  GlobalUnlock(block);
  EXPECT_EQ(GlobalFree(block), 0);
}

TEST(Resource, EachLoadHasItsOwnCopy) {
  HRSRC r = FindResource(kInst, MAKEINTRESOURCE(1701), RT_BITMAP);
  HGLOBAL one = LoadResource(kInst, r), two = LoadResource(kInst, r);
  ASSERT_NE(one, 0);
  ASSERT_NE(two, 0);
  EXPECT_NE(one, two);
  auto* p = static_cast<uint8_t*>(LockResource(one));
  auto* q = static_cast<uint8_t*>(LockResource(two));
  ASSERT_NE(p, q);
  // Writing through the first copy must change neither the second copy nor the registered bytes:
  // both still start with 1 after this stores 99.
  p[0] = 99;
  EXPECT_EQ(q[0], kBitmap[0]);
  EXPECT_EQ(kBitmap[0], 1);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Resource), 2u) << "both loads are held, and would be reported";
  GlobalUnlock(one);
  GlobalUnlock(two);
  FreeResource(one);
  FreeResource(two);
  EXPECT_EQ(qvo::handle_count(qvo::Kind::Resource), 0u);
}

}  // namespace
