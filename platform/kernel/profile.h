// The profile's text form: an INI file read and rewritten line by line, so that
// a write changes only the line it must and keeps everything else byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvo::profile {

// ${XDG_CONFIG_HOME:-$HOME/.config}/qvosaver/win.ini; empty when there is no home folder.
std::string path();

// A larger profile is not read at all: the defaults are used and nothing is written to it.
inline constexpr size_t kLargest = size_t(64) << 20;

// Where the sections and keys of one text are, found in one pass. The index
// holds offsets only (4 bytes a key line, 8 a section line; blank lines and
// comments cost nothing) and views into the text, which must outlive it.
class Index {
 public:
  Index() = default;
  explicit Index(std::string_view text);

  // The value of key in section (names match without regard to case), blanks
  // around it trimmed; nullopt when the section or the key is missing.
  std::optional<std::string_view> find(std::string_view section, std::string_view key) const;

  // The text with key in section set to value, or the key removed (value null),
  // or the whole section removed (key null). nullopt when a name or the value
  // cannot be stored in one line of the file.
  std::optional<std::string> update(std::string_view section, const char* key, const char* value) const;

  // The same change as one cut: text[from, to) gives way to insert.
  struct Splice {
    size_t from = 0, to = 0;
    std::string insert;
  };
  std::optional<Splice> splice(std::string_view section, const char* key, const char* value) const;

 private:
  struct Section {
    uint32_t header;     // offset of the header line
    uint32_t first_key;  // index into keys_ of its first key line
  };
  size_t section_of(std::string_view name) const;  // index into sections_, or SIZE_MAX
  size_t section_end(size_t s) const;
  size_t keys_end(size_t s) const;

  std::string_view text_;
  bool usable_ = true;  // false for a text too long for 32-bit offsets
  std::vector<Section> sections_;
  std::vector<uint32_t> keys_;  // offsets of the key lines, in file order
};

// One-off forms of the above, for a text seen once.
std::optional<std::string_view> find(std::string_view text, std::string_view section, std::string_view key);
std::optional<std::string> update(std::string_view text, std::string_view section, const char* key,
                                  const char* value);

// The folder and those on its way, made private (0700) where missing.
bool make_folders(const std::string& dir);

// A run's counts and choices of the profile, in its runtime
// (runtime().get<Counters>()), where the tests look in.
struct Counters {
  size_t reads = 0;                 // how often the file was read
  bool unnamed_temporaries = true;  // writes may use O_TMPFILE; off, a named temporary
};
// The file the run holds in memory and what it saw of each key; dropped from
// the runtime, the next call reads the file again.
struct Cache;

}  // namespace qvo::profile
