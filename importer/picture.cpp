#include "importer/picture.h"

#include <dlfcn.h>
#include <libimagequant.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <vips/vips8>

#include "importer/bmp_in.h"
#include "importer/fit.h"

namespace qvoimport {

namespace {

// What the libraries said in passing (a damaged stretch of a JPEG, say) while one
// picture was read; outside a picture, said at once.
struct Warnings {
  std::mutex mutex;
  std::string first;
};
Warnings* g_warnings = nullptr;
std::mutex g_warnings_mutex;

std::string tidy(std::string text);

void on_library_message(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (!message) return;
  if (level & (G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL)) {
    // GLib ends the process after this: most often an allocation the memory cap refused.
    std::fprintf(stderr, "qvoimport: the picture library failed (%s: %s)\n", domain ? domain : "GLib",
                 message);
    return;
  }
  if (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) return;  // progress talk, not for users
  std::lock_guard guard(g_warnings_mutex);
  if (g_warnings) {
    std::lock_guard lock(g_warnings->mutex);
    if (g_warnings->first.empty()) g_warnings->first = message;
    return;
  }
  std::fprintf(stderr, "qvoimport: the picture library warned: %s\n", tidy(message).c_str());
}

// GLib's structured messages (GObject's among them) go by way of a writer, not the handlers.
GLogWriterOutput on_structured_message(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
  const char *domain = nullptr, *message = nullptr;
  for (gsize i = 0; i < n; ++i) {
    if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0)
      domain = static_cast<const char*>(fields[i].value);
    if (std::strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0)
      message = static_cast<const char*>(fields[i].value);
  }
  on_library_message(domain, level, message, nullptr);
  return G_LOG_WRITER_HANDLED;
}

// "VipsJpeg: Premature end of input file\n..." becomes "premature end of input file".
std::string tidy(std::string text) {
  if (size_t nl = text.find('\n'); nl != std::string::npos) text.erase(nl);
  // The name of the part of libvips that speaks ("VipsJpeg: ", "heifload: ") means nothing to a user.
  if (size_t colon = text.find(": "); colon != std::string::npos && text.find(' ') > colon)
    text.erase(0, colon + 2);
  while (!text.empty() && (text.back() == ' ' || text.back() == '.')) text.pop_back();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z'))
    text[0] = char(text[0] - 'A' + 'a');
  return text;
}

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The kinds of file whose loaders are left out, by the loader's name.
const char* blocked_kind(const std::string& text) {
  static const struct {
    const char* loader;
    const char* kind;
  } kinds[] = {{"svgload", "an SVG drawing"},
               {"pdfload", "a PDF document"},
               {"matload", "a MATLAB file"},
               {"fitsload", "a FITS file"},
               {"openslideload", "a slide scan"},
               {"magickload", "a kind of file only ImageMagick reads"},
               {"vipsload", "a libvips file"},
               {"ppmload", "a PPM file"},
               {"analyzeload", "an Analyze file"},
               {"radload", "a Radiance file"},
               {"csvload", "a table"},
               {"matrixload", "a matrix"},
               {"rawload", "a raw file"}};
  for (const auto& k : kinds)
    if (text.starts_with(k.loader)) return k.kind;
  return "a kind of file";
}

// The library's error said in our words; its own text follows as a detail.
std::string in_our_words(const std::string& library) {
  const std::string detail = tidy(library);
  auto with_detail = [&](std::string words) {
    return detail.empty() ? words : words + " (the picture library: " + detail + ")";
  };
  if (has(library, "not a known file format")) return "not a picture format that can be read";
  if (has(library, "operation is blocked"))
    return std::string(blocked_kind(library)) + ", which qvoimport does not read";
  if (has(library, "memory") || has(library, "Insufficient") || has(library, "too large"))
    return with_detail("not enough memory to read it");
  if (has(library, "remature end") || has(library, "runcated") || has(library, "nexpected end") ||
      has(library, "end of file") || has(library, "read error") || has(library, "EOF"))
    return with_detail("cut short");
  return detail.empty() ? "the picture library could not read it" : "damaged: " + detail;
}

[[noreturn]] void fail_from_vips(const vips::VError& e) {
  std::string why = in_our_words(e.what());
  vips_error_clear();
  throw PictureError(why);
}

// A warning the decoder got past, in our words.
std::string warning_in_our_words(const std::string& library) {
  const std::string detail = tidy(library);
  if (has(library, "nclx")) return "its colour description is not used (the picture library: " + detail + ")";
  if (has(library, "orrupt") || has(library, "remature") || has(library, "runcated") ||
      has(library, "xtraneous"))
    return "damaged: part of it may be missing or grey (the picture library: " + detail + ")";
  return "the picture library warned: " + detail;
}

// Before the library tries: a clearer word for the common mistakes.
void check_readable(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    throw PictureError(errno == ENOENT ? "no such file" : std::strerror(errno));
  if (S_ISDIR(st.st_mode)) throw PictureError("a folder, not a picture");
  if (!S_ISREG(st.st_mode)) throw PictureError("not a regular file");
  if (access(path.c_str(), R_OK) != 0) throw PictureError(std::strerror(errno));
}

void on_eval(VipsImage*, VipsProgress* p, gpointer user) {
  // Decoding and scaling are most of the work; the palette and the file take the rest.
  static_cast<Progress*>(user)->report(p->percent / 100.0 * 0.8, "reading and scaling");
}

int on_quantise(float percent, void* user) {
  static_cast<Progress*>(user)->report(0.8 + percent / 100.0 * 0.2, "choosing 256 colours");
  return 1;  // go on
}

// A PNG's compressed text chunks are inflated whole while its header is read, and
// nothing here uses them: a PNG that has them is read from a copy without them.
// Empty when the file has none.
std::vector<char> png_without_compressed_text(const std::string& path) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::vector<char> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t head[8];
  bool png = std::fread(head, 1, 8, f) == 8 && std::memcmp(head, kSignature, 8) == 0;
  // Only the chunk headers are read to find out.
  bool any = false;
  for (uint8_t c[8]; png && !any && std::fread(c, 1, 8, f) == 8;) {
    uint32_t length = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
    any = std::memcmp(c + 4, "zTXt", 4) == 0 || std::memcmp(c + 4, "iTXt", 4) == 0;
    if (std::memcmp(c + 4, "IEND", 4) == 0 || std::fseek(f, long(length) + 4, SEEK_CUR) != 0) break;
  }
  if (any && std::fseek(f, 0, SEEK_END) == 0) {
    long size = std::ftell(f);
    std::vector<char> all(size > 0 ? size_t(size) : 0);
    std::rewind(f);
    if (std::fread(all.data(), 1, all.size(), f) == all.size()) {
      out.assign(all.begin(), all.begin() + 8);
      for (size_t at = 8; at + 12 <= all.size();) {
        const auto* c = reinterpret_cast<const uint8_t*>(all.data() + at);
        size_t length = uint32_t(c[0]) << 24 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 8 | c[3];
        size_t next = std::min(all.size(), at + 12 + length);
        if (std::memcmp(c + 4, "zTXt", 4) != 0 && std::memcmp(c + 4, "iTXt", 4) != 0)
          out.insert(out.end(), all.begin() + long(at), all.begin() + long(next));
        at = next;
      }
    }
  }
  std::fclose(f);
  return out;
}

