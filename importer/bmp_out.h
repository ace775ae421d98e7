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
  explicit WriteError(const std::string& what, bool for_slot = true)
      : std::runtime_error(what), slot(for_slot) {}
  bool slot;  // the file cannot take any picture (not only this one, too large for the disk)
};

// Whether the photo file name in dir is there and read-only: it is left alone, for root too.
bool is_read_only(const std::string& dir, const std::string& name);

// Writes bytes as the whole new photo file name in dir, so that name is either its
// old self or the whole new file, never a part of it; a link is followed to the file
// it names. A kill at any moment leaves at most a locked temporary that the next run
// takes away. Throws WriteError, also for a read-only file, which stays.
void write_replacing(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes);

// Takes away the temporaries of runs that were killed while writing: those no
// running qvoimport holds locked.
void remove_stale_temporaries(const std::string& dir);

// Takes away a temporary file still being written when SIGINT, SIGTERM or SIGHUP ends the run.
void remove_temporary_on_signals();

}  // namespace qvoimport
