// Test entry of libs_test (and zarn_test): the Zarn token cache lives in a
// private temporary directory, and no log line of the run carries a secret.
#include <gtest/gtest.h>

#include "pkg/iscsi/libs/zarn_token.h"
#include "test/support/no_secrets_in_logs.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new lunbridge::testing::NoSecretsInLogs(
      [](const std::string& dir) { lunbridge::libs::SetTokenCacheDirForTest(dir + "/etc/zarn/"); }));
  return RUN_ALL_TESTS();
}
