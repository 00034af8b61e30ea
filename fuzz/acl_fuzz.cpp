// The StorageClass parameter "acl" turned into the Vesk access-list text:
// every accepted list gives one item per entry in the fixed shape, with no
// blank inside an item; a refused one gives the one error text, which never
// quotes a value of the parameter (the values hold CHAP passwords).
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "pkg/iscsi/vesk/acl.h"
#include "pkg/platform/json.h"
#include "pkg/platform/strings.h"

namespace {

// The string values of a document, at any depth.
void Strings(const nlohmann::ordered_json& j, std::vector<std::string>& out) {
  if (j.is_string()) out.push_back(j.get<std::string>());
  if (j.is_structured()) {
    for (const auto& e : j) Strings(e, out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lunbridge;
  const std::string acl(fuzz::Text(data, size));
  const auto [text, err] = vesk::handleAclInfo(acl);
  auto [doc, parseErr] = platform::ParseJson(acl);

  if (err) {
    FUZZ_CHECK(text.empty());
    FUZZ_CHECK(err.message().rfind("handle acl failed:", 0) == 0);
    if (parseErr) return 0;
    // A value holding a byte that no fixed text holds cannot be part of one
    // by chance: finding it means the error quoted the parameter.
    std::vector<std::string> values;
    Strings(doc, values);
    for (const auto& v : values) {
      if (v.find('\x01') != std::string::npos) FUZZ_CHECK(err.message().find(v) == std::string::npos);
    }
    return 0;
  }

  FUZZ_CHECK(!parseErr && (doc.is_null() || doc.is_array()));
  const size_t entries = doc.is_array() ? doc.size() : 0;
  if (entries == 0) {
    FUZZ_CHECK(text.empty());
    return 0;
  }
  const std::vector<std::string> items = platform::Split(text, " ");
  FUZZ_CHECK(items.size() == entries);
  for (size_t i = 0; i < entries; ++i) {
    const auto& e = doc[i];
    const std::string want = "acl_ip=" + platform::RemoveChar(e.at("acl_ip").get<std::string>(), ' ') +
                             ",acl_iqn=" + platform::RemoveChar(e.at("acl_iqn").get<std::string>(), ' ') +
                             ",chap_user=" + platform::RemoveChar(e.at("chap_user").get<std::string>(), ' ') +
                             ",password=" + platform::RemoveChar(e.at("password").get<std::string>(), ' ');
    FUZZ_CHECK(items[i] == want);
  }
  return 0;
}
