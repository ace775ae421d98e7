// The Setup dialog as a user meets it: opened from the icon, filled in with the
// keyboard and the mouse, each SAVE written to the real profile file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "saver/run_support.h"
#include "support/capture.h"
#include "support/sandbox.h"
#include "user/wm.h"

namespace {

using qvotest::Saver;

constexpr int kIdleEdit = 101, kPhotoEdit = 108, kStretch = 106, kSave = 107;

HWND setup() {
  for (HWND h : qvo::user::state().toplevels) {
    const qvo::user::Window* w = qvo::user::window(h);
    if (w && w->visible && w->title == "Setup...") return h;
  }
  return 0;
}

int setups_open() {
  int n = 0;
  for (HWND h : qvo::user::state().toplevels)
    if (const qvo::user::Window* w = qvo::user::window(h); w && w->title == "Setup...") ++n;
  return n;
}

std::string text_of(int id) {
  char buf[256] = "";
  GetWindowText(GetDlgItem(setup(), id), buf, sizeof buf);
  return buf;
}

bool checked(int id) { return SendDlgItemMessage(setup(), id, BM_GETCHECK, 0, 0) != 0; }

// A click at the middle of a control, where the user sees it.
void click(int id) {
  RECT r;
  GetWindowRect(GetDlgItem(setup(), id), &r);
  int x = (r.left + r.right) / 2, y = (r.top + r.bottom) / 2;
  qvo::user_deliver_event(qvotest::pointer_event(qvo::drv::EventKind::ButtonDown, x, y));
  qvo::user_deliver_event(qvotest::pointer_event(qvo::drv::EventKind::ButtonUp, x, y));
}

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    delay = 20;
    bkcolor = 400;
  }
  // The icon opened at 1000; each of the steps then runs 100 ms after the one before.
  Saver& open(std::initializer_list<std::function<void()>> steps) {
    run_.lines("at 1000 dblclick left 50 730\n");
    uint64_t t = 1100;
    for (const auto& s : steps) run_.at(t += 100, s);
    run_.lines("at " + std::to_string(t + 1000) + " quit\n");
    return run_;
  }
  // Script lines at the steps' times: step n is at 1100 + 100 n.
  static std::string at(int step, const std::string& what) {
    return "at " + std::to_string(1100 + 100 * step) + " " + what + "\n";
  }
  qvotest::Sandbox sandbox;
  Saver run_;
};

TEST_F(Setup, OpensCentredWithTheIdleTimeAndTheChosenColourOverADisabledIcon) {
  open({[&] {
    HWND dlg = setup();
    ASSERT_NE(dlg, 0) << "double-clicking the icon opens Setup";
    RECT r;
    GetWindowRect(dlg, &r);
    EXPECT_NEAR((r.left + r.right) / 2, 512, 1);
    EXPECT_NEAR((r.top + r.bottom) / 2, 384, 1);
    EXPECT_EQ(text_of(kIdleEdit), "20");
    EXPECT_EQ(text_of(kPhotoEdit), "");
    for (int id : {400, 401, 402, 403, 102, 103, 104, 105, kStretch})
      EXPECT_EQ(checked(id), id == 400) << "control " << id;
    EXPECT_EQ(GetFocus(), dlg) << "the procedure keeps the focus off the controls";
    EXPECT_FALSE(IsWindowEnabled(qvo::user::state().mainWindow));
    qvo::headless::save_png(sandbox.dir() + "/setup.png");
    // Light gray behind the dialog and its statics, an edit in the default white.
    auto at = [](HWND h, int x, int y) {
      POINT p{x, y};
      ClientToScreen(h, &p);
      return qvo::headless::pixel(p.x, p.y);
    };
    EXPECT_EQ(at(dlg, 3, 3), 0xC0C0C0u) << "dialog";
    RECT e;
    GetClientRect(GetDlgItem(dlg, kIdleEdit), &e);
    EXPECT_EQ(at(GetDlgItem(dlg, kIdleEdit), e.right - 3, e.bottom / 2), 0xFFFFFFu) << "edit";
    HWND label = 0;  // "Time until the screen blanks:", drawn to the right: its left end is bare
    for (HWND c : qvo::user::window(dlg)->children)
      if (qvo::user::window(c)->title == "Time until the screen blanks:") label = c;
    ASSERT_NE(label, 0);
    EXPECT_EQ(at(label, 1, 1), 0xC0C0C0u) << "static";
  }});
  // The icon is disabled while the dialog is open: opening it again opens no second one.
  run_.lines("at 1400 dblclick left 50 730\n");
  run_.at(1500, [] { EXPECT_EQ(setups_open(), 1); });
  EXPECT_EQ(run_.run(), 0);
}

struct Choice {
  int radio;
  const char* entry;
  COLORREF background;  // 0: unchanged
};

