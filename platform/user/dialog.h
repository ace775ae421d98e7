// The dialog manager: templates in dialog units, the modal dialog with its
// keyboard rules, and what the controls ask of the dialog they live in.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "user/wm.h"

namespace qvo::user {

// A dialog template; every position and size is in dialog units.
struct ControlTemplate {
  std::string className, text;
  int id = 0;
  int x = 0, y = 0, cx = 0, cy = 0;
  DWORD style = 0;  // WS_CHILD | WS_VISIBLE are added when the control is made
};

struct DialogTemplate {
  std::string caption;
  int x = 0, y = 0, cx = 0, cy = 0;  // cx, cy: the client area
  DWORD style = 0;
  std::vector<ControlTemplate> controls;
};

// The text form of a template (dialog_template.cpp says how it reads); on a
// fault, nullopt and "line N: why".
std::optional<DialogTemplate> parse_dialog(std::string_view text, std::string* error);

// Dialog units to pixels: x * average character width / 4, y * line height / 8.
RECT dialog_units(int x, int y, int cx, int cy);

// Runs a modal dialog to its EndDialog and returns that result, or -1 when it
// could not be made or a WM_QUIT ended it first (the quit is posted again).
int run_dialog(const DialogTemplate& t, HINSTANCE inst, HWND owner, DLGPROCFN proc, LPARAM init);

// A dialog's controls in template order (the tab order), or a plain window's
// children; group_of gives the control's group: from the WS_GROUP control at or
// before it up to the next one.
std::vector<HWND> dialog_items(HWND parent);
std::vector<HWND> group_of(HWND control);

}  // namespace qvo::user
