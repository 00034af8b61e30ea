// Test entry of the suites that keep no token cache: no log line of the run
// may carry a secret of the run (no_secrets_in_logs.h).
#include <gtest/gtest.h>

#include "test/support/no_secrets_in_logs.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new lunbridge::testing::NoSecretsInLogs());
  return RUN_ALL_TESTS();
}
