// The tests' way into the layer: runs a program's WinMain on the headless driver
// as main() does, reports what it left, and makes allocations fail on purpose.
// Linked into the tests only (platform_testing).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/headless.h"

namespace qvo::headless {

// Runs a program's WinMain on the headless driver with the script use() gave
// (an empty one when none), and returns its exit code. The leak report goes to
// stderr, and so do the checks that never ran; leaks() tells what it found.
// The name is the program's, for the one-copy-per-display lock.
int run_program(int (*winMain)(HINSTANCE, HINSTANCE, LPSTR, int), int nCmdShow = 1,
                const char* name = "qvosaver");

// What the last run still held: one line per handle kind with a count, empty when nothing.
std::vector<std::string> leaks();
size_t live_handles();  // every kind, for comparing two moments of one run

// Installs the headless driver and its sound recorder, as a run on it has them.
void install();

}  // namespace qvo::headless

namespace qvo::testing {
// Makes the next n global allocations succeed and every later one fail; -1 lifts it.
void fail_global_alloc_after(int n);

// The profile as a new run finds it: nothing held in memory, nothing said yet,
// no read counted. The choice of temporaries stays.
void forget_profile();
size_t profile_reads();  // how often the file was read since
// Whether profile writes may use an unnamed temporary (O_TMPFILE); off, a named one.
void use_unnamed_temporaries(bool on);
// Runs f before each read of a file through the layer (_lread, _hread), with the
// file's handle; an empty f lifts it. For races at chosen points of a load.
void on_file_read(std::function<void(int fd)> f);
}  // namespace qvo::testing
