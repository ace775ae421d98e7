// Text in the system font: DejaVu Sans at one pixel size, antialiased and
// blended over what is there. The faces come on first use, from the glyph cache
// or from FreeType (fonts.h), so that a program that writes nothing pays nothing.
#include <algorithm>
#include <cstring>
#include <string>

#include "gdi/fonts.h"
#include "gdi/objects.h"
#include "kernel/runtime.h"

namespace qvo::gdi {
namespace {

constexpr int kPixelSize = 10;  // at 96 dpi

// The size follows the desktop's resolution (the driver tells it when the
// display opens): kPixelSize at 96 dpi.
struct Size {
  int pixels = kPixelSize;
};
int& pixel_size() { return runtime().get<Size>().pixels; }

struct Fonts {
  FontSet set;
  bool ok = false;
  int size = 0;  // the pixel size the faces were made for
};

Fonts& fonts() {
  Fonts& f = runtime().get<Fonts>();
  if (f.size != pixel_size()) {
    f.size = pixel_size();
    f.ok = font_cache::load(f.size, &f.set);
    if (!f.ok && rasterize_system_font(f.size, &f.set)) {
      f.ok = true;
      font_cache::store(f.set);
    }
  }
  return f;
}

// The face a DC writes with; null when no font could be opened.
Face* face_of(bool bold) {
  Fonts& fs = fonts();
  if (!fs.ok) return nullptr;
  return bold && fs.set.has_bold ? &fs.set.faces[1] : &fs.set.faces[0];
}

int run_width(Face* f, const char* s, int n) {
  int w = 0;
  for (int i = 0; i < n; ++i)
    w += f ? f->glyphs[uint8_t(s[i])].advance : system_font_metrics().avg_char_width;
  return w;
}

// Writes a run whose cell's top-left corner is at buffer (x, y), inside limit.
// Returns the cell's width; box grows by what was touched.
int draw_run(const Canvas& c, Face& f, int64_t x, int64_t y, const char* s, int n, uint32_t color,
             const drv::Rect& limit, drv::Rect* box) {
  int64_t pen = x, base = y + f.metrics.ascent;
  for (int i = 0; i < n; ++i) {
    const Glyph& g = f.glyphs[uint8_t(s[i])];
    int64_t gx = pen + g.left, gy = base - g.top;
    int64_t x0 = std::max<int64_t>(gx, limit.left), x1 = std::min<int64_t>(gx + g.width, limit.right);
    int64_t y0 = std::max<int64_t>(gy, limit.top), y1 = std::min<int64_t>(gy + g.rows, limit.bottom);
    if (x0 < x1 && y0 < y1) {
      for (int64_t py = y0; py < y1; ++py) {
        const uint8_t* cov = g.coverage.data() + size_t(py - gy) * size_t(g.width);
        uint32_t* dst = c.row(int(py));
        for (int64_t px = x0; px < x1; ++px) dst[px] = blend(dst[px], color, cov[px - gx]);
      }
      *box = unite(*box, drv::Rect{int(x0), int(y0), int(x1), int(y1)});
    }
    pen += g.advance;
  }
  return int(pen - x);
}

// One line of DrawText, with the characters that '&' marked.
struct Line {
  std::string text;
  std::vector<int> marked;
  int width = 0;
};

// Splits text into lines: at line feeds unless single, and where words no longer
// fit when breaking. '&' marks the next character unless prefixes are off.
std::vector<Line> lay_out(Face* f, const char* text, int len, UINT format, int width) {
  std::vector<Line> lines(1);
  bool prefix = !(format & DT_NOPREFIX), single = format & DT_SINGLELINE,
       wrap = (format & DT_WORDBREAK) && !single;
  std::string chars;
  std::vector<bool> marks;
  auto flush = [&] {
    size_t i = 0;
    do {
      // The longest piece that fits: up to the last space that keeps it narrow
      // enough, or, for one long word, as many characters as fit (at least one).
      size_t end = chars.size();
      if (wrap) {
        int w = 0;
        size_t last_space = std::string::npos, j = i;
        for (; j < chars.size(); ++j) {
          if (chars[j] == ' ') last_space = j;
          int a = run_width(f, &chars[j], 1);
          if (w + a > width && chars[j] != ' ' && j > i) break;
          w += a;
        }
        if (j < chars.size()) end = last_space != std::string::npos && last_space > i ? last_space : j;
      }
      Line& line = lines.back();
      size_t stop = end;
      while (wrap && stop > i && chars[stop - 1] == ' ') --stop;
      line.text.assign(chars, i, stop - i);
      for (size_t k = i; k < stop; ++k)
        if (marks[k]) line.marked.push_back(int(k - i));
      line.width = run_width(f, line.text.data(), int(line.text.size()));
      i = end;
      while (wrap && i < chars.size() && chars[i] == ' ') ++i;
      if (i < chars.size()) lines.emplace_back();
    } while (i < chars.size());
    chars.clear();
    marks.clear();
  };
  for (int i = 0; i < len; ++i) {
    char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      if (single) continue;
      if (ch == '\r' && i + 1 < len && text[i + 1] == '\n') ++i;
      flush();
      lines.emplace_back();
      continue;
    }
    bool mark = false;
    if (prefix && ch == '&') {
      if (++i >= len) break;
      ch = text[i];
      mark = ch != '&';
    }
    chars.push_back(ch);
    marks.push_back(mark);
  }
  flush();
  return lines;
}

}  // namespace

