// X keysyms to the virtual-key codes and characters the programs expect.
// Kept apart from Xlib so that the layer's own names can be used here.
#include "driver/keysyms.h"

#include <X11/keysym.h>

#include "platform/windows.h"

namespace qvo::drv {
namespace {

// Codes the programs never name but a real keyboard sends.
enum : uint16_t {
  kClear = 0x0C,
  kPause = 0x13,
  kCapital = 0x14,
  kSelect = 0x29,
  kPrint = 0x2A,
  kExecute = 0x2B,
  kSnapshot = 0x2C,
  kHelp = 0x2F,
  kLWin = 0x5B,
  kRWin = 0x5C,
  kApps = 0x5D,
  // The base for the ten keypad digits, which vk_from_keysym reaches by adding to it: they end at
  // 0x69, just below kMultiply.
  kNumpad0 = 0x60,
  kMultiply = 0x6A,
  kAdd = 0x6B,
  kSeparator = 0x6C,
  kSubtract = 0x6D,
  kDecimal = 0x6E,
  kDivide = 0x6F,
  kNumLock = 0x90,
  kScroll = 0x91,
  kRMenu = 0xA5,
  // The punctuation codes stand for keys, not characters; the notes beside them show what a US
  // keyboard prints on each.
  kOem1 = 0xBA,  // ;:
  kOemPlus = 0xBB,
  kOemComma = 0xBC,
  kOemMinus = 0xBD,
  kOemPeriod = 0xBE,
  kOem2 = 0xBF,    // /?
  kOem3 = 0xC0,    // `~
  kOem4 = 0xDB,    // [{
  kOem5 = 0xDC,    // backslash |
  kOem6 = 0xDD,    // ]}
  kOem7 = 0xDE,    // '"
  kOem102 = 0xE2,  // <> on ISO keyboards
};

struct Pair {
  unsigned long keysym;
  uint16_t vk;
};

// Several keysyms may share a code, as left and right Shift do, or the keypad's arrows and the
// main ones. ISO_Level3_Shift gets kRMenu rather than VK_MENU, which keeps it apart from plain
// Alt. No keysym is listed twice, so the order of the rows doesn't matter. Punctuation is listed
// by its unshifted keysym: semicolon is found, colon is not and gives 0.
constexpr Pair kNamed[] = {
    {XK_BackSpace, VK_BACK},
    {XK_Tab, VK_TAB},
    {XK_ISO_Left_Tab, VK_TAB},
    {XK_Clear, kClear},
    {XK_Return, VK_RETURN},
    {XK_KP_Enter, VK_RETURN},
    {XK_Shift_L, VK_SHIFT},
    {XK_Shift_R, VK_SHIFT},
    {XK_Control_L, VK_CONTROL},
    {XK_Control_R, VK_CONTROL},
    {XK_Alt_L, VK_MENU},
    {XK_Alt_R, VK_MENU},
    {XK_Meta_L, VK_MENU},
    {XK_Meta_R, VK_MENU},
    {XK_ISO_Level3_Shift, kRMenu},
    {XK_Pause, kPause},
    {XK_Caps_Lock, kCapital},
    {XK_Escape, VK_ESCAPE},
    {XK_space, VK_SPACE},
    {XK_KP_Space, VK_SPACE},
    {XK_Prior, VK_PRIOR},
    {XK_KP_Prior, VK_PRIOR},
    {XK_Next, VK_NEXT},
    {XK_KP_Next, VK_NEXT},
    {XK_End, VK_END},
    {XK_KP_End, VK_END},
    {XK_Home, VK_HOME},
    {XK_KP_Home, VK_HOME},
    {XK_Left, VK_LEFT},
    {XK_KP_Left, VK_LEFT},
    {XK_Up, VK_UP},
    {XK_KP_Up, VK_UP},
    {XK_Right, VK_RIGHT},
    {XK_KP_Right, VK_RIGHT},
    {XK_Down, VK_DOWN},
    {XK_KP_Down, VK_DOWN},
    {XK_KP_Begin, kClear},
    {XK_Select, kSelect},
    {XK_Print, kSnapshot},
    {XK_Execute, kExecute},
    {XK_Insert, VK_INSERT},
    {XK_KP_Insert, VK_INSERT},
    {XK_Delete, VK_DELETE},
    {XK_KP_Delete, VK_DELETE},
    {XK_Help, kHelp},
    {XK_Super_L, kLWin},
    {XK_Super_R, kRWin},
    {XK_Menu, kApps},
    {XK_KP_Multiply, kMultiply},
    {XK_KP_Add, kAdd},
    {XK_KP_Separator, kSeparator},
    {XK_KP_Subtract, kSubtract},
    {XK_KP_Decimal, kDecimal},
    {XK_KP_Divide, kDivide},
    {XK_Num_Lock, kNumLock},
    {XK_Scroll_Lock, kScroll},
    {XK_semicolon, kOem1},
    {XK_equal, kOemPlus},
    {XK_comma, kOemComma},
    {XK_minus, kOemMinus},
    {XK_period, kOemPeriod},
    {XK_slash, kOem2},
    {XK_grave, kOem3},
    {XK_bracketleft, kOem4},
    {XK_backslash, kOem5},
    {XK_bracketright, kOem6},
    {XK_apostrophe, kOem7},
    {XK_less, kOem102},
};

}  // namespace

// Runs of consecutive keysyms are handled by offset, and only the rest are looked up in the table.
// Both cases of a letter give the same code, since it names the key: XK_a and XK_A both become
// 'A'. XK_KP_7 becomes 0x60 + 7 = 0x67.
uint16_t vk_from_keysym(unsigned long k) {
  if (k >= XK_a && k <= XK_z) return uint16_t('A' + (k - XK_a));
  if (k >= XK_A && k <= XK_Z) return uint16_t('A' + (k - XK_A));
  if (k >= XK_0 && k <= XK_9) return uint16_t('0' + (k - XK_0));
  if (k >= XK_KP_0 && k <= XK_KP_9) return uint16_t(kNumpad0 + (k - XK_KP_0));
  if (k >= XK_F1 && k <= XK_F24) return uint16_t(VK_F1 + (k - XK_F1));
  for (const Pair& p : kNamed) {
    if (p.keysym == k) return p.vk;
  }
  return 0;
}

// Keeps what vk_from_keysym drops: 'a' and 'A' stay different, and a keypad digit gives the same
// character as the main one.
uint32_t char_from_keysym(unsigned long k) {
  // The gap from 0x7F to 0x9F holds control codes, not printable characters, so it is left out.
  if ((k >= 0x20 && k <= 0x7E) || (k >= 0xA0 && k <= 0xFF))
    return uint32_t(k);                                                    // Latin-1 keysyms are the code
  // The top byte marks the keysym as Unicode and the lower 24 bits are the code point: 0x010020AC
  // gives 0x20AC, the same as XK_EuroSign below.
  if ((k & 0xFF000000u) == 0x01000000u) return uint32_t(k & 0x00FFFFFFu);  // Unicode keysyms
  if (k >= XK_KP_0 && k <= XK_KP_9) return uint32_t('0' + (k - XK_KP_0));
  // These keysyms lie outside the ranges above, so each needs its own character. Editing keys give
  // their control codes, such as 13 for both Enter keys. Arrows, function keys and Delete aren't
  // listed and give 0.
  switch (k) {
    case XK_BackSpace:
      return 8;
    case XK_Tab:
    case XK_ISO_Left_Tab:
      return 9;
    case XK_Return:
    case XK_KP_Enter:
      return 13;
    case XK_Escape:
      return 27;
    case XK_KP_Space:
      return ' ';
    case XK_KP_Multiply:
      return '*';
    case XK_KP_Add:
      return '+';
    case XK_KP_Separator:
      return ',';
    case XK_KP_Subtract:
      return '-';
    case XK_KP_Decimal:
      return '.';
    case XK_KP_Divide:
      return '/';
    case XK_KP_Equal:
      return '=';
    case XK_EuroSign:
      return 0x20AC;
    default:
      return 0;
  }
}

}  // namespace qvo::drv
