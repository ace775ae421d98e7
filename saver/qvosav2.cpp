// qvosaver: the entry, the iconic main window with its idle count, the activity
// hook, and the blank window that runs the photo show.
#include <cstdlib>

#include "saver/qvosaver.h"

HINSTANCE hInst;
char szAppName[13] = "PixavellScrn";
char BlankName[18] = "CustomScreenSaver";
uint16_t count;
int16_t active;
HOOKPROCFN lpfnKeyHook;
HOOKPROCFN lpfnOldHook;
uint16_t screenwide, screendeep;

int16_t currentcell;
int16_t currentspin = 1;
int16_t oldmousex = -1, oldmousey = -1;

namespace {

constexpr UINT kIdleTimer = 1;
constexpr UINT kShowTimer = 2;
constexpr WPARAM kAboutCommand = 101;
constexpr WPARAM kSetupCommand = 102;

bool is_activity(UINT message) {
  switch (message) {
    case WM_ACTIVATE:
    case WM_ACTIVATEAPP:
    case WM_LBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_MOUSEMOVE:
      return true;
    default:
      return false;
  }
}

// The blank window while a show runs, and its show timer.
HWND blank;
int16_t shwtime;

// The one rule of what ends the show, for the blank window's procedure and for a
// dissolve looking ahead in the queue. A mouse move is measured from the one
// before it, so each message is judged once.
bool ends_show(UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_ACTIVATE:
    case WM_ACTIVATEAPP:
      return wParam == 0;  // the activation went elsewhere
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
    case WM_LBUTTONDOWN:
    case WM_RBUTTONDOWN:
    case WM_MBUTTONDOWN:
    case WM_MOUSEWHEEL:  // a wheel turn ends it as a button does
    case WM_MOUSEHWHEEL:
      return true;
    case WM_MOUSEMOVE:
      return HasMouseMoved(int16_t(LOWORD(uint32_t(lParam))), int16_t(HIWORD(uint32_t(lParam))));
    default:
      return false;
  }
}

void end_show(HWND hwnd) {
  KillTimer(hwnd, UINT(shwtime));
  PostMessage(hwnd, WM_CLOSE, 0, 0);
}

bool is_input(UINT msg) {
  return (msg >= WM_KEYDOWN && msg <= WM_SYSKEYUP) || (msg >= WM_MOUSEMOVE && msg <= WM_MOUSEHWHEEL);
}

// A show that finds no photo it can show ends before anything is seen, and the
// icon would go on doing nothing for ever: say once a run what is wrong and what
// mends it.
bool told;  // this run has said it

void TellNothingToShow(const char* file) {
  if (told) return;
  told = true;
  char folder[512];
  if (!crt::_getcwd(folder, sizeof folder)) lstrcpy(folder, "the current folder");
  const char* why = PhotoRefusal();
  char text[1025];
  wsprintf(text, "%s in %s: %s. qvoimport makes photos of your pictures.", file, folder,
           why ? why : "not shown");
  NotifyUser("No photo to show", text);
}

void RunDialog(DLGPROCFN proc, LPCSTR name, HWND owner) {
  FARPROC instance = MakeProcInstance(reinterpret_cast<FARPROC>(proc), hInst);
  DialogBox(hInst, name, owner, instance);
  FreeProcInstance(instance);
}

bool RegisterWindowClass(LPCSTR name, WNDPROCFN proc) {
  WNDCLASS wc;
  wc.style = 0;
  wc.lpfnWndProc = proc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = hInst;
  wc.hIcon = LoadIcon(hInst, szAppName);
  wc.hCursor = LoadCursor(0, IDC_ARROW);
  wc.hbrBackground = HBRUSH(COLOR_WINDOW + 1);
  wc.lpszMenuName = nullptr;
  wc.lpszClassName = name;
  return RegisterClass(&wc);
}

}  // namespace