void set_system_font_dpi(int dpi) {
  pixel_size() = std::clamp((kPixelSize * std::clamp(dpi, 24, 960) + 48) / 96, 6, 100);
}

int system_font_scale(int pixels) { return pixels * pixel_size() / kPixelSize; }

FontMetrics system_font_metrics(bool bold) {
  if (Face* f = face_of(bold)) return f->metrics;
  return FontMetrics{6, 13, 10, 6 * 64};  // no font: still a usable layout
}

}  // namespace qvo::gdi

using namespace qvo;
using namespace qvo::gdi;

BOOL TextOut(HDC hdc, int x, int y, LPCSTR text, int len) {
  DC* dc = dc_get(hdc);
  Canvas c;
  if (!dc || (!text && len > 0) || !canvas_of(*dc, &c)) return FALSE;
  Face* f = face_of(dc->bold);
  if (!f) return FALSE;
  if (len <= 0) return TRUE;
  int64_t bx = int64_t(x) + c.dx, by = int64_t(y) + c.dy;
  if (dc->bk_mode == OPAQUE)
    fill_pixels(c, to_buffer(c, x, y, int64_t(x) + run_width(f, text, len), int64_t(y) + f->metrics.height),
                resolve(*dc, dc->bk));
  drv::Rect box;
  draw_run(c, *f, bx, by, text, len, resolve(*dc, dc->text), c.clip, &box);
  c.touched(box);
  return TRUE;
}

DWORD GetTextExtent(HDC hdc, LPCSTR text, int len) {
  DC* dc = dc_get(hdc);
  if (!dc || (!text && len > 0)) return 0;
  Face* f = face_of(dc->bold);
  int w = len > 0 ? run_width(f, text, len) : 0;
  return DWORD(MAKELONG(WORD(w), WORD(system_font_metrics(dc->bold).height)));
}

int DrawText(HDC hdc, LPCSTR text, int len, RECT* r, UINT format) {
  DC* dc = dc_get(hdc);
  if (!dc || !r || !text) return 0;
  if (len < 0) len = int(std::strlen(text));
  Face* f = face_of(dc->bold);
  int height = system_font_metrics(dc->bold).height;
  std::vector<Line> lines = lay_out(f, text, len, format, r->right - r->left);
  int total = height * int(lines.size());
  if (format & DT_CALCRECT) {
    int widest = 0;
    for (const Line& l : lines) widest = std::max(widest, l.width);
    r->right = r->left + widest;
    r->bottom = r->top + total;
    return total;
  }
  Canvas c;
  if (!f || !canvas_of(*dc, &c)) return total;
  int64_t y = r->top;
  if ((format & DT_SINGLELINE) && (format & DT_VCENTER))
    y = r->top + (int64_t(r->bottom) - r->top - height) / 2;
  drv::Rect limit = to_buffer(c, r->left, r->top, r->right, r->bottom);
  uint32_t color = resolve(*dc, dc->text), bk = resolve(*dc, dc->bk);
  drv::Rect box;
  for (const Line& l : lines) {
    int64_t x = r->left;
    if (format & DT_CENTER) x = r->left + (int64_t(r->right) - r->left - l.width) / 2;
    if (format & DT_RIGHT) x = int64_t(r->right) - l.width;
    if (dc->bk_mode == OPAQUE) {
      drv::Rect cell = intersect(to_buffer(c, x, y, x + l.width, y + height), limit);
      if (!cell.empty()) {
        for (int py = cell.top; py < cell.bottom; ++py)
          std::fill(c.row(py) + cell.left, c.row(py) + cell.right, bk);
        box = unite(box, cell);
      }
    }
    draw_run(c, *f, x + c.dx, y + c.dy, l.text.data(), int(l.text.size()), color, limit, &box);
    for (int k : l.marked) {
      int64_t ux = x + run_width(f, l.text.data(), k);
      int64_t uy = y + f->metrics.ascent + f->underline;
      drv::Rect u = intersect(to_buffer(c, ux, uy, ux + run_width(f, &l.text[size_t(k)], 1), uy + 1), limit);
      if (u.empty()) continue;
      std::fill(c.row(u.top) + u.left, c.row(u.top) + u.right, color);
      box = unite(box, u);
    }
    y += height;
  }
  c.touched(box);
  return total;
}
