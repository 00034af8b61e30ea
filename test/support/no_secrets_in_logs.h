// Test environment of the suites that talk to the storage simulators: the
// token caches live in a private temporary directory (never under /etc),
// and at the end no log line of the whole run may carry a password,
// ciphertext, cookie, nonce, token or CHAP secret that a simulator handed
// out or received, or that a test registered with sim::AddSecret.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/log.h"
#include "test/sim/sim_server.h"
#include "test/sim/test_certs.h"

namespace lunbridge::testing {

class NoSecretsInLogs : public ::testing::Environment {
 public:
  // `useDir` points the token caches into the private directory.
  explicit NoSecretsInLogs(std::function<void(const std::string& dir)> useDir) : useDir_(std::move(useDir)) {}

  void SetUp() override {
    dir_ = sim::MakeTempDir("lunbridge-test-");
    useDir_(dir_);
    id_ = logging::AddObserver([this](logging::Severity, std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    logging::RemoveObserver(id_);
    const auto secrets = sim::SecretsSeen();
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
