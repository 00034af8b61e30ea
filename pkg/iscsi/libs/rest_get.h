// SendGet: the start of every GET of the two storage clients (Zarn,
// pkg/iscsi/libs/zarn_api.h; Vesk, pkg/iscsi/vesk/api.h). It sends the GET
// of `url` with `headers` and returns the reply, whatever its status. A
// request that cannot be built is logged "create new request failed:<err>",
// one that gets no reply "getreq <url> send request reject, reson: <err>"
// (the URL as platform::ShownUrl gives it); both return that error.
#pragma once

#include <string>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/https.h"

namespace lunbridge::libs {

platform::Result<platform::HttpReply> SendGet(const platform::CallContext& ctx, const std::string& url,
                                              platform::HttpHeaders headers);

}  // namespace lunbridge::libs
