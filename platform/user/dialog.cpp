// Modal dialogs from templates in the program's resources. Until a program
// carries dialog templates, DialogBox finds none and returns -1, as on Windows.
#include "user/wm.h"

int DialogBox(HINSTANCE inst, LPCSTR templateName, HWND owner, FARPROC dlgProc) {
  (void)owner;
  (void)dlgProc;
  if (!FindResource(inst, templateName, RT_DIALOG)) return -1;
  return -1;
}

void EndDialog(HWND, int) {}