class SaveChoice : public Setup, public ::testing::WithParamInterface<Choice> {};

TEST_P(SaveChoice, WritesTheIdleTimeAndThePhotosEntry) {
  const Choice c = GetParam();
  COLORREF before = 0;
  open({[&] { before = background; },  // 1: tab, 60, tab, 3
        [&] { click(c.radio); },       // 2
        [&] { click(kStretch); },      // 3
        [&] { click(kSave); },         // 4
        [&] {
          EXPECT_NE(setup(), 0) << "SAVE leaves the dialog open";
          EXPECT_EQ(delay, 60);
          EXPECT_EQ(bkcolor, c.radio);
          EXPECT_EQ(background, c.background ? c.background : before);
          EXPECT_EQ(picseq, 3);
          EXPECT_STREQ(full_scrn, "1");
          EXPECT_STREQ(spic[3].fulpic, "1");
          EXPECT_EQ(std::string(spic[3].wnbr), std::to_string(c.radio));
          std::string profile = sandbox.profile();
          EXPECT_NE(profile.find("TimeBlackness=60"), std::string::npos) << profile;
          EXPECT_NE(profile.find(std::string("BackgroundF3=") + c.entry), std::string::npos) << profile;
          EXPECT_EQ(profile.find("BackgroundF2"), std::string::npos) << profile;
        }});
  run_.lines(at(1, "key tab") + at(1, "type 60") + at(1, "key tab") + at(1, "type 3"));
  EXPECT_EQ(run_.run(), 0);
}

INSTANTIATE_TEST_SUITE_P(Choices, SaveChoice,
                         ::testing::Values(Choice{103, "1,103", 0}, Choice{403, "1,403", 0x003399CC},
                                           Choice{102, "1,102", 0}, Choice{402, "1,402", 0x00EFB300}));

struct Typed {
  const char* idle;  // what the user leaves in edit 101
  uint16_t delay;
};

class IdleTime : public Setup, public ::testing::WithParamInterface<Typed> {};

TEST_P(IdleTime, IsTakenOnlyFromFiveToThreeThousandSixHundred) {
  const Typed c = GetParam();
  open({[] {}, [] { click(kSave); }, [&] { EXPECT_EQ(delay, c.delay) << '"' << c.idle << '"'; }});
  // Tab selects the 20, which a blank, the digits or the delete key replace.
  std::string idle = c.idle;
  std::string keys = at(0, "key tab");
  if (idle.empty()) keys += at(0, "key backspace");
  if (!idle.empty() && idle[0] == ' ') keys += at(0, "key space"), idle.erase(0, 1);
  if (!idle.empty()) keys += at(0, "type " + idle);
  run_.lines(keys + at(0, "key tab") + at(0, "type 1"));
  EXPECT_EQ(run_.run(), 0);
}

INSTANTIATE_TEST_SUITE_P(Texts, IdleTime,
                         ::testing::Values(Typed{"4", 20}, Typed{"3601", 20}, Typed{"5", 5},
                                           Typed{"3600", 3600}, Typed{" 45x", 45}, Typed{"", 20},
                                           Typed{"abc", 20}, Typed{"65541", 20}));

struct Photo {
  const char* number;  // what the user types into edit 108
  const char* key;     // the entry written, or null for none
};

class PhotoNumber : public Setup, public ::testing::WithParamInterface<Photo> {};

TEST_P(PhotoNumber, ChoosesThePhotoWhoseEntrySaveWrites) {
  const Photo c = GetParam();
  open({[] {}, [] { click(kSave); },
        [&] {
          if (!c.key) {
            EXPECT_FALSE(sandbox.has_profile()) << "nothing stored, nothing written";
            return;
          }
          EXPECT_NE(sandbox.profile().find(std::string(c.key) + "=0,400"), std::string::npos)
              << sandbox.profile();
        }});
  std::string number = c.number, keys = at(0, "key tab") + at(0, "key tab");
  if (!number.empty() && number[0] == ' ') keys += at(0, "key space"), number.erase(0, 1);
  if (!number.empty()) keys += at(0, "type " + number);
  run_.lines(keys);
  EXPECT_EQ(run_.run(), 0);
}

INSTANTIATE_TEST_SUITE_P(Numbers, PhotoNumber,
                         ::testing::Values(Photo{" 2", "BackgroundF2"}, Photo{"2x", "BackgroundF2"},
                                           Photo{"6", "BackgroundF6"}, Photo{"0", nullptr},
                                           Photo{"7", nullptr}, Photo{"", nullptr}, Photo{"x", nullptr}));

