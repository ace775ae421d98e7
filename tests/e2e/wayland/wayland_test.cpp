// qvosaver on real Wayland compositors, used as a person would: a native
// terminal typed into, the pointer moved, a video player's idle inhibitor,
// screenshots of the output. One table of cases, run on each compositor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "desktop.h"
#include "photos.h"

namespace {

using namespace qvo::e2e::wl;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = QVO_BINARY_DIR "/saver/qvosaver";
constexpr const char* kTools = QVO_TOOLS_DIR;
constexpr uint32_t kBlue = 0x0000CC;  // background choice 400, the default of every photo
constexpr int kIdleSeconds = 2;
constexpr int kTopBar = 32;  // GNOME Shell's, in pixels at scale 1

// Whether done() holds within the limit. The last check starts after the limit:
// one that a busy machine made slow never decides alone.
template <typename F>
bool within(std::chrono::milliseconds limit, F done, std::chrono::milliseconds every = 50ms) {
  for (auto end = Clock::now() + limit;; std::this_thread::sleep_for(every)) {
    auto start = Clock::now();
    if (done()) return true;
    if (start >= end) return false;
  }
}

// The desktop of one compositor with the means every case needs.
class OnWayland : public testing::TestWithParam<Compositor> {
 protected:
  // The case's desktop; a case of the native driver skips where it cannot run.
  void open(bool native, int outputs = 1, double scale = 1) {
    if (native && !native_unavailable().empty()) GTEST_SKIP() << native_unavailable();
    desktop_ = std::make_unique<Desktop>(GetParam(), xwayland(), outputs, scale);
    // The test command installs GNOME Shell: a case that cannot start it fails.
    if (GetParam() == Compositor::GnomeShell) {
      ASSERT_TRUE(desktop_->unavailable().empty()) << desktop_->unavailable();
    }
    if (!desktop_->unavailable().empty()) GTEST_SKIP() << desktop_->unavailable();
    ASSERT_TRUE(desktop_->error().empty()) << desktop_->error();
  }
  void TearDown() override {
    if (HasFailure() && desktop_ && !saver_err_.empty()) {
      std::ifstream in(saver_err_);
      std::stringstream s;
      for (std::string line; std::getline(in, line);)
        if (line.rfind("[", 0) != 0) s << line << "\n";  // not the protocol's trace
      std::fprintf(stderr, "qvosaver said:\n%s\n%s said:\n%s\n", s.str().c_str(), name_of(GetParam()),
                   desktop_->log().c_str());
    }
    desktop_.reset();
  }
  // The "before" figures: today's qvosaver as an X11 program on Xwayland.
  static bool xwayland() { return getenv("QVO_E2E_XWAYLAND") != nullptr; }

