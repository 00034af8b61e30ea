#include "pkg/iscsi/vesk/acl.h"

#include "pkg/iscsi/libs/record_codec.h"
#include "pkg/platform/format.h"
#include "pkg/platform/json.h"
#include "pkg/platform/strings.h"

namespace lunbridge::vesk {
namespace {

constexpr const char* kMembers[] = {"acl_ip", "acl_iqn", "chap_user", "password"};

platform::Error Failed(const std::string& cause) { return platform::Error("handle acl failed:" + cause); }

}  // namespace

platform::Result<std::string> handleAclInfo(const std::string& acl) {
  auto [list, parseErr] = platform::ParseJson(acl);
  if (parseErr) return {"", Failed(parseErr.message())};
  if (list.is_null()) return {"", {}};
  if (!list.is_array()) {
    return {"", Failed("json: cannot unmarshal " + libs::codec::JsonKind(list) + " into the access list")};
  }
  std::string text;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& entry = list[i];
    if (entry.is_null()) return {"", Failed(platform::Sprintf("access entry %d is null", i))};
    if (!entry.is_object()) {
      return {"", Failed(platform::Sprintf("json: cannot unmarshal %s into access entry %d",
                                           libs::codec::JsonKind(entry), i))};
    }
    std::string item;
    for (const char* key : kMembers) {
      const auto it = entry.find(key);
      if (it == entry.end()) return {"", Failed(platform::Sprintf("access entry %d has no %q", i, key))};
      if (!it->is_string()) return {"", Failed(platform::Sprintf("access entry %d: %q is not a string", i, key))};
      item += item.empty() ? "" : ",";
      item += std::string(key) + "=" + platform::RemoveChar(it->get<std::string>(), ' ');
    }
    text += text.empty() ? "" : " ";
    text += item;
  }
  return {std::move(text), {}};
}

}  // namespace lunbridge::vesk
