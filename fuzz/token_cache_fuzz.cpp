// The Zarn token cache file, whatever it holds: reading a session never
// fails loudly, and a login's write either leaves an unreadable file as it
// was or sets its own entry and keeps every other one, in a file only the
// owner can read.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz.h"
#include "pkg/iscsi/libs/zarn_token.h"
#include "pkg/platform/json.h"

namespace {

// A memory file system where there is one: every write is synced.
const std::string& CacheDir() {
  static const std::string dir = [] {
    std::string tmpl = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/lunbridge-fuzz-XXXXXX");
    const char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) std::abort();
    lunbridge::libs::SetTokenCacheDirForTest(made);
    return std::string(made) + "/";
  }();
  return dir;
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  const std::string path = CacheDir() + "qv-sdk.json";
  const std::string before(fuzz::Text(data, size));
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << before;
  }
  // The key in the older form, a bare user name, so that inputs can hold it.
  const std::string key = "admin";
  (void)libs::getTokenToFile(key);

  const libs::Token token = {"QV_SESSION=s1", "csrf-1"};
  const bool written = libs::writeTmpTokenFile(key, token);
  auto [old, oldErr] = platform::ParseJson<nlohmann::json>(before);
  FUZZ_CHECK(written == !oldErr);
  if (!written) {
    FUZZ_CHECK(ReadAll(path) == before);
    return 0;
  }
  struct stat st {};
  FUZZ_CHECK(::stat(path.c_str(), &st) == 0 && (st.st_mode & 0777) == 0600);
  auto [now, nowErr] = platform::ParseJson<nlohmann::json>(ReadAll(path));
  FUZZ_CHECK(!nowErr && now.is_object());
  FUZZ_CHECK(libs::getTokenToFile(key) == token);
  if (old.is_object()) {
    for (auto it = old.begin(); it != old.end(); ++it) {
      if (it.key() != key) FUZZ_CHECK(now.contains(it.key()) && now[it.key()] == it.value());
    }
    FUZZ_CHECK(now.size() == old.size() + (old.contains(key) ? 0 : 1));
  } else {
    FUZZ_CHECK(now.size() == 1);
  }
  return 0;
}
