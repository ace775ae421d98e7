// The Windows-like operations that qvosaver and qvomod call, and nothing else.
// Written from the behaviour the programs rely on; widths follow the 16-bit
// types wherever the programs store a value, pointers stay pointer-sized.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------- base types
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using UINT = uint16_t;
using BOOL = int;
using WPARAM = uint16_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using COLORREF = uint32_t;
using LPSTR = char*;
using LPCSTR = const char*;
using LPVOID = void*;

// Handles are small integers into typed tables; 0 is "none".
using HANDLE = uint16_t;
using HWND = HANDLE;
using HINSTANCE = HANDLE;
using HMENU = HANDLE;
using HDC = HANDLE;
using HGDIOBJ = HANDLE;
using HBRUSH = HANDLE;
using HPEN = HANDLE;
using HPALETTE = HANDLE;
using HBITMAP = HANDLE;
using HICON = HANDLE;
using HCURSOR = HANDLE;
using HGLOBAL = HANDLE;
using HRSRC = HANDLE;
using HFILE = int;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
constexpr HFILE HFILE_ERROR = -1;

constexpr WORD LOWORD(uint32_t v) { return WORD(v & 0xFFFF); }
constexpr WORD HIWORD(uint32_t v) { return WORD((v >> 16) & 0xFFFF); }
constexpr LPARAM MAKELPARAM(WORD lo, WORD hi) { return LPARAM(uint32_t(lo) | (uint32_t(hi) << 16)); }
constexpr LONG MAKELONG(WORD lo, WORD hi) { return LONG(uint32_t(lo) | (uint32_t(hi) << 16)); }
constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) { return COLORREF(r) | (COLORREF(g) << 8) | (COLORREF(b) << 16); }
constexpr BYTE GetRValue(COLORREF c) { return BYTE(c); }
constexpr BYTE GetGValue(COLORREF c) { return BYTE(c >> 8); }
constexpr BYTE GetBValue(COLORREF c) { return BYTE(c >> 16); }
// An integer resource id travels as a name pointer whose value is below 65536.
inline LPCSTR MAKEINTRESOURCE(uintptr_t id) { return reinterpret_cast<LPCSTR>(id); }
inline bool IS_INTRESOURCE(LPCSTR name) { return reinterpret_cast<uintptr_t>(name) < 0x10000; }

struct POINT {
  int x = 0, y = 0;
};
struct RECT {
  int left = 0, top = 0, right = 0, bottom = 0;
};

inline void SetRect(RECT* r, int l, int t, int rt, int b) { *r = RECT{l, t, rt, b}; }
inline void OffsetRect(RECT* r, int dx, int dy) { r->left += dx, r->right += dx, r->top += dy, r->bottom += dy; }
inline void InflateRect(RECT* r, int dx, int dy) { r->left -= dx, r->right += dx, r->top -= dy, r->bottom += dy; }
inline BOOL PtInRect(const RECT* r, POINT p) {
  return p.x >= r->left && p.x < r->right && p.y >= r->top && p.y < r->bottom;
}

// Any procedure handed to the layer travels as FARPROC and is cast back.
using FARPROC = void (*)();
using WNDPROCFN = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using DLGPROCFN = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);
using HOOKPROCFN = void (*)(int code, WPARAM, LPARAM);

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  DWORD time = 0;
  POINT pt;
};

struct WNDCLASS {
  UINT style = 0;
  WNDPROCFN lpfnWndProc = nullptr;
  int cbClsExtra = 0;
  int cbWndExtra = 0;
  HINSTANCE hInstance = 0;
  HICON hIcon = 0;
  HCURSOR hCursor = 0;
  HBRUSH hbrBackground = 0;
  LPCSTR lpszMenuName = nullptr;
  LPCSTR lpszClassName = nullptr;
};

struct PAINTSTRUCT {
  HDC hdc = 0;
  BOOL fErase = 0;
  RECT rcPaint;
};

