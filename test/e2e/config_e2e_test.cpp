// The logging configuration file "/config/config" and the log directory
// "/var/log/iscsi/", exercised at their fixed paths in a private root.
#include <gtest/gtest.h>

#include "test/e2e/harness.h"

namespace lunbridge::e2e {
namespace {

using std::chrono::milliseconds;
namespace fs = std::filesystem;
constexpr milliseconds kTimeout(30000);

const std::string kStarted = "Listening for connections on address: ";
const std::string kDriverLine = "Driver: e2e.csi version: 1.0.0";

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const auto& l : LinesWith(text, line))
    if (l == line) return true;
  return false;
}

class ConfigFileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    LUNBRIDGE_NEED_PRIVATE_ROOT("/config and /var/log/iscsi need the private root");
  }

  // Starts lunbridge with `options` (the three flags added) and waits until
  // it serves and has logged that it listens, wherever its lines go.
  std::unique_ptr<Lunbridge> Start(Options options, const std::string& log_file = "") {
    const auto socket = dir_.path() / "csi.sock";
    options.args.insert(options.args.begin(),
                        {"--nodeid=n1", "--endpoint=unix://" + socket.string(), "--drivername=e2e.csi"});
    auto p = std::make_unique<Lunbridge>(std::move(options));
    EXPECT_TRUE(p->in_private_root());
    EXPECT_TRUE(p->WaitServing(socket, kTimeout)) << p->Stderr();
    const fs::path file = p->LogDir() / log_file;
    EXPECT_TRUE(Eventually(
        [&] { return (log_file.empty() ? p->Stderr() : ReadFile(file)).find(kStarted) != std::string::npos; },
        kTimeout))
        << "stderr: " << p->Stderr() << "\nlog file: " << ReadFile(file);
    return p;
  }

  TempDir dir_;
};

TEST_F(ConfigFileE2E, NoFileLogsOneErrorAndLogsToStandardError) {
  auto p = Start({.config = std::nullopt});
  const auto errors = LinesWith(p->Stderr(), "加载文件失败");
  ASSERT_EQ(errors.size(), 1u) << p->Stderr();
  EXPECT_EQ(errors[0][0], 'E');
  EXPECT_NE(errors[0].find("] 加载文件失败open /config/config: no such file or directory"), std::string::npos)
      << errors[0];
  EXPECT_EQ(LinesWith(p->Stderr(), kDriverLine).size(), 1u);
  EXPECT_TRUE(FilesIn(p->LogDir()).empty());
}

TEST_F(ConfigFileE2E, LinesGoToTheFileOrToStandardError) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> hostname;
    std::string log_file;  // empty: every line on standard error and no file
  };
  const Case cases[] = {
      {"log_file without logtostderr", "log_file: csi.log\n", "node-3", "node-3.csi.log"},
      {"HOSTNAME unset", "log_file: csi.log\n", std::nullopt, ".csi.log"},
      {"log_file with logtostderr true", "log_file: csi.log\nlogtostderr: true\n", "node-3", ""},
      {"logtostderr false without log_file", "logtostderr: false\n", "node-3", ""},
      {"empty file", "", "node-3", ""},
      {"log_dir alone", "log_dir: /var/log/iscsi\n", "node-3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Start({.config = c.config, .hostname = c.hostname}, c.log_file);
    const std::string err = p->Stderr();
    EXPECT_TRUE(LinesWith(err, "加载文件失败").empty()) << err;
    if (c.log_file.empty()) {
      EXPECT_EQ(LinesWith(err, kDriverLine).size(), 1u) << err;
      EXPECT_TRUE(FilesIn(p->LogDir()).empty());
    } else {
      EXPECT_EQ(FilesIn(p->LogDir()), std::vector<std::string>{c.log_file});
      EXPECT_EQ(LinesWith(ReadFile(p->LogDir() / c.log_file), kDriverLine).size(), 1u);
      EXPECT_TRUE(LinesWith(err, kDriverLine).empty()) << err;
      EXPECT_TRUE(LinesWith(err, kStarted).empty()) << err;
    }
  }
}

TEST_F(ConfigFileE2E, EachHeaderSettingTakesItsOwnKey) {
  {
    SCOPED_TRACE("skip_headers true, skip_log_headers false");
    auto p = Start({.config = "log_file: a.log\nskip_headers: true\nskip_log_headers: false\n"}, "e2e-host.a.log");
    const std::string log = ReadFile(p->LogDir() / "e2e-host.a.log");
    EXPECT_EQ(log.rfind("Log file created at: ", 0), 0u) << log;
    EXPECT_TRUE(HasLine(log, kDriverLine)) << "no line header: " << log;
  }
  {
    SCOPED_TRACE("skip_headers false, skip_log_headers true");
    auto p = Start({.config = "log_file: b.log\nskip_headers: false\nskip_log_headers: true\n"}, "e2e-host.b.log");
    const std::string log = ReadFile(p->LogDir() / "e2e-host.b.log");
    EXPECT_EQ(log.find("Log file created at: "), std::string::npos) << log;
    const auto lines = LinesWith(log, kDriverLine);
    ASSERT_EQ(lines.size(), 1u) << log;
    EXPECT_EQ(lines[0][0], 'I');
    EXPECT_NE(lines[0].find("] " + kDriverLine), std::string::npos) << lines[0];
  }
}

TEST_F(ConfigFileE2E, LoggerFlagsOverrideTheFile) {
  auto p = Start({.args = {"--logtostderr=true", "--v=3"}, .config = "log_file: csi.log\nskip_headers: true\n"});
  EXPECT_TRUE(FilesIn(p->LogDir()).empty());
  const std::string err = p->Stderr();
  EXPECT_TRUE(HasLine(err, kDriverLine)) << err;  // skip_headers still from the file
  // The probes that waited for the server are logged at verbosity 3.
  EXPECT_FALSE(LinesWith(err, "GRPC call: /csi.v1.Identity/Probe").empty()) << err;
}

TEST_F(ConfigFileE2E, FileThatDoesNotParseLogsOneErrorAndStartUpGoesOn) {
  auto p = Start({.config = "log_file: [csi.log\nlogtostderr: false\n"});
  const auto errors = LinesWith(p->Stderr(), "] 解析文件失败");
  ASSERT_EQ(errors.size(), 1u) << p->Stderr();
  EXPECT_EQ(errors[0][0], 'E');
  EXPECT_EQ(LinesWith(p->Stderr(), kDriverLine).size(), 1u);
  EXPECT_TRUE(FilesIn(p->LogDir()).empty());
}

TEST_F(ConfigFileE2E, ValueOfTheWrongShapeKeepsTheOthers) {
  auto p = Start({.config = "log_file: csi.log\nskip_headers: [true]\n"}, "e2e-host.csi.log");
  const auto errors = LinesWith(p->Stderr(), "] 解析文件失败");
  EXPECT_EQ(errors.size(), 1u) << p->Stderr();
  EXPECT_EQ(LinesWith(ReadFile(p->LogDir() / "e2e-host.csi.log"), kDriverLine).size(), 1u);
}

}  // namespace
}  // namespace lunbridge::e2e
