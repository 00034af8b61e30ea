// The persistence file of an attached volume: any text decodes without
// harm (deep nesting is refused), and a Connector read from a file is
// written and read back unchanged, with no credential in the text.
#include <string>

#include "fuzz/fuzz.h"
#include "pkg/iscsi/tools/connector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  const auto [c, err] = tools::DecodeConnector(std::string(fuzz::Text(data, size)));
  if (err) return 0;
  FUZZ_CHECK(c.SessionSecrets.UserName.empty() && c.SessionSecrets.Password.empty());
  FUZZ_CHECK(c.DiscoverySecrets.UserName.empty() && c.DiscoverySecrets.Password.empty());
  const std::string text = tools::EncodeConnector(c);
  const auto [again, again_err] = tools::DecodeConnector(text);
  FUZZ_CHECK(!again_err);
  FUZZ_CHECK(again == c);
  FUZZ_CHECK(tools::EncodeConnector(again) == text);
  return 0;
}
