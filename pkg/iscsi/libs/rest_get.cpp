#include "pkg/iscsi/libs/rest_get.h"

#include <utility>

#include "pkg/platform/log.h"

namespace lunbridge::libs {

platform::Result<platform::HttpReply> SendGet(const platform::CallContext& ctx, const std::string& url,
                                              platform::HttpHeaders headers) {
  const platform::HttpRequest req{"GET", url, std::move(headers), ""};
  if (platform::Error err = platform::CheckRequest(req)) {
    logging::Errorf("create new request failed:%v", err);
    return {{}, std::move(err)};
  }
  auto [reply, err] = platform::HttpsDo(ctx, req);
  if (err) logging::Errorf("getreq %s send request reject, reson: %+v", platform::ShownUrl(url), err);
  return {std::move(reply), std::move(err)};
}

}  // namespace lunbridge::libs
