// The logging configuration file "/config/config" (YAML) and how it is
// applied to the logger.
//
// GetConf reads the file into a Config; every value is the text of its
// YAML scalar as written ("false", "100"), an absent or null key is empty,
// unknown keys are ignored. A file that cannot be read gives nothing and an
// error line "加载文件失败<error>"; a file that does not parse, or holds a
// value of the wrong shape, gives an error line "解析文件失败<error>" and
// still the values that were decoded.
//
// LoadConf applies a Config to the logger: a non-empty LogFile becomes
// "/var/log/iscsi/" + $HOSTNAME + "." + LogFile; an empty one forces
// ToStderr to "true". Booleans read true only for "1", "t", "T", "TRUE",
// "true", "True"; a LogFileMaxSizeMB that is no unsigned number means no
// limit; LogDir is applied to nothing. Nothing given: nothing changes.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace lunbridge::cmd {

struct Config {
  std::string ToStderr{};          // "logtostderr"
  std::string AlsoToStderr{};      // "alsologtostderr"
  std::string LogDir{};            // "log_dir"
  std::string LogFile{};           // "log_file"
  std::string LogFileMaxSizeMB{};  // "log_file_max_size"
  std::string SkipHeaders{};       // "skip_headers"
  std::string SkipLogHeaders{};    // "skip_log_headers"
  std::string AddDirHeader{};      // "add_dir_header"
  std::string OneOutput{};         // "one_output"
};

inline constexpr const char* kConfigPath = "/config/config";
inline constexpr const char* kLogDir = "/var/log/iscsi/";

// The Config of a file's text, with the parse error's text ("" when the
// text parsed); what decoded is filled either way.
std::pair<Config, std::string> ParseConf(const std::string& text);

std::optional<Config> GetConf();
// GetConf on another path, for tests.
std::optional<Config> GetConfFrom(const std::string& path);

void LoadConf(const std::optional<Config>& conf);

}  // namespace lunbridge::cmd