// ---------------------------------------------------------------- messages
constexpr UINT WM_NULL = 0x0000, WM_CREATE = 0x0001, WM_DESTROY = 0x0002, WM_MOVE = 0x0003,
               WM_SIZE = 0x0005, WM_ACTIVATE = 0x0006, WM_SETFOCUS = 0x0007, WM_KILLFOCUS = 0x0008,
               WM_ENABLE = 0x000A, WM_SETTEXT = 0x000C, WM_GETTEXT = 0x000D, WM_GETTEXTLENGTH = 0x000E,
               WM_PAINT = 0x000F, WM_CLOSE = 0x0010, WM_QUERYOPEN = 0x0013, WM_ERASEBKGND = 0x0014,
               WM_QUIT = 0x0012, WM_SHOWWINDOW = 0x0018, WM_ACTIVATEAPP = 0x001C, WM_SETCURSOR = 0x0020,
               WM_NCHITTEST = 0x0084, WM_NCMOUSEMOVE = 0x00A0, WM_NCLBUTTONDOWN = 0x00A1,
               WM_NCLBUTTONUP = 0x00A2, WM_NCLBUTTONDBLCLK = 0x00A3, WM_KEYDOWN = 0x0100, WM_KEYUP = 0x0101,
               WM_CHAR = 0x0102, WM_SYSKEYDOWN = 0x0104, WM_SYSKEYUP = 0x0105, WM_SYSCHAR = 0x0106,
               WM_INITDIALOG = 0x0110, WM_COMMAND = 0x0111, WM_SYSCOMMAND = 0x0112, WM_TIMER = 0x0113,
               WM_CTLCOLOR = 0x0019, WM_GETDLGCODE = 0x0087, WM_MOUSEMOVE = 0x0200, WM_LBUTTONDOWN = 0x0201,
               WM_LBUTTONUP = 0x0202, WM_LBUTTONDBLCLK = 0x0203, WM_RBUTTONDOWN = 0x0204,
               WM_RBUTTONUP = 0x0205, WM_MBUTTONDOWN = 0x0207, WM_MBUTTONUP = 0x0208, WM_USER = 0x0400;

// A turn of the mouse wheel, to the window under the pointer: wParam the distance
// as a signed 16-bit count, WHEEL_DELTA a notch (up and right positive); lParam
// the screen point.
constexpr UINT WM_MOUSEWHEEL = 0x020A, WM_MOUSEHWHEEL = 0x020E;
constexpr int WHEEL_DELTA = 120;

// The rest of the non-client mouse messages (wParam: where, as WM_NCHITTEST answers;
// lParam: the screen point)
constexpr UINT WM_NCRBUTTONDOWN = 0x00A4, WM_NCRBUTTONUP = 0x00A5, WM_NCMBUTTONDOWN = 0x00A7,
               WM_NCMBUTTONUP = 0x00A8;
// WM_NCHITTEST answers
constexpr LRESULT HTNOWHERE = 0, HTCLIENT = 1, HTCAPTION = 2, HTBORDER = 18;

// WM_ACTIVATE wParam
constexpr WPARAM WA_INACTIVE = 0, WA_ACTIVE = 1, WA_CLICKACTIVE = 2;

// WM_SYSCOMMAND wParam of the standard entries
constexpr WPARAM SC_SIZE = 0xF000, SC_MOVE = 0xF010, SC_MINIMIZE = 0xF020, SC_MAXIMIZE = 0xF030,
                 SC_CLOSE = 0xF060, SC_RESTORE = 0xF120, SC_TASKLIST = 0xF130;

// WM_CTLCOLOR kinds (high word of lParam)
constexpr WORD CTLCOLOR_MSGBOX = 0, CTLCOLOR_EDIT = 1, CTLCOLOR_LISTBOX = 2, CTLCOLOR_BTN = 3,
               CTLCOLOR_DLG = 4, CTLCOLOR_SCROLLBAR = 5, CTLCOLOR_STATIC = 6;

// Button messages and notifications
constexpr UINT BM_GETCHECK = 0x0400, BM_SETCHECK = 0x0401;
constexpr WORD BN_CLICKED = 0;

