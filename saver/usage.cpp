// What qvosaver says for --help.
#include "platform/usage.h"

// Pairs the program's name with its help text, in that order, as one constant declared in the
// included header. The raw string keeps line breaks, indents, quotes and ${...} exactly as typed,
// so nothing is expanded and any note put inside becomes part of the text. A parenthesis closing
// right before a double quote would end it early.
const qvo::Usage qvo::program_usage = {"qvosaver", R"(Usage: qvosaver [--help | --version]

A photo screen saver. It sits on the desktop as an icon, "Pixavell Scrn", and
counts the seconds in which nobody types, clicks, moves the mouse or switches
programs. When the idle time is reached it covers the screen with the photos
qvopic1.bmp to qvopic6.bmp of the folder it was started in; any input ends the
show. It blanks the screen; it does not lock it.

The icon's menu opens Setup (the idle time, each photo's background), About and
Close. The settings are kept in ${XDG_CONFIG_HOME:-$HOME/.config}/qvosaver/win.ini.
One copy runs per user and display. Other arguments are ignored.

Options:
  --help      show this text and end
  --version   show the version and end

Environment:
  WAYLAND_DISPLAY  the Wayland compositor to run on
  DISPLAY          the X display, when there is no Wayland compositor
  QVO_DRIVER       wayland, x11 or headless (an in-memory screen, for tests)
  QVO_SCRIPT       the script of a headless run

Photos are made with qvoimport, or stamped with qvomod. See qvosaver(1).
)"};