// The decoded picture as 8-bit sRGB, three bands, transparency flattened.
vips::VImage to_srgb(vips::VImage image) {
  if (image.interpretation() != VIPS_INTERPRETATION_sRGB) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.has_alpha())
    image = image.flatten(vips::VImage::option()->set("background", std::vector<double>{0}));
  if (image.bands() > 3) image = image.extract_band(0, vips::VImage::option()->set("n", 3));
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
}

// The picture, upright, as a photo of the size the request gives it. Any memory the
// pipeline reads from stays in keep until the pixels are out.
vips::VImage scaled(const std::string& path, const Request& request, std::vector<char>& keep,
                    BmpPicture& bmp) {
  using vips::VImage;
  auto force = [](Size s) { return VImage::option()->set("height", s.height)->set("size", VIPS_SIZE_FORCE); };
  if (looks_like_bmp(path)) {
    Size photo = fit_photo(bmp_size(path, request.megapixels), request.box, request.max_seconds);
    bmp = read_bmp(path, request.megapixels, photo);
    VImage image = VImage::new_from_memory(bmp.pixels.data(), bmp.pixels.size(), bmp.width, bmp.height,
                                           bmp.bands, VIPS_FORMAT_UCHAR);
    image = image.copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
    if (photo.width == bmp.width && photo.height == bmp.height) return to_srgb(image);
    return to_srgb(image.thumbnail_image(photo.width, force(photo)));
  }

  keep = png_without_compressed_text(path);
  // The header alone: the size, the orientation, whether a colour profile must be applied.
  VImage head = keep.empty() ? VImage::new_from_file(path.c_str())
                             : VImage::new_from_buffer(keep.data(), keep.size(), "");
  Size picture{head.width(), head.height()};
  check_pixels(picture, request.megapixels);
  if (head.get_typeof(VIPS_META_ORIENTATION) != 0) {
    int orientation = head.get_int(VIPS_META_ORIENTATION);
    if (orientation >= 5 && orientation <= 8) std::swap(picture.width, picture.height);
  }
  bool tagged = head.get_typeof(VIPS_META_ICC_NAME) != 0;
  Size photo = fit_photo(picture, request.box, request.max_seconds);

  auto options = force(photo)->set("fail_on", VIPS_FAIL_ON_ERROR);
  // Untagged pictures are taken as sRGB already; a round trip through a profile would shift them.
  if (tagged) options->set("export_profile", "srgb");
  if (keep.empty()) return to_srgb(VImage::thumbnail(path.c_str(), photo.width, options));
  VipsBlob* blob = vips_blob_new(nullptr, keep.data(), keep.size());
  struct Unref {
    VipsBlob* blob;
    ~Unref() { vips_area_unref(VIPS_AREA(blob)); }
  } unref{blob};
  return to_srgb(VImage::thumbnail_buffer(blob, photo.width, options));
}

