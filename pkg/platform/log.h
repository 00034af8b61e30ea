// The process-wide leveled logger.
//
// Levels info, warning, error and fatal (fatal flushes and exits with 255),
// plus verbosity gates: V(n) is true when the "v" setting is n or more.
// Messages are printf-style texts with the verbs of format.h:
//
//   logging::Infof("Driver: %v version: %v", name, version);
//   if (logging::V(3)) logging::Infof("GRPC call: %s", method);
//
// A line reads "I1231 07:45:35.123456 12345 nodeserver.cpp:88] text"
// (severity letter, month and day, time, thread id, source file and line)
// unless "skip_headers" is set. Where lines go is set by the settings below,
// which the command line exposes as flags and the configuration file feeds
// through SetSetting. All functions are safe to call from any thread.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/format.h"

namespace lunbridge::logging {

enum class Severity { kInfo = 0, kWarning = 1, kError = 2, kFatal = 3 };

// A format string together with the place it was written, so that the
// header can name the caller's file and line.
struct Format {
  template <class S>
  Format(const S& f, std::source_location l = std::source_location::current())  // NOLINT: implicit by design
      : text(f), loc(l) {}
  std::string_view text;
  std::source_location loc;
};

void Log(Severity s, const std::source_location& loc, std::string_view message);
[[noreturn]] void LogFatal(const std::source_location& loc, std::string_view message);

template <class... A>
void Infof(Format f, const A&... a) {
  Log(Severity::kInfo, f.loc, platform::Sprintf(f.text, a...));
}
template <class... A>
void Warningf(Format f, const A&... a) {
  Log(Severity::kWarning, f.loc, platform::Sprintf(f.text, a...));
}
template <class... A>
void Errorf(Format f, const A&... a) {
  Log(Severity::kError, f.loc, platform::Sprintf(f.text, a...));
}
template <class... A>
[[noreturn]] void Fatalf(Format f, const A&... a) {
  LogFatal(f.loc, platform::Sprintf(f.text, a...));
}

// True when the verbosity setting is at least `level`.
bool V(int level);

// One logger setting, as the command line shows it.
struct Setting {
  std::string name;
  std::string help;
  bool is_bool;
  std::string default_text;
};

// Every setting, in a stable order: v, logtostderr, alsologtostderr,
// log_dir, log_file, log_file_max_size, skip_headers, skip_log_headers,
// add_dir_header, one_output, stderrthreshold.
const std::vector<Setting>& Settings();

// Sets a setting from a command-line text: a text the setting cannot read
// is an error ("invalid boolean value", ...), and nothing changes.
platform::Error SetFlag(std::string_view name, std::string_view text);

// Sets a setting from a configuration-file text: booleans are true only for
// "1", "t", "T", "TRUE", "true" and "True"; a size that is no unsigned number
// is 0 (no limit), one beyond 64 bits is the largest 64-bit value; nothing
// is ever reported. Unknown names are ignored.
void SetSetting(std::string_view name, std::string_view text);

// The current text of a setting (for tests and diagnostics).
std::string GetSetting(std::string_view name);

// Restores every setting to its default (for tests).
void ResetForTest();

// An extra receiver of every finished line (header included), for tests
// that assert on what was logged. Returns an id for RemoveObserver.
int AddObserver(std::function<void(Severity, std::string_view line)> observer);
void RemoveObserver(int id);

// Writes out whatever the sinks buffer.
void Flush();

}  // namespace lunbridge::logging
