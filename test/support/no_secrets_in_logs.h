// Test environment that fails the run when any log line of it carries a
// secret of the run (secrets_seen.h: what the simulators handed out or were
// given, and every credential the tests registered, CHAP values included).
// Built with `useDir`, it also points the token caches into a private
// temporary directory (never under /etc) for the suites that log in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/log.h"
#include "test/support/secrets_seen.h"

namespace lunbridge::testing {

class NoSecretsInLogs : public ::testing::Environment {
 public:
  NoSecretsInLogs() = default;
  explicit NoSecretsInLogs(std::function<void(const std::string& dir)> useDir) : useDir_(std::move(useDir)) {}

  void SetUp() override {
    if (useDir_) {
      std::string tmpl = ::testing::TempDir() + "lunbridge-test-XXXXXX";
      if (::mkdtemp(tmpl.data()) != nullptr) dir_ = tmpl;
      ASSERT_FALSE(dir_.empty()) << "no private directory for the token caches";
      useDir_(dir_);
    }
    id_ = logging::AddObserver([this](logging::Severity, std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    logging::RemoveObserver(id_);
    const auto secrets = SecretsSeen();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      for (const auto& s : secrets) {
        EXPECT_EQ(line.find(s), std::string::npos) << "a secret in the log: " << line;
      }
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

 private:
  std::function<void(const std::string&)> useDir_;
  std::string dir_;
  int id_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lunbridge::testing