#if defined(__SANITIZE_ADDRESS__)
#define QVO_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define QVO_SANITIZED 1
#endif
#endif

// A cap on the program's data, so that a picture that slips past the size check makes the
// run fail rather than the machine swap: a picture at the limit decoded at 16 bits with
// alpha, twice over, and a gigabyte for the rest. Sanitizers reserve far more for themselves.
void limit_memory(double megapixels) {
#ifndef QVO_SANITIZED
  const double bytes = (1024.0 + megapixels * 16) * 1024 * 1024;
  struct rlimit r;
  if (getrlimit(RLIMIT_DATA, &r) != 0) return;
  rlim_t cap = bytes >= double(RLIM_INFINITY) ? RLIM_INFINITY : rlim_t(bytes);
  if (r.rlim_max != RLIM_INFINITY && cap > r.rlim_max) cap = r.rlim_max;
  if (r.rlim_cur == RLIM_INFINITY || r.rlim_cur > cap) {
    r.rlim_cur = cap;
    setrlimit(RLIMIT_DATA, &r);
  }
#else
  (void)megapixels;
#endif
}

template <class T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p) Destroy(p);
  }
};
using Attr = std::unique_ptr<liq_attr, Deleter<liq_attr, liq_attr_destroy>>;
using Image = std::unique_ptr<liq_image, Deleter<liq_image, liq_image_destroy>>;
using Histogram = std::unique_ptr<liq_histogram, Deleter<liq_histogram, liq_histogram_destroy>>;
using Result = std::unique_ptr<liq_result, Deleter<liq_result, liq_result_destroy>>;

// The palette is chosen from about this many pixels, every k-th of every k-th row:
// as good a palette for a photo as from all of them, in a fraction of the time.
constexpr size_t kPalettePixels = 120000;

void quantise(const uint8_t* rgb, IndexedPicture& out, Progress& progress) {
  const size_t width = size_t(out.width), height = size_t(out.height);
  std::vector<liq_color> full(width * height);
  for (size_t i = 0; i < full.size(); ++i)
    full[i] = liq_color{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2], 255};
  size_t step = 1;
  while (((width + step - 1) / step) * ((height + step - 1) / step) > kPalettePixels) ++step;
  std::vector<liq_color> sample;
  if (step > 1) {
    sample.reserve(((width + step - 1) / step) * ((height + step - 1) / step));
    for (size_t y = 0; y < height; y += step)
      for (size_t x = 0; x < width; x += step) sample.push_back(full[y * width + x]);
  }

  Attr attr(liq_attr_create());
  if (!attr) throw PictureError("out of memory");
  liq_set_max_colors(attr.get(), 256);
  liq_attr_set_progress_callback(attr.get(), on_quantise, &progress);
  Image image(liq_image_create_rgba(attr.get(), full.data(), out.width, out.height, 0));
  Image small(step > 1 ? liq_image_create_rgba(attr.get(), sample.data(), int((width + step - 1) / step),
                                               int((height + step - 1) / step), 0)
                       : nullptr);
  Histogram histogram(liq_histogram_create(attr.get()));
  if (!image || (step > 1 && !small) || !histogram) throw PictureError("out of memory");
  if (liq_histogram_add_image(histogram.get(), attr.get(), small ? small.get() : image.get()) != LIQ_OK)
    throw PictureError("no palette could be made");
  liq_result* raw = nullptr;
  if (liq_histogram_quantize(histogram.get(), attr.get(), &raw) != LIQ_OK)
    throw PictureError("no palette could be made");
  Result result(raw);
  liq_set_dithering_level(result.get(), 1.0f);
  out.pixels.resize(width * height);
  if (liq_write_remapped_image(result.get(), image.get(), out.pixels.data(), out.pixels.size()) != LIQ_OK)
    throw PictureError("the colours could not be mapped");
  const liq_palette* palette = liq_get_palette(result.get());
  out.colours = int(palette->count);
  for (int i = 0; i < out.colours; ++i)
    out.palette[size_t(i)] = Rgb{palette->entries[i].r, palette->entries[i].g, palette->entries[i].b};
}

}  // namespace

