// Shared set-up of the fuzz targets; each target includes it once. A target
// is one LLVMFuzzerTestOneInput over a parser of outside input; it checks the
// properties that must hold for every input with FUZZ_CHECK, which aborts so
// that libFuzzer keeps the input as a crash. The logger writes nowhere, but
// its observers still see every line, so a target can check what would
// have been logged.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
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

// Watches for one secret of an input (a CHAP password, say). A target marks
// the secrets it makes with kSecretMark as their first byte, which no text
// of the driver holds, so that finding one in a log line or an error text
// means it leaked.
inline constexpr char kSecretMark = '\x01';

// An input's text that is no secret: without the mark, so that it cannot
// hold a secret by chance.
inline std::string Plain(std::string s) {
  std::erase(s, kSecretMark);
  return s;
}

class LeakWatch {
 public:
  // Watches the log for `secret` from now on; an empty one is never found.
  static void Watch(std::string secret) {
    static const int observer = logging::AddObserver([](logging::Severity, std::string_view line) {
      if (Holds(line) && leaked().empty()) leaked() = line;
    });
    (void)observer;
    secret_() = std::move(secret);
    leaked().clear();
  }
  static bool Holds(std::string_view text) {
    return !secret_().empty() && text.find(secret_()) != std::string_view::npos;
  }
  // The first log line since Watch that held the secret, or "".
  static const std::string& Leaked() { return leaked(); }

 private:
  static std::string& secret_() {
    static std::string s;
    return s;
  }
  static std::string& leaked() {
    static std::string line;
    return line;
  }
};

}  // namespace lunbridge::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lunbridge::fuzz::QuietLog();
  return 0;
}

// Fails, showing the line, when a log line since LeakWatch::Watch held the
// secret.
#define FUZZ_CHECK_NO_LEAK()                                                              \
  do {                                                                                  \
    if (!::lunbridge::fuzz::LeakWatch::Leaked().empty()) {                              \
      std::fprintf(stderr, "secret in: %s\n", ::lunbridge::fuzz::LeakWatch::Leaked().c_str()); \
      ::lunbridge::fuzz::Fail("no log line holds the secret", __FILE__, __LINE__);    \
    }                                                                                   \
  } while (0)

#define FUZZ_CHECK(cond)                                                \
  do {                                                                  \
    if (!(cond)) ::lunbridge::fuzz::Fail(#cond, __FILE__, __LINE__);    \
  } while (0)
