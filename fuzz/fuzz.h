// Shared set-up of the fuzz targets; each target includes it once. A target
// is one LLVMFuzzerTestOneInput over a parser of outside input; it checks the
// properties that must hold for every input with FUZZ_CHECK, which aborts so
// that libFuzzer keeps the input as a crash. The logger writes nowhere, but
// its observers still see every line, so a target can check what would
// have been logged.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pkg/platform/log.h"

namespace lunbridge::fuzz {

inline void QuietLog() {
  logging::SetSetting("logtostderr", "false");
  logging::SetSetting("alsologtostderr", "false");
  logging::SetSetting("log_file", "/dev/null");
  logging::SetSetting("stderrthreshold", "4");
}

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, what);
  std::abort();
}

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace lunbridge::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lunbridge::fuzz::QuietLog();
  return 0;
}

#define FUZZ_CHECK(cond)                                                \
  do {                                                                  \
    if (!(cond)) ::lunbridge::fuzz::Fail(#cond, __FILE__, __LINE__);    \
  } while (0)
