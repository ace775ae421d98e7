// The profile edited by hand while qvosaver runs: the settings it writes as it
// ends leave the user's edits of keys it did not change in place.
#include "run_support.h"
#include "support/sandbox.h"

namespace {

struct EditCase {
  const char* name;
  const char* before;  // nullptr: no profile
  const char* edit;    // the file as the user saves it at 1000 ms (nullptr: untouched)
  const char* after;
};

class HandEdit : public ::testing::TestWithParam<EditCase> {};

TEST_P(HandEdit, SurvivesTheEndOfTheRun) {
  const EditCase& c = GetParam();
  delay = 20;  // the start value, as a new process has it
  qvotest::Sandbox sandbox;
  if (c.before) sandbox.write_profile(c.before);
  qvotest::Saver run;
  run.lines("at 2000 quit\n");
  if (c.edit)
    run.at(
        1000, [&] { sandbox.write_profile(c.edit); }, "the hand edit");
  EXPECT_EQ(run.run(), 0);
  EXPECT_EQ(sandbox.profile(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, HandEdit,
    ::testing::Values(
        EditCase{"IdleTimeAndAPhotosBackground",
                 "; mine\n[PixavellScrn]\nTimeBlackness=5\nBackgroundF1=0,400\nBackgroundF2=0,102\n",
                 "; mine\n[PixavellScrn]\nTimeBlackness=60\nBackgroundF1=1,104\nBackgroundF2=0,102\n",
                 "; mine\n[PixavellScrn]\nTimeBlackness=60\nBackgroundF1=1,104\nBackgroundF2=0,102\n"},
        EditCase{"KeysAddedToAFreshProfile", nullptr,
                 "[PixavellScrn]\nTimeBlackness=60\nBackgroundF1=1,103\n",
                 "[PixavellScrn]\nTimeBlackness=60\nBackgroundF1=1,103\n"},
        EditCase{"AnIdleTimeThatWasNoNumber", "[PixavellScrn]\nTimeBlackness=abc\n",
                 "[PixavellScrn]\nTimeBlackness=60\n",
                 "[PixavellScrn]\nTimeBlackness=60\nBackgroundF1=0,400\n"},
        EditCase{"AFreshProfileGetsItsKeys", nullptr, nullptr,
                 "[PixavellScrn]\nTimeBlackness=20\nBackgroundF1=0,400\n"},
        EditCase{"UneditedKeysAreWrittenAsBefore", "[PixavellScrn]\nTimeBlackness=5\nBackgroundF1=1,105\n",
                 "[PixavellScrn]\nTimeBlackness=5\nBackgroundF1=1,105\n[Other]\nX=1\n",
                 "[PixavellScrn]\nTimeBlackness=5\nBackgroundF1=1,105\n[Other]\nX=1\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
