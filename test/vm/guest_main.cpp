// The main of the test programs that run inside the bed's guest: they need
// its kernel, initiator and target, so anywhere else they refuse to run
// instead of passing or skipping. A run that executed no test (a filter that
// matches nothing, every test skipped) fails: it proved nothing. As
// everywhere, no log line of the run may carry a secret of the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "test/support/no_secrets_in_logs.h"

int main(int argc, char** argv) {
  if (std::getenv("BED_IQN") == nullptr) {
    std::fprintf(stderr,
                 "%s runs only inside the bed's guest, e.g.\n"
                 "  test/vm/run-guest.sh --bed build/vm --copy %s -- %s\n",
                 argv[0], argv[0], argv[0]);
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new lunbridge::testing::NoSecretsInLogs());
  const int rc = RUN_ALL_TESTS();
  const testing::UnitTest& run = *testing::UnitTest::GetInstance();
  if (rc == 0 && run.test_to_run_count() == run.skipped_test_count()) {
    std::fprintf(stderr, "%s: no test was executed (%d selected, %d skipped): a run that proves nothing fails\n",
                 argv[0], run.test_to_run_count(), run.skipped_test_count());
    return 1;
  }
  return rc;
}