// ---------------------------------------------------------------- styles
constexpr DWORD WS_OVERLAPPED = 0x00000000, WS_POPUP = 0x80000000, WS_CHILD = 0x40000000,
                WS_MINIMIZE = 0x20000000, WS_VISIBLE = 0x10000000, WS_DISABLED = 0x08000000,
                WS_MAXIMIZE = 0x01000000, WS_CAPTION = 0x00C00000, WS_BORDER = 0x00800000,
                WS_DLGFRAME = 0x00400000, WS_SYSMENU = 0x00080000, WS_THICKFRAME = 0x00040000,
                WS_GROUP = 0x00020000, WS_TABSTOP = 0x00010000, WS_MINIMIZEBOX = 0x00020000,
                WS_MAXIMIZEBOX = 0x00010000;
constexpr DWORD WS_OVERLAPPEDWINDOW =
    WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX;
constexpr int CW_USEDEFAULT = int(0x8000) - 0x10000;  // the 16-bit 0x8000

// Control styles
constexpr DWORD BS_PUSHBUTTON = 0, BS_DEFPUSHBUTTON = 1, BS_AUTOCHECKBOX = 3, BS_AUTORADIOBUTTON = 9;
constexpr DWORD ES_LEFT = 0, SS_LEFT = 0, SS_CENTER = 1, SS_RIGHT = 2;

// ShowWindow
constexpr int SW_HIDE = 0, SW_SHOWNORMAL = 1, SW_SHOWMINIMIZED = 2, SW_SHOWMAXIMIZED = 3,
              SW_SHOWNOACTIVATE = 4, SW_SHOW = 5, SW_MINIMIZE = 6, SW_SHOWMINNOACTIVE = 7, SW_RESTORE = 9;

// SetWindowPos
constexpr HWND HWND_TOP = 0;
constexpr UINT SWP_NOSIZE = 0x0001, SWP_NOMOVE = 0x0002, SWP_NOZORDER = 0x0004, SWP_NOACTIVATE = 0x0010;

// Menus
constexpr UINT MF_STRING = 0x0000, MF_GRAYED = 0x0001, MF_DISABLED = 0x0002, MF_SEPARATOR = 0x0800,
               MF_BYCOMMAND = 0x0000, MF_BYPOSITION = 0x0400;

// System metrics and colours
constexpr int SM_CXSCREEN = 0, SM_CYSCREEN = 1, SM_CXICON = 11, SM_CYICON = 12, SM_CYCAPTION = 4;
constexpr int COLOR_WINDOW = 5, COLOR_WINDOWTEXT = 8, COLOR_BTNFACE = 15;

// Hooks
constexpr int WH_GETMESSAGE = 3, HC_ACTION = 0;

// Message boxes and dialogs
constexpr UINT MB_OK = 0x0000, MB_ICONINFORMATION = 0x0040;
constexpr int IDOK = 1, IDCANCEL = 2;

// Cursors
inline LPCSTR IDC_ARROW = MAKEINTRESOURCE(32512);

// ---------------------------------------------------------------- USER
BOOL RegisterClass(const WNDCLASS* wc);
BOOL UnregisterClass(LPCSTR className, HINSTANCE inst);
HWND CreateWindow(LPCSTR className, LPCSTR title, DWORD style, int x, int y, int w, int h, HWND parent,
                  HMENU menu, HINSTANCE inst, void* param);
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
BOOL ShowWindow(HWND hwnd, int cmd);
void UpdateWindow(HWND hwnd);
BOOL IsIconic(HWND hwnd);
BOOL IsWindowVisible(HWND hwnd);
LRESULT DefWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

BOOL GetMessage(MSG* msg, HWND hwnd, UINT first, UINT last);
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT first, UINT last, UINT remove);
constexpr UINT PM_NOREMOVE = 0, PM_REMOVE = 1;
// Whether key or mouse messages wait in the queue; takes in what the display
// has delivered meanwhile, without waiting.
BOOL GetInputState();
BOOL TranslateMessage(const MSG* msg);
LRESULT DispatchMessage(const MSG* msg);
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

UINT SetTimer(HWND hwnd, UINT id, UINT ms, FARPROC callback);
BOOL KillTimer(HWND hwnd, UINT id);

