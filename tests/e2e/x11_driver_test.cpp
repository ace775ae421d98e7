// The X11 driver against a real X server, through its table only; another
// client (this test's own second connection) acts as the rest of the desktop.
#include <dlfcn.h>

#include <cstring>
#include <fstream>

#include "driver_fixture.h"

// A server without XInput2, as Xlib reports it to the driver: this program's
// XQueryExtension comes before libX11's, and hands the rest on to it.
bool g_hide_xinput = false;

extern "C" Bool XQueryExtension(Display* dpy, _Xconst char* name, int* opcode, int* event, int* error) {
  using Fn = Bool (*)(Display*, _Xconst char*, int*, int*, int*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "XQueryExtension"));
  if (g_hide_xinput && std::strcmp(name, "XInputExtension") == 0) return False;
  return real(dpy, name, opcode, event, error);
}

namespace {

using namespace qvo::e2e;

// ------------------------------------------------------------ showing surfaces

size_t shared_segments();

class X11Flush : public X11Driver, public testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    qvo::e2e::ServerOptions o = qvo::e2e::default_options();
    if (!GetParam()) o.extra = {"-extension", "MIT-SHM"};
    start(o);
  }
};

TEST_P(X11Flush, DamagedRectanglesReachTheScreen) {
  int w = 0, h = 0;
  d->screen_size(&w, &h);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);

  WindowId id = shown(WindowKind::Normal, 100, 80, 160, 120, 0xFF0000);
  Surface& s = *surfaces_.back();
  EXPECT_TRUE(s.damage.empty());
  int x = 0, y = 0;
  origin(id, &x, &y);
  EXPECT_EQ(shown_pixel(x, y, 0xFF0000), 0xFF0000u);
  EXPECT_EQ(root_pixel(x + 159, y + 119), 0xFF0000u);

  // One tile: it shows, and only it.
  for (int ty = 24; ty < 32; ty++)
    for (int tx = 16; tx < 24; tx++) s.row(ty)[tx] = 0x0000FF;
  s.row(40)[40] = 0x00FF00;  // drawn but not damaged: stays unseen
  s.add_damage(Rect{16, 24, 24, 32});
  d->flush(id, s);
  EXPECT_TRUE(s.damage.empty());
  EXPECT_EQ(shown_pixel(x + 16, y + 24, 0x0000FF), 0x0000FFu);
  EXPECT_EQ(root_pixel(x + 23, y + 31), 0x0000FFu);
  EXPECT_EQ(root_pixel(x + 24, y + 31), 0xFF0000u);
  EXPECT_EQ(root_pixel(x + 15, y + 24), 0xFF0000u);
  EXPECT_EQ(root_pixel(x + 40, y + 40), 0xFF0000u);

  // Damage reaching past the surface is clipped, not read outside it.
  s.add_damage(Rect{0, 0, 160, 120});
  s.damage.push_back(Rect{150, 110, 400, 300});
  d->flush(id, s);
  EXPECT_EQ(shown_pixel(x + 40, y + 40, 0x00FF00), 0x00FF00u);
}