TEST_F(Setup, EachSaveWritesItsOwnPhotoAndLeavesTheOthers) {
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=1,104\nBackgroundF4=0,105\n");
  open({[] {},                    // 1: photo 2 typed
        [] { click(104); },       // 2: Swirls
        [] { click(kSave); },     // 3
        [] { click(401); },       // 4: Gray,
        [] { click(kStretch); },  // 5: stretched, then photo 5 typed
        [] { click(kSave); },     // 6
        [&] {
          EXPECT_EQ(sandbox.profile(),
                    "[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=1,104\nBackgroundF4=0,105\n"
                    "BackgroundF2=0,104\nBackgroundF5=1,401\n");
        }});
  // From the check box, Tab goes to SAVE, OK, the idle time and the photo number.
  run_.lines(at(1, "key tab") + at(1, "key tab") + at(1, "type 2") +
             "at 1650 key tab\nat 1650 key tab\nat 1650 key tab\nat 1650 key tab\nat 1650 type 5\n");
  EXPECT_EQ(run_.run(), 0);
}

// A hand edit made while the program runs, then photo 1 on Gray saved from
// Setup: the file holds what Setup showed, and so does the next start.
TEST_F(Setup, ASaveAfterAHandEditWritesWhatSetupShows) {
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=0,401\n");
  open({[&] { sandbox.write_profile("[PixavellScrn]\nTimeBlackness=30\nBackgroundF1=1,104\n"); },
        [] { click(401); }, [] { click(kSave); },
        [&] { EXPECT_EQ(sandbox.profile(), "[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=0,401\n"); },
        [] { click(IDOK); }});
  run_.lines(at(1, "key tab") + at(1, "key tab") + at(1, "type 1"));
  EXPECT_EQ(run_.run(), 0);
  EXPECT_EQ(sandbox.profile(), "[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=0,401\n")
      << "the end of the run keeps the saved choice";
}

// A profile that cannot be written (here a folder under its name) says so at
// each save, and at the end of the run; the two keys of one save give one line.
TEST_F(Setup, EachSaveThatCannotBeWrittenSaysSo) {
  std::filesystem::create_directory(sandbox.profile_path());
  run_.lines("at 1000 dblclick left 50 730\n" + at(1, "key tab") + at(1, "key tab") + at(1, "type 2") +
             "at 4000 quit\n");
  run_.at(
      1300, [] { click(kSave); }, "the first save");
  run_.at(
      2500, [] { click(kSave); }, "the second save");
  std::string said = qvotest::stderr_of([&] { EXPECT_EQ(run_.run(), 0); });
  const std::string line =
      "qvosaver: the profile " + sandbox.profile_path() + " is a folder: the settings are not saved\n";
  EXPECT_EQ(said, line + line + line) << "two saves and the end";
}

TEST_F(Setup, OkAndEnterLeaveWithoutWritingEscapeDoesNotLeave) {
  for (const char* leave : {"click", "enter"}) {
    qvotest::Sandbox fresh;
    Saver run;
    run.lines("at 1000 dblclick left 50 730\nat 1100 key escape\n");
    run.at(1200, [] { ASSERT_NE(setup(), 0) << "Escape leaves the dialog open"; });
    if (std::string(leave) == "click") {
      run.at(1300, [] { click(IDOK); });
    } else {
      // Enter typed in the photo number edit acts as OK, before any SAVE.
      run.lines("at 1300 key tab\nat 1300 key tab\nat 1300 type 3\nat 1300 key enter\n");
    }
    run.at(1400, [&] {
      EXPECT_EQ(setup(), 0) << leave << " closes it";
      EXPECT_FALSE(fresh.has_profile()) << leave << " writes nothing";
      EXPECT_TRUE(IsWindowEnabled(qvo::user::state().mainWindow));
    });
    run.lines("at 2000 quit\n");
    EXPECT_EQ(run.run(), 0);
    EXPECT_TRUE(qvo::headless::leaks().empty());
  }
}

TEST_F(Setup, AShowDuringTheDialogGivesTheKeyboardBackToItAfterwards) {
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=5\n");
  qvotest::photo("qvopic1.bmp");
  Saver run;
  run.lines("at 1000 dblclick left 50 730\n");
  run.at(1100, [] { ASSERT_EQ(GetActiveWindow(), setup()); });
  // Five idle seconds later the show covers the screen; a key ends it.
  run.at(6500, [] {
    EXPECT_EQ(active, 1);
    EXPECT_NE(GetActiveWindow(), setup());
  });
  run.lines("at 6600 key space\n");
  run.at(6700, [] {
    EXPECT_EQ(active, 0);
    EXPECT_EQ(GetActiveWindow(), setup()) << "the dialog is active again";
  });
  run.lines("at 6800 key tab\nat 6800 type 9\n");
  run.at(6900, [] { EXPECT_EQ(text_of(kIdleEdit), "9"); });
  run.lines("at 7000 quit\n");
  EXPECT_EQ(run.run(), 0);
}

}  // namespace
