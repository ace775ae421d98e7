// qvoimport: brings up to six pictures of any common format into the photo files
// qvopic1.bmp to qvopic6.bmp that qvosaver shows, and says what the saver will
// make of the photo files already there.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "importer/bmp_out.h"
#include "importer/check.h"
#include "importer/fit.h"
#include "importer/options.h"
#include "importer/parallel.h"
#include "importer/picture.h"
#include "importer/progress.h"
#include "importer/screen.h"

namespace {

// check_folder and remove_stale_temporaries count to 6 on their own, and the help and messages say
// six in words; a change here does not reach them.
constexpr int kPhotos = 6;  // the saver shows qvopic1.bmp to qvopic6.bmp
constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// Printed with fputs, not as a format, so a percent sign would need no doubling. The limits and
// defaults in it are written by hand and have to be kept in step with the code.
const char kHelp[] = R"(Usage: qvoimport [--size WxH] [--dissolve SECONDS] [--into DIR] PICTURE...
       qvoimport --check [DIR]

Turns up to six pictures into the photo files the qvosaver screen saver shows:
qvopic1.bmp to qvopic6.bmp in DIR (the current folder unless told), numbered
in the order given. A picture that cannot be read is named with the reason on
stderr and the next one takes its number, so the show has no gap; the run ends
with 1. Each picture is:
  - read as JPEG, PNG, WebP, TIFF, GIF, HEIF/AVIF (where libvips has the codec)
    or BMP of any kind; other kinds, such as SVG, PDF and the formats only
    ImageMagick reads, are not read, and nor is a picture of more than 250
    megapixels, which is refused from its header;
  - turned upright by its EXIF orientation, its colour profile applied to sRGB,
    transparent parts put on black;
  - scaled to the largest size that fits the screen, keeping its aspect ratio,
    whose dissolve in the saver takes at most 10 seconds (8 x 8 tiles, one a
    millisecond); never enlarged;
  - given 256 colours of its own (libimagequant, dithered) and written as an
    uncompressed 8-bit BMP stamped with the photo marker, so qvomod is not needed.
One line on stdout tells what each file holds: its size, its colours, how long
its dissolve takes and the picture it came from. A photo file is always either
the old one or the whole new one; a read-only one is left as it is and keeps
its number. Pictures beyond six are named as left out.

Options:
  -s, --size WxH   fit the photos inside W x H pixels (1 to 32767 each), with
                   no bound on the dissolve unless --dissolve is given too; by
                   default the output the saver covers: the Wayland
                   compositor's primary output, else the primary monitor of
                   the X display in DISPLAY (the whole X screen without RandR
                   monitors), else 1920x1080
      --dissolve SECONDS
                   make each photo small enough that its dissolve takes at most
                   SECONDS (above 0, up to 3600; default 10 without --size)
      --max-megapixels N
                   read pictures of up to N million pixels (default 250)
  -d, --into DIR   write the photo files into DIR, which must exist (default .)
      --check [DIR]
                   say for qvopic1.bmp to qvopic6.bmp in DIR (default .) whether
                   the saver will show it and, if not, why, and where the show
                   ends; uses the saver's own reader and never opens a display
  -h, --help       show this text and end
      --version    show the version and end
      --           the arguments that follow are pictures, even if they start
                   with a dash

Exit status:
  0  every picture was written (--check: the show will go through all six)
  1  a picture could not be read or written, or DIR is not a folder (--check:
     a photo will not be shown)
  2  the command line was wrong: an unknown option, a bad size, no picture
Leaving out pictures after the sixth does not change the exit status.

Environment:
  WAYLAND_DISPLAY  the Wayland compositor whose primary output gives the
                   default size
  DISPLAY          the X display whose monitor gives it without one

Examples:
  qvoimport ~/Pictures/holiday/*.jpg
  qvoimport --dissolve 5 --into ~/photos beach.heic cat.png
  qvoimport --size 1280x1024 beach.heic
  qvoimport --check ~/photos

The saver shows qvopic1.bmp to qvopic6.bmp from the folder it is started in;
its show ends at the first it cannot read. See qvoimport(1) and qvosaver(1).
)";

// For messages only; the writing functions take dir and name apart. "." gives qvopic1.bmp, while
// "photos" and "photos/" both give photos/qvopic1.bmp.
std::string display_name(const std::string& dir, const std::string& name) {
  return dir == "." ? name : (dir.ends_with('/') ? dir + name : dir + "/" + name);
}

// Two loops share next: the outer one walks the photo numbers, the inner one takes pictures until
// one is written under the current number. A picture that fails uses up its place in the list but
// not the number: of five pictures with the second unreadable, the first, third, fourth and fifth
// become photos 1 to 4.
int import(const qvoimport::Options& options, const char* argv0) {
  struct stat st;
  // Checked before the screen is asked for its size or a temporary is removed, so a wrong folder
  // ends the run with one message and nothing touched.
  if (stat(options.into.c_str(), &st) != 0) {
    std::fprintf(stderr, "qvoimport: %s: %s\n", options.into.c_str(), std::strerror(errno));
    return kFailed;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "qvoimport: %s: not a folder\n", options.into.c_str());
    return kFailed;
  }
  qvoimport::Request request;
  // The screen is asked only when no --size was given.
  request.box = options.size ? *options.size : qvoimport::default_size();
  request.max_seconds = qvoimport::dissolve_bound(options);
  request.megapixels = options.megapixels;
  // Set up before the first photo is written, so that a signal during any of the writes finds it
  // in place.
  qvoimport::remove_temporary_on_signals();
  qvoimport::remove_stale_temporaries(options.into);

  // Once set to kFailed it stays so, even if every later picture is written.
  int code = kOk;
  size_t next = 0;  // pictures before it are done with
  try {
    // Declared before conversions and therefore destroyed after it, on every way out of the block.
    // A PictureError thrown by either constructor belongs to no picture: it skips the loop and
    // ends the run in the last handler.
    qvoimport::PictureLibraries libraries(argv0, options.megapixels);
    qvoimport::Conversions conversions(options.pictures, request);
    // The photos are numbered densely: a picture that is not read leaves no gap, since
    // the show ends at the first photo it cannot load.
    for (int number = 1; number <= kPhotos && next < options.pictures.size(); ++number) {
      const std::string name = "qvopic" + std::to_string(number) + ".bmp";
      const std::string shown = display_name(options.into, name);
      // The number is passed over but next does not move, so the same picture tries the following
      // number: with qvopic2.bmp read-only, two good pictures become photos 1 and 3. The exit code
      // is not affected.
      if (qvoimport::is_read_only(options.into, name)) {
        std::fprintf(stderr, "qvoimport: %s is read-only: left as it is\n", shown.c_str());
        continue;
      }
      // The photo files still to be written, this one among them: as many pictures are read at once.
      size_t needed = 0;
      // Counted afresh for each number, from the current one up: at number 3 with only qvopic5.bmp
      // read-only, files 3, 4 and 6 give 3.
      for (int n = number; n <= kPhotos; ++n)
        needed += !qvoimport::is_read_only(options.into, "qvopic" + std::to_string(n) + ".bmp");
      bool written = false;
      while (!written && next < options.pictures.size()) {
        // next moves on before anything can throw, so a picture that fails is not tried again;
        // this is why take() below is given next - 1.
        const std::string& picture = options.pictures[next++];
        try {
          qvoimport::IndexedPicture photo;
          {
            // The worker told of the reading; the writing counts from here.
            photo = conversions.take(next - 1, needed);
            // The inner block ends the life of progress before the result lines are printed, while
            // photo, declared outside it, is still needed for them.
            qvoimport::Progress progress(picture);
            progress.report(0.99, "writing");
            qvoimport::write_replacing(options.into, name, qvoimport::encode_photo(photo));
          }
          // Reached only if neither take() nor write_replacing threw; otherwise the number stays
          // free for the next picture.
          written = true;
          if (!photo.note.empty())
            std::fprintf(stderr, "qvoimport: %s: %s\n", picture.c_str(), photo.note.c_str());
          const qvoimport::Size size{photo.width, photo.height};
          std::fprintf(stdout, "%s: %d x %d, %d %s, dissolves in %.3g s, from %s\n", shown.c_str(),
                       photo.width, photo.height, photo.colours, photo.colours == 1 ? "colour" : "colours",
                       qvoimport::dissolve_seconds(size), picture.c_str());
          // Into a pipe or a file stdout is buffered in full; the flush lets each line appear as
          // soon as its photo is in place.
          std::fflush(stdout);
        } catch (const qvoimport::PictureError& e) {
          std::fprintf(stderr, "qvoimport: %s: not read: %s\n", picture.c_str(), e.what());
          code = kFailed;
        } catch (const qvoimport::WriteError& e) {
          std::fprintf(stderr, "qvoimport: %s: %s; left as it was (picture %s)\n", shown.c_str(), e.what(),
                       picture.c_str());
          // When slot is false, as on a full disk, the loop goes on, since the next picture may
          // make a smaller file for the same name. When it is true the return also skips the
          // left-out messages at the end.
          code = kFailed;
          // A file that takes no picture would fail every one after; the show ends there anyway.
          if (e.slot) return code;
        } catch (const std::bad_alloc&) {
          // Caught for each picture, so one that needs too much memory costs only itself and the
          // next is tried under the same number.
          std::fprintf(stderr, "qvoimport: %s: not read: not enough memory to read it\n", picture.c_str());
          code = kFailed;
        }
      }
    }
  } catch (const qvoimport::PictureError& e) {
    std::fprintf(stderr, "qvoimport: %s\n", e.what());
    return kFailed;
  }
  // Pictures remain here only when the numbers ran out first: of eight good pictures with no file
  // read-only, next is 6 and the last two are named. code is left alone.
  for (size_t i = next; i < options.pictures.size(); ++i)
    std::fprintf(stderr, "qvoimport: %s: left out: the saver shows six photos\n",
                 options.pictures[i].c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  qvoimport::Options options;
  std::string error;
  // A wrong command line ends here with 2, before any folder or display is touched.
  if (!qvoimport::parse(argc, argv, options, error)) {
    std::fprintf(stderr, "qvoimport: %s\nTry 'qvoimport --help' for more.\n", error.c_str());
    return kUsage;
  }
  // Help, version and check return from the switch; only Import goes on past it. The display is
  // asked for in import() alone, so the other modes run without one.
  switch (options.mode) {
    case qvoimport::Options::Mode::Help:
      std::fputs(kHelp, stdout);
      return kOk;
    case qvoimport::Options::Mode::Version:
      std::printf("qvoimport (qvosaver) %s\n", QVO_VERSION);
      return kOk;
    case qvoimport::Options::Mode::Check:
      return qvoimport::check_folder(options.into, stdout, stderr);
    case qvoimport::Options::Mode::Import:
      break;
  }
  return import(options, argv[0]);
}