  void photo_and_profile(int idle_seconds) {
    for (int n = 1; n <= photos_; n++) {
      std::string photo = desktop_->home() + "/qvopic" + std::to_string(n) + ".bmp";
      qvo::e2e::write_photo(photo, photo_w_, photo_h_);
      desktop_->give(photo);
    }
    std::string ini = ini_path();
    std::ofstream(ini) << "[PixavellScrn]\r\nTimeBlackness=" << idle_seconds << "\r\n";
    desktop_->give(ini);
  }
  std::string ini_path() const { return desktop_->home() + "/config/qvosaver/win.ini"; }
  std::string profile_text() const {
    std::ifstream in(ini_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // traced: what qvosaver and the compositor say to each other, with the
  // moment each was said, into its stderr (WAYLAND_DEBUG).
  void launch(int idle_seconds = kIdleSeconds, bool traced = false) {
    photo_and_profile(idle_seconds);
    saver_err_ = desktop_->home() + "/qvosaver.err";
    std::vector<std::string> env = {xwayland() ? "QVO_DRIVER=x11" : "QVO_DRIVER=wayland"};
    if (traced) env.push_back("WAYLAND_DEBUG=client");
    env.insert(env.end(), env_.begin(), env_.end());
    saver_ = desktop_->start({desktop_->program(kProgram)}, "", saver_err_, env).pid;
    launched_ = Clock::now();
  }
  bool saver_running() const { return waitpid(saver_, nullptr, WNOHANG) == 0; }

  // The show is on when the four corners of the output are its colour; nothing
  // is known when no picture of the output could be had.
  std::optional<bool> look() {
    auto p = desktop_->shot();
    if (!p) return std::nullopt;
    looks_++;
    int w = p->width, h = p->height;
    return p->at(0, 0) == kBlue && p->at(w - 1, 0) == kBlue && p->at(0, h - 1) == kBlue &&
           p->at(w - 1, h - 1) == kBlue;
  }
  bool show_on() { return look().value_or(false); }
  // Still on now: a picture that failed is no answer, and is taken again.
  bool still_on() {
    std::optional<bool> on;
    within(20s, [&] { return (on = look()).has_value(); });
    return on.value_or(false);
  }
  bool wait_for_show(std::chrono::milliseconds limit = std::chrono::seconds(kIdleSeconds + 6)) {
    return within(
        limit, [&] { return look() == true; }, 20ms);
  }
  bool wait_for_end(std::chrono::milliseconds limit = 3s) {
    return within(
        limit, [&] { return look() == false; }, 20ms);
  }
  // Why a case of the native driver cannot run here, or empty.
  std::string native_unavailable() const {
#ifndef QVO_HAVE_WAYLAND_DRIVER
    return "this build has no native Wayland driver";
#else
    if (xwayland()) return "an Xwayland run takes the typing case's figures only";
    return "";
#endif
  }
  // mutter, bare or under GNOME Shell.
  bool on_gnome() const { return GetParam() == Compositor::Mutter || GetParam() == Compositor::GnomeShell; }
  // A case that looks at the output needs a screenshot of it.
  bool can_see() const { return desktop_->shot_unavailable().empty(); }

  // A screen cast's frames of the same screen differ a little (mutter's backdrop
  // is a dithered gradient): a change is one that the eye sees.
  static bool differ(uint32_t a, uint32_t b) {
    for (int shift = 0; shift < 24; shift += 8)
      if (std::abs(int(a >> shift & 0xFF) - int(b >> shift & 0xFF)) > 24) return true;
    return false;
  }
  // Where the picture differs from the one before, as x, y, width, height.
  using Box = std::array<int, 4>;
  // GNOME Shell's top bar, which names the program with the keyboard, is not ours.
  Box changed(const Picture& before, const Picture& after, Box outside = {}) const {
    int x0 = after.width, y0 = after.height, x1 = -1, y1 = -1;
    auto [ox, oy, ow, oh] = outside;
    for (int y = GetParam() == Compositor::GnomeShell ? kTopBar : 0; y < after.height; y++)
      for (int x = 0; x < after.width; x++)
        if (!(x >= ox && x < ox + ow && y >= oy && y < oy + oh) && differ(before.at(x, y), after.at(x, y))) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
    return x1 < 0 ? Box{0, 0, 0, 0} : Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
  // What the program added to the desktop (outside a box), once it has stopped changing.
  std::optional<Box> appeared(const Picture& before, std::chrono::milliseconds limit = 5s, Box outside = {}) {
    Box last{};
    bool found = within(
        limit,
        [&] {
          auto p = desktop_->shot();
          if (!p) return false;
          auto now = changed(before, *p, outside);
          bool settled = now[2] > 0 && now == last;
          last = now;
          return settled;
        },
        200ms);
    return found ? std::optional(last) : std::nullopt;
  }

  // On GNOME the icon waits minimized, as GNOME keeps an iconic program (it
  // would take the focus whenever it appeared): nothing comes on the screen
  // until the user brings it up, here with Alt+Tab.
  void restore_icon(const Picture& empty) {
    if (!on_gnome()) return;
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(appeared(empty, 1s)) << "the icon came up by itself";
    ASSERT_TRUE(desktop_->keys({"Alt+Tab"}));
  }

  // Setup from the icon's menu: by a click on its entry, or by its mnemonic key.
  void open_setup(bool by_key) {
    auto empty = desktop_->shot();
    ASSERT_TRUE(empty);
    launch(60);
    ASSERT_NO_FATAL_FAILURE(restore_icon(*empty));
    auto icon = appeared(*empty);
    ASSERT_TRUE(icon) << "no icon";
    auto with_icon = desktop_->shot();
    ASSERT_TRUE(desktop_->move_to((*icon)[0] + (*icon)[2] / 2, (*icon)[1] + (*icon)[3] / 2));
    // A click as a hand gives it, after the pointer has come: mutter's seat gets
    // its pointer with the first move, and a program binds it only then.
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(desktop_->click("left"));
    auto menu = appeared(*with_icon, 3s, *icon);  // not the icon's own change
    ASSERT_TRUE(menu) << "no menu";
    std::optional<Picture> with_menu;
    if (by_key) {
      with_menu = desktop_->shot();
      ASSERT_TRUE(desktop_->keys({"s"}));
    } else {
      // Setup is the entry above the last, About.
      auto [mx, my, mw, mh] = *menu;
      ASSERT_TRUE(desktop_->move_to(mx + mw / 3, my + mh - 32));
      std::this_thread::sleep_for(300ms);
      with_menu = desktop_->shot();
      ASSERT_TRUE(desktop_->click("left"));
    }
    auto setup = appeared(*with_menu, 3s);
    ASSERT_TRUE(setup) << "no Setup dialog";
    EXPECT_GT((*setup)[2], 200) << "too small for Setup";
    setup_box_ = *setup;
  }

  void setup_saves(bool by_key);
  void inhibitor_starts_later(const std::string& what, std::vector<std::string> player);

  // A figure for the closing note, on stdout and in the test's XML.
  void figure(const std::string& what, double value, const char* unit) {
    std::printf("figure %s %s%s: %.0f %s\n", name_of(GetParam()), xwayland() ? "(Xwayland) " : "",
                what.c_str(), value, unit);
    RecordProperty(what, std::to_string(value));
  }
  static double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }

  std::unique_ptr<Desktop> desktop_;
  int photo_w_ = 64, photo_h_ = 48, photos_ = 1;
  Box setup_box_{};  // where open_setup found Setup
  int looks_ = 0;    // screenshots taken and looked at
  pid_t saver_ = 0;
  std::string saver_err_;
  std::vector<std::string> env_;  // qvosaver's beside the session's
  Clock::time_point launched_;
};

#define QVO_OPEN(native, ...)                     \
  do {                                            \
    open(native, ##__VA_ARGS__);                  \
    if (IsSkipped() || HasFatalFailure()) return; \
  } while (0)

std::string name(const testing::TestParamInfo<Compositor>& info) { return name_of(info.param); }

// ------------------------------------------------------------------ the harness itself

// What every case relies on: the bystander gets each key typed at ten a second,
// and the screenshot is the output.
TEST_P(OnWayland, TheBystanderGetsEveryKeyAndTheScreenCanBeSeen) {
  QVO_OPEN(false);
  ASSERT_TRUE(desktop_->start_bystander()) << "the terminal never got a key";
  ASSERT_TRUE(desktop_->type("abcdefghijklmnopqrst", 100));
  EXPECT_TRUE(within(2s, [&] { return desktop_->keys_received() == 20; }))
      << desktop_->keys_received() << " of 20";
  if (!desktop_->shot_unavailable().empty()) GTEST_SKIP() << desktop_->shot_unavailable();
  auto p = desktop_->shot();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, desktop_->width());
  EXPECT_EQ(p->height, desktop_->height());
}

// ------------------------------------------------------------------ the saver

// Someone types into a native program at ten keys a second for three times the
// idle time: it gets every key, and no show comes until they stop.
TEST_P(OnWayland, TypingInANativeProgramKeepsTheShowAwayAndLosesNoKey) {
  QVO_OPEN(!xwayland());
  ASSERT_TRUE(desktop_->start_bystander()) << "the terminal never got a key";
  launch();
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(saver_running()) << "qvosaver did not start";
  const int count = 3 * kIdleSeconds * 10;
  std::string letters;
  for (int i = 0; i < count; i++) letters += char('a' + i % 26);
  bool typed = false;
  std::thread typing([&] { typed = desktop_->type(letters, 100); });
  int shows = 0;
  auto end = Clock::now() + std::chrono::seconds(3 * kIdleSeconds);
  while (Clock::now() < end) {
    if (!can_see()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    shows += show_on();
  }
  const int looks = looks_;
  typing.join();
  auto last_key = Clock::now();
  ASSERT_TRUE(typed);
  EXPECT_TRUE(within(2s, [&] { return desktop_->keys_received() >= size_t(count); }));
  figure("keys delivered to the bystander of " + std::to_string(count), double(desktop_->keys_received()),
         "keys");
  EXPECT_EQ(desktop_->keys_received(), size_t(count)) << "keys were lost";
  EXPECT_EQ(shows, 0) << "a show came on " << shows << " of " << looks << " looks while someone typed";
  if (xwayland()) return;  // the rest is the native driver's
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable() << ": the show itself was not looked for";
  ASSERT_GT(looks, 3 * kIdleSeconds) << "the screen was hardly looked at";
  EXPECT_TRUE(wait_for_show()) << "no show once the typing stopped";
  figure("last input to the show (idle time " + std::to_string(kIdleSeconds) + " s)", ms_since(last_key),
         "ms");
}

// Left alone, the show covers the whole output, up to its corners; inputs end it
// or keep it as on any desktop, and keys typed after it ends reach the program
// underneath again.
TEST_P(OnWayland, TheShowCoversTheOutputAndEndsOnAKeyAClickOrAMoveOfMoreThanTenPixels) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  ASSERT_TRUE(desktop_->start_bystander()) << "the terminal never got a key";
  ASSERT_TRUE(desktop_->move_to(desktop_->width() / 2, desktop_->height() / 2));
  launch();
  ASSERT_TRUE(wait_for_show()) << "no show on an untouched desktop";
  figure("start to the show (idle time " + std::to_string(kIdleSeconds) + " s)", ms_since(launched_), "ms");
  auto p = desktop_->shot();
  ASSERT_TRUE(p);
  const size_t outside = size_t(p->width) * p->height - 64u * 48u;
  EXPECT_TRUE(within(3s, [&] {
    p = desktop_->shot();
    size_t blue = p ? p->count(kBlue, 0, 0, p->width, p->height) : 0;
    return blue + 10 > outside && blue <= outside + 10;
  })) << "not the backdrop with the whole photo on it";

  struct Input {
    const char* what;
    int probe_x, probe_y;  // the move of one pixel before it
    std::function<bool(Desktop&)> give;
    bool ends;
  };
  // The first pointer message of a show only sets where the pointer is: each
  // input comes after a move of one pixel. Every point a show's pointer visits
  // lies within ten pixels of every other in each axis, so the show stays on
  // however many of its moves reach the program as one (a program that reads
  // late sees only the latest position, as Windows's queue keeps it).
  auto move = [](int dx, int dy) { return [dx, dy](Desktop& d) { return d.move_by(dx, dy); }; };
  const Input inputs[] = {
      // From (0, 0): (1, 0), (-9, 0), (-9, -1), (1, 9), (1, 8), then a new show.
      {"a move of 10 px", 1, 0, move(-10, 0), false},
      {"a move of 10 px in x and 10 in y", 0, -1, move(10, 10), false},
      {"a key", 0, -1, [](Desktop& d) { return d.keys({"space"}); }, true},
      {"a click", 1, 0, [](Desktop& d) { return d.click("left"); }, true},
      {"a move of 11 px", 1, 0, move(0, 11), true},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.what);
    ASSERT_TRUE(wait_for_show()) << "no show";
    size_t before = desktop_->keys_received();
    ASSERT_TRUE(desktop_->move_by(input.probe_x, input.probe_y));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(still_on()) << "a move of one pixel ended the show";
    // Timed from when the compositor has the input (wtype waits before its key).
    ASSERT_TRUE(input.give(*desktop_));
    auto given = Clock::now();
    if (!input.ends) {
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(still_on()) << "the show ended on " << input.what;
      continue;
    }
    EXPECT_TRUE(wait_for_end()) << "the show went on after " << input.what;
    figure(std::string(input.what) + " to the show's end", ms_since(given), "ms");
    ASSERT_TRUE(desktop_->type("hello", 50));
    EXPECT_TRUE(within(2s, [&] { return desktop_->keys_received() == before + 5; }))
        << desktop_->keys_received() - before << " of the 5 keys after the show reached the program";
  }
}

// A key ends the show at once in the middle of a dissolve too: photos that take
// five seconds to dissolve, and a key in the first one's dissolve in, in its
// dissolve out, and in the next one's dissolve in, from the keyboard the
// desktop had before the show and from one made during it (on sway every key
// comes from a keyboard made for it: wtype). A screenshot comes late by its
// own delay: the same look at a terminal that shows a key typed into it says
// how late. qvosaver's own part, from the key to the request that takes the
// show away, comes from the protocol's trace (WAYLAND_DEBUG).
TEST_P(OnWayland, AKeyInTheMiddleOfADissolveEndsTheShowAtOnce) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  // From the moment a key was given to the end of the first picture that saw
  // the change; nullopt when none did within the limit.
  auto seen_after = [&](Clock::time_point given, auto changed, std::chrono::milliseconds limit) {
    std::optional<double> ms;
    within(
        limit,
        [&] {
          auto p = desktop_->shot();
          if (p && changed(*p)) ms = ms_since(given);
          return ms.has_value();
        },
        0ms);
    return ms;
  };
  ASSERT_TRUE(desktop_->start_bystander(true));
  std::this_thread::sleep_for(500ms);  // its echo of the first key drawn
  double late[2] = {};                 // the screenshot's own delay, by keyboard
  for (bool fresh : {false, true}) {
    std::vector<double> seen;
    for (int i = 0; i < 3; i++) {
      auto before = desktop_->shot();
      ASSERT_TRUE(before);
      auto given = desktop_->key("x", fresh);
      ASSERT_TRUE(given);
      auto ms = seen_after(
          *given, [&](const Picture& p) { return changed(*before, p)[2] > 0; }, 3s);
      ASSERT_TRUE(ms) << "the terminal never showed the key";
      seen.push_back(*ms);
      std::this_thread::sleep_for(200ms);
    }
    std::sort(seen.begin(), seen.end());
    late[fresh] = seen[1];
    figure(std::string("a key to a terminal's echo seen, from a keyboard made ") +
               (fresh || GetParam() == Compositor::Sway ? "for it" : "before"),
           late[fresh], "ms");
  }
  photo_w_ = 640, photo_h_ = 512;  // 5120 tiles, a millisecond each
  photos_ = 2;
  launch(kIdleSeconds, true);
  struct Key {
    const char* when;
    std::chrono::milliseconds after;  // the show's start
    bool fresh;                       // from a keyboard made during the show
  };
  // In, 5.1 s; held, 7 s; out, 5.1 s; the next in.
  const Key keys[] = {{"in the first dissolve in", 1500ms, true},
                      {"in the first dissolve out", 13500ms, false},
                      {"in the second dissolve in", 18700ms, true}};
  for (const Key& key : keys) {
    SCOPED_TRACE(key.when);
    ASSERT_TRUE(wait_for_show()) << "no show";
    auto shown = Clock::now();
    std::this_thread::sleep_until(shown + key.after);
    auto p = desktop_->shot();
    ASSERT_TRUE(p);
    size_t blue = p->count(kBlue, 0, 0, p->width, p->height);
    size_t outside = size_t(p->width) * p->height - size_t(photo_w_) * photo_h_;
    ASSERT_GT(blue, outside + 1000) << "no dissolve under way";
    ASSERT_LT(blue, size_t(p->width) * p->height - 1000) << "no dissolve under way";
    auto given = desktop_->key("space", key.fresh);
    ASSERT_TRUE(given);
    auto ms = seen_after(
        *given,
        [&](const Picture& p) { return !(p.at(0, 0) == kBlue && p.at(p.width - 1, p.height - 1) == kBlue); },
        6s);
    ASSERT_TRUE(ms) << "the show went on after the key";
    std::string from = key.fresh || GetParam() == Compositor::Sway ? "for it" : "before";
    figure(std::string("a key ") + key.when + " from a keyboard made " + from + " to the show's end seen",
           *ms, "ms");
    figure(std::string("a key ") + key.when + " to the show's end, beyond a terminal's echo",
           *ms - late[key.fresh], "ms");
    // Beyond the picture's own delay, the end on the screen is the compositor's
    // frame: sway and KWin show it as fast as a terminal's echo, mutter (its
    // effect for a window that goes, and its cast) up to 110 ms later, and
    // seconds later on a loaded machine. Here it is no end after the dissolve,
    // which had at least 3.5 s to go at each key; at once is qvosaver's own
    // part, below.
    EXPECT_LT(*ms - late[key.fresh], 2500)
        << "the show ended " << *ms << " ms after the key, where a terminal "
        << "showed one in " << late[key.fresh] << " ms";
  }
  // qvosaver's own part: from the key read off its connection to the request
  // that takes the show's surface away, well within a frame for every key (a
  // key read during a paint and left until the dissolve's next frame: 17 ms).
  std::ifstream trace(saver_err_);
  std::vector<double> own;
  double pressed = -1;  // the trace's moment of a press not yet followed by the show's end
  auto stamp = [](const std::string& line) { return std::stod(line.substr(1, line.find(']') - 1)); };
  for (std::string line; std::getline(trace, line);) {
    if (line.find("wl_keyboard@") != std::string::npos && line.find(".key(") != std::string::npos &&
        line.find(", 1)") != std::string::npos && pressed < 0) {
      pressed = stamp(line);
    } else if (pressed >= 0 && line.find(".destroy()") != std::string::npos &&
               (line.find("-> xdg_toplevel@") != std::string::npos ||
                line.find("-> zwlr_layer_surface_v1@") != std::string::npos)) {
      // The trace's clock is microseconds that wrap at 2^32.
      double ms = stamp(line) - pressed;
      own.push_back(ms < 0 ? ms + 4294967.296 : ms);
      pressed = -1;
    }
  }
  ASSERT_EQ(own.size(), std::size(keys)) << "not every key that ended a show was seen in the trace";
  for (size_t i = 0; i < own.size(); i++) {
    figure(std::string("a key ") + keys[i].when + " read to the show's surface taken away", own[i], "ms");
    EXPECT_LT(own[i], 10) << keys[i].when;
  }
}

// What sway and KWin have and the harness's mutter 43 has not: Xwayland, and an
// idle inhibitor (mutter's programs inhibit through GNOME's list on the session
// bus, which the Inhibition cases of e2e_inhibit_bus cover).
class OnSwayAndKwin : public OnWayland {};

// Asked for on a Wayland desktop, the X11 driver finds itself on Xwayland, which
// shows it none of the native programs' input: it says so in one line and
// starts no show, however long the seat is left alone.
TEST_P(OnSwayAndKwin, TheX11DriverOnXwaylandSaysSoAndStartsNoShow) {
  desktop_ = std::make_unique<Desktop>(GetParam(), true);
  if (!desktop_->unavailable().empty()) GTEST_SKIP() << desktop_->unavailable();
  ASSERT_TRUE(desktop_->error().empty()) << desktop_->error();
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  photo_and_profile(kIdleSeconds);
  saver_err_ = desktop_->home() + "/qvosaver.err";
  saver_ = desktop_->start({desktop_->program(kProgram)}, "", saver_err_, {"QVO_DRIVER=x11"}).pid;
  int shows = 0;
  for (auto end = Clock::now() + std::chrono::seconds(3 * kIdleSeconds + 1); Clock::now() < end;)
    shows += show_on();
  ASSERT_TRUE(saver_running()) << "qvosaver did not start";
  EXPECT_EQ(shows, 0) << "a show came on Xwayland on " << shows << " of " << looks_ << " looks";
  std::ifstream in(saver_err_);
  std::string said((std::istreambuf_iterator<char>(in)), {}), line;
  // One line of its own, beside what the run says of its short idle time.
  size_t lines = 0;
  for (std::istringstream text(said); std::getline(text, line);)
    lines += line.find("Xwayland") != std::string::npos;
  EXPECT_EQ(lines, 1u) << said;
}

// With two outputs side by side the show covers both edge to edge: the photo on
// the primary (the left, at the origin), the backdrop on the other, up to the
// last column and row of each.
TEST_P(OnWayland, TheShowCoversEveryOutputEdgeToEdge) {
  QVO_OPEN(true, 2);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  const int w = desktop_->width(), h = desktop_->height();
  // The pointer over the photo, where its picture hides nothing that counts.
  ASSERT_TRUE(desktop_->move_to(w / 2, h / 2));
  launch();
  std::optional<Picture> p;
  // The backdrop's pixels along an output's four edges, and over the second whole.
  auto edges = [&](int o) {
    int x = o * w;
    return p->count(kBlue, x, 0, w, 1) + p->count(kBlue, x, h - 1, w, 1) + p->count(kBlue, x, 0, 1, h) +
           p->count(kBlue, x + w - 1, 0, 1, h);
  };
  const size_t all_edges = 2u * size_t(w) + 2u * size_t(h);
  bool covered = within(std::chrono::seconds(kIdleSeconds + 6), [&] {
    p = desktop_->shot();
    return p && p->width >= 2 * w && edges(0) == all_edges && edges(1) == all_edges &&
           p->count(kBlue, w, 0, w, h) == size_t(w) * size_t(h);
  });
  ASSERT_TRUE(p) << "no picture of the outputs";
  ASSERT_GE(p->width, 2 * w) << "the picture shows one output";
  auto say = [&](int o) {
    int x = o * w;
    return "top " + std::to_string(p->count(kBlue, x, 0, w, 1)) + ", bottom " +
           std::to_string(p->count(kBlue, x, h - 1, w, 1)) + " of " + std::to_string(w) + ", left " +
           std::to_string(p->count(kBlue, x, 0, 1, h)) + ", right " +
           std::to_string(p->count(kBlue, x + w - 1, 0, 1, h)) + " of " + std::to_string(h);
  };
  EXPECT_TRUE(covered) << "the backdrop along the primary's edges: " << say(0) << "; the other's: " << say(1)
                       << "; over the other " << p->count(kBlue, w, 0, w, h) << " of " << w * h;
  // The other outputs' surfaces keep the keyboard for the show: a key still ends it.
  ASSERT_TRUE(show_on()) << "the show ended by itself";
  ASSERT_TRUE(desktop_->keys({"space"}));
  EXPECT_TRUE(wait_for_end()) << "the show went on after a key";
}

// A window that opens during a show takes the desktop's activation, as any
// change of the active program does: the show ends, with no input given.
TEST_P(OnWayland, AWindowThatOpensDuringTheShowEndsIt) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  ASSERT_TRUE(desktop_->move_to(desktop_->width() / 2, desktop_->height() / 2));
  launch();
  ASSERT_TRUE(wait_for_show()) << "no show";
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(show_on()) << "the show ended by itself";
  auto opened = Clock::now();
  desktop_->start({"weston-terminal"}, "", desktop_->home() + "/window.err");
  EXPECT_TRUE(wait_for_end(5s)) << "the show went on after a window opened";
  figure("a window opening to the show's end", ms_since(opened), "ms");
  EXPECT_TRUE(saver_running());
}

