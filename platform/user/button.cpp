// The custom buttons, drawn in a 3-D look of our own: BorBtn (push button; id 1
// shows the OK face, another id the bitmap resource id + 1000 when there is one),
// BorRadio (automatic radio button, a diamond) and BorCheck (automatic check box).
// A click, or Space while focused, acts; the dialog hears WM_COMMAND.
#include <strings.h>

#include <algorithm>
#include <cstring>

#include "gdi/gdi_internal.h"
#include "user/controls.h"
#include "user/dialog.h"

namespace qvo::user {
namespace {

enum class Look : uint8_t { Push, Radio, Check };

// The state behind one control, owned by its Window's data from WM_CREATE on. An empty picture
// makes a push button draw its title instead.
struct Button final : Object {
  Look look = Look::Push;
  bool checked = false;
  bool pressed = false;   // drawn pushed in
  bool tracking = false;  // the mouse holds it
  // Set from Space going down to its release, so that auto-repeat does not press again.
  bool spaceDown = false;
  int pictureWidth = 0, pictureHeight = 0;
  std::vector<uint32_t> picture;  // the bitmap face, scaled to fit, top row first
};

// Unscaled sizes: painting passes them through system_font_scale.
constexpr int kBox = 11, kBoxGap = 3;  // the radio's diamond and the check box, and the text after it

// Null for a window that is gone, one not yet through WM_CREATE, or another kind of control, so
// callers can pass any dialog item.
Button* state_of(HWND h) {
  Window* w = window(h);
  return w ? dynamic_cast<Button*>(w->data.get()) : nullptr;
}

bool is_push_button(HWND h) {
  Button* b = state_of(h);
  return b && b->look == Look::Push;
}

// Reads the colour by replacing it, since SetBkColor returns the previous one, and puts it
// straight back.
COLORREF bk_of(HDC dc) {
  COLORREF c = SetBkColor(dc, 0);
  SetBkColor(dc, c);
  return c;
}

// ------------------------------------------------------------ the bitmap face

// A packed DIB (1, 4, 8, 24 or 32 bits, uncompressed) as 0x00RRGGBB pixels, top
// row first; false when it is not one or does not fit in size bytes.
bool decode_dib(const uint8_t* p, uint32_t size, int* width, int* height, std::vector<uint32_t>* out) {
  BITMAPINFOHEADER h;
  if (size < sizeof h) return false;
  std::memcpy(&h, p, sizeof h);
  int bpp = h.biBitCount;
  // A negative height marks rows stored top first. The 4096 limits also bound the pixel count that
  // shrink has to sum.
  if (h.biSize < 40 || h.biSize > size || h.biCompression != BI_RGB || h.biWidth <= 0 || h.biWidth > 4096 ||
      h.biHeight == 0 || h.biHeight < -4096 || h.biHeight > 4096)
    return false;
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return false;
  // A zero or too large biClrUsed means a full table: at 4 bits, 0 gives 16 colours and 10 gives
  // 10. Deeper pixels have no table here.
  uint32_t colours = bpp <= 8 ? (h.biClrUsed && h.biClrUsed < (1u << bpp) ? h.biClrUsed : 1u << bpp) : 0;
  int w = h.biWidth, ht = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  // Rows are padded to 4 bytes: 10 pixels at 4 bits are 40 bits, which take 8 bytes.
  size_t stride = ((size_t(w) * size_t(bpp) + 31) / 32) * 4;
  size_t table = h.biSize + size_t(colours) * 4;
  // Checked before any pixel is read: the loops below index within the table and these rows, so
  // they stay inside size.
  if (table + stride * size_t(ht) > size) return false;
  const uint8_t* lut = p + h.biSize;
  out->assign(size_t(w) * size_t(ht), 0);
  for (int y = 0; y < ht; ++y) {
    // Bottom-up images are turned over here: with 3 rows, output row 0 comes from stored row 2.
    const uint8_t* row = p + table + stride * size_t(h.biHeight < 0 ? y : ht - 1 - y);
    for (int x = 0; x < w; ++x) {
      uint32_t v;
      if (bpp == 24 || bpp == 32) {
        const uint8_t* q = row + size_t(x) * size_t(bpp / 8);
        v = (uint32_t(q[2]) << 16) | (uint32_t(q[1]) << 8) | q[0];
      } else {
        // The leftmost pixel sits in the highest bits: at 4 bits x = 0 takes the upper half of the
        // byte, and at 1 bit it takes bit 7.
        uint32_t i = bpp == 8   ? row[x]
                     : bpp == 4 ? (row[x >> 1] >> (x & 1 ? 0 : 4)) & 15
                                : (row[x >> 3] >> (7 - (x & 7))) & 1;
        // An index past a shortened table gives black instead of reading pixel data as a colour.
        v = i < colours ? (uint32_t(lut[4 * i + 2]) << 16) | (uint32_t(lut[4 * i + 1]) << 8) | lut[4 * i] : 0;
      }
      (*out)[size_t(y) * size_t(w) + size_t(x)] = v;
    }
  }
  *width = w, *height = ht;
  return true;
}

// Shrinks a picture into (tw, th) by averaging the source pixels each target covers.
std::vector<uint32_t> shrink(const std::vector<uint32_t>& src, int sw, int sh, int tw, int th) {
  std::vector<uint32_t> out(size_t(tw) * size_t(th));
  for (int y = 0; y < th; ++y) {
    // Ten rows shrunk to four are split 0-2, 2-5, 5-7, 7-10, the end not included. The max keeps
    // at least one row in each span, so n is not zero at the division.
    int y0 = y * sh / th, y1 = std::max(y0 + 1, (y + 1) * sh / th);
    for (int x = 0; x < tw; ++x) {
      int x0 = x * sw / tw, x1 = std::max(x0 + 1, (x + 1) * sw / tw);
      uint32_t r = 0, g = 0, b = 0, n = 0;
      for (int sy = y0; sy < y1; ++sy)
        for (int sx = x0; sx < x1; ++sx, ++n) {
          uint32_t v = src[size_t(sy) * size_t(sw) + size_t(sx)];
          // The sums fit 32 bits even if a whole 4096 by 4096 picture falls on one target pixel:
          // 255 * 2^24 is still below 2^32.
          r += v >> 16, g += (v >> 8) & 0xFF, b += v & 0xFF;
        }
      out[size_t(y) * size_t(tw) + size_t(x)] = ((r / n) << 16) | ((g / n) << 8) | (b / n);
    }
  }
  return out;
}

// The face of a push button: inside its outline and bevel.
RECT face_of(HWND h) {
  RECT r = window_box(h);
  // Room for the border if there is one, the outline at its doubled width and the two-pixel bevel:
  // 5 or 4 a side. The picture thus fits whether or not the button looks default.
  int inset = (window(h)->style & WS_BORDER ? 1 : 0) + 2 + 2;
  InflateRect(&r, -inset, -inset);
  return r;
}

// Runs once, at WM_CREATE, so the picture is fitted to the size the button has then. Any failure
// leaves b.picture empty.
void load_picture(HWND h, Button& b) {
  Window* w = window(h);
  HRSRC res = FindResource(w->instance, MAKEINTRESOURCE(uint16_t(w->id + 1000)), RT_BITMAP);
  if (!res) return;
  HGLOBAL mem = LoadResource(w->instance, res);
  const auto* p = static_cast<const uint8_t*>(LockResource(mem));
  int pw = 0, ph = 0;
  std::vector<uint32_t> px;
  bool ok = p && decode_dib(p, SizeofResource(w->instance, res), &pw, &ph, &px);
  // px holds its own copy of the pixels, so the resource can be let go before the result is looked
  // at.
  if (p) GlobalUnlock(mem);
  FreeResource(mem);
  if (!ok) return;
  RECT face = face_of(h);
  // One pixel a side stays free, which the shift of a pressed face uses up.
  int fw = std::max(1, face.right - face.left - 2), fh = std::max(1, face.bottom - face.top - 2);
  if (pw > fw || ph > fh) {
    // Keep its shape: the side that is shortest of room decides.
    int tw = fw, th = ph * fw / pw;
    // A 100 by 50 picture in a 40 by 15 face first gets th = 20, too tall, and so becomes 30 by
    // 15.
    if (th > fh) th = fh, tw = pw * fh / ph;
    // A very long, thin picture can round to 0 on its short side; it keeps one pixel.
    px = shrink(px, pw, ph, std::max(tw, 1), std::max(th, 1));
    pw = std::max(tw, 1), ph = std::max(th, 1);
  }
  b.picture = std::move(px);
  b.pictureWidth = pw, b.pictureHeight = ph;
}

// ------------------------------------------------------------ drawing

// The green tick of the OK face and the check box, its corner at (x, y).
void tick(HDC dc, int x, int y, int size) {
  HPEN pen = CreatePen(PS_SOLID, 1, RGB(0, 144, 0));
  HGDIOBJ old = SelectObject(dc, pen);
  // For size 11, mid is 4 and low is 8: the stroke runs from (0, 4) down to (4, 8) and up to (11,
  // 0). Repeating it one pixel lower each time thickens it.
  int mid = size * 2 / 5, low = size * 3 / 4;
  for (int t = 0, strokes = size >= 8 ? 3 : 2; t < strokes; ++t) {
    MoveTo(dc, x, y + low - mid + t);
    LineTo(dc, x + mid, y + low + t);
    LineTo(dc, x + size, y + t);
  }
  // The pen must leave the DC before it is deleted.
  SelectObject(dc, old);
  DeleteObject(pen);
}

bool looks_default(HWND h) {
  HWND focus = GetFocus();
  if (focus == h) return true;
  // A focused sibling push button takes the default look away from this one. With the focus on a
  // check box, say, the frame returns to the button styled BS_DEFPUSHBUTTON.
  if (focus && GetParent(focus) == GetParent(h) && is_push_button(focus)) return false;
  return (window(h)->style & 0xF) == BS_DEFPUSHBUTTON;
}

void paint_push(HWND h, HDC dc, const Button& b) {
  Window* w = window(h);
  Colours colours(h, dc, CTLCOLOR_BTN, kBlack, kFace, kBlack);
  RECT r = window_box(h);
  if (w->style & WS_BORDER) {
    ring(dc, r, kShadow, kShadow);
    InflateRect(&r, -1, -1);
  }
  // The outline in the dialog's brush, doubled on the default button.
  for (int i = looks_default(h) ? 2 : 1; i > 0; --i) {
    RECT edges[4] = {{r.left, r.top, r.right, r.top + 1},
                     {r.left, r.bottom - 1, r.right, r.bottom},
                     {r.left, r.top, r.left + 1, r.bottom},
                     {r.right - 1, r.top, r.right, r.bottom}};
    for (RECT& e : edges) FillRect(dc, &e, colours.brush());
    // Each pass moves inward, so the bevel and face of a default button are one pixel smaller on
    // every side.
    InflateRect(&r, -1, -1);
  }
  COLORREF face = bk_of(dc);
  fill(dc, r, face);
  int shift = 0;
  if (b.pressed) {
    ring(dc, r, kShadow, face);
    // The label moves down and right with the press, and the focus frame, derived from it, moves
    // too.
    shift = 1;
  } else {
    ring(dc, r, kLight, kShadow);
    // A second ring inside the first makes the raised edge two pixels thick.
    RECT in = r;
    InflateRect(&in, -1, -1);
    ring(dc, in, kLight, kShadow);
  }
  RECT label = r;
  InflateRect(&label, -2, -2);
  OffsetRect(&label, shift, shift);
  SetBkMode(dc, TRANSPARENT);
  if (!w->enabled) SetTextColor(dc, kShadow);
  // Returns the earlier setting, which is put back after the label is drawn.
  bool bold = gdi::select_bold(dc, true);
  if (w->id == IDOK) {
    int tw = LOWORD(GetTextExtent(dc, "OK", 2)), mark = 11, gap = 4;
    // Tick, gap and text are centred as one group: in a label 60 wide with text 17 wide they take
    // 32, so the tick starts 14 in.
    int x = label.left + (label.right - label.left - (mark + gap + tw)) / 2;
    int y = label.top + (label.bottom - label.top - mark) / 2;
    tick(dc, x, y + 1, mark);
    RECT t{x + mark + gap, label.top, label.right, label.bottom};
    DrawText(dc, "OK", 2, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  } else if (!b.picture.empty()) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = b.pictureWidth;
    // The minus sign says top row first, the order decode_dib and shrink produce. Zeroed
    // biCompression is BI_RGB, which matches the 0x00RRGGBB pixels.
    bmi.bmiHeader.biHeight = -b.pictureHeight;
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    int x = label.left + (label.right - label.left - b.pictureWidth) / 2;
    int y = label.top + (label.bottom - label.top - b.pictureHeight) / 2;
    SetDIBitsToDevice(dc, x, y, b.pictureWidth, b.pictureHeight, 0, 0, 0, UINT(b.pictureHeight),
                      b.picture.data(), &bmi, DIB_RGB_COLORS);
  } else {
    DrawText(dc, w->title.c_str(), -1, &label, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
  gdi::select_bold(dc, bold);
  if (GetFocus() == h) {
    RECT f = label;
    InflateRect(&f, 1, 1);
    SetTextColor(dc, kBlack);
    focus_rect(dc, f);
  }
}

// A radio's diamond or a check's square at the left, recessed, then the text.
void paint_choice(HWND h, HDC dc, const Button& b) {
  Window* w = window(h);
  Colours colours(h, dc, CTLCOLOR_BTN, kBlack, GetSysColor(COLOR_WINDOW), kBlack);
  RECT r = window_box(h);
  COLORREF bk = bk_of(dc);
  fill(dc, r, bk);
  const int size = gdi::system_font_scale(kBox) | 1;  // odd: the diamond has a middle row
  // r.bottom is used as the height, which relies on window_box starting at 0.
  int top = (r.bottom - size) / 2;
  COLORREF well = b.pressed || !w->enabled ? kFace : kLight;
  if (b.look == Look::Radio) {
    const int c = size / 2;
    for (int y = 0; y < size; ++y) {
      // With size 11, c is 5: row 0 is one pixel wide, row 2 is five and the middle row all
      // eleven.
      int half = c - std::abs(y - c);
      fill(dc, RECT{c - half, top + y, c + half + 1, top + y + 1}, well);
      // Dark above and light below makes the diamond look sunk.
      COLORREF outer = y <= c ? kShadow : kLight, inner = y <= c ? kBlack : kFace;
      fill(dc, RECT{c - half, top + y, c - half + 1, top + y + 1}, outer);
      fill(dc, RECT{c + half, top + y, c + half + 1, top + y + 1}, outer);
      // Nearer the tips the two inner edge pixels would meet or cross.
      if (half >= 2 && y > 0 && y < size - 1) {
        fill(dc, RECT{c - half + 1, top + y, c - half + 2, top + y + 1}, inner);
        fill(dc, RECT{c + half - 1, top + y, c + half, top + y + 1}, inner);
      }
      // Where the scaled 3 is 3, the dot is a smaller diamond, 7 pixels wide in the middle row; a
      // negative value means the row lies outside it.
      int dot = gdi::system_font_scale(3) - std::abs(y - c);
      if (b.checked && dot >= 0) fill(dc, RECT{c - dot, top + y, c + dot + 1, top + y + 1}, RGB(0, 0, 128));
    }
  } else {
    RECT box{0, top, size, top + size};
    ring(dc, box, kShadow, kLight);
    InflateRect(&box, -1, -1);
    ring(dc, box, kBlack, kFace);
    InflateRect(&box, -1, -1);
    fill(dc, box, well);
    // The two rings leave a well of size - 4, and the tick starts one pixel inside it. At size 11
    // that is a tick of 5 in a well of 7, drawn with two strokes.
    if (b.checked) tick(dc, box.left + 1, box.top + 1, size - gdi::system_font_scale(6));
  }
  SetBkMode(dc, TRANSPARENT);
  if (!w->enabled) SetTextColor(dc, kShadow);
  RECT t{gdi::system_font_scale(kBox + kBoxGap), 0, r.right, r.bottom};
  DrawText(dc, w->title.c_str(), -1, &t, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  if (GetFocus() == h) {
    RECT ext = t;
    // DT_CALCRECT draws nothing and shrinks ext to the text, so the focus frame can hug the words
    // instead of filling the control.
    DrawText(dc, w->title.c_str(), -1, &ext, DT_LEFT | DT_SINGLELINE | DT_CALCRECT);
    int height = ext.bottom - ext.top;
    RECT f{t.left - 1, (r.bottom - height) / 2 - 1, std::min<int>(r.right, ext.right + 2),
           (r.bottom + height) / 2 + 1};
    focus_rect(dc, f);
  }
}

// ------------------------------------------------------------ acting

void notify(HWND h) {
  Window* w = window(h);
  // The 16-bit Windows layout: the id in wParam, the handle and the notification code together in
  // lParam.
  if (w && w->parent) send(w->parent, WM_COMMAND, WPARAM(w->id), MAKELPARAM(h, BN_CLICKED));
}

// Mouse, Space and BM_CLICK all end here. The check state changes before the parent is told, so
// its handler reads the new value; a radio that was already set still notifies.
void click(HWND h) {
  Button* b = state_of(h);
  if (!b || !IsWindowEnabled(h)) return;
  if (b->look == Look::Radio) {
    for (HWND other : group_of(h)) {
      // A group may hold other kinds of control, for which o is null.
      Button* o = state_of(other);
      if (other != h && o && o->look == Look::Radio && o->checked) SendMessage(other, BM_SETCHECK, 0, 0);
    }
    SendMessage(h, BM_SETCHECK, 1, 0);
  } else if (b->look == Look::Check) {
    SendMessage(h, BM_SETCHECK, b->checked ? 0 : 1, 0);
  }
  // Comes last because the parent's handler may close the dialog; b is not touched afterwards.
  notify(h);
}

void set_pressed(HWND h, Button& b, bool pressed) {
  // Keeps mouse moves during a drag from repainting when nothing changed.
  if (b.pressed == pressed) return;
  b.pressed = pressed;
  InvalidateRect(h, nullptr, FALSE);
}

// The default frame follows the focus among push buttons: repaint them all.
void repaint_push_buttons(HWND h) {
  for (HWND s : dialog_items(GetParent(h)))
    if (is_push_button(s)) InvalidateRect(s, nullptr, FALSE);
}

LRESULT button_proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Window* w = window(hwnd);
  // Null until WM_CREATE has stored the state, hence the checks on b in the cases below.
  Button* b = state_of(hwnd);
  if (!w) return 0;
  switch (msg) {
    case WM_CREATE: {
      auto fresh = std::make_unique<Button>();
      fresh->look = strcasecmp(w->className.c_str(), kRadioClass) == 0   ? Look::Radio
                    : strcasecmp(w->className.c_str(), kCheckClass) == 0 ? Look::Check
                                                                         : Look::Push;
      // Taken before the move, which leaves fresh empty; the object itself stays where it is.
      Button& made = *fresh;
      w->data = std::move(fresh);
      // The OK button draws its own tick and text, so it needs no bitmap.
      if (made.look == Look::Push && w->id != IDOK) load_picture(hwnd, made);
      return 0;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      // Drawing goes to this DC, not the one in ps; BeginPaint and EndPaint still bracket it to
      // mark the area as painted.
      HDC dc = control_dc(hwnd);
      if (dc && b) {
        if (b->look == Look::Push)
          paint_push(hwnd, dc, *b);
        else
          paint_choice(hwnd, dc, *b);
      }
      if (dc) ReleaseDC(hwnd, dc);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_GETDLGCODE:
      if (!b) return 0;
      if (b->look == Look::Push)
        return DLGC_BUTTON |
               ((w->style & 0xF) == BS_DEFPUSHBUTTON ? DLGC_DEFPUSHBUTTON : DLGC_UNDEFPUSHBUTTON);
      return DLGC_BUTTON | (b->look == Look::Radio ? DLGC_RADIOBUTTON : 0);
    case BM_GETCHECK:
      return b && b->checked ? 1 : 0;
    case BM_SETCHECK:
      // Push buttons have no check state, and setting the same state again costs no repaint. Any
      // nonzero wParam counts as checked.
      if (b && b->look != Look::Push && b->checked != (wParam != 0)) {
        b->checked = wParam != 0;
        InvalidateRect(hwnd, nullptr, FALSE);
      }
      return 0;
    case BM_CLICK:
      click(hwnd);
      return 0;
    // The second press of a quick pair can arrive as a double click; treating it as a press makes
    // two fast clicks toggle a check box twice.
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      if (!b) return 0;
      // The focus moves before tracking starts, since WM_KILLFOCUS clears tracking.
      if (GetFocus() != hwnd) SetFocus(hwnd);
      SetCapture(hwnd);
      b->tracking = true;
      set_pressed(hwnd, *b, true);
      return 0;
    case WM_MOUSEMOVE:
      if (b && b->tracking) {
        RECT r = window_box(hwnd);
        // Under capture the pointer can be left of or above the control, so the halves are read as
        // signed: 0xFFFB is -5, not 65531.
        POINT p{int16_t(LOWORD(uint32_t(lParam))), int16_t(HIWORD(uint32_t(lParam)))};
        RECT c = client_in_window(*w);
        // From client to window coordinates, those of window_box.
        p.x += c.left, p.y += c.top;
        // Dragging off the control lifts it and dragging back presses it again; where the mouse is
        // released decides.
        set_pressed(hwnd, *b, PtInRect(&r, p));
      }
      return 0;
    case WM_LBUTTONUP:
      if (b && b->tracking) {
        b->tracking = false;
        ReleaseCapture();
        // Read before set_pressed clears it. All state is reset by the time click runs the
        // parent's handler.
        bool act = b->pressed;
        set_pressed(hwnd, *b, false);
        if (act) click(hwnd);
      }
      return 0;
    case WM_KEYDOWN:
      if (b && wParam == VK_SPACE && !b->spaceDown) {
        b->spaceDown = true;
        set_pressed(hwnd, *b, true);
      }
      return 0;
    case WM_KEYUP:
      // A release whose press went to another control, or was cancelled by losing the focus, does
      // nothing.
      if (b && wParam == VK_SPACE && b->spaceDown) {
        b->spaceDown = false;
        set_pressed(hwnd, *b, false);
        click(hwnd);
      }
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
      if (b && msg == WM_KILLFOCUS) {
        // Losing the focus cancels a press under way: the later button or Space release finds its
        // flag cleared and does not click.
        b->spaceDown = b->tracking = false;
        if (b->pressed) set_pressed(hwnd, *b, false);
      }
      InvalidateRect(hwnd, nullptr, FALSE);
      // The default frame may move to or from any sibling, not just this button.
      if (b && b->look == Look::Push) repaint_push_buttons(hwnd);
      return 0;
    case WM_SETTEXT:
    case WM_ENABLE:
      // Painting takes the title and the enabled state from the Window each time, so nothing is
      // kept here to update.
      InvalidateRect(hwnd, nullptr, FALSE);
      return 0;
    default:
      return DefWindowProc(hwnd, msg, wParam, lParam);
  }
}

}  // namespace

void register_button_classes() {
  // One procedure serves all three classes; WM_CREATE tells them apart by the window's class name.
  register_control(kButtonClass, button_proc);
  register_control(kRadioClass, button_proc);
  register_control(kCheckClass, button_proc);
}

}  // namespace qvo::user
