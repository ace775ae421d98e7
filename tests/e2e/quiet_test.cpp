// What keeps the driver quiet: the icon hears of pointer motion only when it
// needs to, and the show's first push is not followed by a second one for the
// Expose of its mapping.
#include "driver_fixture.h"

namespace {

using namespace qvo::e2e;

class Quiet : public X11Driver {
 protected:
  long mask_of(WindowId id) {
    XWindowAttributes a{};
    XGetWindowAttributes(other, Window(id), &a);
    return a.all_event_masks;
  }
  size_t motions_of(WindowId id) const {
    size_t n = 0;
    for (const Event& e : g_events) n += e.kind == EventKind::Motion && e.window == id;
    return n;
  }
  size_t motions() const { return count(EventKind::Motion); }
  // The pointer moved around inside a rectangle of the screen.
  void wander(int x, int y, int w, int h) {
    for (int i = 0; i < 40; i++) move_pointer(x + 4 + (i * 7) % (w - 8), y + 4 + (i * 5) % (h - 8));
  }
};

TEST_F(Quiet, TheIconHearsOfMotionOnlyWithAButtonDownOrItsMenuOpen) {
  WindowId icon = shown(WindowKind::Icon, 8, 1000, 96, 64, 0x3A6EA5);
  int x = 0, y = 0;
  origin(icon, &x, &y);
  EXPECT_EQ(mask_of(icon) & PointerMotionMask, 0);
  EXPECT_NE(mask_of(icon) & ButtonMotionMask, 0);

  // Passing over it wakes nobody.
  pump(100);
  g_events.clear();
  wander(x, y, 96, 64);
  pump(200);
  EXPECT_EQ(motions(), 0u);

  // A button held down on it: every move is heard, through the implicit grab.
  move_pointer(x + 10, y + 10);
  XTestFakeButtonEvent(other, 1, True, CurrentTime);
  XSync(other, False);
  pump_for(EventKind::ButtonDown, icon);
  g_events.clear();
  wander(x, y, 96, 64);
  pump(200);
  EXPECT_GT(motions_of(icon), 0u);
  XTestFakeButtonEvent(other, 1, False, CurrentTime);
  XSync(other, False);
  pump(100);

  // Its menu open: the menu tracks the pointer, also over the icon.
  WindowId menu = shown(WindowKind::Popup, 8, 850, 150, 140, 0xC0C0C0);
  EXPECT_NE(mask_of(icon) & PointerMotionMask, 0);
  g_events.clear();
  wander(x, y, 96, 64);
  pump(200);
  EXPECT_GT(motions(), 0u);
  d->show_window(menu, false);
  EXPECT_EQ(mask_of(icon) & PointerMotionMask, 0) << "the menu closed, the icon still hears motion";
  d->show_window(menu, true);
  EXPECT_NE(mask_of(icon) & PointerMotionMask, 0);
  d->destroy_window(menu);
  EXPECT_EQ(mask_of(icon) & PointerMotionMask, 0) << "the menu went, the icon still hears motion";
  pump(100);
  g_events.clear();
  wander(x, y, 96, 64);
  pump(200);
  EXPECT_EQ(motions(), 0u);
}

TEST_F(Quiet, TheShowsFirstPushAnswersTheExposeOfItsMapping) {
  int w = 0, h = 0;
  d->screen_size(&w, &h);
  Surface& s = surface(w, h, 0x0000CC);
  WindowDesc desc;
  desc.kind = WindowKind::Blank;
  desc.width = w, desc.height = h;
  desc.title = "CustomScreenSaver";
  desc.surface = &s;
  WindowId blank = d->create_window(desc);
  ASSERT_NE(blank, 0u);
  d->show_window(blank, true);
  // The first paint fills the whole window and pushes it, before any event is read.
  s.add_damage(Rect{0, 0, w, h});
  d->flush(blank, s);
  EXPECT_EQ(shown_pixel(w / 2, h / 2, 0x0000CC), 0x0000CCu);
  pump(300);
  EXPECT_EQ(count(kExpose), 0u) << "the mapping's Expose would push the whole screen again";

  // What another window uncovers later is asked for, and only that.
  Rect got = exposed_by_cover(blank, 100, 200, 60, 40, Rect{100, 200, 160, 240});
  EXPECT_EQ(got.left, 100);
  EXPECT_EQ(got.top, 200);
  EXPECT_EQ(got.right, 160);
  EXPECT_EQ(got.bottom, 240);
  d->destroy_window(blank);
}

}  // namespace