// What a show costs: CPU time and wakeups (context switches) of qvosaver over ten
// seconds of a show of one small photo; on Xwayland too, for the X11 driver's figures.
// The wakeups have a bound: a hold that woke every frame, as it once did, breaks it.
TEST_P(OnWayland, TheShowsCpuAndWakeups) {
  QVO_OPEN(!xwayland());
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  launch();
  ASSERT_TRUE(wait_for_show()) << "no show";
  auto sample = [&] {
    std::ifstream stat("/proc/" + std::to_string(saver_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> f; i++)
      if (i == 14 || i == 15) ticks += std::stol(f);  // utime, stime
    std::ifstream status("/proc/" + std::to_string(saver_) + "/status");
    long switches = 0;
    for (std::string line; std::getline(status, line);)
      if (line.find("ctxt_switches:") != std::string::npos)
        switches += std::stol(line.substr(line.find(':') + 1));
    return std::pair(ticks, switches);
  };
  auto [t0, w0] = sample();
  std::this_thread::sleep_for(10s);
  auto [t1, w1] = sample();
  ASSERT_TRUE(saver_running());
  figure("the show's CPU over 10 s", double(t1 - t0) * 1000.0 / double(sysconf(_SC_CLK_TCK)), "ms");
  figure("the show's wakeups over 10 s", double(w1 - w0), "context switches");
  EXPECT_LE(w1 - w0, 300) << "more than 30 wakeups a second over a show";
}

// A video player's idle inhibitor keeps the show away while it is there.
TEST_P(OnSwayAndKwin, ANativeIdleInhibitorKeepsTheShowAway) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  Started player =
      desktop_->start({desktop_->program(std::string(kTools) + "/qvo-wlinhibit")}, "", "", {}, true);
  char said[64] = {};
  ssize_t n = read(player.out, said, sizeof said - 1);
  ASSERT_GT(n, 0) << "the player said nothing";
  ASSERT_EQ(std::string(said), "ok\n") << "the player did not come up";
  launch();
  auto end = Clock::now() + std::chrono::seconds(3 * kIdleSeconds);
  int shows = 0;
  while (Clock::now() < end) shows += show_on();
  EXPECT_EQ(shows, 0) << "a show came while the player held off the idle time";
  EXPECT_GT(looks_, 3 * kIdleSeconds) << "the screen was hardly looked at";
  desktop_->stop(player.pid);
  close(player.in);
  close(player.out);
  EXPECT_TRUE(wait_for_show()) << "no show once the player had gone";
}

