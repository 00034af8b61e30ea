/*
 * Turns each message into one finished line and hands it to a log file, standard error and the
 * registered observers. Settings arrive as text through SetFlag or SetSetting, land in one shared
 * State and are consulted again for every line, so a change takes effect with the next message.
 * One mutex covers the settings, the file logger and the observers; the verbosity gate reads an
 * atomic copy without it. The file is opened by the first line that needs it, and again once its
 * path or size limit differs.
 */
#include "pkg/platform/log.h"

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "pkg/platform/strings.h"

namespace lunbridge::logging {
namespace {

// These initial values are the real defaults, also restored by ResetForTest. They must agree with
// the default texts in kSettings, which nothing here parses.
struct State {
  int v = 0;
  bool logtostderr = false;
  bool alsologtostderr = false;
  std::string log_dir;
  std::string log_file;
  uint64_t log_file_max_size = 1800;  // megabytes, 0 = no limit
  bool skip_headers = false;
  bool skip_log_headers = false;
  bool add_dir_header = false;
  bool one_output = false;
  int stderrthreshold = 2;  // error and above also reach standard error
};

std::mutex mu;  // guards everything below
State state;
// Copy of state.v that V() can read without taking mu; whoever changes state.v must store it here
// too.
std::atomic<int> verbosity{0};
std::shared_ptr<spdlog::logger> file_logger;  // built lazily from the settings
std::string file_logger_path;
uint64_t file_logger_size = 0;
// Remembers that opening file_logger_path failed, so that the attempt and its message are not
// repeated for every line.
bool file_failed = false;
std::map<int, std::function<void(Severity, std::string_view)>> observers;
int next_observer = 1;

const std::vector<Setting> kSettings = {
    {"v", "number for the log level verbosity", false, "0"},
    {"logtostderr", "log to standard error instead of files", true, "false"},
    {"alsologtostderr", "log to standard error as well as files", true, "false"},
    {"log_dir", "if non-empty, write log files in this directory", false, ""},
    {"log_file", "if non-empty, use this log file", false, ""},
    {"log_file_max_size", "defines the maximum size a log file can grow to (MB); 0 means no limit", false, "1800"},
    {"skip_headers", "if true, avoid header prefixes in the log messages", true, "false"},
    {"skip_log_headers", "if true, avoid headers when opening log files", true, "false"},
    {"add_dir_header", "if true, adds the file directory to the header of the log messages", true, "false"},
    {"one_output", "if true, only write logs to their native severity level", true, "false"},
    {"stderrthreshold", "logs at or above this threshold go to stderr", false, "2"},
};

// Unsigned decimal; saturates at the 64-bit maximum. False when not a number.
bool ParseUint(std::string_view t, uint64_t& out, bool& overflow) {
  overflow = false;
  if (t.empty()) return false;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps: with n at 1844674407370955161 a next digit 5
    // still fits, while 6 sets overflow. The scan goes on after that, so a later non-digit still
    // makes the text invalid.
    if (n > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) n = n * 10 + d;
  }
  out = overflow ? UINT64_MAX : n;
  return true;
}

// Gives a pointer into the shared state, or null for a name that is not boolean. Callers must hold
// mu for as long as they use the pointer.
bool* BoolSetting(std::string_view name) {
  if (name == "logtostderr") return &state.logtostderr;
  if (name == "alsologtostderr") return &state.alsologtostderr;
  if (name == "skip_headers") return &state.skip_headers;
  if (name == "skip_log_headers") return &state.skip_log_headers;
  if (name == "add_dir_header") return &state.add_dir_header;
  if (name == "one_output") return &state.one_output;
  return nullptr;
}

// Requires mu.
platform::Error SetLocked(std::string_view name, std::string_view text, bool strict) {
  if (bool* b = BoolSetting(name)) {
    auto [v, err] = platform::ParseBool(text);
    // Strict callers leave before the assignment, so a rejected text keeps the old value.
    if (err && strict) return err;
    // Only the exact true spellings switch a file setting on.
    *b = v;
    return {};
  }
  if (name == "log_file") {
    state.log_file = std::string(text);
    return {};
  }
  if (name == "log_dir") {
    state.log_dir = std::string(text);
    return {};
  }
  if (name == "log_file_max_size") {
    uint64_t n = 0;
    bool overflow = false;
    if (!ParseUint(text, n, overflow) || (strict && overflow)) {
      if (strict) return platform::Error("invalid value " + platform::Quote(text));
      // An unreadable size becomes 0, no limit, when not strict. An overflowing one does not come
      // here: ParseUint accepted it and gave the 64-bit maximum.
      n = 0;
    }
    state.log_file_max_size = n;
    return {};
  }
  if (name == "v" || name == "stderrthreshold") {
    char* end = nullptr;
    const std::string s(text);
    // strtol sets errno only on failure, so a stale ERANGE would otherwise reject a good number.
    errno = 0;
    const long n = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno == ERANGE || n < INT_MIN || n > INT_MAX) {
      if (strict) return platform::Error("invalid value " + platform::Quote(text));
      // Unlike a bad size, a bad number here leaves the previous value in place.
      return {};
    }
    if (name == "v") {
      state.v = static_cast<int>(n);
      verbosity.store(state.v);
    } else {
      state.stderrthreshold = static_cast<int>(n);
    }
    return {};
  }
  if (strict) return platform::Error("unknown setting " + std::string(name));
  return {};
}