// Fills are painted by the server in their order, and damage drawn over them
// since shows on top; a fill of the whole screen sends no pixel through the ring.
TEST_P(X11Flush, FillsArePaintedInOrderUnderTheDamage) {
  Surface& s = surface(1920, 1080, 0);
  WindowDesc desc = blank(s);
  WindowId id = d->create_window(desc);
  d->show_window(id, true);
  auto fill = [&](Rect r, uint32_t pixel) {
    for (int y = r.top; y < r.bottom; y++)
      for (int x = r.left; x < r.right; x++) s.row(y)[x] = pixel;
    s.add_fill(r, pixel);
  };
  s.damage.clear();
  fill(Rect{0, 0, 1920, 1080}, 0x336699);
  fill(Rect{100, 100, 300, 200}, 0xCC0000);
  fill(Rect{200, 150, 400, 250}, 0x00CC00);
  for (int y = 160; y < 168; y++)
    for (int x = 120; x < 128; x++) s.row(y)[x] = 0x0000FF;
  s.add_damage(Rect{120, 160, 128, 168});
  d->flush(id, s);
  EXPECT_TRUE(s.shown());
  EXPECT_EQ(shown_pixel(1919, 1079, 0x336699), 0x336699u);
  EXPECT_EQ(shown_pixel(120, 160, 0x0000FF), 0x0000FFu);
  EXPECT_EQ(root_pixel(110, 110), 0xCC0000u);
  EXPECT_EQ(root_pixel(250, 175), 0x00CC00u);  // the later fill over the earlier
  EXPECT_EQ(root_pixel(350, 240), 0x00CC00u);
  EXPECT_EQ(root_pixel(500, 500), 0x336699u);
  if (GetParam()) {
    EXPECT_LE(shared_segments(), size_t(1) << 20) << "a fill went through the ring";
  }
  d->destroy_window(id);
}

TEST_P(X11Flush, AFullScreenSurfaceArrivesWhole) {
  // More than the shared segment holds at once: it goes in bands.
  Surface& s = surface(1920, 1080, 0);
  for (int y = 0; y < 1080; y++)
    for (int x = 0; x < 1920; x++)
      s.row(y)[x] = uint32_t((x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x ^ y) & 0xFF));
  WindowId id = d->create_window(blank(s));
  d->show_window(id, true);
  s.add_damage(Rect{0, 0, 1920, 1080});
  d->flush(id, s);
  shown_pixel(1919, 1079, s.row(1079)[1919]);  // the last band is there
  XImage* img = XGetImage(other, root, 0, 0, 1920, 1080, AllPlanes, ZPixmap);
  ASSERT_NE(img, nullptr);
  int wrong = 0;
  for (int y = 0; y < 1080; y++)
    for (int x = 0; x < 1920; x++) wrong += (uint32_t(XGetPixel(img, x, y)) & 0xFFFFFF) != s.row(y)[x];
  XDestroyImage(img);
  EXPECT_EQ(wrong, 0);
}

// Bytes of System V shared memory this process has mapped.
size_t shared_segments() {
  std::ifstream maps("/proc/self/smaps");
  size_t total = 0;
  bool sysv = false;
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/SYSV") != std::string::npos) {
      sysv = true;
    } else if (line.rfind("Size:", 0) == 0) {
      if (sysv) total += std::stoull(line.substr(5)) * 1024;
      sysv = false;
    }
  }
  return total;
}