// An inhibitor that starts once the seat has been idle a while (a film from a
// playlist, a call coming in) counts as one that was there first: no show while
// it holds, whoever types beside it, and every key reaches the program typed
// into; the show comes once it has gone. Our own player, and mpv, a real one.
void OnWayland::inhibitor_starts_later(const std::string& what, std::vector<std::string> player) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  const int idle = 3;
  launch(idle);
  std::this_thread::sleep_for(1200ms);  // the compositor has told of the idle seat
  bool ours = player[0] != "mpv";
  if (ours) player[0] = desktop_->program(player[0]);
  auto before = desktop_->shot();
  ASSERT_TRUE(before);
  Started film = desktop_->start(player, "", desktop_->home() + "/player.err", {}, ours);
  if (ours) {
    char said[64] = {};
    ASSERT_GT(read(film.out, said, sizeof said - 1), 0);
    ASSERT_EQ(std::string(said), "ok\n") << "the player did not come up";
  } else {
    // Playing once its window is on the screen.
    ASSERT_TRUE(within(10s, [&] {
      auto p = desktop_->shot();
      return p && changed(*before, *p)[2] >= 100;
    })) << "mpv's window never came up";
  }
  // The terminal comes up over the film and takes the keyboard, as a user clicks into it.
  ASSERT_TRUE(desktop_->start_bystander()) << "the terminal never got a key";
  const int count = 3 * idle * 10;
  std::string letters;
  for (int i = 0; i < count; i++) letters += char('a' + i % 26);
  bool typed = false;
  std::thread typing([&] { typed = desktop_->type(letters, 100); });
  int shows = 0;
  for (auto end = Clock::now() + std::chrono::seconds(3 * idle); Clock::now() < end;) shows += show_on();
  typing.join();
  const int looks = looks_;
  ASSERT_TRUE(typed);
  EXPECT_TRUE(within(2s, [&] { return desktop_->keys_received() >= size_t(count); }));
  figure("keys typed beside " + what + " that arrived, of " + std::to_string(count),
         double(desktop_->keys_received()), "keys");
  EXPECT_EQ(desktop_->keys_received(), size_t(count)) << "keys were lost";
  EXPECT_EQ(shows, 0) << "a show came on " << shows << " of " << looks << " looks while the film played";
  EXPECT_FALSE(within(
      std::chrono::seconds(idle + 1), [&] { return show_on(); }, 100ms))
      << "a show came over the film once the typing stopped";
  desktop_->stop(film.pid);
  if (film.in >= 0) close(film.in);
  if (film.out >= 0) close(film.out);
  auto gone = Clock::now();
  EXPECT_TRUE(wait_for_show(std::chrono::seconds(idle + 4))) << "no show once the film had gone";
  // The idle time counts from the film's end, in the idle count's whole seconds.
  EXPECT_GE(ms_since(gone), (idle - 1) * 1000.0) << "the show came before the idle time";
  figure(what + " gone to the show (idle time " + std::to_string(idle) + " s)", ms_since(gone), "ms");
}

TEST_P(OnSwayAndKwin, AnInhibitorThatStartsLaterKeepsTheShowAwayAndLosesNoKey) {
  inhibitor_starts_later("qvo-wlinhibit", {std::string(kTools) + "/qvo-wlinhibit"});
}

TEST_P(OnSwayAndKwin, AFilmThatStartsLaterKeepsTheShowAwayAndLosesNoKey) {
  inhibitor_starts_later("mpv", {"mpv", "--no-config", "--vo=wlshm", "--ao=null", "--loop=inf",
                                 "--really-quiet", "av://lavfi:testsrc=size=320x240:rate=10"});
}

// The cases of what only mutter has: an idle monitor on the session bus.
class OnMutter : public OnWayland {};

