// The headless driver's script (the file QVO_SCRIPT names) on any text: parsed,
// or refused with the line that is wrong.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/headless.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string error;
  auto script = qvo::headless::parse(std::string_view(reinterpret_cast<const char*>(data), size), &error);
  if (!script && error.rfind("line ", 0) != 0) std::abort();
  return 0;
}
