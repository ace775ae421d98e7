// The dialog manager on the headless driver: templates, the modal run, focus and
// keyboard rules, the controls, their colours, and the message box.
#include "user/dialog.h"

#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "kernel/runtime.h"
#include "platform/resources.h"
#include "support/deliver.h"
#include "support/harness.h"
#include "support/sandbox.h"
#include "testing/harness.h"
#include "user/controls.h"
#include "user/wm.h"

namespace {

// The tests rely on the order, groups and flags here. The static sits straight before edit 10, so
// its mnemonic lands there. WS_GROUP on 21 and on 30 bounds the three radios. Tabbing stops at 10,
// 21, 30, 40 and 1: 31 is disabled, and the shade is passed over despite its WS_TABSTOP.
// Reordering lines or changing a flag changes the expected id lists below.
constexpr char kProbe[] = R"(# every kind of control, three groups
DIALOG 10 10 200 120 WS_POPUP | WS_CAPTION
CAPTION "Probe"
CONTROL STATIC    -1 "&Name:"   4  4 30  8 SS_LEFT
CONTROL EDIT      10 ""        40  4 60 11 ES_LEFT | WS_BORDER | WS_TABSTOP
CONTROL BorRadio  21 "&Red"     4 20 40 10 BS_AUTORADIOBUTTON | WS_GROUP | WS_TABSTOP
CONTROL BorRadio  22 "Gr&een"   4 32 40 10 BS_AUTORADIOBUTTON
CONTROL BorRadio  23 "Blue"     4 44 40 10 BS_AUTORADIOBUTTON
CONTROL BorCheck  30 "&Loud"    4 60 60 10 BS_AUTOCHECKBOX | WS_GROUP | WS_TABSTOP
CONTROL BorCheck  31 "Off"      4 72 60 10 BS_AUTOCHECKBOX | WS_TABSTOP | WS_DISABLED
CONTROL BorShade  -1 ""       100 20 90 60 SHADE_GROUP | WS_TABSTOP
CONTROL BorBtn    40 "&Apply" 100 90 40 20 BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP
CONTROL BorBtn     1 "Button" 150 90 40 20 BS_DEFPUSHBUTTON | WS_TABSTOP
)";
// Well formed as text, so the failure comes when the control's class is looked up, after the
// dialog window has been started.
constexpr char kBroken[] = "DIALOG 0 0 50 50 WS_POPUP\nCONTROL NoSuchClass 5 \"\" 0 0 10 10\n";

// The sizes subtract 1 to leave out the terminating zero that a string literal carries, so the
// parser is handed the text alone.
const qvo::res::Entry kEntries[] = {
    {5, 1, "Probe", reinterpret_cast<const uint8_t*>(kProbe), sizeof kProbe - 1},
    {5, 2, "Broken", reinterpret_cast<const uint8_t*>(kBroken), sizeof kBroken - 1},
};
// Constructed during static initialisation, so the templates are known by name before a test calls
// DialogBox.
const qvo::res::Registrar registrar(kEntries, std::size(kEntries));

// ------------------------------------------------------------ the probe dialog and its driving

HWND g_owner, g_dlg;
std::vector<int> g_commands;  // WM_COMMAND ids, in order
// What ProbeProc answers to WM_INITDIALOG; run() sets it before the program starts.
LRESULT g_initResult = 0;
// -2 means DialogBox has not returned yet; it differs from the -1 of a failed or quit dialog and
// from the 7 that IDOK gives.
int g_result = -2;
HBRUSH g_dlgBrush = 0;  // answered for CTLCOLOR_DLG when set
// Once DialogBox returned:
bool g_ownerEnabledAfter = false, g_dialogGoneAfter = false;

