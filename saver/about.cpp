// The About dialog, and the colouring that both dialogs share.
#include "saver/qvosaver.h"

LRESULT DialogColour(HWND hwnd, WPARAM wParam, LPARAM lParam) {
  HDC hdc = HDC(wParam);
  int brush;
  switch (HIWORD(uint32_t(lParam))) {
    case CTLCOLOR_DLG:
    case CTLCOLOR_STATIC:
      brush = LTGRAY_BRUSH;
      break;
    case CTLCOLOR_BTN:
      brush = BLACK_BRUSH;
      break;
    default:
      return 0;
  }
  SetBkColor(hdc, 0x00C0C0C0);
  SetTextColor(hdc, 0x00000000);
  POINT origin{0, 0};
  ClientToScreen(hwnd, &origin);
  HGDIOBJ stock = GetStockObject(brush);
  UnrealizeObject(stock);
  SetBrushOrg(hdc, origin.x, origin.y);
  return LRESULT(stock);
}

namespace {

void ReleaseAboutSound(HGLOBAL& sound, void*& psound) {
  sndPlaySound(nullptr, 0);  // playback reads the resource: stop it before releasing
  if (psound) GlobalUnlock(sound);
  if (sound) FreeResource(sound);
  sound = 0;
  psound = nullptr;
}

}  // namespace

LRESULT ABOUTDLGPROC(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  static HGLOBAL sound;
  static void* psound;
  switch (message) {
    case WM_CTLCOLOR:
      return DialogColour(hwnd, wParam, lParam);
    case WM_INITDIALOG:
      if (HRSRC res = FindResource(hInst, "AboutWave", RT_RCDATA)) {
        if ((sound = LoadResource(hInst, res))) {
          if ((psound = LockResource(sound))) sndPlaySound(psound, SND_ASYNC | SND_MEMORY | SND_NOSTOP);
        }
      }
      CentreWindow(hwnd);
      return 0;
    case WM_COMMAND:
      if (wParam != IDOK) return 0;
      ReleaseAboutSound(sound, psound);
      EndDialog(hwnd, 1);
      return 0;
    case WM_DESTROY:
      // The dialog also goes without OK when the program ends while it is open.
      if (sound || psound) ReleaseAboutSound(sound, psound);
      return 0;
    default:
      return 0;
  }
}