HOOKPROCFN SetWindowsHook(int kind, HOOKPROCFN proc);
LRESULT DefHookProc(int code, WPARAM wParam, LPARAM lParam, HOOKPROCFN* next);
BOOL UnhookWindowsHook(int kind, HOOKPROCFN proc);
FARPROC MakeProcInstance(FARPROC proc, HINSTANCE inst);
void FreeProcInstance(FARPROC proc);

HMENU GetSystemMenu(HWND hwnd, BOOL revert);
BOOL AppendMenu(HMENU menu, UINT flags, UINT id, LPCSTR text);
int GetMenuItemCount(HMENU menu);         // -1 for no menu
UINT GetMenuItemID(HMENU menu, int pos);  // 0 for a separator, UINT(-1) beyond the items
// Copies an item's text (found by command, or by position with MF_BYPOSITION);
// the characters copied, 0 when there is no such item.
int GetMenuString(HMENU menu, UINT item, LPSTR text, int size, UINT flags);

int GetSystemMetrics(int index);
DWORD GetSysColor(int index);
void GetWindowRect(HWND hwnd, RECT* r);
void GetClientRect(HWND hwnd, RECT* r);
BOOL SetWindowPos(HWND hwnd, HWND after, int x, int y, int w, int h, UINT flags);
BOOL MoveWindow(HWND hwnd, int x, int y, int w, int h, BOOL repaint);
void ClientToScreen(HWND hwnd, POINT* p);
void ScreenToClient(HWND hwnd, POINT* p);
void InvalidateRect(HWND hwnd, const RECT* r, BOOL erase);
void ValidateRect(HWND hwnd, const RECT* r);
HDC BeginPaint(HWND hwnd, PAINTSTRUCT* ps);
void EndPaint(HWND hwnd, const PAINTSTRUCT* ps);
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC hdc);

HWND GetActiveWindow();
HWND SetActiveWindow(HWND hwnd);
HWND GetFocus();
HWND SetFocus(HWND hwnd);
HWND GetParent(HWND hwnd);
BOOL EnableWindow(HWND hwnd, BOOL enable);
BOOL IsWindowEnabled(HWND hwnd);
HWND SetCapture(HWND hwnd);
void ReleaseCapture();
short GetKeyState(int vk);

HCURSOR SetCursor(HCURSOR cursor);
HICON LoadIcon(HINSTANCE inst, LPCSTR name);
HCURSOR LoadCursor(HINSTANCE inst, LPCSTR name);

void SetWindowText(HWND hwnd, LPCSTR text);
int GetWindowText(HWND hwnd, LPSTR buf, int size);
int GetWindowTextLength(HWND hwnd);
HWND GetDlgItem(HWND dlg, int id);
int GetDlgCtrlID(HWND hwnd);
LRESULT SendDlgItemMessage(HWND dlg, int id, UINT msg, WPARAM wParam, LPARAM lParam);
void EndDialog(HWND dlg, int result);
// The custom-control library's entry points: modal dialog from a template, message box.
int DialogBox(HINSTANCE inst, LPCSTR templateName, HWND owner, FARPROC dlgProc);
int BWCCMessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT flags);
WORD BWCCGetVersion();

int wsprintf(LPSTR buf, LPCSTR format, ...);
LPSTR lstrcpy(LPSTR dst, LPCSTR src);
int lstrlen(LPCSTR s);

// Virtual keys
constexpr int VK_LBUTTON = 0x01, VK_RBUTTON = 0x02, VK_MBUTTON = 0x04, VK_BACK = 0x08, VK_TAB = 0x09,
              VK_RETURN = 0x0D, VK_SHIFT = 0x10, VK_CONTROL = 0x11, VK_MENU = 0x12, VK_ESCAPE = 0x1B,
              VK_SPACE = 0x20, VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24,
              VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_INSERT = 0x2D,
              VK_DELETE = 0x2E, VK_F1 = 0x70, VK_F4 = 0x73, VK_F10 = 0x79, VK_F12 = 0x7B;

// ---------------------------------------------------------------- GDI
constexpr int WHITE_BRUSH = 0, LTGRAY_BRUSH = 1, GRAY_BRUSH = 2, DKGRAY_BRUSH = 3, BLACK_BRUSH = 4,
              NULL_BRUSH = 5, WHITE_PEN = 6, BLACK_PEN = 7, NULL_PEN = 8;
