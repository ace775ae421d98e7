// LoadConfig and SaveConfig against real profile files.
#include <gtest/gtest.h>

#include <string>

#include "saver/qvosaver.h"
#include "support/capture.h"
#include "support/sandbox.h"

namespace {

// Checks how the global settings get from a profile file into memory and back. Each test writes
// its profile into a Sandbox, calls InitSettings and then LoadConfig, and compares the globals
// that result: the idle time in delay, and for each photo slot in spic a flag and a background id.
// The Save tests go on to SaveConfig, which takes its input from those same globals, with picseq
// naming the one photo whose entry is written, and compare the file's text. The globals outlive a
// test, so delay and picseq are set beforehand wherever an expectation depends on them.
struct LoadCase {
  const char* name;
  const char* profile;  // nullptr: no profile at all
  uint16_t delay;
  int slot;
  const char* fulpic;
  const char* wnbr;
};

class Load : public ::testing::TestWithParam<LoadCase> {
 protected:
  // gtest builds a new fixture for each row, so a profile written for one row is not the next
  // one's starting point.
  qvotest::Sandbox sandbox;
};

TEST_P(Load, ReadsTheProfileAsItComes) {
  const LoadCase& c = GetParam();
  if (c.profile) sandbox.write_profile(c.profile);
  delay = 20;
  InitSettings();
  LoadConfig(0);
  EXPECT_EQ(delay, c.delay);
  EXPECT_STREQ(spic[c.slot].fulpic, c.fulpic);
  EXPECT_STREQ(spic[c.slot].wnbr, c.wnbr);
  // Loading never changes the current choice.
  EXPECT_EQ(bkcolor, 400);
  EXPECT_EQ(background, 0x00CC0000u);
  // An entry may change its own slot and no other: BackgroundF2=1,103 gives slot 2 "1" and "103",
  // while the other six keep "0" and "400".
  for (int k = 0; k < 7; ++k) {
    if (k == c.slot) continue;
    EXPECT_STREQ(spic[k].fulpic, "0") << "slot " << k;
    EXPECT_STREQ(spic[k].wnbr, "400") << "slot " << k;
  }
  EXPECT_STREQ(cell[0], "qvopic1.bmp");
  EXPECT_STREQ(cell[9], "qvopic10.bmp");
}

// The name becomes part of the test's name, so it must be unique and hold only letters and digits.
// Rows that expect no entry to be taken still name a slot, whose expected values are then the
// defaults.
INSTANTIATE_TEST_SUITE_P(
    Cases, Load,
    ::testing::Values(
        LoadCase{"NoProfile", nullptr, 20, 1, "0", "400"},
        LoadCase{"OtherSectionsOnly", "[Desktop]\nTimeBlackness=9\nBackgroundF1=1,104\n", 20, 1, "0", "400"},
        LoadCase{"ShortIdleTimeKept", "[PixavellScrn]\nTimeBlackness=3\n", 3, 1, "0", "400"},
        LoadCase{"StretchedOnAWallpaper", "[PixavellScrn]\nBackgroundF2=1,103\n", 20, 2, "1", "103"},
        LoadCase{"FirstCharacterOfTheFlag", "[PixavellScrn]\nBackgroundF4=10,402\n", 20, 4, "1", "402"},
        LoadCase{"TildeCountsAsMissing", "[PixavellScrn]\nBackgroundF3=~1,105\n", 20, 3, "0", "400"},
        LoadCase{"SlotZeroIsRead", "[pixavellscrn]\nbackgroundf0=1,104\n", 20, 0, "1", "104"},
        LoadCase{"SlotSevenIsNever", "[PixavellScrn]\nBackgroundF7=1,105\n", 20, 6, "0", "400"},
        LoadCase{"LongIdCutToThree", "[PixavellScrn]\nBackgroundF5=0,40123\n", 20, 5, "0", "401"},
        LoadCase{"NoCommaKeepsTheChoice", "[PixavellScrn]\nBackgroundF6=1\n", 20, 6, "1", "400"},
        LoadCase{"BlanksAfterTheComma", "[PixavellScrn]\nBackgroundF2=1, \t103\n", 20, 2, "1", "103"},
        LoadCase{"EmptyIdAfterComma", "[PixavellScrn]\nBackgroundF6=0,\n", 20, 6, "0", ""},
        LoadCase{"CrlfAndBlanks", "[PixavellScrn]\r\nTimeBlackness = 60\r\nBackgroundF1 = 1,102\r\n", 60, 1,
                 "1", "102"},
        LoadCase{"ValuesNotValidated", "[PixavellScrn]\nBackgroundF2=x,abc\n", 20, 2, "x", "abc"}),
    [](const auto& info) { return std::string(info.param.name); });

// An idle time below Setup's least is kept as the profile gives it, and told
// once, with the text it was read from: a text that is no number reads as 0.
TEST(Load, AnIdleTimeBelowFiveIsToldWithWhatItWasReadFrom) {
  // The limit is on the number read, not on the text: "4x" reads as 4 and is told, "5" is the
  // first value that passes in silence. A missing key leaves the 20 set below.
  struct Case {
    const char* stored;  // nullptr: no such key
    uint16_t delay;
    bool told;
  } cases[] = {{"abc", 0, true}, {"-5", 0, true}, {"3", 3, true},    {"0", 0, true},
               {"4x", 4, true},  {"5", 5, false}, {"20", 20, false}, {nullptr, 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "no key");
    qvotest::Sandbox sandbox;
    sandbox.write_profile(c.stored ? std::string("[PixavellScrn]\nTimeBlackness=") + c.stored + "\n"
                                   : std::string("[PixavellScrn]\n"));
    delay = 20;
    InitSettings();
    std::string said = qvotest::stderr_of([] { LoadConfig(0); });
    EXPECT_EQ(delay, c.delay);
    if (!c.told) {
      EXPECT_EQ(said, "");
      continue;
    }
    // The one row with a null text expects no message and has left the loop body by now, so
    // c.stored can be appended.
    EXPECT_EQ(said,
              "qvosaver: the idle time from the profile is below 5 seconds: " + std::to_string(c.delay) +
                  ", read from \"TimeBlackness=" + c.stored + "\" in " + sandbox.profile_path() + "\n");
  }
}

TEST(Load, EveryPhotoOnGrayStillLeavesTheCurrentChoiceAtBlue) {
  qvotest::Sandbox sandbox;
  std::string profile = "[PixavellScrn]\n";
  for (int k = 1; k <= 6; ++k) profile += "BackgroundF" + std::to_string(k) + "=0,401\n";
  sandbox.write_profile(profile);
  InitSettings();
  LoadConfig(0);
  EXPECT_EQ(bkcolor, 400);
  EXPECT_EQ(background, 0x00CC0000u);
  EXPECT_STREQ(spic[6].wnbr, "401");
}

TEST(Save, WritesTheIdleTimeAndOnePhotoKeepingEverythingElse) {
  qvotest::Sandbox sandbox;
  // Mixes CRLF ends, comments, other sections and a line without an equals sign, since the whole
  // file is compared afterwards.
  const std::string before =
      "; my settings\r\n[Desktop]\r\nWallpaper=none\r\n\r\n[PixavellScrn]\r\nTimeBlackness=20\r\n"
      "BackgroundF1=1,105\r\n; keep me\r\nBackgroundF3=0,400\r\nnot a key line\r\n[Sound]\r\nBeep=yes\r\n";
  sandbox.write_profile(before);
  InitSettings();
  LoadConfig(0);
  // These stand in for what Setup would store. They come after LoadConfig, which would overwrite
  // them with the profile's values.
  delay = 60;
  picseq = 3;
  lstrcpy(spic[3].fulpic, "1");
  lstrcpy(spic[3].wnbr, "103");
  SaveConfig(0);
  std::string expected = before;
  // 16 and 18 are the lengths of the replaced texts, so the CRLF after each stays in place.
  expected.replace(expected.find("TimeBlackness=20"), 16, "TimeBlackness=60");
  expected.replace(expected.find("BackgroundF3=0,400"), 18, "BackgroundF3=1,103");
  EXPECT_EQ(sandbox.profile(), expected);

  // The setting of photo 1 goes back as loaded when nothing was chosen.
  picseq = 1;
  SaveConfig(0);
  EXPECT_NE(sandbox.profile().find("BackgroundF1=1,105\r\n"), std::string::npos);
}

// If the blank counted towards the three characters kept of an id, " 103" would be cut to " 10";
// the file must get 103, without the blank.
TEST(Save, AnIdAfterBlanksIsWrittenBackWhole) {
  qvotest::Sandbox sandbox;
  sandbox.write_profile("[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=0, 103\n");
  delay = 20;
  picseq = 1;
  InitSettings();
  LoadConfig(0);
  SaveConfig(0);
  EXPECT_EQ(sandbox.profile(), "[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=0,103\n");
}

TEST(Save, WithoutAProfileWritesTheDefaults) {
  qvotest::Sandbox sandbox;
  // An earlier test in the same process can leave delay at 60.
  delay = 20;
  picseq = 1;
  InitSettings();
  LoadConfig(0);
  SaveConfig(0);
  // The section header is created too, and only the entry of photo picseq is written, not all six.
  EXPECT_EQ(sandbox.profile(), "[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=0,400\n");
}

}  // namespace