PictureLibraries::PictureLibraries(const char* argv0, double megapixels) {
  // libjpeg holds a progressive JPEG's coefficients whole: 2 bytes a pixel and colour.
  // It reads this cap, in megabytes, each time it starts on a picture.
  char jpeg_cap[32];
  std::snprintf(jpeg_cap, sizeof jpeg_cap, "%.0fm", std::max(64.0, megapixels * 6));
  setenv("JPEGMEM", jpeg_cap, 1);
  limit_memory(megapixels);
  if (VIPS_INIT(argv0) != 0) throw PictureError("the picture library did not start");
  // Only the loaders libvips trusts with files from anywhere: no ImageMagick, PDF, SVG,
  // MATLAB, FITS, OpenSlide or its own format. BMP is read here.
  vips_block_untrusted_set(TRUE);
  // Each picture is read once: a cache would only hold memory.
  vips_cache_set_max(0);
  vips_cache_set_max_mem(0);
  // One worker: with several, libvips 8.14 can lose a decoder's error and hand back a
  // damaged picture as if whole. JPEG decoding is one thread's work anyway.
  vips_concurrency_set(1);
  // libimagequant's OpenMP, where it has it, starts a thread a core: on a machine busy with
  // other work they wait on each other far longer than they help. A few gain most of it.
  set_palette_threads(int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
  // Whatever the libraries say comes to the user in our words, never as GLib's raw lines.
  g_log_set_default_handler(on_library_message, nullptr);
  g_log_set_writer_func(on_structured_message, nullptr, nullptr);
  for (const char* domain : {"VIPS", "GLib", "GLib-GObject", "GLib-GIO"})
    g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL), on_library_message,
                      nullptr);
}

PictureLibraries::~PictureLibraries() { vips_shutdown(); }

void set_palette_threads(int n) {
  if (auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads")))
    set_threads(n);
}

IndexedPicture make_photo(const std::string& path, const Request& request, Progress& progress) {
  check_readable(path);
  Warnings warnings;
  {
    std::lock_guard guard(g_warnings_mutex);
    g_warnings = &warnings;
  }
  struct Reset {
    ~Reset() {
      std::lock_guard guard(g_warnings_mutex);
      g_warnings = nullptr;
    }
  } reset;

  IndexedPicture out;
  std::unique_ptr<uint8_t, decltype(&g_free)> rgb(nullptr, g_free);
  vips_error_clear();
  std::string passed;  // what the decoder got past, which libvips keeps in its error buffer
  try {
    std::vector<char> keep;
    BmpPicture bmp;
    vips::VImage image = scaled(path, request, keep, bmp);
    vips_image_set_progress(image.get_image(), TRUE);
    g_signal_connect(image.get_image(), "eval", G_CALLBACK(on_eval), &progress);
    size_t bytes = 0;
    rgb.reset(static_cast<uint8_t*>(image.write_to_memory(&bytes)));
    out.width = image.width();
    out.height = image.height();
    if (!rgb || bytes != size_t(out.width) * size_t(out.height) * 3)
      throw PictureError("not enough memory to read it");
    passed = vips_error_buffer();
    vips_error_clear();
  } catch (const vips::VError& e) {
    fail_from_vips(e);
  }
  quantise(rgb.get(), out, progress);
  {
    std::lock_guard lock(warnings.mutex);
    // libvips warns "read gave 1 warnings"; the warning itself is in the buffer.
    if (!passed.empty())
      out.note = warning_in_our_words(passed);
    else if (!warnings.first.empty())
      out.note = warning_in_our_words(warnings.first);
  }
  return out;
}

}  // namespace qvoimport
