#include "pkg/iscsi/libs/zarn_api.h"

#include "pkg/iscsi/libs/rest_get.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::libs {

platform::HttpHeaders SessionHeaders(const Token& token) {
  if (token.size() == 1) return {{"Cookie", token[0]}};
  if (token.size() == 2) return {{"Cookie", token[0]}, {"x-csrf-token", token[1]}};
  return {};
}

namespace detail {

platform::Error httpGetUrl(const platform::CallContext& ctx, const std::string& rawUrl, const Token& token,
                           Response response) {
  auto [reply, err] = SendGet(ctx, rawUrl, SessionHeaders(token));
  if (err) return err;
  const std::string url = platform::ShownUrl(rawUrl);
  int64_t& code = response.Header().Code;
  if (reply.status != 200) {
    logging::Errorf("getreq %s receive response failed, errcode: %d", url, reply.status);
    code = reply.status == 401 ? 401 : -2;
  }
  if (reply.bodyError) {
    logging::Errorf("getreq %s read body failed, reson: %+v", url, reply.bodyError);
    if (code != 401) code = -2;
    return {};
  }
  const platform::Error decodeErr = response.Decode(reply.body);
  if (decodeErr || code != 1) {
    // An absent decoding error prints <nil>: Code alone was the cause.
    logging::Errorf("getreq %s unmarshal json failed, reson: %+v", url, decodeErr);
    if (code != 401) code = -2;
  }
  return {};
}

platform::Error httpPostBody(const platform::CallContext& ctx, const std::string& url, const Token& token,
                             const platform::Result<std::string>& body, Response response) {
  if (body.second) {
    logging::Errorf("marsha1 failed");
    return body.second;
  }
  platform::HttpHeaders headers = SessionHeaders(token);
  headers.emplace_back("Content-Type", "application/json");
  platform::HttpRequest req{"POST", url, std::move(headers), body.first};
  if (platform::Error err = platform::CheckRequest(req)) {
    logging::Errorf("create new request failed:%v", err);
    return err;
  }
  auto [reply, err] = platform::HttpsDo(ctx, req);
  if (err) {
    logging::Errorf("post request has errno, err is %v", err);
    return err;
  }
  if (reply.status != 200) {
    logging::Errorf("post request has errno, StatusCode is %v", reply.status);
    return platform::Errorf("post request has error, errno:%v", reply.status);
  }
  if (reply.bodyError) {
    logging::Errorf("httpPost: ReadAll error:%v", reply.bodyError);
    return reply.bodyError;
  }
  platform::Error failure = response.Decode(reply.body);
  if (!failure && response.Header().Code != 1) {
    failure = platform::Errorf("post response %s has error, errno:%v", platform::CutText(reply.body),
                               response.Header().Code);
  }
  if (failure) {
    logging::Errorf("httpPost: Unmarshal error:%v", failure);
    return failure;
  }
  return {};
}

}  // namespace detail
}  // namespace lunbridge::libs