TEST_F(X11Driver, TheSharedRingStaysSmallAndGoesWithTheWindow) {
  Surface& s = surface(1920, 1080, 0x336699);
  WindowDesc desc = blank(s);
  WindowId id = d->create_window(desc);
  d->show_window(id, true);
  s.add_damage(Rect{0, 0, 1920, 1080});
  d->flush(id, s);
  EXPECT_EQ(shown_pixel(1919, 1079, 0x336699), 0x336699u);
  size_t held = shared_segments();
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, size_t(4) << 20);  // not a second copy of the screen
  d->destroy_window(id);
  EXPECT_EQ(shared_segments(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Transport, X11Flush, testing::Values(true, false), [](const auto& info) {
  return info.param ? "SharedMemory" : "WithoutSharedMemory";
});

TEST_F(X11Driver, AnUncoveredPartIsReportedAsExposed) {
  WindowId id = shown(WindowKind::Normal, 300, 300, 200, 200, 0x808080);
  int x = 0, y = 0;
  origin(id, &x, &y);
  Rect got = exposed_by_cover(id, x + 20, y + 30, 50, 50, Rect{20, 30, 70, 80});
  EXPECT_EQ(got.left, 20);
  EXPECT_EQ(got.top, 30);
  EXPECT_EQ(got.right, 70);
  EXPECT_EQ(got.bottom, 80);
}

// ------------------------------------------------------------ the window manager's view

TEST_F(X11Driver, WindowsCarryWhatTheWindowManagerReads) {
  WindowId main = shown(WindowKind::Icon, 20, 980, 72, 56, 0x3A6EA5);
  std::vector<uint32_t> argb(32 * 32, 0xFF112233u);
  argb[5] = 0x80FFFFFFu;
  d->set_icon(main, argb.data(), 32, 32);
  d->set_title(main, "Caf\xE9 \xC3\xA9");  // Latin-1 e-acute, then UTF-8 e-acute
  WindowId dialog = shown(WindowKind::Normal, 600, 400, 300, 200, 0xC0C0C0, main);
  XSync(other, False);

  EXPECT_EQ(property_string(main, "_NET_WM_NAME"), "Caf\xC3\xA9 \xC3\xA9");
  // The older name in Latin-1 where the title fits it, else in UTF-8.
  EXPECT_EQ(property_string(main, "WM_NAME"), "Caf\xE9 \xE9");
  EXPECT_EQ(property_string(main, "WM_ICON_NAME"), "Caf\xE9 \xE9");
  d->set_title(main, "5 \xE2\x82\xAC");  // a euro sign, which Latin-1 lacks
  pump(50);
  XSync(other, False);
  EXPECT_EQ(property_string(main, "WM_NAME"), "5 \xE2\x82\xAC");
  EXPECT_EQ(property_string(main, "_NET_WM_NAME"), "5 \xE2\x82\xAC");
  std::vector<long> icon = property_longs(main, "_NET_WM_ICON");
  ASSERT_EQ(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon[0], 32);
  EXPECT_EQ(icon[1], 32);
  EXPECT_EQ(uint32_t(icon[2]), 0xFF112233u);
  EXPECT_EQ(uint32_t(icon[2 + 5]), 0x80FFFFFFu);

  XClassHint hint;
  ASSERT_TRUE(XGetClassHint(other, Window(main), &hint));
  std::string name = program_invocation_short_name, cls = name;
  cls[0] = char(toupper(cls[0]));
  EXPECT_EQ(name, hint.res_name);
  EXPECT_EQ(cls, hint.res_class);
  XFree(hint.res_name);
  XFree(hint.res_class);

  // The icon never takes the keyboard; it lives on the desktop.
  XWMHints* wm = XGetWMHints(other, Window(main));
  ASSERT_NE(wm, nullptr);
  EXPECT_TRUE(wm->flags & InputHint);
  EXPECT_FALSE(wm->input);
  XFree(wm);
  std::vector<long> type = property_longs(main, "_NET_WM_WINDOW_TYPE");
  ASSERT_EQ(type.size(), 1u);
  EXPECT_EQ(Atom(type[0]), XInternAtom(other, "_NET_WM_WINDOW_TYPE_DESKTOP", False));
  std::vector<long> state = property_longs(main, "_NET_WM_STATE");
  EXPECT_NE(
      std::find(state.begin(), state.end(), long(XInternAtom(other, "_NET_WM_STATE_SKIP_TASKBAR", False))),
      state.end());
  Window focus;
  int revert;
  XGetInputFocus(other, &focus, &revert);
  EXPECT_NE(focus, Window(main));

  Window owner = 0;
  ASSERT_TRUE(XGetTransientForHint(other, Window(dialog), &owner));
  EXPECT_EQ(owner, Window(main));

  // Close from the window manager.
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = Window(dialog);
  ev.xclient.message_type = XInternAtom(other, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(other, "WM_DELETE_WINDOW", False));
  XSendEvent(other, Window(dialog), False, NoEventMask, &ev);
  const Event* close = pump_for(EventKind::CloseRequest, dialog);
  EXPECT_NE(close, nullptr);
}

// ------------------------------------------------------------ input to our windows

TEST_F(X11Driver, PointerAndKeysReachTheWindowInScreenCoordinates) {
  WindowId id = shown(WindowKind::Normal, 200, 150, 300, 200, 0xFFFFFF);
  d->activate(id);
  ASSERT_NE(pump_for(kFocusIn, id), nullptr);
  int x = 0, y = 0;
  origin(id, &x, &y);

  // Coordinates are where the core put the window plus the point inside it.
  move_pointer(x + 50, y + 20);
  const Event* m = pump_until([&](const Event& e) { return e.kind == EventKind::Motion && e.x == 250; });
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->y, 170);
  click(1);
  click(3);
  ASSERT_NE(pump_until([](const Event& e) { return e.kind == EventKind::ButtonUp && e.button == 3; }),
            nullptr);
  std::vector<std::pair<EventKind, int>> buttons;
  for (const Event& e : g_events) {
    if (e.kind == EventKind::ButtonDown || e.kind == EventKind::ButtonUp) {
      buttons.emplace_back(e.kind, e.button);
      EXPECT_EQ(e.x, 250);
      EXPECT_EQ(e.y, 170);
      EXPECT_EQ(e.window, id);
    }
  }
  std::vector<std::pair<EventKind, int>> want = {{EventKind::ButtonDown, 1},
                                                 {EventKind::ButtonUp, 1},
                                                 {EventKind::ButtonDown, 3},
                                                 {EventKind::ButtonUp, 3}};
  EXPECT_EQ(buttons, want);

  // A drag: motions are merged, but never moved ahead of the press between them.
  g_events.clear();
  for (int i = 0; i < 5; i++) XTestFakeMotionEvent(other, 0, x + 60 + i, y + 30, CurrentTime);
  XTestFakeButtonEvent(other, 1, True, CurrentTime);
  for (int i = 0; i < 5; i++) XTestFakeMotionEvent(other, 0, x + 70 + i, y + 40, CurrentTime);
  XTestFakeButtonEvent(other, 1, False, CurrentTime);
  XSync(other, False);
  ASSERT_NE(pump_for(EventKind::ButtonUp, id), nullptr);
  std::vector<std::tuple<EventKind, int, int>> drag;
  for (const Event& e : g_events) drag.emplace_back(e.kind, e.x, e.y);
  ASSERT_GE(drag.size(), 4u);
  auto press = std::find(drag.begin(), drag.end(), std::make_tuple(EventKind::ButtonDown, 264, 180));
  ASSERT_NE(press, drag.begin());
  ASSERT_NE(press, drag.end());
  EXPECT_EQ(*std::prev(press), std::make_tuple(EventKind::Motion, 264, 180));
  EXPECT_EQ(std::get<0>(*std::next(press)), EventKind::Motion);
  EXPECT_EQ(drag.back(), std::make_tuple(EventKind::ButtonUp, 274, 190));

  struct Case {
    KeySym sym;
    bool shift;
    uint16_t vk;
    uint32_t ch;
  };
  const Case cases[] = {
      {XK_a, false, 'A', 'a'},        {XK_a, true, 'A', 'A'},         {XK_1, false, '1', '1'},
      {XK_1, true, '1', '!'},         {XK_Return, false, 0x0D, 13},   {XK_Escape, false, 0x1B, 27},
      {XK_space, false, 0x20, ' '},   {XK_BackSpace, false, 0x08, 8}, {XK_Tab, false, 0x09, 9},
      {XK_F1, false, 0x70, 0},        {XK_F10, false, 0x79, 0},       {XK_Delete, false, 0x2E, 0},
      {XK_Left, false, 0x25, 0},      {XK_Home, false, 0x24, 0},      {XK_Shift_L, false, 0x10, 0},
      {XK_Control_L, false, 0x11, 0}, {XK_Alt_L, false, 0x12, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(XKeysymToString(c.sym) + std::string(c.shift ? " with shift" : ""));
    g_events.clear();
    if (c.shift) key(XK_Shift_L, true);
    tap(c.sym);
    if (c.shift) key(XK_Shift_L, false);
    const Event* down =
        pump_until([&](const Event& e) { return e.kind == EventKind::KeyDown && e.vk == c.vk; });
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(down->ch, c.ch);
    EXPECT_EQ(down->window, id);
    EXPECT_NE(pump_until([&](const Event& e) { return e.kind == EventKind::KeyUp && e.vk == c.vk; }),
              nullptr);
  }
}

// ------------------------------------------------------------ other programs

TEST_F(X11Driver, OtherProgramsInputIsReportedOnlyWhileAsked) {
  move_pointer(10, 10);
  tap(XK_a);
  pump(200);
  EXPECT_EQ(count(EventKind::OtherActivity), 0u);

  d->global_activity(true);
  struct Case {
    const char* what;
    std::function<void()> act;
    uint16_t message;
  };
  const Case cases[] = {
      {"motion", [&] { move_pointer(400, 300); }, kMouseMove},
      {"key", [&] { tap(XK_q); }, kKeyDown},
      {"left button", [&] { click(1); }, kLButtonDown},
      {"right button", [&] { click(3); }, kRButtonDown},
      {"middle button", [&] { click(2); }, kMButtonDown},
      {"wheel", [&] { click(4); }, kMButtonDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pump(300);  // past the pause after a motion
    g_events.clear();
    c.act();
    EXPECT_NE(pump_until([&](const Event& e) {
                return e.kind == EventKind::OtherActivity && e.message == c.message;
              }),
              nullptr);
    for (const Event& e : g_events) EXPECT_EQ(e.kind, EventKind::OtherActivity);
  }

  // A release is no activity.
  key(XK_w, true);
  pump(100);
  g_events.clear();
  key(XK_w, false);
  pump(200);
  EXPECT_EQ(count(EventKind::OtherActivity), 0u);

  // A moving pointer is reported, not every one of its events.
  pump(300);
  g_events.clear();
  for (int i = 0; i < 100; i++) move_pointer(500 + i, 500);
  pump(100);
  EXPECT_GE(count(EventKind::OtherActivity, kMouseMove), 1u);
  EXPECT_LE(count(EventKind::OtherActivity, kMouseMove), 2u);

  d->global_activity(false);
  pump(300);
  g_events.clear();
  move_pointer(20, 20);
  tap(XK_a);
  click(1);
  pump(300);
  EXPECT_EQ(count(EventKind::OtherActivity), 0u);
}

// The idle time going back is a client's reset (a video player's
// XResetScreenSaver) only when no input explains it: the pointer moving while
// its events are paused is the user's, and says nothing more once it stops.
TEST_F(X11Driver, OnlyAResetNoInputExplainsIsAClients) {
  d->global_activity(true);
  pump(300);
  for (int i = 0; i < 150; i++) {
    move_pointer(300 + i % 200, 300 + i / 10);
    pump(10);
  }
  pump(300);  // the last motion's report, if its pause allowed one
  g_events.clear();
  pump(2500);
  EXPECT_EQ(count(EventKind::OtherActivity), 0u) << "the user's own motion taken for a client's reset";

  pump(1200);
  g_events.clear();
  XResetScreenSaver(other);
  XFlush(other);
  EXPECT_NE(pump_until([](const Event& e) { return e.kind == EventKind::OtherActivity; }, 1500), nullptr)
      << "a client's reset after a quiet second";
  d->global_activity(false);
}

TEST_F(X11Driver, AnotherProgramTakingTheActivationIsReported) {
  WindowId ours = shown(WindowKind::Normal, 100, 100, 200, 100, 0xFFFFFF);
  Window theirs = client_window(800, 500, 200, 150);
  Atom net_active = XInternAtom(other, "_NET_ACTIVE_WINDOW", False);
  auto activate = [&](Window w) {
    if (qvo::e2e::under_window_manager()) {
      XEvent ev{};
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = net_active;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = 2;  // as a pager would: always honoured
      XSendEvent(other, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    } else {
      // No window manager: this client plays its part.
      long value = long(w);
      XChangeProperty(other, root, net_active, XA_WINDOW, 32, PropModeReplace,
                      reinterpret_cast<unsigned char*>(&value), 1);
    }
    XSync(other, False);
  };

  activate(theirs);
  d->global_activity(true);
  pump(300);
  g_events.clear();
  activate(Window(ours));
  pump(300);
  EXPECT_EQ(count(EventKind::OtherActivated), 0u);
  activate(theirs);
  EXPECT_NE(pump_for(EventKind::OtherActivated), nullptr);
  EXPECT_EQ(count(EventKind::OtherActivated), 1u);
}

// After one change of a root property the root is not listened to for a
// moment (a client may change one in a loop): an activation made then is
// still seen, once, when the driver listens again.
TEST_F(X11Driver, AnActivationRightAfterAnotherPropertyChangeIsNotLost) {
  WindowId ours = shown(WindowKind::Normal, 100, 100, 200, 100, 0xFFFFFF);
  Atom net_active = XInternAtom(other, "_NET_ACTIVE_WINDOW", False);
  Atom panel = XInternAtom(other, "_SOME_PANEL_STATE", False);
  auto set = [&](Atom name, unsigned long value) {
    XChangeProperty(other, root, name, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&value), 1);
  };
  set(net_active, ours);
  XSync(other, False);
  d->global_activity(true);
  pump(300);
  g_events.clear();
  for (int i = 0; i < 1000; i++) set(panel, static_cast<unsigned long>(i));
  XSync(other, False);
  pump(20);
  Window theirs = XCreateSimpleWindow(other, root, 0, 0, 10, 10, 0, 0, 0);
  set(net_active, theirs);
  XSync(other, False);
  EXPECT_NE(pump_for(EventKind::OtherActivated, 0, 2000), nullptr);
  pump(300);
  EXPECT_EQ(count(EventKind::OtherActivated), 1u);
  d->global_activity(false);
}

TEST_F(X11Driver, WithoutXInput2TheIdleTimeServes) {
  // Xvfb always has XInput2; while the driver opens, Xlib answers that it does not.
  d->close();
  g_hide_xinput = true;
  ASSERT_TRUE(d->open(run_sink()));
  g_hide_xinput = false;
  testing::internal::CaptureStderr();
  d->global_activity(true);
  d->global_activity(false);
  d->global_activity(true);
  std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("XInput2"), std::string::npos) << said;
  pump(400);
  g_events.clear();
  move_pointer(700, 700);
  EXPECT_NE(pump_for(EventKind::OtherActivity), nullptr);
  pump(600);
  g_events.clear();
  pump(600);
  EXPECT_EQ(count(EventKind::OtherActivity), 0u);
}

// ------------------------------------------------------------ grabs

TEST_F(X11Driver, TheBlankWindowKeepsKeysFromTheWindowUnderneath) {
  Window theirs = client_window(0, 0, 600, 400);
  tap(XK_a);
  EXPECT_EQ(client_keys(theirs), 2);  // the client does get keys when nothing is in the way

  WindowDesc desc = blank(surface(1920, 1080, 0x000000));
  EXPECT_TRUE(cursor_visible());
  WindowId blank = d->create_window(desc);
  d->show_window(blank, true);
  EXPECT_TRUE(d->grab(blank));
  d->set_cursor_visible(blank, false);
  pump(50);
  EXPECT_FALSE(cursor_visible());
  tap(XK_a);
  EXPECT_NE(pump_for(EventKind::KeyUp, blank), nullptr);
  EXPECT_EQ(client_keys(theirs), 0);
  click(1);
  EXPECT_NE(pump_for(EventKind::ButtonUp, blank), nullptr);

  // The key that ends the show is still down when the window goes: its release
  // does not land in the client either.
  g_events.clear();
  key(XK_space, true);
  ASSERT_NE(pump_for(EventKind::KeyDown, blank), nullptr);
  d->destroy_window(blank);
  pump(50);
  key(XK_space, false);
  pump(100);
  EXPECT_EQ(client_keys(theirs), 0);
  // And then the keyboard is the client's again.
  tap(XK_b);
  pump(100);
  EXPECT_EQ(client_keys(theirs), 2);
}

TEST_F(X11Driver, TheBlankWindowWaitsBrieflyForAnotherClientsGrab) {
  auto holder = [&](int hold_ms) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
      Display* dpy = XOpenDisplay(server_->display().c_str());
      XGrabKeyboard(dpy, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync, CurrentTime);
      XSync(dpy, False);
      (void)!write(ready[1], "g", 1);
      usleep(useconds_t(hold_ms) * 1000);
      _exit(0);  // the grab ends with the connection
    }
    char c;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    close(ready[1]);
    return pid;
  };
  WindowDesc desc = blank(surface(1920, 1080, 0x000000));

  // Let go after a moment: the blank window gets the keyboard and keeps the focus.
  pid_t pid = holder(300);
  WindowId blank = d->create_window(desc);
  d->show_window(blank, true);
  waitpid(pid, nullptr, 0);
  pump(100);
  EXPECT_EQ(count(kFocusOut), 0u);
  tap(XK_a);
  EXPECT_NE(pump_for(EventKind::KeyDown, blank), nullptr);
  d->destroy_window(blank);
  pump(100);

  // Held for good: after a second no blank window is made, so that nothing of
  // the show appears, not even unmapped (the core takes that as the loss); a
  // menu reports the loss, and the core then closes it.
  g_events.clear();
  pid = holder(4000);
  auto screen_sized = [&] {
    Window r, parent, *children = nullptr;
    unsigned n = 0, found = 0;
    XQueryTree(other, root, &r, &parent, &children, &n);
    for (unsigned i = 0; i < n; i++) {
      XWindowAttributes a;
      if (XGetWindowAttributes(other, children[i], &a) && a.override_redirect && a.width == 1920 &&
          a.height == 1080)
        found++;
    }
    if (children) XFree(children);
    return found;
  };
  blank = d->create_window(desc);
  EXPECT_EQ(blank, 0u);
  EXPECT_EQ(screen_sized(), 0u);
  EXPECT_FALSE(d->grab(blank));
  d->show_window(blank, true);
  d->destroy_window(blank);
  WindowDesc menu;
  menu.kind = WindowKind::Popup;
  menu.x = 100, menu.y = 100, menu.width = 120, menu.height = 90;
  menu.surface = &surface(120, 90, 0xC0C0C0);
  WindowId popup = d->create_window(menu);
  d->show_window(popup, true);
  EXPECT_NE(pump_for(kFocusOut, popup, 500), nullptr);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST_F(X11Driver, TheFocusTakenAwayIsReportedAGrabAloneIsNot) {
  Window theirs = client_window(1200, 100, 300, 200);
  WindowId dialog = shown(WindowKind::Normal, 200, 200, 300, 200, 0xC0C0C0);
  d->activate(dialog);
  ASSERT_NE(pump_for(kFocusIn, dialog), nullptr);

  // Another client's grab (a task switcher, a menu) moves no activation.
  ASSERT_EQ(XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XSync(other, False);
  pump(200);
  XUngrabKeyboard(other, CurrentTime);
  XSync(other, False);
  pump(200);
  EXPECT_EQ(count(kFocusOut), 0u);

  // Giving the focus to another client does, also from under our grab.
  WindowDesc desc = blank(surface(1920, 1080, 0));
  WindowId blank = d->create_window(desc);
  d->show_window(blank, true);
  pump(200);
  EXPECT_EQ(count(kFocusOut), 0u) << "moving the focus to our own blank window is no loss";
  XSetInputFocus(other, theirs, RevertToParent, CurrentTime);
  XSync(other, False);
  EXPECT_NE(pump_for(kFocusOut, blank), nullptr);
}

TEST_F(X11Driver, APopupSeesClicksOutsideItAndKeys) {
  WindowId popup = shown(WindowKind::Popup, 300, 300, 120, 90, 0xC0C0C0);
  move_pointer(50, 60);
  click(1);
  const Event* down = pump_for(EventKind::ButtonDown, popup);
  ASSERT_NE(down, nullptr);
  EXPECT_EQ(down->x, 50);
  EXPECT_EQ(down->y, 60);
  tap(XK_Down);
  const Event* k = pump_for(EventKind::KeyDown, popup);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->vk, 0x28);

  // Closed, it lets go: another client can take the keyboard.
  d->show_window(popup, false);
  pump(50);
  EXPECT_EQ(XGrabKeyboard(other, root, False, GrabModeAsync, GrabModeAsync, CurrentTime), GrabSuccess);
  XUngrabKeyboard(other, CurrentTime);
}

