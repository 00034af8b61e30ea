// The Vesk token cache file as the login reads it back: whatever the file
// holds, the reader neither crashes nor hangs, and it hands back a session
// only when the file is a JSON object whose member for the key is a string.
#include <stdlib.h>

#include <fstream>
#include <string>

#include "fuzz/fuzz.h"
#include "pkg/iscsi/vesk/token.h"
#include "pkg/platform/json.h"

namespace {

constexpr const char* kKey = "csi#0123";

const std::string& CacheFile() {
  static const std::string path = [] {
    char dir[] = "/tmp/vesk-cache-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    lunbridge::vesk::SetTokenCacheDirForTest(dir);
    return std::string(dir) + "/qv-sdk.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  const std::string_view text = fuzz::Text(data, size);
  std::ofstream(CacheFile(), std::ios::binary | std::ios::trunc).write(text.data(), static_cast<std::streamsize>(size));

  const std::string got = vesk::getTokenToFile(kKey);

  auto [doc, err] = platform::ParseJson<nlohmann::json>(text);
  std::string want;
  if (!err && doc.is_object()) {
    const auto it = doc.find(kKey);
    if (it != doc.end() && it->is_string()) want = it->get<std::string>();
  }
  FUZZ_CHECK(got == want);
  return 0;
}