// qvosaver cut off the session bus alone (its connection goes through a proxy
// that the case stops), while GNOME's idle monitor and the seat go on: one line
// says so, and no show comes while the user types nor while the seat is left
// alone, until the bus is back; then the show comes again.
TEST_P(OnMutter, WithTheSessionBusLostNoShowComesUntilItIsBack) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  std::string relay = desktop_->home() + "/bus-proxy";
  auto proxy = [&] {
    pid_t pid =
        desktop_->start({"xdg-dbus-proxy", desktop_->bus(), relay}, "", desktop_->home() + "/proxy.err").pid;
    EXPECT_TRUE(desktop_->wait_for_listener(relay, 10s)) << "the bus proxy did not start";
    return pid;
  };
  pid_t cut = proxy();
  ASSERT_TRUE(desktop_->start_bystander());
  env_ = {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + relay};
  launch();
  ASSERT_TRUE(wait_for_show()) << "no show over the proxy";
  ASSERT_TRUE(desktop_->keys({"space"}));
  ASSERT_TRUE(wait_for_end());
  desktop_->stop(cut);
  unlink(relay.c_str());
  // The user types a while, then leaves the seat alone, each for 3x the idle time.
  auto typing = std::async(std::launch::async, [&] { return desktop_->type(std::string(30, 'k'), 200); });
  int shows = 0;
  for (auto end = Clock::now() + std::chrono::seconds(6 * kIdleSeconds); Clock::now() < end;)
    shows += show_on();
  EXPECT_TRUE(typing.get());
  EXPECT_EQ(shows, 0) << "a show came without the bus on " << shows << " of " << looks_ << " looks";
  ASSERT_TRUE(saver_running());
  cut = proxy();
  auto back = Clock::now();
  // Tried again less often the longer it is lost, at most every 16 s.
  EXPECT_TRUE(wait_for_show(std::chrono::seconds(16 + kIdleSeconds + 6))) << "no show once the bus was back";
  figure("the bus back to the next show", ms_since(back), "ms");
  std::ifstream in(saver_err_);
  std::string said((std::istreambuf_iterator<char>(in)), {}), line;
  size_t lines = 0;
  for (std::istringstream text(said); std::getline(text, line);)
    lines += line.find("session bus") != std::string::npos;
  EXPECT_EQ(lines, 1u) << said;
}

// Any peer on the session bus can send a WatchFired with a guessed watch id,
// straight to qvosaver; only the idle monitor's own may count as the user back.
TEST_P(OnMutter, AWatchFiredFromAnotherPeerIsNotTakenForTheUser) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  launch(5);                            // long enough for every signal to come before the show
  std::this_thread::sleep_for(1500ms);  // the monitor has said idle; a watch for the return is set
  // One connection to the session bus a run: the idle monitor is asked over the session's own.
  const std::string count_connections =
      "for n in $(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.ListNames | grep -o '\":[0-9.]*\"' | tr -d '\"'); do "
      "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.GetConnectionUnixProcessID string:$n | grep -qw " +
      std::to_string(saver_) + " && echo $n; done > " + desktop_->home() + "/connections";
  ASSERT_EQ(desktop_->run({"sh", "-c", count_connections}, 30s), 0);
  std::ifstream listed(desktop_->home() + "/connections");
  std::string names((std::istreambuf_iterator<char>(listed)), {});
  EXPECT_EQ(std::count(names.begin(), names.end(), '\n'), 1) << "qvosaver's connections:\n" << names;
  const std::string forge =
      "for n in $(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
      "org.freedesktop.DBus.ListNames | grep -o '\":[0-9.]*\"' | tr -d '\"'); do "
      "for id in $(seq 1 30); do dbus-send --session --type=signal --dest=$n "
      "/org/gnome/Mutter/IdleMonitor/Core org.gnome.Mutter.IdleMonitor.WatchFired uint32:$id; done; done";
  ASSERT_EQ(desktop_->run({"sh", "-c", forge}, 60s), 0) << "the signals were not sent";
  EXPECT_TRUE(wait_for_show()) << "forged signals kept the show away";
}

// The icon sits at the bottom left of the output, as a desktop icon does; where
// there is no layer shell it is a small window of its own.
TEST_P(OnWayland, TheIconSitsAtTheBottomLeft) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  auto empty = desktop_->shot();
  ASSERT_TRUE(empty);
  launch(60);
  ASSERT_NO_FATAL_FAILURE(restore_icon(*empty));
  auto icon = appeared(*empty);
  ASSERT_TRUE(icon) << "nothing came on the screen";
  auto [x, y, w, h] = *icon;
  // Without a layer shell (mutter) the icon is a small window that the compositor places.
  if (!on_gnome()) {
    EXPECT_LE(x, 32) << "the icon is not at the left";
    EXPECT_LE(desktop_->height() - (y + h), 32) << "the icon is not at the bottom";
  }
  EXPECT_GE(w, 32);
  EXPECT_GE(h, 32);
  EXPECT_LE(w, 160);
  EXPECT_LE(h, 160);
  // The icon maps only its own desktop's libraries: the native driver none of
  // X's, the X11 driver under Xwayland none of Wayland's.
  std::ifstream maps("/proc/" + std::to_string(saver_) + "/maps");
  std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  const char* own = xwayland() ? "libX11" : "libwayland-client";
  const char* foreign = xwayland() ? "libwayland-client" : "libX11";
  ASSERT_NE(all.find(own), std::string::npos) << "not the maps of the icon:\n" << all;
  EXPECT_EQ(all.find(foreign), std::string::npos) << foreign << " is mapped";
}

// Setup opens from the icon's menu, and SAVE writes the profile.
void OnWayland::setup_saves(bool by_key) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  ASSERT_NO_FATAL_FAILURE(open_setup(by_key));
  // Setup has the keyboard and no control the focus (its procedure answers
  // WM_INITDIALOG with 0): Tab to the idle time, whose text it chooses, 7,
  // photo 1, then on through the tab order to SAVE.
  std::vector<std::string> keys = {"Tab", "7", "Tab", "1"};
  for (int i = 0; i < 10; i++) keys.push_back("Tab");
  keys.push_back("Return");
  ASSERT_TRUE(desktop_->keys(keys));
  if (getenv("QVO_E2E_KEEP")) desktop_->shot();
  EXPECT_TRUE(within(3s, [&] { return profile_text().find("TimeBlackness=7\r\n") != std::string::npos; }))
      << "the profile was not written:\n"
      << profile_text();
}

TEST_P(OnWayland, SetupOpensFromTheIconsMenuAndSaveWritesTheProfile) { setup_saves(false); }

// Opened by the menu's mnemonic, Setup takes the keys that follow, on sway from
// another keyboard made after it opened (a second wtype).
TEST_P(OnWayland, SetupTakesKeysFromAKeyboardMadeAfterItOpened) { setup_saves(true); }

// Setup dragged by its caption moves, and keeps the keyboard: SAVE still writes.
TEST_P(OnWayland, SetupDraggedByItsCaptionMovesAndSaveStillWrites) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  ASSERT_NO_FATAL_FAILURE(open_setup(false));
  // Setup's caption: the active caption's navy at the top of what is navy (the
  // chosen text below it is too).
  auto caption = [&]() -> std::optional<Box> {
    auto p = desktop_->shot();
    if (!p) return std::nullopt;
    int x0 = p->width, y0 = p->height, x1 = -1, y1 = -1;
    for (int y = 0; y < p->height; y++)
      for (int x = 0; x < p->width; x++)
        if (p->at(x, y) == 0x000080)
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
    if (x1 < 0) return std::nullopt;
    return Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  };
  auto before = caption();
  ASSERT_TRUE(before) << "no caption";
  const int cx = (*before)[0], cy = (*before)[1];
  int gx = cx + (*before)[2] / 4, gy = cy + 6;
  ASSERT_TRUE(desktop_->move_to(gx, gy));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(desktop_->press());
  for (int i = 1; i <= 10; i++) {
    std::this_thread::sleep_for(30ms);
    ASSERT_TRUE(desktop_->move_to(gx + 15 * i, gy + 10 * i));
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(desktop_->release());
  std::optional<Box> after;
  EXPECT_TRUE(within(3s,
                     [&] {
                       after = caption();
                       // Where the compositor put it: most of the way at least.
                       return after && (*after)[0] - cx >= 100 && (*after)[0] - cx <= 320 &&
                              (*after)[1] - cy >= 66 && (*after)[1] - cy <= 300;
                     }))
      << "Setup's caption went from " << cx << "," << cy << " to "
      << (after ? std::to_string((*after)[0]) + "," + std::to_string((*after)[1]) : "nowhere");
  std::vector<std::string> keys = {"Tab", "7", "Tab", "1"};
  for (int i = 0; i < 10; i++) keys.push_back("Tab");
  keys.push_back("Return");
  ASSERT_TRUE(desktop_->keys(keys));
  EXPECT_TRUE(within(3s, [&] { return profile_text().find("TimeBlackness=7\r\n") != std::string::npos; }))
      << "the profile was not written after the drag:\n"
      << profile_text();
}

// An open menu takes the keyboard: its mnemonics choose.
TEST_P(OnWayland, TheIconsMenuTakesItsMnemonicKeys) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  ASSERT_NO_FATAL_FAILURE(open_setup(true));
}