constexpr int PS_SOLID = 0, PS_NULL = 5;
constexpr int COLORONCOLOR = 3;
constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr UINT DIB_RGB_COLORS = 0, DIB_PAL_COLORS = 1;
constexpr DWORD CBM_INIT = 4;
constexpr DWORD BI_RGB = 0, BI_RLE8 = 1, BI_RLE4 = 2;
constexpr int TRANSPARENT = 1, OPAQUE = 2;
constexpr UINT DT_LEFT = 0x0000, DT_CENTER = 0x0001, DT_RIGHT = 0x0002, DT_VCENTER = 0x0004,
               DT_SINGLELINE = 0x0020, DT_WORDBREAK = 0x0010, DT_NOPREFIX = 0x0800, DT_CALCRECT = 0x0400;

#pragma pack(push, 1)
struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};
struct RGBQUAD {
  BYTE rgbBlue, rgbGreen, rgbRed, rgbReserved;
};
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
struct BITMAPFILEHEADER {
  WORD bfType;
  DWORD bfSize;
  WORD bfReserved1, bfReserved2;
  DWORD bfOffBits;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40 && sizeof(BITMAPFILEHEADER) == 14);

struct PALETTEENTRY {
  BYTE peRed, peGreen, peBlue, peFlags;
};
struct LOGPALETTE {
  WORD palVersion;
  WORD palNumEntries;
  PALETTEENTRY palPalEntry[1];
};

HGDIOBJ GetStockObject(int index);
HBRUSH CreateSolidBrush(COLORREF color);
HPEN CreatePen(int style, int width, COLORREF color);
HGDIOBJ SelectObject(HDC hdc, HGDIOBJ obj);
BOOL DeleteObject(HGDIOBJ obj);
BOOL UnrealizeObject(HGDIOBJ obj);
DWORD SetBrushOrg(HDC hdc, int x, int y);
COLORREF SetBkColor(HDC hdc, COLORREF c);
COLORREF SetTextColor(HDC hdc, COLORREF c);
int SetBkMode(HDC hdc, int mode);
int FillRect(HDC hdc, const RECT* r, HBRUSH brush);
BOOL Rectangle(HDC hdc, int left, int top, int right, int bottom);
BOOL MoveTo(HDC hdc, int x, int y);
BOOL LineTo(HDC hdc, int x, int y);
DWORD SetWindowOrg(HDC hdc, int x, int y);
HPALETTE CreatePalette(const LOGPALETTE* lp);
HPALETTE SelectPalette(HDC hdc, HPALETTE pal, BOOL background);
UINT RealizePalette(HDC hdc);
int SetDIBitsToDevice(HDC hdc, int dx, int dy, int w, int h, int sx, int sy, UINT startScan, UINT numScans,
                      const void* bits, const BITMAPINFO* bmi, UINT usage);
int StretchDIBits(HDC hdc, int dx, int dy, int dw, int dh, int sx, int sy, int sw, int sh, const void* bits,
                  const BITMAPINFO* bmi, UINT usage, DWORD rop);
HBITMAP CreateDIBitmap(HDC hdc, const BITMAPINFOHEADER* header, DWORD init, const void* bits,
                       const BITMAPINFO* bmi, UINT usage);
HDC CreateCompatibleDC(HDC hdc);
BOOL DeleteDC(HDC hdc);
int SetStretchBltMode(HDC hdc, int mode);
BOOL StretchBlt(HDC dst, int dx, int dy, int dw, int dh, HDC src, int sx, int sy, int sw, int sh, DWORD rop);
BOOL BitBlt(HDC dst, int dx, int dy, int w, int h, HDC src, int sx, int sy, DWORD rop);
BOOL TextOut(HDC hdc, int x, int y, LPCSTR text, int len);
int DrawText(HDC hdc, LPCSTR text, int len, RECT* r, UINT format);
DWORD GetTextExtent(HDC hdc, LPCSTR text, int len);
COLORREF GetPixel(HDC hdc, int x, int y);
// An icon drawn at its own size.
BOOL DrawIcon(HDC hdc, int x, int y, HICON icon);

