/*
 * Runs a program's WinMain on the headless driver, and lets a test set or read what the runtime
 * keeps: the allocation budget, the profile cache and its counters. The file-read hook is kept in
 * a function's static instead.
 */
#include "testing/harness.h"

#include <cstdio>
#include <utility>

#include "driver/drivers.h"
#include "kernel/handles.h"
#include "kernel/memory.h"
#include "kernel/profile.h"
#include "kernel/runtime.h"

namespace qvo::headless {

void install() { install_driver(drv::headless_driver(), &drv::headless_sound()); }

int run_program(int (*winMain)(HINSTANCE, HINSTANCE, LPSTR, int), int nCmdShow, const char* name) {
  // A script already pending is kept, else an empty one is used.
  if (!script_pending()) use(Script{});
  install();
  int code = qvo::run(winMain, name, nCmdShow, &display_part());
  for (const std::string& line : unrun_calls()) std::fprintf(stderr, "headless: %s\n", line.c_str());
  return code;
}

std::vector<std::string> leaks() { return last_leaks(); }

size_t live_handles() { return handle_count_all(); }

}  // namespace qvo::headless

namespace qvo::testing {

// Any negative n is stored as -1.
void fail_global_alloc_after(int n) { runtime().get<memory::Budget>().allocs_left = n < 0 ? -1 : n; }

// Only the read count is zeroed: unnamed_temporaries keeps its setting.
void forget_profile() {
  runtime().drop<profile::Cache>();
  runtime().get<profile::Counters>().reads = 0;
}

size_t profile_reads() { return runtime().get<profile::Counters>().reads; }

void use_unnamed_temporaries(bool on) { runtime().get<profile::Counters>().unnamed_temporaries = on; }

namespace {
// Built at the first call, so it is ready however early a read comes.
std::function<void(int)>& read_hook() {
  static std::function<void(int)> hook;
  return hook;
}
}  // namespace

void on_file_read(std::function<void(int fd)> f) { read_hook() = std::move(f); }

// The file layer's hook: it calls this before each read when the harness is linked.
void before_file_read(int fd) {
  // Calling an empty std::function throws, hence the test.
  if (read_hook()) read_hook()(fd);
}

}  // namespace qvo::testing