// qvoimport on a Wayland session without Xwayland fits the photos to the output
// the saver covers: a portrait as tall as the output, not cut by a guessed size.
TEST_P(OnWayland, QvoimportFitsThePhotosToTheOutput) {
  QVO_OPEN(true);
  std::string picture = desktop_->home() + "/portrait.bmp";
  qvo::e2e::write_photo(picture, 1500, 2000);
  desktop_->give(picture);
  std::string said = desktop_->home() + "/qvoimport.out";
  pid_t pid = desktop_
                  ->start({desktop_->program(QVO_BINARY_DIR "/importer/qvoimport"), "portrait.bmp"}, said,
                          desktop_->home() + "/qvoimport.err")
                  .pid;
  int status = -1;
  ASSERT_TRUE(within(20s, [&] { return waitpid(pid, &status, WNOHANG) == pid; }));
  std::ifstream out(said), err(desktop_->home() + "/qvoimport.err");
  std::stringstream text;
  text << out.rdbuf() << err.rdbuf();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text.str();
  // 3 : 4 in an output of 1280 x 800: its height, within the dissolve's 10 s.
  int h = desktop_->height(), w = h * 3 / 4;
  EXPECT_EQ(text.str().find("qvopic1.bmp: " + std::to_string(w) + " x " + std::to_string(h) + ","), 0u)
      << text.str();
}

// What is asked of sway alone here: outputs of other scales, outputs that
// change places (swaymsg).
class OnSway : public OnWayland {
 protected:
  // The icon on an output of this scale, and the box of its label (the light
  // text in its lower half), in the output's pixels.
  struct Seen {
    Box icon{}, label{};
  };
  Seen icon_at(double scale) {
    Seen seen;
    open(true, 1, scale);
    if (IsSkipped() || HasFatalFailure()) return seen;
    if (!can_see()) {
      ADD_FAILURE() << desktop_->shot_unavailable();
      return seen;
    }
    auto empty = desktop_->shot();
    EXPECT_TRUE(empty);
    if (!empty) return seen;
    launch(60);
    auto icon = appeared(*empty);
    EXPECT_TRUE(icon) << "no icon at scale " << scale;
    if (!icon) return seen;
    seen.icon = *icon;
    auto p = desktop_->shot();
    auto [x, y, w, h] = *icon;
    auto light = [](uint32_t c) {
      return (c >> 16 & 0xFF) > 0xB0 && (c >> 8 & 0xFF) > 0xB0 && (c & 0xFF) > 0xB0;
    };
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    for (int j = y + h / 2; j < y + h; j++)
      for (int i = x; i < x + w; i++)
        if (light(p->at(i, j)))
          x0 = std::min(x0, i), y0 = std::min(y0, j), x1 = std::max(x1, i), y1 = std::max(y1, j);
    if (x1 >= 0) seen.label = Box{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
    desktop_->stop(saver_);
    desktop_.reset();
    return seen;
  }
};

// At a scale of 1.5 or 2 the icon is laid out as at 1, in that many more
// pixels: its label whole on its line, as wide and as high as the scale makes
// it, at the bottom left.
TEST_P(OnSway, TheIconIsLaidOutAtTheOutputsScale) {
  if (!native_unavailable().empty()) GTEST_SKIP() << native_unavailable();
  Seen one = icon_at(1);
  if (IsSkipped() || HasFailure()) return;
  ASSERT_GT(one.label[2], 0) << "no label at scale 1";
  for (double scale : {1.5, 2.0}) {
    SCOPED_TRACE("scale " + std::to_string(scale));
    Seen big = icon_at(scale);
    if (HasFatalFailure()) return;
    auto near = [&](int at1, int got, const char* what) {
      double want = at1 * scale;
      EXPECT_NEAR(got, want, want * 0.12 + 2) << what;
    };
    near(one.icon[2], big.icon[2], "icon width");
    near(one.icon[3], big.icon[3], "icon height");
    near(one.label[2], big.label[2], "label width");
    near(one.label[3], big.label[3], "label height");
    EXPECT_LE(big.icon[0], int(32 * scale)) << "the icon is not at the left";
    EXPECT_LE(800 - (big.icon[1] + big.icon[3]), int(32 * scale)) << "the icon is not at the bottom";
  }
}

// The outputs change places: the one at the desktop's top-left corner, where
// the icon lives, is another now (a monitor plugged in beside a laptop's and
// made the first). The icon moves to its bottom left, and back. (sway 1.7's
// headless outputs cannot be switched off: "Failed to commit output".)
TEST_P(OnSway, TheIconFollowsTheOutputAtTheTopLeft) {
  QVO_OPEN(true, 2);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  const int w = desktop_->width(), h = desktop_->height();
  auto empty = desktop_->shot();
  ASSERT_TRUE(empty);
  launch(60);
  auto icon = appeared(*empty);
  ASSERT_TRUE(icon) << "no icon";
  EXPECT_LE((*icon)[0], 32) << "not at the first output's bottom left";
  EXPECT_LE(h - ((*icon)[1] + (*icon)[3]), 32) << "not at the first output's bottom left";
  for (auto [first, second, where] : {std::tuple{"HEADLESS-2", "HEADLESS-1", "the second output"},
                                      std::tuple{"HEADLESS-1", "HEADLESS-2", "the first output, back"}}) {
    SCOPED_TRACE(where);
    ASSERT_EQ(desktop_->sway(std::string("output ") + second + " pos " + std::to_string(w) + " 0, output " +
                             first + " pos 0 0"),
              0);
    // The picture spans the layout: the icon at its bottom left, and nothing of it
    // beyond. Above the bottom the pointer goes where sway puts it.
    std::optional<Box> seen;
    bool there = within(5s, [&] {
      auto p = desktop_->shot();
      if (!p) return false;
      seen = changed(*empty, *p, Box{0, 0, p->width, h - 200});
      return (*seen)[0] <= 32 && h - ((*seen)[1] + (*seen)[3]) <= 32 && (*seen)[2] == (*icon)[2] &&
             (*seen)[3] == (*icon)[3];
    });
    EXPECT_TRUE(there) << "the icon is not at the bottom left of " << where << " but at " << (*seen)[0] << ","
                       << (*seen)[1] << " (" << (*seen)[2] << " x " << (*seen)[3] << ")";
  }
}

// ------------------------------------------------------------------ GNOME Shell itself

// What GNOME Shell adds to mutter: its top bar and overview, its notification
// list, its lock screen, GNOME's session manager with its inhibitors. The
// facts the screen does not show come from the shell's own state (our probe).
class OnGnomeShell : public OnWayland {
 protected:
  // The shell's desktop, its start-up over: from here on it complains of nothing.
  void open(bool native, int outputs = 1) {
    OnWayland::open(native, outputs);
    if (desktop_ && desktop_->ok()) started_at_ = desktop_->log_size();
  }
  void TearDown() override {
    if (desktop_ && started_at_) {
      EXPECT_EQ(complaints_since(started_at_), "") << "the shell complained";
    }
    OnWayland::TearDown();
  }
  size_t started_at_ = 0;
  // The lines of the shell's log since a point that are a CRITICAL or a WARNING.
  std::string complaints_since(size_t at) const {
    std::string log = desktop_->log(), found;
    std::istringstream lines(log.substr(std::min(at, log.size())));
    for (std::string line; std::getline(lines, line);) {
      // The lock screen asks for the user's account, and this machine has no AccountsService.
      if (line.find("accountsservice-WARNING") != std::string::npos) continue;
      // Mutter's own clocks: an input event stamped before a focus change that
      // mutter made itself is handled after it on a loaded machine. A Wayland
      // client sends no timestamps (the shell runs with no X11 clients at all).
      if (line.find("Window manager warning: last_focus_time") != std::string::npos) continue;
      if (line.find("CRITICAL") != std::string::npos || line.find("WARNING") != std::string::npos ||
          line.find("Window manager warning") != std::string::npos)
        found += line + "\n";
    }
    return found;
  }
  // The shell's lines for the windows of a program: pid, title, minimized|shown,
  // fullscreen|window, monitor, x,y,w,h, tab|notab, focus|nofocus.
  std::vector<std::vector<std::string>> windows_of(pid_t pid) {
    std::vector<std::vector<std::string>> all;
    std::istringstream lines(desktop_->probe("Windows", "uint32:" + std::to_string(pid)).value_or(""));
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream f(line);
      for (std::string field; std::getline(f, field, '\t');) fields.push_back(field);
      if (fields.size() == 8) all.push_back(fields);
    }
    return all;
  }
  bool has_fullscreen(pid_t pid) {
    for (const auto& w : windows_of(pid))
      if (w[3] == "fullscreen") return true;
    return false;
  }
  // The pid of the window that has the keyboard, or 0.
  pid_t focus_pid() {
    std::string f = desktop_->probe("Focus").value_or("");
    return f.empty() ? 0 : pid_t(std::atol(f.c_str()));
  }
  // A player's inhibition, held while it runs: a video player's in GNOME's
  // list, a browser's through org.freedesktop.ScreenSaver (GNOME's proxy
  // puts it into the list).
  Started start_player(bool browser = false) {
    const char* player =
        "import dbus, signal, sys\n"
        "bus = dbus.SessionBus()\n"
        "if sys.argv[1] == 'browser':\n"
        "    s = bus.get_object('org.freedesktop.ScreenSaver', '/org/freedesktop/ScreenSaver')\n"
        "    s.Inhibit('firefox', 'audio-playing', dbus_interface='org.freedesktop.ScreenSaver')\n"
        "else:\n"
        "    sm = bus.get_object('org.gnome.SessionManager', '/org/gnome/SessionManager')\n"
        "    sm.Inhibit('org.gnome.Totem', dbus.UInt32(0), 'Playing a film', dbus.UInt32(8),\n"
        "               dbus_interface='org.gnome.SessionManager')\n"
        "print('ok', flush=True)\n"
        "signal.pause()\n";
    Started p = desktop_->start({"python3", "-c", player, browser ? "browser" : "player"}, "",
                                desktop_->home() + "/player.err", {}, true);
    char said[8] = {};
    EXPECT_EQ(read(p.out, said, 3), 3);
    EXPECT_EQ(std::string(said), "ok\n") << "the player took no inhibition";
    return p;
  }
  void stop_player(Started& p) {
    desktop_->stop(p.pid);
    close(p.in);
    close(p.out);
  }
};

