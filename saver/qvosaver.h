// qvosaver's process-wide variables and procedures, shared by its sources.
#pragma once

#include <cstdint>

#include "platform/windows.h"
#include "photo/photofile.h"

// ------------------------------------------------ start-up and idle watch (qvosav2.cpp)
extern HINSTANCE hInst;
extern char szAppName[13];
extern char BlankName[18];
extern uint16_t count;
extern int16_t active;
extern HOOKPROCFN lpfnKeyHook;
extern HOOKPROCFN lpfnOldHook;
extern uint16_t screenwide, screendeep;

LRESULT WNDPROC(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
void MESSAGEHOOK(int iCode, WPARAM wParam, LPARAM lParam);
void BlankScreen(HWND hwnd);

// ------------------------------------------------ blank window and show (qvosav2.cpp)
extern int16_t currentcell;
extern int16_t currentspin;
extern int16_t oldmousex, oldmousey;

LRESULT SCREENSAVERPROC(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
int32_t ticks();
void UpdateCurrentCell();
void CentreWindow(HWND hwnd);
int HasMouseMoved(int16_t x, int16_t y);
// Asked by a dissolve, which runs inside a paint: whether input queued meanwhile
// ends the show. Input is judged here as the blank window judges it, and taken
// off the queue; 1 once the show is ending (the window closes after the paint).
int ShowEnding();

// ------------------------------------------------ settings (settings.cpp)
struct SHWPIC {
  char fulpic[2];  // the stretch flag: "1" stretched to the screen, "0" at its own size
  char wnbr[4];    // the background choice id in decimal
};
using WALLARRAY = SHWPIC[7];

extern char cell[10][13];
extern WALLARRAY spic;
extern HGLOBAL wall[7];
extern uint16_t delay;
extern uint16_t picseq;
extern int16_t bkcolor;
extern COLORREF background;
extern char full_scrn[2];

// The background choices: four colours and four wallpapers (bitmaps id + 1599).
constexpr int16_t kColourIds[4] = {400, 401, 402, 403};
constexpr COLORREF kColours[4] = {0x00CC0000, 0x004B4B4B, 0x00EFB300, 0x003399CC};
constexpr int16_t kWallpaperIds[4] = {102, 103, 104, 105};

void InitSettings();
void LoadConfig(HWND hwnd);
void SaveConfig(HWND hwnd);

// ------------------------------------------------ background painter (background.cpp)
int FetchAllCells(HWND hwnd, HDC hdc);
void DrawImage(HDC hdc, int x, int y, HGLOBAL wdata);

// ------------------------------------------------ picture presenter (presenter.cpp)
LONG PICTUREPROC(HWND hwnd, FILEINFO* fi, int16_t seq);
HPALETTE RealizePicturePalette(HDC hdc, FILEINFO* fi);

// ------------------------------------------------ tile dissolves (dissolve.cpp)
int TileFromPicture(HDC hdc, FILEINFO* fi);
int TileToColour(HDC hdc, FILEINFO* fi, COLORREF rgb);
// The pieces of a dissolve, for whoever needs the order without a screen.
struct TILE {
  uint16_t x, y;
};
uint32_t BuildTileTable(TILE* table, uint16_t width, uint16_t depth);
uint32_t TilePick(uint32_t tiles, int r);

// ------------------------------------------------ dialogs (setup.cpp, about.cpp)
LRESULT SETUPDLGPROC(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT ABOUTDLGPROC(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT DialogColour(HWND hwnd, WPARAM wParam, LPARAM lParam);
