// The profile's text form: an INI file read and rewritten line by line, so that
// a write changes only the line it must and keeps everything else byte for byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvo::profile {

// ${XDG_CONFIG_HOME:-$HOME/.config}/qvosaver/win.ini; empty when there is no home folder.
std::string path();

// The value of key in section (names match without regard to case), blanks
// around it trimmed; nullopt when the section or the key is missing.
std::optional<std::string_view> find(std::string_view text, std::string_view section, std::string_view key);

// The text with key in section set to value, or the key removed (value null),
// or the whole section removed (key null). nullopt when a name or the value
// cannot be stored in one line of the file.
std::optional<std::string> update(std::string_view text, std::string_view section, const char* key,
                                  const char* value);

}  // namespace qvo::profile
