// The photo file the saver reads: an uncompressed 8-bit BMP with a 40-byte info
// header, a full table of 256 colours, rows bottom-up and padded to 4 bytes, and
// the photo marker in biClrImportant.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "importer/picture.h"

namespace qvoimport {

std::vector<uint8_t> encode_photo(const IndexedPicture& picture);

struct WriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes bytes to a temporary file in dir and renames it to name, so that name
// is either its old self or the whole new file, never a part of it.
void write_replacing(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes);

// Takes away a temporary file still being written when SIGINT, SIGTERM or SIGHUP ends the run.
void remove_temporary_on_signals();

}  // namespace qvoimport