// Someone types for three times the idle time on a desktop of two monitors:
// every key arrives and no show comes; left alone, the show covers both
// monitors, and a key, a click and a move of 11 px each end it. (In every
// case of the shell's, it logs no CRITICAL or WARNING for what qvosaver asks.)
TEST_P(OnGnomeShell, TypingKeepsTheShowAwayThenItCoversBothMonitorsAndInputEndsIt) {
  QVO_OPEN(true, 2);
  ASSERT_TRUE(can_see()) << desktop_->shot_unavailable();
  ASSERT_TRUE(desktop_->start_bystander()) << "the terminal never got a key";
  ASSERT_TRUE(desktop_->move_to(desktop_->width() / 2, desktop_->height() / 2));
  launch();
  const int count = 3 * kIdleSeconds * 10;
  std::string letters;
  for (int i = 0; i < count; i++) letters += char('a' + i % 26);
  bool typed = false;
  std::thread typing([&] { typed = desktop_->type(letters, 100); });
  int shows = 0, looks = 0;
  for (auto end = Clock::now() + std::chrono::seconds(3 * kIdleSeconds); Clock::now() < end; looks++)
    shows += show_on();
  typing.join();
  ASSERT_TRUE(typed);
  EXPECT_TRUE(within(2s, [&] { return desktop_->keys_received() >= size_t(count); }));
  EXPECT_EQ(desktop_->keys_received(), size_t(count)) << "keys were lost";
  EXPECT_EQ(shows, 0) << "a show came on " << shows << " of " << looks << " looks while someone typed";
  ASSERT_GT(looks, 3 * kIdleSeconds) << "the screen was hardly looked at";

  struct Input {
    const char* what;
    std::function<bool(Desktop&)> give;
  };
  const Input inputs[] = {
      {"a key", [](Desktop& d) { return d.keys({"space"}); }},
      {"a click", [](Desktop& d) { return d.click("left"); }},
      {"a move of 11 px", [](Desktop& d) { return d.move_by(0, 11); }},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.what);
    ASSERT_TRUE(wait_for_show()) << "no show over both monitors";
    ASSERT_TRUE(desktop_->move_by(1, 0));
    std::this_thread::sleep_for(200ms);
    ASSERT_TRUE(input.give(*desktop_));
    auto given = Clock::now();
    EXPECT_TRUE(wait_for_end()) << "the show went on after " << input.what;
    figure(std::string(input.what) + " to the show's end (two monitors)", ms_since(given), "ms");
    EXPECT_TRUE(within(2s, [&] { return !has_fullscreen(saver_); })) << "the show's window stayed";
  }
}

// GNOME keeps the icon where it keeps a minimized program: in Alt+Tab and in
// the overview. It never takes the keyboard from the program the user types
// into, neither when qvosaver starts nor when a show has ended.
TEST_P(OnGnomeShell, TheIconWaitsInAltTabAndTheOverviewAndNeverTakesTheKeyboard) {
  QVO_OPEN(true);
  ASSERT_TRUE(desktop_->start_bystander()) << "the terminal never got a key";
  const pid_t terminal = focus_pid();
  ASSERT_NE(terminal, 0) << "the terminal has no keyboard";
  launch();
  // The icon has come when the shell knows a window of qvosaver's.
  ASSERT_TRUE(within(3s, [&] { return !windows_of(saver_).empty(); })) << "no window of qvosaver's";
  std::this_thread::sleep_for(300ms);
  auto icon = windows_of(saver_);
  ASSERT_EQ(icon.size(), 1u);
  EXPECT_EQ(icon[0][1], "Pixavell Scrn");
  EXPECT_EQ(icon[0][6], "tab") << "the icon is not in Alt+Tab";
  EXPECT_EQ(icon[0][7], "nofocus") << "the icon took the keyboard";
  EXPECT_NE(desktop_->probe("Overview").value_or("").find("\nPixavell Scrn"), std::string::npos)
      << "the overview does not show the icon";
  EXPECT_EQ(focus_pid(), terminal) << "the terminal lost the keyboard when qvosaver started";
  size_t before = desktop_->keys_received();
  ASSERT_TRUE(desktop_->type("abc", 50));
  EXPECT_TRUE(within(2s, [&] { return desktop_->keys_received() == before + 3; }))
      << "the typing went elsewhere";

  ASSERT_TRUE(wait_for_show()) << "no show";
  ASSERT_TRUE(desktop_->keys({"space"}));
  ASSERT_TRUE(wait_for_end()) << "the show went on after a key";
  EXPECT_TRUE(within(2s, [&] { return focus_pid() == terminal; }))
      << "the terminal did not get the keyboard back after the show";
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(focus_pid(), terminal) << "the keyboard went elsewhere after the show";
  before = desktop_->keys_received();
  ASSERT_TRUE(desktop_->type("def", 50));
  EXPECT_TRUE(within(2s, [&] { return desktop_->keys_received() == before + 3; }))
      << "the typing went elsewhere";
}

// A show that finds no photo says so in the shell's own notification list.
TEST_P(OnGnomeShell, NoPhotoToShowIsInTheShellsNotificationList) {
  QVO_OPEN(true);
  photos_ = 0;
  launch();
  bool listed = within(
      std::chrono::seconds(kIdleSeconds + 8),
      [&] {
        return desktop_->probe("Notifications").value_or("").find("No photo to show") != std::string::npos;
      },
      200ms);
  EXPECT_TRUE(listed) << "the list holds:\n" << desktop_->probe("Notifications").value_or("(no answer)");
}

