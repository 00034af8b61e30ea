/*
 * Checks the two steps that bring a YAML file to the logger: GetConfFrom turns the file into a
 * Config of plain strings, and LoadConf turns those strings into logger settings. The first step
 * reports trouble as logged error lines, which the fixture collects through an observer; the
 * second is judged by reading the settings back. Logger settings and the HOSTNAME variable belong
 * to the whole process, so the fixture restores them, and table tests reset the logger for each
 * case.
 */
#include "cmd/lunbridge/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/platform/log.h"

namespace lunbridge::cmd {
namespace {

namespace fs = std::filesystem;

// Captures the logger's lines. LoadConf may point the logger at a file
// under /var/log/iscsi/: the tests never log after it, and reset the logger
// before the next line can open that file.
class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::ResetForTest();
    logging::SetSetting("logtostderr", "true");
    // Without headers a collected line is just the message, so tests can compare it with the exact
    // text.
    logging::SetSetting("skip_headers", "true");
    // The observer holds a pointer to this fixture, so TearDown has to remove it before the object
    // goes away. The view does not own its characters, hence the copy into a string.
    observer_ = logging::AddObserver([this](logging::Severity s, std::string_view line) {
      lines_.push_back({s, std::string(line)});
    });
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("entry_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Copied, because a later setenv may invalidate the pointer from getenv. An empty optional
    // means the variable was not set, and TearDown then unsets it instead of setting it to "".
    if (const char* h = std::getenv("HOSTNAME")) saved_host_ = h;
  }
  void TearDown() override {
    logging::RemoveObserver(observer_);
    logging::ResetForTest();
    fs::remove_all(dir_);
    if (saved_host_) {
      ::setenv("HOSTNAME", saved_host_->c_str(), 1);
    } else {
      ::unsetenv("HOSTNAME");
    }
  }

  std::string Write(const std::string& text) {
    const auto p = dir_ / "config";
    // The stream is a temporary that closes at the end of this statement, so the text is on file
    // before the path is returned. A second call in the same test replaces the first text.
    std::ofstream(p, std::ios::trunc) << text;
    return p.string();
  }

  struct Line {
    logging::Severity severity;
    std::string text;
  };
  std::vector<Line> lines_;
  fs::path dir_;

 private:
  int observer_ = 0;
  std::optional<std::string> saved_host_;
};

TEST_F(ConfTest, ValuesAreTheScalarTextsAsWritten) {
  // Values stay text and are not converted here: yes remains "yes" and 100 remains "100". Quotes
  // are YAML syntax and drop out, both spellings of null give "", and unknown keys pass silently
  // even when their value is a list.
  const auto c = GetConfFrom(Write(R"(logtostderr: false
alsologtostderr: yes
log_dir: /somewhere
log_file: "csi.log"
log_file_max_size: 100
skip_headers: 'True'
skip_log_headers: ~
add_dir_header: null
unknown_key: 7
other: [1, 2]
)"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ToStderr, "false");
  EXPECT_EQ(c->AlsoToStderr, "yes");
  EXPECT_EQ(c->LogDir, "/somewhere");
  EXPECT_EQ(c->LogFile, "csi.log");
  EXPECT_EQ(c->LogFileMaxSizeMB, "100");
  EXPECT_EQ(c->SkipHeaders, "True");
  EXPECT_EQ(c->SkipLogHeaders, "");
  EXPECT_EQ(c->AddDirHeader, "");
  EXPECT_EQ(c->OneOutput, "");  // absent
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty vector.
  EXPECT_TRUE(lines_.empty()) << lines_.front().text;
}

TEST_F(ConfTest, EmptyFileIsAnEmptyConfiguration) {
  for (const char* text : {"", "# nothing here\n", "---\n"}) {
    const auto c = GetConfFrom(Write(text));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->LogFile, "");
    EXPECT_EQ(c->ToStderr, "");
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ConfTest, UnreadableFileGivesNothingAndOneErrorLine) {
  const std::string missing = (dir_ / "absent").string();
  EXPECT_FALSE(GetConfFrom(missing));
  // A directory can be opened but not read, which is why its message says "read" where the missing
  // file's says "open".
  EXPECT_FALSE(GetConfFrom(dir_.string()));  // a directory cannot be read as a file
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].severity, logging::Severity::kError);
  EXPECT_EQ(lines_[0].text, "加载文件失败open " + missing + ": no such file or directory");
  EXPECT_EQ(lines_[1].text, "加载文件失败read " + dir_.string() + ": is a directory");
}

