// Test entry of libs_test: the token cache lives in a private temporary
// directory (never "/etc/zarn/"), and at the end no log line of the whole
// run may carry a password, ciphertext, cookie or token that a simulator
// handed out or received.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/iscsi/libs/zarn_token.h"
#include "pkg/platform/log.h"
#include "test/sim/test_certs.h"
#include "test/sim/zarn_sim.h"

namespace {

class NoSecretsInLogs : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = lunbridge::sim::MakeTempDir("libs-test-");
    lunbridge::libs::SetTokenCacheDirForTest(dir_ + "/etc/zarn/");
    id_ = lunbridge::logging::AddObserver([this](lunbridge::logging::Severity, std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    lunbridge::logging::RemoveObserver(id_);
    const auto secrets = lunbridge::sim::SecretsSeen();
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& line : lines_) {
      for (const auto& s : secrets) {
        EXPECT_EQ(line.find(s), std::string::npos) << "a secret in the log: " << line;
      }
    }
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

 private:
  std::string dir_;
  int id_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new NoSecretsInLogs);
  return RUN_ALL_TESTS();
}
