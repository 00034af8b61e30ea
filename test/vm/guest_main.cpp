// The main of the test programs that run inside the bed's guest: they need
// its kernel, initiator and target, so anywhere else they refuse to run
// instead of passing or skipping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (std::getenv("BED_IQN") == nullptr) {
    std::fprintf(stderr,
                 "%s runs only inside the bed's guest, e.g.\n"
                 "  test/vm/run-guest.sh --bed build/vm --copy %s -- %s\n",
                 argv[0], argv[0], argv[0]);
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
