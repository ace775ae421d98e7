// The settings held in memory and their lasting form in the profile section
// "PixavellScrn".
#include <cstring>

#include "saver/qvosaver.h"

char cell[10][13];
WALLARRAY spic;
HGLOBAL wall[7];
uint16_t delay = 20;
uint16_t picseq = 1;
int16_t bkcolor = 400;
COLORREF background;
char full_scrn[2] = "0";

void InitSettings() {
  for (int k = 0; k < 10; ++k) wsprintf(cell[k], "qvopic%d.bmp", k + 1);
  for (int k = 0; k < 7; ++k) {
    lstrcpy(spic[k].wnbr, "400");
    lstrcpy(spic[k].fulpic, "0");
    wall[k] = 0;
  }
}

namespace {

// An idle time below Setup's 5 seconds is taken as it stands, but a text that
// is no number reads as 0 and brings the show back after every pause: say so.
void TellShortIdleTime(const char* text) {
  char folder[512];
  if (GetWindowsDirectory(folder, sizeof folder) >= sizeof folder) lstrcpy(folder, "the profile folder");
  char line[1025];
  int n = wsprintf(line,
                   "qvosaver: the idle time from the profile is below 5 seconds: %u, read from "
                   "\"TimeBlackness=%s\" in %s/win.ini\n",
                   unsigned(delay), text, folder);
  crt::_write(2, line, unsigned(n));
}

}  // namespace

void LoadConfig(HWND) {
  // The text for the line below first: the number read after it is what the
  // program holds and writes back.
  char idle[129];
  GetProfileString(szAppName, "TimeBlackness", "", idle, 128);
  delay = uint16_t(GetProfileInt(szAppName, "TimeBlackness", delay));
  if (delay < 5 && idle[0]) TellShortIdleTime(idle);
  for (int k = 0; k < 7; ++k) {
    char key[13];
    char value[129];
    wsprintf(key, "BackgroundF%i", k);
    GetProfileString(szAppName, key, "~Unknown", value, 128);
    if (value[0] == '~') continue;  // missing
    spic[k].fulpic[0] = value[0];
    spic[k].fulpic[1] = 0;
    // The id field holds three characters: a longer id is cut, a value without
    // a comma leaves the slot's choice as it was.
    // Blanks before the id are skipped first, as atol skips them when the id is used.
    if (const char* comma = std::strchr(value, ',')) {
      const char* id = comma + 1;
      while (*id == ' ' || *id == '\t' || *id == '\n' || *id == '\r' || *id == '\v' || *id == '\f') ++id;
      size_t len = strnlen(id, sizeof spic[k].wnbr - 1);
      std::memcpy(spic[k].wnbr, id, len);
      spic[k].wnbr[len] = 0;
    }
  }
  bkcolor = 400;
  background = kColours[0];
}

// From Setup (a dialog) the write is the user's choice and stands; at the end
// of the run (no window) a key edited by hand meanwhile keeps the edit.
void SaveConfig(HWND hwnd) {
  auto put = hwnd ? WriteProfileString : WriteProfileStringUnlessEdited;
  char text[129];
  wsprintf(text, "%d", delay);
  put(szAppName, "TimeBlackness", text);
  char key[13];
  wsprintf(key, "BackgroundF%i", picseq);
  wsprintf(text, "%s,%i", spic[picseq].fulpic, int(crt::atol(spic[picseq].wnbr)));
  put(szAppName, key, text);
}