// ---------------------------------------------------------------- KERNEL
constexpr UINT GMEM_FIXED = 0x0000, GMEM_MOVEABLE = 0x0002, GMEM_ZEROINIT = 0x0040;
HGLOBAL GlobalAlloc(UINT flags, DWORD bytes);
void* GlobalLock(HGLOBAL h);
BOOL GlobalUnlock(HGLOBAL h);
HGLOBAL GlobalFree(HGLOBAL h);  // 0 on success
DWORD GlobalSize(HGLOBAL h);

// Resources
inline LPCSTR RT_ICON = MAKEINTRESOURCE(3);
inline LPCSTR RT_BITMAP = MAKEINTRESOURCE(2);
inline LPCSTR RT_DIALOG = MAKEINTRESOURCE(5);
inline LPCSTR RT_RCDATA = MAKEINTRESOURCE(10);
HRSRC FindResource(HINSTANCE inst, LPCSTR name, LPCSTR type);
HGLOBAL LoadResource(HINSTANCE inst, HRSRC res);
void* LockResource(HGLOBAL h);
BOOL FreeResource(HGLOBAL h);
DWORD SizeofResource(HINSTANCE inst, HRSRC res);

// Files: nothing is ever created or truncated by _lopen.
constexpr int OF_READ = 0, OF_WRITE = 1, OF_READWRITE = 2;
HFILE _lopen(LPCSTR path, int mode);
UINT _lread(HFILE f, void* buf, UINT count);
UINT _lwrite(HFILE f, const void* buf, UINT count);
LONG _llseek(HFILE f, LONG offset, int origin);
LONG _hread(HFILE f, void* buf, LONG count);
HFILE _lclose(HFILE f);

// The profile (the user's WIN.INI)
UINT GetProfileInt(LPCSTR section, LPCSTR key, int def);
int GetProfileString(LPCSTR section, LPCSTR key, LPCSTR def, LPSTR buf, int size);
BOOL WriteProfileString(LPCSTR section, LPCSTR key, LPCSTR value);
// The same for what a program writes back as it ends: a key edited on disk since
// the program read or wrote it, while the program still holds what it saw then,
// keeps the edit, which is newer than the program's copy.
BOOL WriteProfileStringUnlessEdited(LPCSTR section, LPCSTR key, LPCSTR value);
// The folder that holds the profile (WIN.INI), without a slash at its end: its
// length, or the size buf needs when it is too small.
UINT GetWindowsDirectory(LPSTR buf, UINT size);

// ---------------------------------------------------------------- MMSYSTEM
constexpr UINT SND_SYNC = 0x0000, SND_ASYNC = 0x0001, SND_NODEFAULT = 0x0002, SND_MEMORY = 0x0004,
               SND_NOSTOP = 0x0010;
DWORD timeGetTime();
// Sleeps until timeGetTime() has moved on from t (at once when it already has): the
// millisecond pacing wait, without spinning. Drawing done so far becomes visible.
void timeWaitPast(DWORD t);
BOOL sndPlaySound(const void* sound, UINT flags);

// ---------------------------------------------------------------- telling the user
// For what only the user can mend: one line on stderr ("program: summary: text"),
// and a desktop notification when the session bus has a notification service
// (org.freedesktop.Notifications). TRUE when the notification went to the bus.
BOOL NotifyUser(LPCSTR summary, LPCSTR text);

// ---------------------------------------------------------------- C run time
// The pieces whose results the layer must control (calendar time, the generator)
// or whose exact rules the programs rely on; the C library's own symbols stay untouched.
namespace crt {
using time_t = long long;
time_t time(time_t* out);
void srand(unsigned seed);
int rand();  // 0 to 32767
long atol(const char* s);
// The current folder into buf (size bytes with the terminating 0); null when it does not fit.
char* _getcwd(char* buf, int size);
int _write(HFILE f, const void* buf, unsigned count);
int _close(HFILE f);
}  // namespace crt

// ---------------------------------------------------------------- the program entry
// Each program defines it; the layer's main() calls it after choosing a driver.
// hPrevInstance is not 0 when another copy of the program runs for this user and display.
int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR cmdLine, int nCmdShow);
