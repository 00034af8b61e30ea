// getIscsiInfo: the LUN of a volume on the Vesk storage system, for a node
// that was given no LUN number. It logs in with the publish secrets, finds
// the storage volume "restfulvolumeid" and looks the LUN up by name, and
// returns no error only for a LUN whose "size" is not 0 and not above
// 49152 GiB. Errors, in the order of the checks: "Invaild secert info"
// (before any request), "get token failed", "get volumeid failed", "get
// lun-id failed".
#pragma once

#include <map>
#include <string>

#include "pkg/iscsi/vesk/api.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace lunbridge::vesk {

platform::Result<getLunRes> getIscsiInfo(const platform::CallContext& ctx, const std::string& iscsiName,
                                         const std::map<std::string, std::string>& secertInfo);

}  // namespace lunbridge::vesk
