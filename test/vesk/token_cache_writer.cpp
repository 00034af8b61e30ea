// vesk_token_cache_writer DIR: rewrites the Vesk token cache in DIR for
// ever, key "crash" getting token "tok-<i>" in round i, and prints i on its
// own line once round i's write has returned. The crash test kills it.
#include <cstdio>
#include <string>

#include "pkg/iscsi/vesk/token.h"
#include "pkg/platform/log.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  lunbridge::logging::SetSetting("logtostderr", "true");
  lunbridge::vesk::SetTokenCacheDirForTest(argv[1]);
  for (long i = 1;; ++i) {
    if (!lunbridge::vesk::writeTmpTokenFile("crash", "tok-" + std::to_string(i))) return 1;
    std::printf("%ld\n", i);
    std::fflush(stdout);
  }
}