long Tid() { return static_cast<long>(::syscall(SYS_gettid)); }

std::string Header(Severity s, const std::source_location& loc, bool with_dir) {
  // Indexed by the Severity value, so the order must follow the enum: kError is 2 and gives 'E'.
  static const char kLetters[] = {'I', 'W', 'E', 'F'};
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string file = loc.file_name();
  if (!with_dir) {
    const auto slash = file.rfind('/');
    if (slash != std::string::npos) file = file.substr(slash + 1);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "%c%02d%02d %02d:%02d:%02d.%06ld %7ld ", kLetters[static_cast<int>(s)],
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(us), Tid());
  return std::string(buf) + file + ":" + std::to_string(loc.line()) + "] ";
}

std::string FileHeader() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64];
  std::strftime(when, sizeof when, "%Y/%m/%d %H:%M:%S", &tm);
  // The array's remaining bytes are zero and gethostname gets one byte less than its size, so even
  // a cut-off name ends in a zero byte.
  char host[256] = "unknownhost";
  ::gethostname(host, sizeof host - 1);
  return std::string("Log file created at: ") + when + "\n" + "Running on machine: " + host + "\n" +
         "Binary: lunbridge\n" + "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu threadid file:line] msg\n";
}

// Requires mu. The file logger for the current settings, or null when lines
// go to standard error only.
spdlog::logger* FileLogger() {
  if (state.logtostderr || state.log_file.empty()) return nullptr;
  const uint64_t max_mb = state.log_file_max_size;
  // Reuses the open logger while path and size are unchanged; otherwise it is rebuilt below.
  if (file_logger && file_logger_path == state.log_file && file_logger_size == max_mb) return file_logger.get();
  // A failed path is not tried again, even with a new size limit, until log_file names another
  // path or ResetForTest runs.
  if (file_failed && file_logger_path == state.log_file) return nullptr;
  file_logger.reset();
  // Recorded before the attempt, so that a failure is remembered against this path.
  file_logger_path = state.log_file;
  file_logger_size = max_mb;
  file_failed = false;
  try {
    std::error_code ec;
    const auto dir = std::filesystem::path(state.log_file).parent_path();
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
    // Must be asked before the sink is made, because opening the sink creates the file.
    const bool fresh = !std::filesystem::exists(state.log_file, ec);
    // No limit is the largest size a sink can count to.
    const size_t bytes = max_mb == 0 || max_mb > (SIZE_MAX >> 20) ? SIZE_MAX : static_cast<size_t>(max_mb << 20);
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(state.log_file, bytes, 1);
    file_logger = std::make_shared<spdlog::logger>("lunbridge-file", sink);
    // The line already carries its own header, so spdlog adds nothing but the line end.
    file_logger->set_pattern("%v");
    file_logger->set_level(spdlog::level::trace);
    // Every line is logged at info, which is above trace, so each one is flushed as it is written.
    file_logger->flush_on(spdlog::level::trace);
    if (fresh && !state.skip_log_headers) {
      std::string h = FileHeader();
      // Drops the final newline, since spdlog appends one.
      h.pop_back();
      file_logger->info(h);
    }
  } catch (const std::exception& e) {
    file_failed = true;
    file_logger.reset();
    std::fprintf(stderr, "log: cannot open log file %s: %s; logging to standard error\n", state.log_file.c_str(),
                 e.what());
    return nullptr;
  }
  return file_logger.get();
}