// ------------------------------------------------------------ time and the connection

TEST_F(X11Driver, WaitingEndsAtTheDeadline) {
  uint64_t t = d->now_ms();
  d->wait(t + 30);
  EXPECT_GE(d->now_ms(), t + 30);
  t = d->now_ms();
  d->wait_past(t);
  EXPECT_GT(d->now_ms(), t);
  EXPECT_GT(d->calendar(), 1700000000);
}

// The server's own saver comes at its time over a shown and grabbed blank
// window: nothing holds it off; the driver tells of it coming and going.
std::vector<std::pair<qvo::drv::Desktop, bool>> g_desktop;

TEST_F(X11Driver, TheServersOwnSaverComesAtItsTimeAndIsReported) {
  d->close();
  qvo::drv::Sink sink;
  sink.event = collect;
  sink.desktop = [](qvo::drv::Desktop what, bool on) {
    g_desktop.emplace_back(what, on);
    return true;
  };
  g_desktop.clear();
  ASSERT_TRUE(d->open(sink));
  auto blanked = [&] {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(other, root, &info);
    return info.state == ScreenSaverOn;
  };
  auto told = [&](bool on) {
    return std::count(g_desktop.begin(), g_desktop.end(), std::pair(qvo::drv::Desktop::Saver, on));
  };
  auto wait_told = [&](bool on, int ms) {
    for (uint64_t end = d->now_ms() + uint64_t(ms); !told(on) && d->now_ms() < end;)
      d->wait(d->now_ms() + 20);
    return told(on);
  };
  d->global_activity(true);
  EXPECT_EQ(told(true), 0) << "told of a saver that is off";
  WindowId blank = shown(WindowKind::Blank, 0, 0, 1920, 1080, 0);
  ASSERT_TRUE(d->grab(blank));
  XSetScreenSaver(other, 1, 0, DontPreferBlanking, AllowExposures);
  XSync(other, False);
  ASSERT_EQ(wait_told(true, 4000), 1) << "the server's saver was not told of";
  EXPECT_TRUE(blanked()) << "the server did not blank over the show";
  move_pointer(10, 10);  // input ends the server's blanking
  EXPECT_EQ(wait_told(false, 2000), 1) << "its end was not told of";
  d->destroy_window(blank);
  d->global_activity(false);
  XSetScreenSaver(other, 0, 0, DontPreferBlanking, AllowExposures);
  XSync(other, False);
}

TEST_F(X11Driver, ALostConnectionEndsTheProgramWithOneLine) {
  // The program in the child has the only connection; the server dies under it.
  d->close();
  XCloseDisplay(other);
  other = nullptr;
  pid_t server = server_->server_pid();
  EXPECT_EXIT(
      {
        qvo::drv::Sink sink;
        sink.event = collect;
        if (!d->open(sink)) std::_Exit(9);
        kill(server, SIGKILL);
        for (;;) d->wait(UINT64_MAX);
      },
      testing::ExitedWithCode(1), "lost the connection to the X server");
}

}  // namespace
