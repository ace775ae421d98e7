// The Wayland keyboard as the compositor speaks to it, through the driver's
// own listener and state: when a held key repeats and how often, and which of
// our surfaces the keys go to. The surfaces are stand-ins the driver only
// compares; no compositor is needed.
#include <gtest/gtest.h>

#ifdef QVO_TEST_WAYLAND
#include <linux/input-event-codes.h>

#include <functional>
#include <string>
#include <vector>

#include "driver/wayland/wayland.h"

namespace {

using qvo::drv::EventKind;
namespace wl = qvo::drv::wl;

class WaylandKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    wl::State& s = wl::st();
    s.xkb = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
    ASSERT_NE(s.xkb, nullptr);
    xkb_rule_names names{"evdev", "pc105", "us", "", ""};
    s.keymap = xkb_keymap_new_from_names(s.xkb, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    ASSERT_NE(s.keymap, nullptr) << "no keymap: xkb-data is missing";
    s.xkb_state_ = xkb_state_new(s.keymap);
    for (int k = 0; k < 2; ++k) {
      windows_[k].id = qvo::drv::WindowId(k + 1);
      windows_[k].wsurface = surface(k);
      s.windows.push_back(&windows_[k]);
    }
  }
  void TearDown() override {
    wl::State& s = wl::st();
    xkb_state_unref(s.xkb_state_);
    xkb_keymap_unref(s.keymap);
    xkb_context_unref(s.xkb);
    s = wl::State{};
  }

  // Stand-ins for two surfaces of ours, never dereferenced.
  wl_surface* surface(int k) { return reinterpret_cast<wl_surface*>(&windows_[k]); }
  const wl_keyboard_listener& kb() { return wl::keyboard_listener(); }
  void enter(int k) { kb().enter(nullptr, nullptr, 1, surface(k), nullptr); }
  void leave(int k) { kb().leave(nullptr, nullptr, 2, surface(k)); }
  void key(uint32_t code, bool down) {
    kb().key(nullptr, nullptr, 3, 0, code,
             down ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
  }
  // The key presses the driver handed on since the last look, as "window:vk".
  std::vector<std::string> presses() {
    std::vector<std::string> out;
    for (const qvo::drv::Event& e : wl::st().queue)
      if (e.kind == EventKind::KeyDown) out.push_back(std::to_string(e.window) + ":" + std::to_string(e.vk));
    wl::st().queue.clear();
    return out;
  }
  // Runs what while the driver's clock stands still, so that what it reads of
  // the clock is known to the millisecond; true when it did.
  static bool within_one_ms(const std::function<void()>& what, uint64_t& at) {
    for (int tries = 0; tries < 1000; ++tries) {
      at = wl::now_ms();
      what();
      if (wl::now_ms() == at) return true;
    }
    return false;
  }

  wl::Win windows_[2];
};

const std::string kA = "1:" + std::to_string('A');

// A held key repeats after the compositor's delay, then at its rate; a rate of
// 0 means no repeat, and neither a modifier nor a released key repeats.
TEST_F(WaylandKeys, AHeldKeyRepeatsAfterTheDelayAtTheRate) {
  struct Case {
    int32_t rate, delay;
  } cases[] = {{25, 600}, {30, 250}, {3, 700}, {1000, 1}, {0, 600}};
  enter(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate " << c.rate << ", delay " << c.delay);
    kb().repeat_info(nullptr, nullptr, c.rate, c.delay);
    uint64_t pressed = 0;
    // Each try starts afresh: a try that the clock cut short must leave no press behind.
    ASSERT_TRUE(within_one_ms(
        [&] {
          wl::st().queue.clear();
          key(KEY_A, false);
          key(KEY_A, true);
        },
        pressed));
    EXPECT_EQ(presses(), std::vector<std::string>{kA});
    if (c.rate == 0) {
      EXPECT_EQ(wl::repeat_deadline(), UINT64_MAX);
      continue;
    }
    EXPECT_EQ(wl::repeat_deadline(), pressed + uint64_t(c.delay));
    wl::repeat_due();
    if (wl::now_ms() < pressed + uint64_t(c.delay)) {
      EXPECT_TRUE(presses().empty()) << "a repeat came before the delay";
    } else {
      presses();
    }
    // The delay is over: one repeat, and the next one period later.
    uint64_t repeated = 0;
    ASSERT_TRUE(within_one_ms(
        [&] {
          wl::st().queue.clear();
          wl::st().repeat_at = wl::now_ms();
          wl::repeat_due();
        },
        repeated));
    EXPECT_EQ(presses(), std::vector<std::string>{kA});
    EXPECT_EQ(wl::repeat_deadline(), repeated + uint64_t(1000 / c.rate));
    key(KEY_A, false);
    EXPECT_EQ(wl::repeat_deadline(), UINT64_MAX) << "a released key repeats";
  }
  kb().repeat_info(nullptr, nullptr, 25, 600);
  key(KEY_LEFTSHIFT, true);
  EXPECT_EQ(wl::repeat_deadline(), UINT64_MAX) << "a modifier repeats";
}

// The keys go to the surface the keyboard entered last; a leave of another
// surface changes nothing; with none entered they go nowhere and nothing repeats.
TEST_F(WaylandKeys, KeysGoToTheSurfaceWithTheFocusAlone) {
  const std::string b = "2:" + std::to_string('A');
  key(KEY_A, true);
  key(KEY_A, false);
  EXPECT_TRUE(presses().empty()) << "a key went to a surface without the focus";
  enter(0);
  key(KEY_A, true);
  key(KEY_A, false);
  EXPECT_EQ(presses(), std::vector<std::string>{kA});
  // The second surface is entered before the first is left, as the events may come.
  enter(1);
  leave(0);
  key(KEY_A, true);
  EXPECT_EQ(presses(), std::vector<std::string>{b});
  EXPECT_NE(wl::repeat_deadline(), UINT64_MAX);
  // The focus goes: the held key stops repeating and later keys go nowhere.
  leave(1);
  EXPECT_EQ(wl::repeat_deadline(), UINT64_MAX);
  EXPECT_EQ(wl::st().lost_focus, qvo::drv::WindowId(2));
  enter(1);
  EXPECT_EQ(wl::repeat_deadline(), UINT64_MAX) << "a key held when the focus went repeats when it is back";
  leave(1);
  key(KEY_A, false);
  key(KEY_A, true);
  EXPECT_EQ(wl::repeat_deadline(), UINT64_MAX) << "a key repeats with no surface of ours focused";
  wl::st().repeat_at = 0;
  wl::repeat_due();
  EXPECT_TRUE(presses().empty());
}

}  // namespace

#else
TEST(WaylandKeys, NeedTheWaylandDriver) { GTEST_SKIP() << "this build has no Wayland driver"; }
#endif
