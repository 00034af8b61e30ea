/*
 * Turns the logging YAML into logger settings in two stages: ParseConf decodes text into a Config
 * of plain strings, and LoadConf hands those strings to the logger. GetConf ties the first stage
 * to the file on disk and logs what went wrong. Decoding does not interpret a value, so a misspelt
 * boolean or number reaches the logger as text.
 */
#include "cmd/lunbridge/config.h"

#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/file.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::cmd {
namespace {

std::string* FieldFor(Config& c, const std::string& key) {
  if (key == "logtostderr") return &c.ToStderr;
  if (key == "alsologtostderr") return &c.AlsoToStderr;
  if (key == "log_dir") return &c.LogDir;
  if (key == "log_file") return &c.LogFile;
  if (key == "log_file_max_size") return &c.LogFileMaxSizeMB;
  if (key == "skip_headers") return &c.SkipHeaders;
  if (key == "skip_log_headers") return &c.SkipLogHeaders;
  if (key == "add_dir_header") return &c.AddDirHeader;
  if (key == "one_output") return &c.OneOutput;
  return nullptr;
}

const char* ShapeName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "!!seq";
    case YAML::NodeType::Map: return "!!map";
    default: return "!!str";
  }
}

std::string LineOf(const YAML::Node& n) { return "line " + std::to_string(n.Mark().line + 1); }

// Decodes what it can; returns the texts of the values it could not take.
std::vector<std::string> Decode(const YAML::Node& doc, Config& c) {
  if (!doc || doc.IsNull()) return {};  // an empty file is an empty configuration
  if (!doc.IsMap()) return {LineOf(doc) + ": cannot unmarshal " + ShapeName(doc) + " into Config"};
  std::vector<std::string> errors;
  for (const auto& kv : doc) {
    if (!kv.first.IsScalar()) continue;
    std::string* field = FieldFor(c, kv.first.Scalar());
    if (!field) continue;
    const YAML::Node& v = kv.second;
    if (v.IsNull()) {
      field->clear();
    } else if (v.IsScalar()) {
      *field = v.Scalar();
    } else {
      errors.push_back(LineOf(v) + ": cannot unmarshal " + ShapeName(v) + " into string");
    }
  }
  return errors;
}

}  // namespace

std::pair<Config, std::string> ParseConf(const std::string& text) {
  Config c;
  std::string parse_error;
  try {
    // A syntax error throws from Load before Decode touches c, so the Config comes back empty. A
    // value of the wrong shape is only collected as an error, and the other keys still land in c.
    const auto errors = Decode(YAML::Load(text), c);
    if (!errors.empty()) parse_error = "yaml: unmarshal errors: " + platform::Join(errors, "; ");
  } catch (const YAML::Exception& e) {
    parse_error = e.what();
  }
  return {std::move(c), std::move(parse_error)};
}

std::optional<Config> GetConfFrom(const std::string& path) {
  auto [data, err] = platform::ReadFile(path);
  if (err) {
    logging::Errorf("加载文件失败%v", err);
    return std::nullopt;
  }
  auto [c, parse_error] = ParseConf(data);
  // Unlike a failed read, a parse error still yields a Config, so LoadConf goes on to apply it,
  // including its fallback to stderr.
  if (!parse_error.empty()) logging::Errorf("解析文件失败%v", parse_error);
  return std::move(c);
}

std::optional<Config> GetConf() { return GetConfFrom(kConfigPath); }

void LoadConf(const std::optional<Config>& conf) {
  if (!conf) return;
  Config c = *conf;
  if (!c.LogFile.empty()) {
    const char* host = std::getenv("HOSTNAME");
    // With HOSTNAME "node1", "a.log" becomes "/var/log/iscsi/node1.a.log"; with HOSTNAME unset it
    // becomes "/var/log/iscsi/.a.log".
    c.LogFile = std::string(kLogDir) + (host ? host : "") + "." + c.LogFile;
  } else {
    c.ToStderr = "true";
  }
  const std::pair<const char*, const std::string*> order[] = {
      {"log_file", &c.LogFile},           {"log_file_max_size", &c.LogFileMaxSizeMB},
      {"logtostderr", &c.ToStderr},       {"alsologtostderr", &c.AlsoToStderr},
      {"add_dir_header", &c.AddDirHeader}, {"skip_headers", &c.SkipHeaders},
      {"one_output", &c.OneOutput},       {"skip_log_headers", &c.SkipLogHeaders},
  };
  // Empty values are passed on too, so a key absent from the file replaces an earlier setting:
  // with log_file given and logtostderr absent, the "true" that main set beforehand gives way to
  // "".
  for (const auto& [name, value] : order) logging::SetSetting(name, *value);
}

}  // namespace lunbridge::cmd
