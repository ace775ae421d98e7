// The Setup dialog: the idle time, and for one photo at a time its background
// and whether it is stretched; each SAVE writes that photo's entry.
#include <cstring>

#include "saver/qvosaver.h"

namespace {
constexpr int kIdleEdit = 101, kPhotoEdit = 108, kStretchBox = 106, kSaveButton = 107;
// Control ids, matched by value against kColourIds when saving, so the two tables need not share
// an order.
constexpr int16_t kColourOrder[4] = {400, 401, 402, 403};
constexpr int16_t kWallpaperOrder[4] = {105, 102, 103, 104};

bool checked(HWND dlg, int id) { return SendDlgItemMessage(dlg, id, BM_GETCHECK, 0, 0) != 0; }

// Overwrites text, which must hold at least 128 characters; text that is not a number gives 0,
// which both callers' range checks reject.
long edit_number(HWND dlg, int id, char* text) {
  GetWindowText(GetDlgItem(dlg, id), text, 128);
  return crt::atol(text);
}
}  // namespace

LRESULT SETUPDLGPROC(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  char text[129];
  char choice[16];  // an id from a hand-edited profile may be longer than three digits
  switch (message) {
    case WM_CTLCOLOR:
      return DialogColour(hwnd, wParam, lParam);
    case WM_INITDIALOG:
      CentreWindow(hwnd);
      // bkcolor holds the id of a button in this dialog, so it can be checked directly.
      SendDlgItemMessage(hwnd, bkcolor, BM_SETCHECK, 1, 0);
      wsprintf(text, "%u", delay);
      SetWindowText(GetDlgItem(hwnd, kIdleEdit), text);
      return 0;
    case WM_COMMAND:
      if (wParam == IDOK) {
        EndDialog(hwnd, 1);
        return 0;
      }
      if (wParam != kSaveButton) return 0;
      for (int c = 0; c < 4; ++c) {
        if (!checked(hwnd, kColourOrder[c])) continue;
        for (int k = 0; k < 4; ++k) {
          if (kColourIds[k] == kColourOrder[c]) background = kColours[k];
        }
        bkcolor = kColourOrder[c];
      }
      // An idle time outside 5 to 3600 leaves delay as it was: 4 and 3601 are both ignored.
      if (long idle = edit_number(hwnd, kIdleEdit, text); idle >= 5 && idle <= 3600) delay = uint16_t(idle);
      // Runs after the colours so that a checked wallpaper replaces the colour's id in bkcolor,
      // while background keeps the colour.
      for (int16_t id : kWallpaperOrder) {
        if (checked(hwnd, id)) bkcolor = id;
      }
      wsprintf(choice, "%i", bkcolor);
      lstrcpy(full_scrn, checked(hwnd, kStretchBox) ? "1" : "0");
      // The photo number indexes spic directly, from 1; for any other number no entry changes and
      // SaveConfig is not called.
      if (long n = edit_number(hwnd, kPhotoEdit, text); n >= 1 && n <= 6) {
        picseq = uint16_t(n);
        lstrcpy(spic[n].fulpic, full_scrn);
        // Cuts the id to fit wnbr, leaving room for the terminator.
        size_t len = strnlen(choice, sizeof spic[n].wnbr - 1);
        std::memcpy(spic[n].wnbr, choice, len);
        spic[n].wnbr[len] = 0;
        SaveConfig(hwnd);
      }
      return 0;
    default:
      return 0;
  }
}