// Records what the dialog tells its procedure and ends it on IDOK alone. IDCANCEL is merely
// recorded, which is why Escape leaves the probe open.
LRESULT ProbeProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_INITDIALOG:
      // DialogBox does not return until the dialog is over, so this is where the scripted steps
      // get the handle they work on.
      g_dlg = hwnd;
      return g_initResult;
    case WM_CTLCOLOR:
      // The high word of lParam says which kind of window is asking. Edits, statics and the rest
      // get 0 and so fall back to the default colours.
      if (g_dlgBrush && HIWORD(uint32_t(lParam)) == CTLCOLOR_DLG) return LRESULT(g_dlgBrush);
      return 0;
    case WM_COMMAND:
      // The high word of lParam is the notification code. Without this test, typing in the edit
      // would put its id 10 among the commands and upset the exact lists compared below.
      if (HIWORD(uint32_t(lParam)) == qvo::user::EN_CHANGE) return 0;
      g_commands.push_back(wParam);
      // 7 is neither IDOK nor IDCANCEL, so a test seeing it knows the value travelled through
      // EndDialog rather than being a button's id.
      if (wParam == IDOK) EndDialog(hwnd, 7);
      return 0;
    default:
      return 0;
  }
}

LRESULT OwnerProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(hwnd, msg, wParam, lParam);
}

// The program under test. The steps given to run() execute while DialogBox is running its modal
// loop, and the results are left in globals for the test body to read afterwards.
int ProbeMain(HINSTANCE inst, HINSTANCE, LPSTR, int) {
  WNDCLASS wc{};
  wc.lpfnWndProc = OwnerProc;
  wc.lpszClassName = "Owner";
  RegisterClass(&wc);
  // The owner covers 100 to 600 across and 100 to 500 down, so the click at (120, 380) in the
  // owner test falls inside it.
  g_owner = CreateWindow("Owner", "Owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 100, 500, 400, 0, 0, inst,
                         nullptr);
  g_result = DialogBox(inst, "Probe", g_owner, reinterpret_cast<FARPROC>(ProbeProc));
  // Must be read before DestroyWindow below, since a destroyed owner could not show whether it was
  // enabled again.
  g_ownerEnabledAfter = IsWindowEnabled(g_owner);
  g_dialogGoneAfter = !IsWindow(g_dlg);
  DestroyWindow(g_owner);
  return 0;
}

// Works for controls with an id of their own. The static and the shade share -1, so the paint test
// fetches the static by position instead.
HWND item(int id) { return GetDlgItem(g_dlg, id); }

using qvotest::deliver;

// Sends the press and the release. ch stays 0 for keys that produce no character, such as the
// arrows.
void key(uint16_t vk, uint32_t ch = 0) {
  deliver(qvo::drv::EventKind::KeyDown, vk, ch);
  deliver(qvo::drv::EventKind::KeyUp, vk, ch);
}

// A key with a modifier held: VK_SHIFT or VK_MENU.
void chord(uint16_t modifier, uint16_t vk, uint32_t ch = 0) {
  // The modifier goes down first and comes up last, so both halves of the inner key happen while
  // it is held.
  deliver(qvo::drv::EventKind::KeyDown, modifier);
  key(vk, ch);
  deliver(qvo::drv::EventKind::KeyUp, modifier);
}

// Virtual keys for letters are the capitals, so 'a' (97) is sent as key 65 with character 97.
// Digits and the space have equal key and character codes and pass unchanged. Capitals are sent
// without Shift. The uint8_t cast keeps a char above 127 from being sign-extended.
void type(const std::string& s) {
  for (char c : s) key(c >= 'a' && c <= 'z' ? uint16_t(c - 32) : uint16_t(c), uint32_t(uint8_t(c)));
}

// Takes screen coordinates; press and release land on the same spot, which makes a complete click.
void click_at(int x, int y) {
  for (auto kind : {qvo::drv::EventKind::ButtonDown, qvo::drv::EventKind::ButtonUp}) {
    qvo::drv::Event e;
    e.kind = kind;
    e.x = x, e.y = y, e.button = 1;
    qvo::user_deliver_event(e);
  }
}

// GetWindowRect answers in screen coordinates, which is what click_at expects, so the centre needs
// no conversion.
void click(HWND h) {
  RECT r;
  GetWindowRect(h, &r);
  click_at((r.left + r.right) / 2, (r.top + r.bottom) / 2);
}

// 512 bytes leave room for the longest text used here, the 300 characters of the edit test.
std::string text_of(HWND h) {
  char buf[512];
  GetWindowText(h, buf, sizeof buf);
  return buf;
}

