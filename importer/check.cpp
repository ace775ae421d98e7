/*
 * Tries each of the six photo files with the saver's reader and prints a verdict for each, then a
 * closing line on where the show ends. The first failure sets stopped_at, which decides the later
 * verdicts, the closing line and the exit code.
 */
#include "importer/check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "photo/photofile.h"

namespace qvoimport {

int check_folder(const std::string& dir, FILE* out, FILE* err) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    std::fprintf(err, "qvoimport: %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    std::fprintf(err, "qvoimport: %s: not a folder\n", dir.c_str());
    return 1;
  }
  int stopped_at = 0;  // the show ends at the first photo it cannot load and starts again at the first
  std::string stop;    // why, in a line of its own
  for (int n = 1; n <= 6; ++n) {
    std::string name = "qvopic" + std::to_string(n) + ".bmp";
    std::string path = dir == "." ? name : dir + "/" + name;
    FILEINFO fi{};
    bool loaded = BitmapToPicture(&fi, path.c_str()) == 1;
    if (loaded) {
      // Only the figures in fi are needed from here on.
      GlobalFree(fi.picture);
      if (stopped_at) {
        std::fprintf(out, "%s: not shown: the show never gets past qvopic%d.bmp\n", name.c_str(), stopped_at);
      } else {
        std::fprintf(out, "%s: shown, %u x %u, %u bits per pixel\n", name.c_str(), unsigned(fi.width),
                     unsigned(fi.depth), unsigned(fi.bits));
      }
      continue;
    }
    const char* why = PhotoRefusal();
    std::fprintf(out, "%s: not shown: %s\n", name.c_str(), why ? why : "refused");
    // Only the first failure writes the closing line: if 3 and 5 fail, it names 3 and says the
    // show ends after photo 2.
    if (stopped_at) continue;
    stopped_at = n;
    struct stat file;
    // lstat does not follow links, so a dangling link is not called missing but gets the reader's
    // reason.
    const bool missing = lstat(path.c_str(), &file) != 0 && errno == ENOENT;
    stop = name + (missing ? std::string(" is missing")
                           : " is not shown (" + std::string(why ? why : "refused") + ")");
    stop +=
        n == 1 ? ": the show has no photo to show" : ": the show ends after photo " + std::to_string(n - 1);
  }
  std::fprintf(out, "%s\n", stopped_at ? stop.c_str() : "The show goes through all six photos.");
  return stopped_at ? 1 : 0;
}

}  // namespace qvoimport
