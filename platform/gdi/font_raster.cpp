// The system font from the system: DejaVu Sans found through fontconfig and
// rendered by FreeType, antialiased, for all 256 codes at once. Both libraries
// are loaded only here, when the glyph cache cannot answer: they and the font
// files cost a program more to start and to hold than everything else it draws.
#include <dlfcn.h>  // dladdr
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_SYNTHESIS_H

#include <algorithm>
#include <cstring>
#include <string>

#include "gdi/fonts.h"
#include "kernel/library.h"

namespace qvo::gdi {
namespace {

// 10 pixels of DejaVu Sans make a 13-pixel line, 6 pixels to the average
// character: the metrics of a dialog font at 96 dpi.
constexpr int kPixelSize = 10;

// clang-format off
#define QVO_FONTCONFIG(X)                                                                \
  X(FcInitLoadConfigAndFonts) X(FcConfigDestroy) X(FcNameParse) X(FcPatternAddInteger) \
  X(FcConfigSubstitute) X(FcDefaultSubstitute) X(FcFontMatch) X(FcPatternGetString)    \
  X(FcPatternGetInteger) X(FcPatternDestroy)
#define QVO_FREETYPE(X)                                                                  \
  X(FT_Init_FreeType) X(FT_Done_FreeType) X(FT_New_Face) X(FT_Done_Face)                 \
  X(FT_Set_Pixel_Sizes) X(FT_MulFix) X(FT_Load_Char) X(FT_GlyphSlot_Embolden)           \
  X(FT_Render_Glyph)
// clang-format on

// The functions we call, looked up in the libraries; the headers give their types.
struct Api {
#define QVO_MEMBER(f) decltype(&::f) f = nullptr;
  QVO_FONTCONFIG(QVO_MEMBER)
  QVO_FREETYPE(QVO_MEMBER)
#undef QVO_MEMBER
  std::string fontconfig_file, freetype_file;  // where the loader found them
  bool ok = false;
};

// The file a loaded library came from, as the loader found it.
std::string file_of(void* symbol) {
  Dl_info info;
  return symbol && dladdr(symbol, &info) && info.dli_fname ? info.dli_fname : "";
}

// Loaded once per process and kept: a second load costs nothing, and fontconfig
// keeps state of its own that must outlive its last call.
const Api* api() {
  static const Api loaded = [] {
    Api a;
    void* fc = open_library("libfontconfig.so.1");
    void* ft = open_library("libfreetype.so.6");
    bool all = true;
#define QVO_FC(f) all = find_function(fc, #f, a.f) && all;
#define QVO_FT(f) all = find_function(ft, #f, a.f) && all;
    QVO_FONTCONFIG(QVO_FC)
    QVO_FREETYPE(QVO_FT)
#undef QVO_FC
#undef QVO_FT
    a.fontconfig_file = file_of(reinterpret_cast<void*>(a.FcFontMatch));
    a.freetype_file = file_of(reinterpret_cast<void*>(a.FT_Init_FreeType));
    a.ok = all;
    return a;
  }();
  return loaded.ok ? &loaded : nullptr;
}

// The Windows-1252 code points of bytes 0x80 to 0x9F; the rest is Latin-1.
constexpr uint16_t kCp1252[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                  0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
uint32_t code_point(uint8_t c) { return c >= 0x80 && c < 0xA0 ? kCp1252[c - 0x80] : c; }

std::string find_file(const Api& fc, FcConfig* cfg, bool bold, bool* is_bold) {
  std::string file;
  FcPattern* p = fc.FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans"));
  if (!p) return file;
  fc.FcPatternAddInteger(p, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
  fc.FcPatternAddInteger(p, FC_SLANT, FC_SLANT_ROMAN);
  fc.FcConfigSubstitute(cfg, p, FcMatchPattern);
  fc.FcDefaultSubstitute(p);
  FcResult result;
  if (FcPattern* m = fc.FcFontMatch(cfg, p, &result)) {
    FcChar8* path = nullptr;
    int weight = FC_WEIGHT_REGULAR;
    if (fc.FcPatternGetString(m, FC_FILE, 0, &path) == FcResultMatch)
      file = reinterpret_cast<const char*>(path);
    fc.FcPatternGetInteger(m, FC_WEIGHT, 0, &weight);
    *is_bold = weight >= FC_WEIGHT_DEMIBOLD;
    fc.FcPatternDestroy(m);
  }
  fc.FcPatternDestroy(p);
  return file;
}

// One face being rendered: its glyphs are made on first use at the size set.
struct Raster {
  const Api& ft;
  FT_Face face = nullptr;
  Face* f = nullptr;
  std::array<bool, 256> ready{};
};

const Glyph& glyph(Raster& r, uint8_t c) {
  Glyph& g = r.f->glyphs[c];
  if (r.ready[c]) return g;
  r.ready[c] = true;
  const Api& ft = r.ft;
  if (ft.FT_Load_Char(r.face, code_point(c), FT_LOAD_DEFAULT) != 0) return g;
  FT_GlyphSlot slot = r.face->glyph;
  if (r.f->embolden) ft.FT_GlyphSlot_Embolden(slot);
  g.advance = int((slot->advance.x + 32) >> 6);
  if (ft.FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return g;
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

bool size_face(Raster& r, int pixels) {
  Face* f = r.f;
  if (!f->sample96 && pixels != kPixelSize && !size_face(r, kPixelSize)) return false;
  if (r.ft.FT_Set_Pixel_Sizes(r.face, 0, pixels) != 0) return false;
  f->glyphs = {};
  r.ready = {};
  const FT_Size_Metrics& m = r.face->size->metrics;
  f->metrics.ascent = int((m.ascender + 63) >> 6);
  f->metrics.height = f->metrics.ascent + int((-m.descender + 63) >> 6);
  if (FT_IS_SCALABLE(r.face)) {
    long pos = r.ft.FT_MulFix(-r.face->underline_position, m.y_scale);
    f->underline = std::max(1, int((pos + 32) >> 6));
  }
  int sum = 0;
  for (uint8_t c = 'A'; c <= 'Z'; ++c) sum += glyph(r, c).advance + glyph(r, uint8_t(c + 32)).advance;
  f->metrics.avg_char_width = (sum / 26 + 1) / 2;
  // Hinted text does not grow in step with its rounded average: dialog units grow
  // as much as text does, or its spaces, so that what fitted at 96 dpi fits.
  int sample = 0, space = glyph(r, ' ').advance;
  for (uint8_t c = ' '; c <= '~'; ++c) sample += glyph(r, c).advance;
  if (pixels == kPixelSize) f->sample96 = sample, f->space96 = space, f->avg96 = f->metrics.avg_char_width;
  int64_t grow = f->sample96 ? int64_t(sample) * 4096 / f->sample96 : 4096;
  if (f->space96) grow = std::max<int64_t>(grow, int64_t(space) * 4096 / f->space96);
  f->metrics.base_x64 = int(f->avg96 * grow / 64);
  return true;
}

// The face in file at the size, with every glyph rendered.
bool open_face(const Api& ft, FT_Library lib, const std::string& file, bool embolden, int pixels, Face* f) {
  Raster r{ft};
  if (file.empty() || ft.FT_New_Face(lib, file.c_str(), 0, &r.face) != 0) return false;
  *f = Face{};
  f->embolden = embolden;
  r.f = f;
  bool ok = size_face(r, pixels);
  for (int c = 0; ok && c < 256; ++c) glyph(r, uint8_t(c));
  ft.FT_Done_Face(r.face);
  return ok;
}

int rasterized = 0;

}  // namespace

int rasterizations() { return rasterized; }

bool rasterize_system_font(int pixels, FontSet* out) {
  const Api* a = api();
  if (!a) return false;
  ++rasterized;
  FontSet set;
  set.pixels = pixels;
  // Before fontconfig reads them: a change while it does makes the next start
  // see a stale cache, never a current one that is wrong.
  set.config = font_cache::config_stamps();
  FT_Library lib = nullptr;
  FcConfig* cfg = a->FcInitLoadConfigAndFonts();
  if (!cfg || a->FT_Init_FreeType(&lib) != 0) {
    if (cfg) a->FcConfigDestroy(cfg);
    return false;
  }
  bool bold_regular = false, bold_bold = false;
  std::string regular = find_file(*a, cfg, false, &bold_regular);
  std::string bold = find_file(*a, cfg, true, &bold_bold);
  a->FcConfigDestroy(cfg);
  if (!bold_bold) bold = regular;
  // The font files and their folders, read before FreeType reads them; the libraries.
  for (const std::string& file :
       {regular, bold, regular.substr(0, regular.rfind('/') + 1), bold.substr(0, bold.rfind('/') + 1),
        a->fontconfig_file, a->freetype_file}) {
    bool known =
        std::any_of(set.resolved.begin(), set.resolved.end(), [&](const Stamp& s) { return s.path == file; });
    if (!file.empty() && !known) set.resolved.push_back(stamp_of(file));
  }
  bool ok = open_face(*a, lib, regular, false, pixels, &set.faces[0]);
  if (ok) set.has_bold = open_face(*a, lib, bold, !bold_bold, pixels, &set.faces[1]);
  a->FT_Done_FreeType(lib);
  if (!ok) return false;
  if (!set.has_bold) set.faces[1] = Face{};
  *out = std::move(set);
  return true;
}

}  // namespace qvo::gdi
