// qvomod: stamps the photo marker into qvopic1.bmp to qvopic5.bmp in the current
// folder, so that the screen saver will show them. Four bytes change in each
// file it accepts; nothing is created, truncated or lengthened.
#include "markertool/qvomod.h"

#include <cstdio>
#include <cstring>

#include "photo/marker.h"
#include "platform/windows.h"

char fname[5][12] = {"qvopic1.bmp", "qvopic2.bmp", "qvopic3.bmp", "qvopic4.bmp", "qvopic5.bmp"};
char path[12];
HFILE fh;
char bmf[14];
uint32_t l;
BITMAPINFOHEADER bmi;
int16_t x;

int GetInfo() {
  for (x = 0; x < 5; x++) {
    lstrcpy(path, fname[x]);
    fh = _lopen(path, OF_READWRITE);
    // A file that cannot be written ends the pass: the later names stay as they are.
    if (fh == HFILE_ERROR) return 0;
    if (_lread(fh, bmf, 14) < 14 || bmf[0] != 'B' || bmf[1] != 'M') {
      _lclose(fh);
      continue;
    }
    l = 0;
    if (_lread(fh, &l, 4) < 4) {
      _lclose(fh);
      return 0;
    }
    _llseek(fh, -4, 1);
    if (l == 12 || _lread(fh, &bmi, 40) < 40) {
      _lclose(fh);
      return 0;
    }
    // A header shorter than 40 bytes, other than the older 12-byte one, ends
    // before offset 50, which then lies in its colour table: left as it is.
    // A file too short for 40 bytes ended the pass above, as any cut file does.
    if (l < 40) {
      _lclose(fh);
      continue;
    }
    // biClrImportant, little-endian whatever the machine.
    const uint8_t mark[4] = {uint8_t(PHOTO_MARKER), uint8_t(PHOTO_MARKER >> 8), uint8_t(PHOTO_MARKER >> 16),
                             uint8_t(PHOTO_MARKER >> 24)};
    std::memcpy(&bmi.biClrImportant, mark, 4);
    _llseek(fh, 0, 0);
    _llseek(fh, 14, 0);
    crt::_write(fh, &bmi, 40);
    crt::_close(fh);
  }
  return 1;
}

bool SixthUnstamped() {
  HFILE sixth = _lopen("qvopic6.bmp", OF_READ);
  if (sixth == HFILE_ERROR) return false;
  uint8_t head[54];
  UINT got = _lread(sixth, head, sizeof head);
  _lclose(sixth);
  return got < sizeof head || head[50] != uint8_t(PHOTO_MARKER) || head[51] != uint8_t(PHOTO_MARKER >> 8) ||
         head[52] != uint8_t(PHOTO_MARKER >> 16) || head[53] != uint8_t(PHOTO_MARKER >> 24);
}

int WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  BWCCGetVersion();
  GetInfo();
  // The sixth name is not the tool's to stamp, yet without the marker the show
  // ends after the fifth photo: the user is told where a stamped one comes from.
  if (SixthUnstamped())
    std::fputs(
        "qvomod: qvopic6.bmp has no photo marker and is not shown; qvomod stamps qvopic1.bmp to "
        "qvopic5.bmp only, qvoimport makes and stamps all six\n",
        stderr);
  return 0;
}
