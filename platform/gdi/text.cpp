// Text in the system font: DejaVu Sans through fontconfig and FreeType, at one
// pixel size, antialiased and blended over what is there. The fonts are opened
// on first use, so a program that writes nothing pays nothing.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "gdi/objects.h"
#include "kernel/runtime.h"

namespace qvo::gdi {
namespace {

// 10 pixels of DejaVu Sans make a 13-pixel line, 6 pixels to the average
// character: the metrics of a dialog font at 96 dpi.
constexpr int kPixelSize = 10;

struct Glyph {
  bool ready = false;
  int left = 0, top = 0, width = 0, rows = 0, advance = 0;
  std::vector<uint8_t> coverage;
};

struct Face {
  FT_Face face = nullptr;
  bool embolden = false;  // no bold file was found: thicken the regular one
  FontMetrics metrics;
  int underline = 1;                         // rows below the baseline
  int sample96 = 0, space96 = 0, avg96 = 0;  // ' ' to '~', a space, the letters' average at 96 dpi
  std::array<Glyph, 256> glyphs;
};

struct Fonts {
  FT_Library lib = nullptr;
  Face faces[2];  // regular, bold
  bool ok = false;
  int size = 0;  // the pixel size the faces are set to
  Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;
  ~Fonts() {
    for (Face& f : faces)
      if (f.face) FT_Done_Face(f.face);
    if (lib) FT_Done_FreeType(lib);
  }
};

// The Windows-1252 code points of bytes 0x80 to 0x9F; the rest is Latin-1.
constexpr uint16_t kCp1252[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                  0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
uint32_t code_point(uint8_t c) { return c >= 0x80 && c < 0xA0 ? kCp1252[c - 0x80] : c; }

std::string find_file(FcConfig* cfg, bool bold, bool* is_bold) {
  std::string file;
  FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans"));
  if (!p) return file;
  FcPatternAddInteger(p, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  FcPatternAddInteger(p, FC_SLANT, FC_SLANT_ROMAN);
  FcConfigSubstitute(cfg, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  FcResult result;
  if (FcPattern* m = FcFontMatch(cfg, p, &result)) {
    FcChar8* path = nullptr;
    int weight = FC_WEIGHT_REGULAR;
    if (FcPatternGetString(m, FC_FILE, 0, &path) == FcResultMatch) file = reinterpret_cast<const char*>(path);
    FcPatternGetInteger(m, FC_WEIGHT, 0, &weight);
    *is_bold = weight >= FC_WEIGHT_DEMIBOLD;
    FcPatternDestroy(m);
  }
  FcPatternDestroy(p);
  return file;
}

// The size follows the desktop's resolution (the driver tells it when the
// display opens): kPixelSize at 96 dpi.
struct Size {
  int pixels = kPixelSize;
};
int& pixel_size() { return runtime().get<Size>().pixels; }

const Glyph& glyph(Face& f, uint8_t c);

bool size_face(Face* f, int pixels) {
  if (!f->sample96 && pixels != kPixelSize && !size_face(f, kPixelSize)) return false;
  if (FT_Set_Pixel_Sizes(f->face, 0, pixels) != 0) return false;
  f->glyphs = {};
  const FT_Size_Metrics& m = f->face->size->metrics;
  f->metrics.ascent = int((m.ascender + 63) >> 6);
  f->metrics.height = f->metrics.ascent + int((-m.descender + 63) >> 6);
  if (FT_IS_SCALABLE(f->face)) {
    long pos = FT_MulFix(-f->face->underline_position, m.y_scale);
    f->underline = std::max(1, int((pos + 32) >> 6));
  }
  int sum = 0;
  for (uint8_t c = 'A'; c <= 'Z'; ++c) sum += glyph(*f, c).advance + glyph(*f, uint8_t(c + 32)).advance;
  f->metrics.avg_char_width = (sum / 26 + 1) / 2;
  // Hinted text does not grow in step with its rounded average: dialog units grow
  // as much as text does, or its spaces, so that what fitted at 96 dpi fits.
  int sample = 0, space = glyph(*f, ' ').advance;
  for (uint8_t c = ' '; c <= '~'; ++c) sample += glyph(*f, c).advance;
  if (pixels == kPixelSize) f->sample96 = sample, f->space96 = space, f->avg96 = f->metrics.avg_char_width;
  int64_t grow = f->sample96 ? int64_t(sample) * 4096 / f->sample96 : 4096;
  if (f->space96) grow = std::max<int64_t>(grow, int64_t(space) * 4096 / f->space96);
  f->metrics.base_x64 = int(f->avg96 * grow / 64);
  return true;
}

bool open_face(FT_Library lib, const std::string& file, bool embolden, Face* f) {
  if (file.empty() || FT_New_Face(lib, file.c_str(), 0, &f->face) != 0) return false;
  f->embolden = embolden;
  return size_face(f, pixel_size());
}

const Glyph& glyph(Face& f, uint8_t c) {
  Glyph& g = f.glyphs[c];
  if (g.ready) return g;
  g.ready = true;
  if (FT_Load_Char(f.face, code_point(c), FT_LOAD_DEFAULT) != 0) return g;
  FT_GlyphSlot slot = f.face->glyph;
  if (f.embolden) FT_GlyphSlot_Embolden(slot);
  g.advance = int((slot->advance.x + 32) >> 6);
  if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return g;
  const FT_Bitmap& b = slot->bitmap;
  g.left = slot->bitmap_left, g.top = slot->bitmap_top;
  g.width = int(b.width), g.rows = int(b.rows);
  g.coverage.resize(size_t(g.width) * size_t(g.rows));
  for (int y = 0; y < g.rows; ++y) {
    const uint8_t* src = b.buffer + ptrdiff_t(y) * b.pitch;
    if (b.pixel_mode == FT_PIXEL_MODE_GRAY) {
      std::memcpy(&g.coverage[size_t(y) * size_t(g.width)], src, size_t(g.width));
    } else {  // a bitmap strike: one bit a pixel
      for (int x = 0; x < g.width; ++x)
        g.coverage[size_t(y) * size_t(g.width) + size_t(x)] = (src[x >> 3] >> (7 - (x & 7))) & 1 ? 255 : 0;
    }
  }
  return g;
}

Fonts::Fonts() {
  FcConfig* cfg = FcInitLoadConfigAndFonts();
  if (!cfg || FT_Init_FreeType(&lib) != 0) {
    if (cfg) FcConfigDestroy(cfg);
    return;
  }
  bool bold_regular = false, bold_bold = false;
  std::string regular = find_file(cfg, false, &bold_regular);
  std::string bold = find_file(cfg, true, &bold_bold);
  FcConfigDestroy(cfg);
  ok = open_face(lib, regular, false, &faces[0]);
  if (ok && !open_face(lib, bold_bold ? bold : regular, !bold_bold, &faces[1])) faces[1] = Face{};
  size = pixel_size();
}

Fonts& fonts() {
  Fonts& f = runtime().get<Fonts>();
  if (f.ok && f.size != pixel_size()) {
    for (Face& face : f.faces)
      if (face.face) size_face(&face, pixel_size());
    f.size = pixel_size();
  }
  return f;
}

// The face a DC writes with; null when no font could be opened.
Face* face_of(bool bold) {
  Fonts& fs = fonts();
  if (!fs.ok) return nullptr;
  return bold && fs.faces[1].face ? &fs.faces[1] : &fs.faces[0];
}

int run_width(Face* f, const char* s, int n) {
  int w = 0;
  for (int i = 0; i < n; ++i)
    w += f ? glyph(*f, uint8_t(s[i])).advance : system_font_metrics().avg_char_width;
  return w;
}

// Writes a run whose cell's top-left corner is at buffer (x, y), inside limit.
// Returns the cell's width; box grows by what was touched.
int draw_run(const Canvas& c, Face& f, int64_t x, int64_t y, const char* s, int n, uint32_t color,
             const drv::Rect& limit, drv::Rect* box) {
  int64_t pen = x, base = y + f.metrics.ascent;
  for (int i = 0; i < n; ++i) {
    const Glyph& g = glyph(f, uint8_t(s[i]));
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
