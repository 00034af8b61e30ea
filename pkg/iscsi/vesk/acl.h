// handleAclInfo: the StorageClass parameter "acl" as the access-list text of
// a Vesk create request.
//
// "acl" is a JSON array of objects, each with the strings "acl_ip",
// "acl_iqn", "chap_user" and "password" (other members are ignored); JSON
// null reads as an empty array. Each element becomes the item
// "acl_ip=<ip>,acl_iqn=<iqn>,chap_user=<user>,password=<password>", every
// value with its blanks removed, and the items are joined by one blank.
// Any other text fails with "handle acl failed:" and the cause, which never
// quotes the parameter. The text holds CHAP passwords: it is never logged.
#pragma once

#include <string>

#include "pkg/platform/error.h"

namespace lunbridge::vesk {

platform::Result<std::string> handleAclInfo(const std::string& acl);

}  // namespace lunbridge::vesk