bool checked(int id) { return SendMessage(item(id), BM_GETCHECK, 0, 0) != 0; }

// Runs the probe with one step every 100 ms of the virtual clock; the last step
// should end the dialog.
int run(std::vector<std::function<void()>> steps, LRESULT initResult = 1) {
  // Globals outlive a test, so leftovers of the previous run are wiped; otherwise an old handle or
  // result could satisfy a check.
  g_commands.clear();
  g_dlg = g_owner = 0;
  g_result = -2;
  g_initResult = initResult;
  qvo::headless::Script s;
  for (size_t i = 0; i < steps.size(); ++i) {
    qvo::headless::Command c;
    // Steps fall at 100, 200, 300 and so on. The gap lets the message loop handle the input of one
    // step before the next looks at its effect, so an action and its check usually sit in separate
    // steps.
    c.at = 100 * (i + 1);
    c.action = qvo::headless::Action::Call;
    c.fn = steps[i];
    s.commands.push_back(std::move(c));
  }
  // The script has to be installed before the program starts. run_checked then returns after the
  // program has ended, so steps may capture a test's locals by reference.
  qvo::headless::use(std::move(s));
  return qvotest::run_checked(ProbeMain);
}

// Used by the tests that open windows. The DialogTemplate tests just parse text and do without it.
class Dialog : public ::testing::Test {
 protected:
  qvotest::Sandbox sandbox;
};

// ------------------------------------------------------------ templates

TEST(DialogTemplate, ReadsEveryField) {
  std::string error;
  auto t = qvo::user::parse_dialog(
      "DIALOG 18 18 197 160 WS_POPUP | WS_CAPTION  # the header\n"
      "CAPTION \"Set \\\"up\\\"\"\n\n"
      "CONTROL BorShade -1 \"\" 8 3 181 128 SHADE_GROUP|WS_TABSTOP\n"
      "CONTROL STATIC -1 \"a # b\\nc\" 1 2 3 4 SS_CENTER | 0x100\n",
      &error);
  ASSERT_TRUE(t) << error;
  EXPECT_EQ(t->caption, "Set \"up\"");
  // WS_POPUP is 0x80000000 and WS_CAPTION 0x00C00000; the two names are combined with or.
  EXPECT_EQ(t->style, 0x80C00000u);
  EXPECT_EQ(t->x, 18);
  EXPECT_EQ(t->cy, 160);
  ASSERT_EQ(t->controls.size(), 2u);
  const auto& shade = t->controls[0];
  EXPECT_EQ(shade.className, "BorShade");
  EXPECT_EQ(shade.id, -1);
  // SHADE_GROUP has the value 1. The template writes this pair without spaces around the bar, so
  // that form is covered too.
  EXPECT_EQ(shade.style, WS_TABSTOP | 1u);
  EXPECT_EQ(shade.cx, 181);
  const auto& text = t->controls[1];
  // Inside quotes a # is text and does not start a comment, and the template's backslash-n becomes
  // a real newline.
  EXPECT_EQ(text.text, "a # b\nc");
  EXPECT_EQ(text.style, SS_CENTER | 0x100u);
  EXPECT_EQ((std::vector<int>{text.x, text.y, text.cx, text.cy}), (std::vector<int>{1, 2, 3, 4}));
}