void Emit(Severity s, const std::source_location& loc, std::string_view message) {
  std::lock_guard<std::mutex> lock(mu);
  std::string line = state.skip_headers ? std::string() : Header(s, loc, state.add_dir_header);
  line.append(message);
  // An empty message with headers off still gives one "\n", so the size - 1 below cannot
  // underflow.
  if (line.empty() || line.back() != '\n') line += '\n';

  spdlog::logger* file = FileLogger();
  // Without a usable file everything goes to standard error. With one, a threshold of 2 adds
  // errors and fatals, and 1 adds warnings too.
  const bool to_stderr = file == nullptr || state.alsologtostderr || static_cast<int>(s) >= state.stderrthreshold;
  if (file) file->info(std::string_view(line.data(), line.size() - 1));
  if (to_stderr) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  // Observers run with mu held, so one that logs, flushes or adds or removes an observer would
  // lock mu a second time on the same thread.
  for (const auto& [id, obs] : observers) obs(s, std::string_view(line.data(), line.size() - 1));
}

}  // namespace

void Log(Severity s, const std::source_location& loc, std::string_view message) { Emit(s, loc, message); }

void LogFatal(const std::source_location& loc, std::string_view message) {
  Emit(Severity::kFatal, loc, message);
  // _Exit runs no destructors or exit handlers, so buffered output must be written first. Emit has
  // released mu by now, which Flush takes itself.
  Flush();
  std::_Exit(255);
}

bool V(int level) { return verbosity.load(std::memory_order_relaxed) >= level; }

const std::vector<Setting>& Settings() { return kSettings; }

platform::Error SetFlag(std::string_view name, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu);
  return SetLocked(name, text, true);
}

void SetSetting(std::string_view name, std::string_view text) {
  std::lock_guard<std::mutex> lock(mu);
  // Not strict: every text gives a value, nothing is reported.
  platform::IgnoreError(SetLocked(name, text, false));
}

std::string GetSetting(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu);
  if (bool* b = BoolSetting(name)) return *b ? "true" : "false";
  if (name == "log_file") return state.log_file;
  if (name == "log_dir") return state.log_dir;
  if (name == "log_file_max_size") return std::to_string(state.log_file_max_size);
  if (name == "v") return std::to_string(state.v);
  if (name == "stderrthreshold") return std::to_string(state.stderrthreshold);
  return {};
}

void ResetForTest() {
  std::lock_guard<std::mutex> lock(mu);
  if (file_logger) file_logger->flush();
  file_logger.reset();
  // Clearing the path and the failure flag lets the same file be tried again. Observers stay
  // registered.
  file_logger_path.clear();
  file_failed = false;
  state = State{};
  verbosity.store(0);
}

int AddObserver(std::function<void(Severity, std::string_view)> observer) {
  std::lock_guard<std::mutex> lock(mu);
  // Ids count up and are not reused, so removing an old id cannot hit a newer observer.
  const int id = next_observer++;
  observers.emplace(id, std::move(observer));
  return id;
}

void RemoveObserver(int id) {
  std::lock_guard<std::mutex> lock(mu);
  observers.erase(id);
}

void Flush() {
  std::lock_guard<std::mutex> lock(mu);
  if (file_logger) file_logger->flush();
  std::fflush(stderr);
}

}  // namespace lunbridge::logging
