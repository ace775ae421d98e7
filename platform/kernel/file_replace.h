// Writing a file whole: the new text goes to a temporary in the file's folder,
// which holds an flock until it has the file's name, so that the name is always
// either the old file or the whole new one, and a kill at any moment leaves at
// most a temporary that the next write takes away. The profile and qvoimport's
// photos are written this way.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvo::file {

// Where a write to path lands. A link (a dotfiles folder, say) stays one: the
// file it names, through any chain of links, is written, or made when missing.
struct Target {
  std::string file;       // the file that is written
  std::string dir, base;  // its folder and its name there
  bool linked = false;    // reached through a link
  bool exists = false;
  struct stat st {};  // the file's, when it exists
};
// nullopt with errno set when the chain cannot be followed (a loop, a folder
// that cannot be searched).
std::optional<Target> follow(const std::string& path);

// A file its owner may not write is read-only to everyone, root too, as on Windows.
bool read_only(const Target& t);

// What a file that is not a regular file is, in a few words ("a folder"); null for a regular file.
const char* kind_of(mode_t mode);

// Takes away the temporaries of the named files in the folder that nobody
// holds: those of writes that were cut short. earlier: also the names an
// earlier version gave them (".<base>." and six characters, not all lower-case
// letters: ".win.ini.backup" is the user's own).
void remove_stale_temporaries(int dirfd, std::span<const std::string> bases, bool earlier);

struct Replace {
  mode_t mode = 0600;   // of the new file, as it stands (no umask applied)
  bool unnamed = true;  // may use O_TMPFILE, where the file system has it
  // Whether the file under the name is still the one the new text was made
  // from (null: no file); asked just before the new file takes the name, and
  // of the file it took the name from. Null: any file is replaced.
  std::function<bool(const struct stat*)> unchanged;
};

struct Replaced {
  enum class Status { Done, Changed, Failed } status = Status::Failed;
  int error = 0;      // Failed: errno of the step that failed
  struct stat st {};  // Done: the new file's
};

// Writes the pieces, one after another, as the whole new content of base in
// the folder. Changed when unchanged() said no: the file is left as it was
// and nothing is left behind.
Replaced replace(int dirfd, const std::string& base, std::span<const std::string_view> pieces,
                 const Replace& how);

// From now on, a named temporary still being written when SIGINT, SIGTERM or
// SIGHUP ends the program is taken away first.
void remove_temporary_on_signals();

}  // namespace qvo::file