int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR, int) {
  hInst = hInstance;
  told = false;
  InitSettings();
  LoadConfig(0);
  if (hPrevInstance) {
    BWCCMessageBox(0, "The Screen Saver is already running.", "Message", MB_OK | MB_ICONINFORMATION);
    return 0;
  }
  if (!RegisterWindowClass(szAppName, WNDPROC)) return 0;
  HWND hwnd = CreateWindow(szAppName, "Pixavell Scrn", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, 0, 0, hInst, nullptr);
  if (!hwnd) return 0;
  // Always an icon that leaves the activation where it is, whatever we were asked.
  ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
  UpdateWindow(hwnd);

  lpfnKeyHook = reinterpret_cast<HOOKPROCFN>(MakeProcInstance(reinterpret_cast<FARPROC>(MESSAGEHOOK), hInst));
  lpfnOldHook = SetWindowsHook(WH_GETMESSAGE, lpfnKeyHook);

  MSG msg;
  while (GetMessage(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  UnhookWindowsHook(WH_GETMESSAGE, lpfnKeyHook);
  FreeProcInstance(reinterpret_cast<FARPROC>(lpfnKeyHook));
  UnregisterClass(szAppName, hInst);
  SaveConfig(0);
  return int16_t(msg.wParam);
}

LRESULT WNDPROC(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  static int16_t mytime;
  switch (message) {
    case WM_CREATE: {
      HMENU menu = GetSystemMenu(hwnd, FALSE);
      AppendMenu(menu, MF_SEPARATOR, 0, nullptr);
      AppendMenu(menu, MF_STRING, kSetupCommand, "&Setup");
      AppendMenu(menu, MF_STRING, kAboutCommand, "&About Screen Saver...");
      mytime = int16_t(SetTimer(hwnd, kIdleTimer, 1000, nullptr));
      active = 0;
      count = 0;
      return 0;
    }
    case WM_TIMER:
      if (wParam != WPARAM(mytime)) break;
      if (active) return 0;  // the show's own loop dispatched this tick
      ++count;
      if (count < delay) return 0;
      active = 1;
      BlankScreen(hwnd);
      active = 0;
      count = 0;
      // A tick that fell due while the show's last dissolve ran would otherwise
      // arrive at once and count a second nobody was idle: start the count afresh.
      KillTimer(hwnd, kIdleTimer);
      mytime = int16_t(SetTimer(hwnd, kIdleTimer, 1000, nullptr));
      return 0;
    case WM_QUERYOPEN:
      // Opening the icon opens the Setup dialog instead.
      PostMessage(hwnd, WM_SYSCOMMAND, kSetupCommand, 0);
      return 0;
    case WM_SYSCOMMAND:
      if (wParam == kAboutCommand) {
        RunDialog(ABOUTDLGPROC, "AboutBox", hwnd);
        return 0;
      }
      if (wParam == kSetupCommand) {
        RunDialog(SETUPDLGPROC, "SetupBox", hwnd);
        return 0;
      }
      break;
    case WM_DESTROY:
      KillTimer(hwnd, kIdleTimer);
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProc(hwnd, message, wParam, lParam);
}

void MESSAGEHOOK(int iCode, WPARAM wParam, LPARAM lParam) {
  const MSG* msg = reinterpret_cast<const MSG*>(lParam);
  if (active == 0 && msg && is_activity(msg->message)) count = 0;
  if (int16_t(iCode) < 0) DefHookProc(iCode, wParam, lParam, &lpfnOldHook);
}

void BlankScreen(HWND hwnd) {
  if (!RegisterWindowClass(BlankName, SCREENSAVERPROC)) return;
  screenwide = uint16_t(GetSystemMetrics(SM_CXSCREEN));
  screendeep = uint16_t(GetSystemMetrics(SM_CYSCREEN));
  HWND window = CreateWindow(BlankName, BlankName, WS_POPUP | WS_MAXIMIZE | WS_BORDER, 0, 0, screenwide,
                             screendeep, hwnd, 0, hInst, nullptr);
  if (window) {
    ShowWindow(window, SW_SHOWMAXIMIZED);
    UpdateWindow(window);  // the first photo is laid out and dissolved in here
    MSG msg;
    while (GetMessage(&msg, 0, 0, 0)) {
      TranslateMessage(&msg);
      DispatchMessage(&msg);
    }
  }
  UnregisterClass(BlankName, hInst);
  UpdateWindow(hwnd);
}

// ------------------------------------------------------------------ the show

int32_t ticks() { return int32_t(timeGetTime()); }

void UpdateCurrentCell() {
  if (currentspin > 0) {
    currentcell = int16_t(currentcell + currentspin);
    if (currentcell >= 6) currentcell = 0;
  } else {
    currentcell = int16_t(currentcell + currentspin);
    if (currentcell < 0) currentcell = 5;
  }
}

void CentreWindow(HWND hwnd) {
  RECT r;
  GetWindowRect(hwnd, &r);
  int16_t w = int16_t(r.right - r.left), h = int16_t(r.bottom - r.top);
  int16_t x = int16_t((int16_t(GetSystemMetrics(SM_CXSCREEN)) - w) / 2);
  int16_t y = int16_t((int16_t(GetSystemMetrics(SM_CYSCREEN)) - h) / 2);
  SetWindowPos(hwnd, HWND_TOP, x, y, w, h, SWP_NOSIZE);
}

int ShowEnding() {
  GetInputState();
  MSG msg;
  while (blank && PeekMessage(&msg, 0, 0, 0, PM_NOREMOVE)) {
    if (msg.hwnd != blank) return 0;        // another window's turn comes first
    if (msg.message == WM_CLOSE) return 1;  // already ended: the activation went elsewhere
    if (!is_input(msg.message)) return 0;
    PeekMessage(&msg, 0, 0, 0, PM_REMOVE);
    if (ends_show(msg.message, msg.wParam, msg.lParam)) {
      end_show(blank);
      return 1;
    }
  }
  return 0;
}

int HasMouseMoved(int16_t x, int16_t y) {
  int moved = 0;
  if (oldmousex != -1 && oldmousey != -1)
    moved = std::abs(int16_t(x - oldmousex)) > 10 || std::abs(int16_t(y - oldmousey)) > 10;
  oldmousex = x;
  oldmousey = y;
  return moved;
}

LRESULT SCREENSAVERPROC(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The show's state outlives each message, and l, t, dwait and dibchk each show.
  static int16_t seq;
  static int32_t l, t, dwait;
  static int16_t dibchk;
  static FILEINFO fi;
  static bool held;   // whether fi holds a picture
  static bool shown;  // whether this show has loaded a photo

  if (ends_show(msg, wParam, lParam)) {
    end_show(hwnd);
    return 0;
  }
  switch (msg) {
    case WM_CREATE:
      blank = hwnd;
      oldmousex = oldmousey = -1;
      shwtime = int16_t(SetTimer(hwnd, kShowTimer, 1, nullptr));
      currentcell = 0;
      seq = 0;
      held = false;
      shown = false;
      return 0;

    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC hdc = BeginPaint(hwnd, &ps);
      if (seq == 0) {
        if (FetchAllCells(hwnd, hdc)) DrawImage(hdc, 0, 0, wall[currentcell + 1]);
        // A picture still held (a repeated paint, or a tile-out that kept it) goes first.
        if (held) {
          GlobalFree(fi.picture);
          held = false;
        }
        dibchk = int16_t(BitmapToPicture(&fi, cell[currentcell]));
        held = dibchk == 1;
        shown = shown || held;
        if (dibchk == 0) {
          EndPaint(hwnd, &ps);
          if (!shown) TellNothingToShow(cell[currentcell]);
          SendMessage(hwnd, WM_CLOSE, 0, 0);
          return 0;
        }
      }
      EndPaint(hwnd, &ps);
      if (!held) return 0;
      LONG fnrtn = PICTUREPROC(hwnd, &fi, seq);
      if (fnrtn != 0) {
        GlobalFree(fi.picture);
        held = false;
      } else {
        l = ticks();
      }
      return 0;
    }

    case WM_TIMER: {
      t = ticks();
      dwait = seq == 1 ? 500 : 7000;
      int32_t end = int32_t(uint32_t(l) + uint32_t(dwait));
      if (l <= t && t < end) {
        // Nothing changes before the end of the wait: the next tick comes then,
        // so a 7 s hold costs one wakeup, not one a frame.
        shwtime = int16_t(SetTimer(hwnd, kShowTimer, UINT(end - t), nullptr));
        return 0;
      }
      seq = seq == 1 ? 0 : 1;
      // Ticking again at once: the wait after the coming paint starts when it ends.
      shwtime = int16_t(SetTimer(hwnd, kShowTimer, 1, nullptr));
      SendMessage(hwnd, WM_USER, 0, 0);
      return 0;
    }

    case WM_USER:
      InvalidateRect(hwnd, nullptr, FALSE);
      if (seq == 0) UpdateCurrentCell();
      CentreWindow(hwnd);
      return 0;

    case WM_DESTROY:
      if (held) {
        GlobalFree(fi.picture);
        held = false;
      }
      for (int i = 1; i <= 6; ++i) {
        if (wall[i]) {
          FreeResource(wall[i]);
          wall[i] = 0;
        }
      }
      blank = 0;
      PostQuitMessage(0);
      return 0;

    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(hwnd, &r);
      HBRUSH brush = CreateSolidBrush(background);
      FillRect(HDC(wParam), &r, brush);
      DeleteObject(brush);
      return 0;
    }

    case WM_SETCURSOR:
      SetCursor(0);
      return 0;

    default:
      break;
  }
  return DefWindowProc(hwnd, msg, wParam, lParam);
}
