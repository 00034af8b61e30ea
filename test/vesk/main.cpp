// Test entry of vesk_test: the Vesk token cache lives in a private
// temporary directory, and no log line of the run carries a secret.
#include <gtest/gtest.h>

#include "pkg/iscsi/vesk/token.h"
#include "test/support/no_secrets_in_logs.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new lunbridge::testing::NoSecretsInLogs(
      [](const std::string& dir) { lunbridge::vesk::SetTokenCacheDirForTest(dir + "/etc/vesk/"); }));
  return RUN_ALL_TESTS();
}
