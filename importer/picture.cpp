#include "importer/picture.h"

#include <dlfcn.h>
#include <libimagequant.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <vips/vips8>

namespace qvoimport {

namespace {

// What the decoder said in passing (a damaged stretch of a JPEG, say) while one picture was read.
struct Warnings {
  std::mutex mutex;
  std::string first;
};
Warnings* g_warnings = nullptr;

void on_vips_warning(const gchar*, GLogLevelFlags, const gchar* message, gpointer) {
  if (!g_warnings || !message) return;
  std::lock_guard lock(g_warnings->mutex);
  if (g_warnings->first.empty()) g_warnings->first = message;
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
  return text.empty() ? "the picture library gave no reason" : text;
}

[[noreturn]] void fail_from_vips(const vips::VError& e) {
  std::string why = tidy(e.what());
  vips_error_clear();
  if (why.find("not a known file format") != std::string::npos) why = "not a picture format that can be read";
  throw PictureError(why);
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

// The decoded picture as 8-bit sRGB, three bands, transparency flattened.
vips::VImage scaled(const std::string& path, Size fit) {
  using vips::VImage;
  // The header alone says whether a colour profile must be applied.
  VImage head = VImage::new_from_file(path.c_str());
  bool tagged = head.get_typeof(VIPS_META_ICC_NAME) != 0;

  auto options = VImage::option()
                     ->set("height", fit.height)
                     ->set("size", VIPS_SIZE_DOWN)
                     ->set("fail_on", VIPS_FAIL_ON_ERROR);
  // Untagged pictures are taken as sRGB already; a round trip through a profile would shift them.
  if (tagged) options->set("export_profile", "srgb");
  VImage image = VImage::thumbnail(path.c_str(), fit.width, options);

  if (image.interpretation() != VIPS_INTERPRETATION_sRGB) {
    image = image.colourspace(VIPS_INTERPRETATION_sRGB);
  }
  if (image.has_alpha()) image = image.flatten(VImage::option()->set("background", std::vector<double>{0}));
  if (image.bands() > 3) image = image.extract_band(0, VImage::option()->set("n", 3));
  if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
  return image;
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

PictureLibraries::PictureLibraries(const char* argv0) {
  if (VIPS_INIT(argv0) != 0) throw PictureError("the picture library did not start");
  // Each picture is read once: a cache would only hold memory.
  vips_cache_set_max(0);
  // One worker: with several, libvips 8.14 can lose a decoder's error and hand back a
  // damaged picture as if whole. JPEG decoding is one thread's work anyway.
  vips_concurrency_set(1);
  // libimagequant's OpenMP, where it has it, starts a thread a core: on a machine busy with
  // other work they wait on each other far longer than they help. A few gain most of it.
  if (auto set_threads = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "omp_set_num_threads")))
    set_threads(int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u)));
  g_log_set_handler("VIPS", GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE), on_vips_warning,
                    nullptr);
}

PictureLibraries::~PictureLibraries() { vips_shutdown(); }

IndexedPicture make_photo(const std::string& path, Size fit, Progress& progress) {
  check_readable(path);
  Warnings warnings;
  g_warnings = &warnings;
  struct Reset {
    ~Reset() { g_warnings = nullptr; }
  } reset;

  IndexedPicture out;
  std::unique_ptr<uint8_t, decltype(&g_free)> rgb(nullptr, g_free);
  try {
    vips::VImage image = scaled(path, fit);
    vips_image_set_progress(image.get_image(), TRUE);
    g_signal_connect(image.get_image(), "eval", G_CALLBACK(on_eval), &progress);
    size_t bytes = 0;
    rgb.reset(static_cast<uint8_t*>(image.write_to_memory(&bytes)));
    out.width = image.width();
    out.height = image.height();
    if (!rgb || bytes != size_t(out.width) * size_t(out.height) * 3) throw PictureError("out of memory");
  } catch (const vips::VError& e) {
    fail_from_vips(e);
  }
  quantise(rgb.get(), out, progress);
  {
    std::lock_guard lock(warnings.mutex);
    out.note = warnings.first.empty() ? "" : tidy(warnings.first);
  }
  return out;
}

}  // namespace qvoimport