// The login manager asks the session to lock (as `loginctl lock-session` and
// the power button do) while a show runs: within a second the shell's lock
// screen is on the screen, and the show has ended underneath. No show comes
// while the screen is locked, however long nobody is there; once it is
// unlocked and left alone, the show comes again. The shield's word counts
// from the shell alone: another program's is nothing.
TEST_P(OnGnomeShell, ALockFromTheLoginManagerBringsTheLockScreenAndEndsTheShow) {
  QVO_OPEN(true);
  ASSERT_TRUE(can_see()) << desktop_->shot_unavailable();
  launch();
  ASSERT_TRUE(within(3s, [&] { return !windows_of(saver_).empty(); })) << "no window of qvosaver's";
  ASSERT_EQ(desktop_->run({"gdbus", "emit", "--session", "--object-path", "/org/gnome/ScreenSaver",
                           "--signal", "org.gnome.ScreenSaver.ActiveChanged", "true"}),
            0);
  ASSERT_TRUE(wait_for_show()) << "no show (after a forged word of the shield's)";
  auto asked = Clock::now();
  ASSERT_TRUE(desktop_->lock_session());
  // A picture of the lock screen: not the show, and the shell says its shield is up.
  std::optional<double> seen;
  within(3s, [&] {
    auto taken = Clock::now();
    auto p = desktop_->shot();
    if (!p || p->at(0, 0) == kBlue || p->at(p->width - 1, p->height - 1) == kBlue) return false;
    if (desktop_->probe("Shield").value_or("").rfind("active\tlocked", 0) != 0) return false;
    seen = std::chrono::duration<double, std::milli>(taken - asked).count();
    return true;
  });
  ASSERT_TRUE(seen) << "no lock screen; the shield says " << desktop_->probe("Shield").value_or("nothing");
  figure("a lock to the lock screen on the screen", *seen, "ms");
  EXPECT_LE(*seen, 1000) << "the lock screen came late";
  EXPECT_TRUE(within(1s, [&] { return !has_fullscreen(saver_); }))
      << "the show went on under the lock screen";
  int shows = 0, looks = 0;
  for (auto end = Clock::now() + std::chrono::seconds(3 * kIdleSeconds); Clock::now() < end; looks++) {
    shows += has_fullscreen(saver_);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(shows, 0) << "a show came under the lock screen on " << shows << " of " << looks << " looks";
  ASSERT_TRUE(saver_running());

  ASSERT_TRUE(desktop_->unlock_session());
  ASSERT_TRUE(within(3s, [&] { return desktop_->probe("Shield").value_or("").rfind("inactive", 0) == 0; }))
      << "the shield stayed: " << desktop_->probe("Shield").value_or("nothing");
  EXPECT_TRUE(wait_for_show()) << "no show after the unlock";
}

// A video player holds an inhibition in GNOME's list (as GTK programs do
// through the session manager), or a browser through org.freedesktop.ScreenSaver:
// no show comes, whether the player started before qvosaver, during the idle
// count, or while a show runs (which ends); once it lets go, the show comes
// again. (mutter 43 has no native idle inhibitor, zwp_idle_inhibit_manager_v1.)
TEST_P(OnGnomeShell, AnInhibitionInGnomesListKeepsTheShowAwayWheneverItStarts) {
  QVO_OPEN(true);
  ASSERT_TRUE(can_see()) << desktop_->shot_unavailable();
  enum class When { BeforeTheStart, DuringTheCount, DuringAShow };
  struct Case {
    When when;
    bool browser;
    const char* what;
  };
  const Case cases[] = {{When::BeforeTheStart, false, "a player before qvosaver starts"},
                        {When::DuringTheCount, false, "a player during the idle count"},
                        {When::DuringAShow, false, "a player while a show runs"},
                        {When::DuringTheCount, true, "a browser during the idle count"},
                        {When::DuringAShow, true, "a browser while a show runs"}};
  for (auto [when, browser, what] : cases) {
    SCOPED_TRACE(what);
    Started player{};
    if (when == When::BeforeTheStart) player = start_player(browser);
    if (!saver_) launch();
    if (when == When::DuringTheCount) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSeconds * 500));
      player = start_player(browser);
    }
    if (when == When::DuringAShow) {
      ASSERT_TRUE(wait_for_show()) << "no show";
      player = start_player(browser);
      EXPECT_TRUE(wait_for_end()) << "the show went on while the player held its inhibition";
    }
    int shows = 0, looks = 0;
    for (auto end = Clock::now() + std::chrono::seconds(3 * kIdleSeconds); Clock::now() < end; looks++)
      shows += show_on();
    EXPECT_EQ(shows, 0) << "a show came on " << shows << " of " << looks
                        << " looks while the player inhibited";
    stop_player(player);
    EXPECT_TRUE(wait_for_show()) << "no show once the player had gone";
    ASSERT_TRUE(desktop_->keys({"space"}));
    ASSERT_TRUE(wait_for_end());
  }
}

// A lock screen that comes during a show (swaylock, as swayidle starts it) is
// what the user sees within a second, and the show has ended when it goes.
// swaylock locks wlroots compositors; KWin and mutter lock with their own.
TEST_P(OnSway, ALockScreenThatComesDuringAShowIsSeenWithinASecond) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  if (desktop_->run({"sh", "-c", "command -v swaylock"}) != 0)
    FAIL() << "swaylock is not installed (scripts/deps.sh has it)";
  launch();
  ASSERT_TRUE(wait_for_show()) << "no show";
  constexpr uint32_t kLock = 0x00FF00;
  auto locked = [&] {
    auto p = desktop_->shot();
    return p && p->at(0, 0) == kLock && p->at(p->width - 1, p->height - 1) == kLock;
  };
  Started lock = desktop_->start({"swaylock", "--color", "00ff00"}, "", desktop_->home() + "/swaylock.err");
  auto asked = Clock::now();
  bool seen = within(3s, locked, 20ms);
  figure("swaylock started to its being seen", ms_since(asked), "ms");
  EXPECT_TRUE(seen) << "the lock screen never came up";
  EXPECT_LT(ms_since(asked), 1000) << "the lock screen stayed under the show";
  // Unlocked (the locker gone): the desktop, not the show.
  desktop_->stop(lock.pid);
  ASSERT_TRUE(within(
      2s, [&] { return !locked(); }, 50ms));
  EXPECT_FALSE(show_on()) << "the show was still on under the lock screen";
}

// The monitors switched off as the desktop's power saving does, here mutter's
// display configuration's PowerSaveMode on the session bus. sway 1.7 tells
// nothing of its headless outputs' DPMS over wlroots' output power protocol
// (its trace has the mode "on" at the start and no "off" after `output * dpms
// off`), and KWin 5.27's virtual outputs have no power to switch.
class OnMutterPower : public OnWayland {
 protected:
  bool power(bool on) {
    return desktop_->run({"dbus-send", "--session", "--print-reply", "--dest=org.gnome.Mutter.DisplayConfig",
                          "/org/gnome/Mutter/DisplayConfig", "org.freedesktop.DBus.Properties.Set",
                          "string:org.gnome.Mutter.DisplayConfig", "string:PowerSaveMode",
                          std::string("variant:int32:") + (on ? "0" : "3")}) == 0;
  }
};

// The monitors switched off end a show that runs and keep the next away however
// long they stay off; back on, the idle time counts from then. A show that was
// never seen has nothing to say; one kept away says why, once.
TEST_P(OnMutterPower, MonitorsSwitchedOffEndTheShowAndKeepTheNextAway) {
  QVO_OPEN(true);
  if (!can_see()) GTEST_SKIP() << desktop_->shot_unavailable();
  launch();
  ASSERT_TRUE(wait_for_show()) << "no show";
  ASSERT_TRUE(power(false));
  std::this_thread::sleep_for(std::chrono::seconds(3 * kIdleSeconds));
  ASSERT_TRUE(power(true));
  auto back = Clock::now();
  EXPECT_FALSE(still_on()) << "the show went on while the monitors were off";
  EXPECT_TRUE(wait_for_show()) << "no show once the monitors were back";
  double ms = ms_since(back);
  figure("the monitors back on to the next show", ms, "ms");
  EXPECT_GT(ms, kIdleSeconds * 1000 - 300) << "the show came before the idle time had passed since";
  // Off before the idle time: no show while they are off.
  ASSERT_TRUE(desktop_->keys({"space"}));
  ASSERT_TRUE(wait_for_end());
  ASSERT_TRUE(power(false));
  std::this_thread::sleep_for(std::chrono::seconds(3 * kIdleSeconds));
  ASSERT_TRUE(power(true));
  EXPECT_FALSE(still_on()) << "a show started while the monitors were off";
  ASSERT_TRUE(saver_running());
  std::ifstream in(saver_err_);
  std::string said((std::istreambuf_iterator<char>(in)), {}), line;
  size_t lines = 0;
  for (std::istringstream text(said); std::getline(text, line);)
    lines += line.find("switched off") != std::string::npos;
  EXPECT_EQ(lines, 1u) << said;
}

INSTANTIATE_TEST_SUITE_P(Gnome, OnGnomeShell, testing::Values(Compositor::GnomeShell), name);

INSTANTIATE_TEST_SUITE_P(Compositors, OnSway, testing::Values(Compositor::Sway), name);

INSTANTIATE_TEST_SUITE_P(Compositors, OnWayland,
                         testing::Values(Compositor::Sway, Compositor::Kwin, Compositor::Mutter,
                                         Compositor::GnomeShell),
                         name);
INSTANTIATE_TEST_SUITE_P(Compositors, OnMutter, testing::Values(Compositor::Mutter), name);
INSTANTIATE_TEST_SUITE_P(Compositors, OnMutterPower, testing::Values(Compositor::Mutter), name);
INSTANTIATE_TEST_SUITE_P(Compositors, OnSwayAndKwin, testing::Values(Compositor::Sway, Compositor::Kwin),
                         name);

}  // namespace