TEST_F(ConfTest, SyntaxErrorGivesAnEmptyRecordAndOneErrorLine) {
  // The bracket opened on the first line is not closed, so the document cannot be parsed at all
  // and even the valid second line is lost. The result is still a Config, unlike for an unreadable
  // file.
  const auto c = GetConfFrom(Write("log_file: [csi.log\nlogtostderr: true\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LogFile, "");
  EXPECT_EQ(c->ToStderr, "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].severity, logging::Severity::kError);
  EXPECT_EQ(lines_[0].text.rfind("解析文件失败yaml-cpp: error at line ", 0), 0u) << lines_[0].text;
}

TEST_F(ConfTest, WrongShapeKeepsTheOtherValues) {
  const auto c = GetConfFrom(Write("log_file: csi.log\nlogtostderr: [true]\nskip_headers: {a: b}\none_output: t\n"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->LogFile, "csi.log");
  EXPECT_EQ(c->OneOutput, "t");
  EXPECT_EQ(c->ToStderr, "");
  EXPECT_EQ(c->SkipHeaders, "");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text,
            "解析文件失败yaml: unmarshal errors: line 2: cannot unmarshal !!seq into string; "
            "line 3: cannot unmarshal !!map into string");
}

TEST_F(ConfTest, DocumentThatIsNoMappingIsAParseError) {
  for (const char* text : {"just text\n", "- a\n- b\n"}) {
    const auto c = GetConfFrom(Write(text));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->LogFile, "");
  }
  // Two documents, one line each: lines_ keeps growing through the loop, so the entries follow the
  // order of the texts.
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[0].text, "解析文件失败yaml: unmarshal errors: line 1: cannot unmarshal !!str into Config");
  EXPECT_EQ(lines_[1].text, "解析文件失败yaml: unmarshal errors: line 1: cannot unmarshal !!seq into Config");
}

// The settings LoadConf leaves, read back from the logger.
std::map<std::string, std::string> Settings() {
  std::map<std::string, std::string> m;
  for (const auto& s : logging::Settings()) m[s.name] = logging::GetSetting(s.name);
  return m;
}

TEST_F(ConfTest, NothingGivenChangesNothing) {
  // A value that differs from the default, so that LoadConf resetting the logger would show up in
  // the comparison.
  logging::SetSetting("log_file", "/tmp/keep.log");
  const auto before = Settings();
  // No configuration is not the same as an empty one: a Config with all fields empty does change
  // settings, for example log_file_max_size to 0.
  LoadConf(std::nullopt);
  EXPECT_EQ(Settings(), before);
}

TEST_F(ConfTest, LogFilePathAndWhereLinesGo) {
  struct Case {
    const char* name;
    Config conf;
    const char* host;  // null: HOSTNAME unset
    std::string log_file, logtostderr;
  };
  // The path is the directory, the host name, a dot and the file name, so an unset or empty
  // HOSTNAME leaves ".csi.log". With a file, logtostderr follows its text and an absent key means
  // false; without one it ends up true even if the text says false.
  const Case cases[] = {
      {"file, no logtostderr key", {.LogFile = "csi.log"}, "node-3", "/var/log/iscsi/node-3.csi.log", "false"},
      {"file and logtostderr true", {.ToStderr = "true", .LogFile = "csi.log"}, "node-3",
       "/var/log/iscsi/node-3.csi.log", "true"},
      {"no file, logtostderr false", {.ToStderr = "false"}, "node-3", "", "true"},
      {"no file, nothing else", {}, "node-3", "", "true"},
      {"HOSTNAME unset", {.LogFile = "csi.log"}, nullptr, "/var/log/iscsi/.csi.log", "false"},
      {"HOSTNAME empty", {.LogFile = "csi.log"}, "", "/var/log/iscsi/.csi.log", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::ResetForTest();
    if (c.host) {
      ::setenv("HOSTNAME", c.host, 1);
    } else {
      ::unsetenv("HOSTNAME");
    }
    LoadConf(c.conf);
    EXPECT_EQ(logging::GetSetting("log_file"), c.log_file);
    EXPECT_EQ(logging::GetSetting("logtostderr"), c.logtostderr);
    logging::ResetForTest();  // before any line could open the file
  }
}

TEST_F(ConfTest, BooleanTexts) {
  struct Case {
    const char* text;
    bool want;
  };
  // Exactly six spellings mean true. Everything else is false, including yes, on, mixed case such
  // as tRUE and a text with a leading blank.
  const Case cases[] = {{"1", true},      {"t", true},      {"T", true},     {"TRUE", true},  {"true", true},
                        {"True", true},   {"yes", false},   {"y", false},    {"on", false},   {"tRUE", false},
                        {" true", false}, {"false", false}, {"0", false},    {"", false},     {"2", false}};
  // Ties each setting name to the Config member that feeds it. logtostderr is left out because its
  // result also depends on whether a log file is given.
  const std::pair<std::string, std::string Config::*> fields[] = {
      {"alsologtostderr", &Config::AlsoToStderr}, {"add_dir_header", &Config::AddDirHeader},
      {"skip_headers", &Config::SkipHeaders},     {"one_output", &Config::OneOutput},
      {"skip_log_headers", &Config::SkipLogHeaders}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string opposite = c.want ? "false" : "true";
    for (const auto& [name, field] : fields) {
      // Every other boolean gets the opposite text, which catches a value
      // applied to the wrong setting.
      Config conf{.ToStderr = opposite, .LogFile = "csi.log"};  // with a file, logtostderr keeps its text
      // For "yes" the expected value is false, so all the others are given "true"; if the text
      // landed in another setting, that one would read false.
      for (const auto& [other, other_field] : fields) conf.*other_field = other == name ? c.text : opposite;
      logging::ResetForTest();
      LoadConf(conf);
      EXPECT_EQ(logging::GetSetting(name), c.want ? "true" : "false") << name;
      for (const auto& [other, other_field] : fields) {
        if (other != name) {
          EXPECT_EQ(logging::GetSetting(other), opposite) << other;
        }
      }
      EXPECT_EQ(logging::GetSetting("logtostderr"), opposite);
      logging::ResetForTest();
    }
  }
}

TEST_F(ConfTest, SizeTexts) {
  struct Case {
    const char* text;
    uint64_t want;
  };
  // Text that is not a whole non-negative number gives 0, while a number too large is capped:
  // 18446744073709551615 is the largest 64-bit value, and the next one up yields the same result.
  const Case cases[] = {
      {"100", 100},
      {"0", 0},
      {"abc", 0},
      {"", 0},
      {"-1", 0},
      {"1.5", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", UINT64_MAX},
      {"99999999999999999999999999", UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    logging::ResetForTest();
    // Shows that a 0 read afterwards was written by LoadConf and was not there from the start.
    ASSERT_EQ(logging::GetSetting("log_file_max_size"), "1800");  // the default a file replaces
    LoadConf(Config{.LogFileMaxSizeMB = c.text});
    EXPECT_EQ(logging::GetSetting("log_file_max_size"), std::to_string(c.want));
  }
  EXPECT_TRUE(lines_.empty());  // a text a setting cannot read is not reported
}

TEST_F(ConfTest, LogDirHasNoEffect) {
  const auto before = Settings();
  // The other fields repeat what SetUp and the defaults already hold, so LogDir is the only field
  // that could make a difference.
  LoadConf(Config{.ToStderr = "true", .LogDir = "/somewhere", .LogFileMaxSizeMB = "1800", .SkipHeaders = "true"});
  EXPECT_EQ(Settings(), before);
}

}  // namespace
}  // namespace lunbridge::cmd