TEST(DialogTemplate, RefusesMalformedLinesNamingThem) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "line 0: no DIALOG line"},
      {"CAPTION \"x\"\n", "line 1: the DIALOG line comes first"},
      {"DIALOG 1 2 3\n", "line 1: DIALOG needs x, y, width and height, then its style"},
      {"DIALOG 1 2 3 4 WS_POPUP\nDIALOG 1 2 3 4\n", "line 2: a second DIALOG line"},
      {"DIALOG 1 2 3 4 WS_FANCY\n", "line 1: unknown style WS_FANCY"},
      {"DIALOG 1 2 3 4\nCAPTION \"open\n", "line 2: the text has no closing quote"},
      {"DIALOG 1 2 3 4\nCAPTION \"a\\tb\"\n", "line 2: unknown escape \\t"},
      {"DIALOG 1 2 3 4\n\nCONTROL EDIT x \"\" 1 2 3 4\n",
       "line 3: CONTROL needs a class, an id, a quoted text, x, y, width and height, then its style"},
      {"DIALOG 1 2 3 4\nCONTROL EDIT 1 \"\" 1 2 3 99999\n",
       "line 2: CONTROL needs a class, an id, a quoted text, x, y, width and height, then its style"},
      {"DIALOG 1 2 3 4\nBUTTON\n", "line 2: unknown statement BUTTON (DIALOG, CAPTION, CONTROL)"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(qvo::user::parse_dialog(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

// ------------------------------------------------------------ the modal run

TEST_F(Dialog, WithoutItsTemplateOrWithAnUnknownClassThereIsNoDialog) {
  // Static because the program is passed as a plain function pointer, which the unary plus below
  // produces, and such a lambda cannot capture locals.
  static int missing, broken;
  static size_t windowsAfter;
  // No steps are needed, as both DialogBox calls are expected to fail without waiting for input.
  qvo::headless::use(qvo::headless::Script{});
  qvotest::run_checked(+[](HINSTANCE inst, HINSTANCE, LPSTR, int) {
    missing = DialogBox(inst, "Nothing", 0, reinterpret_cast<FARPROC>(ProbeProc));
    broken = DialogBox(inst, "Broken", 0, reinterpret_cast<FARPROC>(ProbeProc));
    // Counted while the program is still running, so that cleanup at its exit cannot hide a window
    // left behind.
    windowsAfter = qvo::user::state().toplevels.size();
    return 0;
  });
  EXPECT_EQ(missing, -1);
  EXPECT_EQ(broken, -1);
  EXPECT_EQ(windowsAfter, 0u) << "the half-made dialog is taken down";
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

TEST_F(Dialog, DisablesItsOwnerWhileOpenAndReturnsTheEndDialogResult) {
  // Both start as the opposite of what is expected, so a step that never ran fails the test.
  bool ownerEnabled = true, dialogActive = false;
  run({[&] {
         ownerEnabled = IsWindowEnabled(g_owner);
         dialogActive = GetActiveWindow() == g_dlg;
         // The owner's input waits while the dialog is open.
         click_at(120, 380);
       },
       [&] { EXPECT_EQ(GetActiveWindow(), g_dlg); }, [] { key(VK_RETURN, '\r'); }});
  EXPECT_FALSE(ownerEnabled);
  EXPECT_TRUE(dialogActive);
  EXPECT_EQ(g_result, 7);
  EXPECT_TRUE(g_ownerEnabledAfter) << "enabled again once the dialog ended";
  EXPECT_TRUE(g_dialogGoneAfter);
  EXPECT_EQ(g_commands, std::vector<int>{IDOK});
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

TEST_F(Dialog, TheInitDialogAnswerDecidesWhetherTheFirstTabStopHasTheFocus) {
  // With 1 the dialog manager focuses the first tab stop, edit 10; with 0 the focus stays on the
  // dialog itself. Enter reaches the default button in both cases, so each round ends with 7.
  for (LRESULT answer : {LRESULT(1), LRESULT(0)}) {
    HWND focus = 0, edit = 0;
    run({[&] {
          focus = GetFocus();
          edit = item(10);
          key(VK_RETURN, '\r');
        }},
        answer);
    EXPECT_EQ(focus, answer ? edit : g_dlg) << "answer " << answer;
    EXPECT_EQ(g_result, 7);
  }
}

TEST_F(Dialog, TabVisitsTheTabStopsInTemplateOrderAndShiftTabGoesBack) {
  std::vector<int> forward, back;
  // The inner lambda captures the vector that into refers to, not the parameter, so it stays valid
  // after record has returned.
  auto record = [](std::vector<int>& into) { return [&into] { into.push_back(GetDlgCtrlID(GetFocus())); }; };
  std::vector<std::function<void()>> steps = {[] { SetWindowText(item(10), "abc"); }};
  // Starting from edit 10, six Tabs give 21, 30, 40, 1, then wrap to 10 and reach 21 again. Each
  // focus is recorded a step later, once the Tab has been handled.
  for (int i = 0; i < 6; ++i) steps.insert(steps.end(), {[] { key(VK_TAB, '\t'); }, record(forward)});
  for (int i = 0; i < 2; ++i)
    steps.insert(steps.end(), {[] { chord(VK_SHIFT, VK_TAB, '\t'); }, record(back)});
  // Tabbed into, the edit's text is selected: typing replaces it.
  steps.insert(steps.end(),
               {[] { key(VK_TAB, '\t'); }, [] { type("x"); }, [] { EXPECT_EQ(text_of(item(10)), "x"); },
                [] { SendMessage(g_dlg, WM_COMMAND, IDOK, 0); }});
  run(steps);
  // The disabled check box, the statics and the shade are passed over.
  EXPECT_EQ(forward, (std::vector<int>{21, 30, 40, 1, 10, 21}));
  // Back from 21 comes 10, and from the first stop the walk wraps to the last, 1. One more Tab
  // then brings the focus to the edit for the typing check.
  EXPECT_EQ(back, (std::vector<int>{10, 1}));
}

// The desktop takes the keyboard away and gives it back (its own move of the
// dialog, Alt+Tab away and back): the dialog is active again and its keys are
// its own, not taken for another program's.
TEST_F(Dialog, TheKeyboardComingBackMakesTheDialogActiveAgain) {
  auto focus = [](qvo::drv::EventKind kind) {
    qvo::drv::Event e;
    e.kind = kind;
    // Driver events name the driver's own window id, so the dialog's handle is translated through
    // its window record.
    e.window = qvo::user::window(g_dlg)->drvId;
    qvo::user_deliver_event(e);
  };
  bool away_active = true, back_active = false;
  // The edit is focused before the keyboard leaves, so "42" arriving there shows that the focus
  // inside the dialog came back too, not just the activation.
  run({[] { SetFocus(item(10)); }, [&] { focus(qvo::drv::EventKind::FocusOut); },
       [&] { away_active = GetActiveWindow() == g_dlg; }, [&] { focus(qvo::drv::EventKind::FocusIn); },
       [&] { back_active = GetActiveWindow() == g_dlg; }, [] { type("42"); },
       [] { EXPECT_EQ(text_of(item(10)), "42") << "the keys went elsewhere"; },
       [] { SendMessage(g_dlg, WM_COMMAND, IDOK, 0); }});
  EXPECT_FALSE(away_active) << "still active without the keyboard";
  EXPECT_TRUE(back_active);
}

TEST_F(Dialog, ArrowsMoveRoundTheGroupAndChooseTheRadioButtons) {
  std::vector<std::string> seen;
  auto record = [&] {
    // Gives the focused id and the three check marks, such as "22:010" for the focus on 22 with 22
    // alone checked.
    seen.push_back(std::to_string(GetDlgCtrlID(GetFocus())) + ":" + (checked(21) ? "1" : "0") +
                   (checked(22) ? "1" : "0") + (checked(23) ? "1" : "0"));
  };
  run({[] { click(item(21)); }, record, [] { key(VK_DOWN); }, record, [] { key(VK_RIGHT); }, record,
       [] { key(VK_DOWN); }, record, [] { key(VK_UP); }, record, [] { key(VK_RETURN, '\r'); }});
  // Down goes from 21 to 22 and Right on to 23. The next Down wraps to 21 instead of entering
  // check box 30, and Up wraps back to 23.
  EXPECT_EQ(seen, (std::vector<std::string>{"21:100", "22:010", "23:001", "21:100", "23:001"}))
      << "the group ends where the check box starts one";
}

TEST_F(Dialog, EnterPressesTheFocusedOrDefaultButtonAndEscapeSendsCancel) {
  run({[] { key(VK_ESCAPE, 27); },
       [] {
         EXPECT_TRUE(IsWindow(g_dlg)) << "the procedure decides what IDCANCEL does";
         SetFocus(item(40));
         key(VK_RETURN, '\r');
       },
       [] {
         EXPECT_TRUE(IsWindow(g_dlg));
         SetFocus(item(30));
         key(VK_RETURN, '\r');
       }});
  // Escape gave IDCANCEL. Enter on the focused push button 40 pressed that one, while on check box
  // 30, which is no push button, it fell through to the default button.
  EXPECT_EQ(g_commands, (std::vector<int>{IDCANCEL, 40, IDOK}));
  EXPECT_EQ(g_result, 7);
}

TEST_F(Dialog, MnemonicsActOnButtonsAndAStaticPassesTheFocusOn) {
  run({[] {
         SetFocus(item(21));
         chord(VK_MENU, 'A', 'a');  // Apply
       },
       [] {
         EXPECT_EQ(g_commands, std::vector<int>{40});
         key('L', 'l');  // no edit has the focus: a bare letter will do
       },
       [] {
         EXPECT_TRUE(checked(30));
         EXPECT_EQ(GetFocus(), item(30));
         chord(VK_MENU, 'N', 'n');  // the static "&Name:" gives the focus to the edit after it
       },
       [] {
         EXPECT_EQ(GetFocus(), item(10));
         // E is the mnemonic of radio 22 ("Gr&een"), so a wrongly handled letter would show up as
         // a checked radio in the next step.
         key('E', 'e');  // in the edit a letter is typed, not a mnemonic
       },
       [] {
         EXPECT_EQ(text_of(item(10)), "e");
         EXPECT_FALSE(checked(22));
         key(VK_RETURN, '\r');
       }});
  // The 30 is there because a mnemonic notifies the dialog as a click would. The typed letter
  // leaves no entry, as ProbeProc ignores EN_CHANGE.
  EXPECT_EQ(g_commands, (std::vector<int>{40, 30, IDOK}));
}

TEST_F(Dialog, AQuitEndsItAndStillReachesTheLoopOutside) {
  static int outer = -1;
  qvo::headless::Script s;
  qvo::headless::Command c;
  c.at = 100;
  c.action = qvo::headless::Action::Call;
  // Posted while the dialog's own modal loop is the one fetching messages.
  c.fn = [] { PostQuitMessage(5); };
  s.commands.push_back(c);
  qvo::headless::use(std::move(s));
  qvotest::run_checked(+[](HINSTANCE inst, HINSTANCE, LPSTR, int) {
    g_result = DialogBox(inst, "Probe", 0, reinterpret_cast<FARPROC>(ProbeProc));
    // GetMessage returns 0 for WM_QUIT, whose wParam is the exit code. If the dialog's loop kept
    // the quit for itself, this loop would never receive the 5.
    MSG m;
    while (GetMessage(&m, 0, 0, 0)) DispatchMessage(&m);
    outer = int(m.wParam);
    return 0;
  });
  EXPECT_EQ(g_result, -1);
  EXPECT_EQ(outer, 5);
  EXPECT_TRUE(qvo::headless::leaks().empty());
}

// ------------------------------------------------------------ the controls

TEST_F(Dialog, ClickingChoosesARadioClearingItsGroupTogglesAChecksAndTellsTheDialog) {
  run({[] {
         SendMessage(item(21), BM_SETCHECK, 1, 0);
         // Leaves two radios of one group checked at once, so the click on 23 must clear both and
         // not just one previous choice.
         SendMessage(item(22), BM_SETCHECK, 1, 0);  // set by the program: nothing else changes
         EXPECT_TRUE(checked(21));
         click(item(23));
       },
       [] {
         EXPECT_FALSE(checked(21));
         EXPECT_FALSE(checked(22));
         EXPECT_TRUE(checked(23));
         EXPECT_EQ(GetFocus(), item(23)) << "a click focuses";
         click(item(30));
         click(item(31));  // disabled
       },
       [] {
         EXPECT_TRUE(checked(30));
         EXPECT_FALSE(checked(31));
         click(item(30));
       },
       [] {
         EXPECT_FALSE(checked(30));
         // A press that leaves the button before it is let go does nothing.
         RECT r;
         GetWindowRect(item(40), &r);
         qvo::drv::Event e;
         e.kind = qvo::drv::EventKind::ButtonDown, e.button = 1, e.x = r.left + 5, e.y = r.top + 5;
         qvo::user_deliver_event(e);
         // The pointer moves 30 pixels past the right edge with the button still down, and the
         // release below reuses that position because the same event object is sent again.
         e.kind = qvo::drv::EventKind::Motion, e.x = r.right + 30;
         qvo::user_deliver_event(e);
         e.kind = qvo::drv::EventKind::ButtonUp;
         qvo::user_deliver_event(e);
       },
       [] {
         SetFocus(item(40));
         key(VK_SPACE, ' ');
       },
       [] { click(item(1)); }});
  // The clicks give 23 and twice 30. BM_SETCHECK, the disabled 31 and the abandoned press add
  // nothing, so the single 40 comes from the space bar.
  EXPECT_EQ(g_commands, (std::vector<int>{23, 30, 30, 40, IDOK}));
}

TEST_F(Dialog, TheEditTypesMovesSelectsAndDeletes) {
  struct Case {
    const char* start;
    std::function<void()> keys;
    const char* want;
  };
  // The last case tests both ends: Backspace and Left at position 0 do nothing, Delete removes the
  // a, and Delete at the end of "b" changes nothing. In the Shift case, "bc" is selected and Z
  // replaces it, giving "aZd".
  static const std::vector<Case> cases = {
      {"", [] { type("hello world"); }, "hello world"},
      {"abc", [] { key(VK_END), type("d"); }, "abcd"},
      {"abc", [] { type("x"); }, "xabc"},  // SetWindowText leaves the caret at the start
      {"abcd", [] { key(VK_RIGHT), key(VK_RIGHT), key(VK_BACK, 8); }, "acd"},
      {"abcd", [] { key(VK_RIGHT), key(VK_DELETE); }, "acd"},
      {"abcd", [] { key(VK_END), key(VK_LEFT), key(VK_DELETE), key(VK_HOME), key(VK_DELETE); }, "bc"},
      {"abcd", [] { key(VK_RIGHT), chord(VK_SHIFT, VK_RIGHT), chord(VK_SHIFT, VK_RIGHT), type("Z"); }, "aZd"},
      {"abcd", [] { key(VK_END), chord(VK_SHIFT, VK_HOME), key(VK_DELETE); }, ""},
      {"ab", [] { key(VK_BACK, 8), key(VK_LEFT), key(VK_DELETE), key(VK_END), key(VK_DELETE); }, "b"},
  };
  std::vector<std::function<void()>> steps;
  for (const Case& c : cases) {
    steps.push_back([&c] {
      SetFocus(item(10));
      // Setting the text also puts the caret at the start with nothing selected, so a case does
      // not depend on where the previous one stopped.
      SetWindowText(item(10), c.start);
      c.keys();
    });
    steps.push_back([&c] { EXPECT_EQ(text_of(item(10)), c.want) << "from \"" << c.start << "\""; });
  }
  // No length limit: a long text is kept whole, and the caret stays in sight.
  std::string longText(300, '7');
  steps.push_back([&] {
    SetWindowText(item(10), "");
    type(longText);
  });
  steps.push_back([&] {
    EXPECT_EQ(text_of(item(10)), longText);
    EXPECT_EQ(GetWindowTextLength(item(10)), 300);
    // Enter is not typed into the edit; it presses the default button and ends the run.
    key(VK_RETURN, '\r');
  });
  run(steps);
  EXPECT_EQ(g_result, 7);
}

// The colour at a point of the dialog's client area.
uint32_t client_pixel(HWND h, int x, int y) {
  // The pixel reader works in screen coordinates, so the client point is converted first.
  POINT p{x, y};
  ClientToScreen(h, &p);
  return qvo::headless::pixel(p.x, p.y);
}

TEST_F(Dialog, PaintsWithWhatItsProcedureAnswersOrTheDefaults) {
  static HBRUSH red;
  for (bool answer : {true, false}) {
    std::map<std::string, uint32_t> seen;
    run({[&] {
           red = CreateSolidBrush(RGB(200, 0, 0));
           g_dlgBrush = answer ? red : 0;
           // By now the dialog has been painted without the brush, so it must be erased and drawn
           // again. The pixels are read a step later, after that repaint.
           InvalidateRect(g_dlg, nullptr, TRUE);
         },
         [&] {
           // (2, 2) lies above and left of the controls, which start at 4, 4 in dialog units, so
           // it shows the dialog's own background.
           seen["dialog"] = client_pixel(g_dlg, 2, 2);
           HWND label = qvo::user::dialog_items(g_dlg)[0];
           RECT r;
           GetClientRect(label, &r);
           // The label is left-aligned, so a point near its top right corner shows background
           // rather than a letter.
           seen["static"] = client_pixel(label, r.right - 2, 1);
           GetClientRect(item(10), &r);
           seen["edit"] = client_pixel(item(10), r.right - 3, r.bottom / 2);
           key(VK_RETURN, '\r');
         }});
    // Cleared before the brush is deleted, so that ProbeProc cannot hand out a dead handle and
    // later tests get the default colours.
    g_dlgBrush = 0;
    DeleteObject(red);
    // 200 is 0xC8. Pixels read back as red, green, blue from the high byte down, hence 0xC80000.
    EXPECT_EQ(seen["dialog"], answer ? 0xC80000u : 0xFFFFFFu);
    EXPECT_EQ(seen["static"], 0xFFFFFFu) << "no answer for statics: the default colours";
    EXPECT_EQ(seen["edit"], 0xFFFFFFu);
  }
}

// ------------------------------------------------------------ the message box

TEST_F(Dialog, TheMessageBoxEndsWithEnterSpaceEscapeOrAClickOnOk) {
  static int result;
  const std::vector<std::function<void()>> enders = {[] { key(VK_RETURN, '\r'); }, [] { key(VK_SPACE, ' '); },
                                                     [] { key(VK_ESCAPE, 27); },
                                                     [] {
                                                       // The box's handle is not returned to the caller, so
                                                       // the top-level windows are searched for one holding
                                                       // an IDOK control.
                                                       for (HWND h : qvo::user::state().toplevels)
                                                         if (HWND ok = GetDlgItem(h, IDOK)) click(ok);
                                                     }};
  for (size_t i = 0; i < enders.size(); ++i) {
    qvo::headless::Script s;
    qvo::headless::Command look, end;
    look.at = 100, look.action = qvo::headless::Action::Call;
    look.fn = [] {
      HWND box = GetActiveWindow();
      const qvo::user::Window* w = qvo::user::window(box);
      // A failed ASSERT returns from this lambda alone; the ending step still runs and closes the
      // box.
      ASSERT_NE(w, nullptr);
      EXPECT_EQ(w->title, "Message");
      RECT r;
      GetWindowRect(box, &r);
      // 512 and 384 are the middle of a 1024 by 768 screen. The tolerance of 1 absorbs the
      // rounding when the box has an odd width or height.
      EXPECT_NEAR((r.left + r.right) / 2, 512, 1) << "centred";
      EXPECT_NEAR((r.top + r.bottom) / 2, 384, 1);
      // Counts the pure black pixels over the whole box, as a rough sign that the text was drawn.
      int dark = 0;
      for (int y = r.top; y < r.bottom; ++y)
        for (int x = r.left; x < r.right; ++x) dark += qvo::headless::pixel(x, y) == 0;
      EXPECT_GT(dark, 100) << "its text";
    };
    // Comes 100 ms after the look, which needs the box still open.
    end.at = 200, end.action = qvo::headless::Action::Call, end.fn = enders[i];
    s.commands = {look, end};
    qvo::headless::use(std::move(s));
    // Reset each round, so an IDOK from the previous ender cannot pass for this one.
    result = 0;
    qvotest::run_checked(+[](HINSTANCE, HINSTANCE, LPSTR, int) {
      result =
          BWCCMessageBox(0, "The Screen Saver is already running.", "Message", MB_OK | MB_ICONINFORMATION);
      return 0;
    });
    // Escape too must give IDOK, since OK is the sole button of an MB_OK box.
    EXPECT_EQ(result, IDOK) << "ender " << i;
    EXPECT_TRUE(qvo::headless::leaks().empty());
  }
}

}  // namespace
