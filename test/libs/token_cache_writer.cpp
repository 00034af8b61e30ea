// token_cache_writer DIR: rewrites the token cache in DIR for ever, user
// "crash" getting token ["cookie-<i>"] in round i, and prints i on its own
// line once round i's write has returned. The crash test kills it.
#include <cstdio>
#include <string>

#include "pkg/iscsi/libs/zarn_token.h"
#include "pkg/platform/log.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  lunbridge::logging::SetSetting("logtostderr", "true");
  lunbridge::libs::SetTokenCacheDirForTest(argv[1]);
  for (long i = 1;; ++i) {
    if (!lunbridge::libs::writeTmpTokenFile("crash", {"cookie-" + std::to_string(i)})) return 1;
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
}
