#include "pkg/iscsi/vesk/api.h"

#include <cstdio>

#include "pkg/iscsi/libs/rest_get.h"
#include "pkg/platform/format.h"
#include "pkg/platform/https.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::vesk {
namespace {

bool Accepted(long status) { return status == 200 || status == 201 || status == 202 || status == 204; }

platform::HttpHeaders TokenHeader(const std::string& token) {
  if (token.empty()) return {};
  return {{"Token", token}};
}

template <class Res, class Req>
platform::Result<Res> Lookup(const platform::CallContext& ctx, const std::string& url, const std::string& token,
                             const Req& req) {
  Res res;
  platform::Error err = httpVeskGet(ctx, url, token, req, res);
  return {std::move(res), std::move(err)};
}

}  // namespace

namespace detail {

platform::Error httpVeskGetUrl(const platform::CallContext& ctx, const std::string& rawUrl, const std::string& token,
                               Response response) {
  auto [reply, err] = libs::SendGet(ctx, rawUrl, TokenHeader(token));
  if (err) return err;
  const std::string url = platform::ShownUrl(rawUrl);
  int64_t& code = response.Header().Code;
  if (!Accepted(reply.status)) {
    logging::Errorf("getreq %s receive response failed, errcode: %d", url, reply.status);
    code = -2;
  }
  if (reply.bodyError) {
    logging::Errorf("getreq %s read body failed, reson: %+v", url, reply.bodyError);
    code = -2;
    return {};
  }
  const platform::Error decodeErr = response.Decode(reply.body);
  if (decodeErr || code != 0) {
    // An absent decoding error prints <nil>: the code alone was the cause.
    logging::Errorf("getreq %s unmarshal json failed, reson: %+v", url, decodeErr);
    code = -2;
  }
  return {};
}

platform::Error httpVeskSend(const platform::CallContext& ctx, const char* method, const std::string& url,
                             const std::string& token, const platform::Result<std::string>& body, Response response) {
  const bool del = std::string_view(method) == "DELETE";
  const char* const failedLog = del ? "delete request has error:%v, %v" : "post request has error:%v, %v";
  const char* const failed = del ? "delete request has error, errno:%v" : "post request has error, errno:%v";
  if (body.second) {
    logging::Errorf("marsha1 failed");
    return body.second;
  }
  platform::HttpHeaders headers = TokenHeader(token);
  headers.emplace_back("Content-Type", "application/json");
  const platform::HttpRequest req{method, url, std::move(headers), body.first};
  if (platform::Error err = platform::CheckRequest(req)) {
    logging::Errorf("create new request failed:%v", err);
    return err;
  }
  auto [reply, err] = platform::HttpsDo(ctx, req);
  if (err) {
    // No reply, so no status: the second place shows <nil>.
    logging::Errorf(failedLog, err, nullptr);
    return err;
  }
  if (!Accepted(reply.status)) {
    logging::Errorf(failedLog, nullptr, reply.status);
    return platform::Errorf(failed, reply.status);
  }
  if (reply.bodyError) {
    // Reported on standard output only, not as a log line.
    std::printf("%s\n", reply.bodyError.message().c_str());
    std::fflush(stdout);
    return reply.bodyError;
  }
  if (platform::Error decodeErr = response.Decode(reply.body)) return decodeErr;
  if (response.Header().Code != 0) return platform::Errorf(failed, response.Header().Code);
  return {};
}

}  // namespace detail

platform::Result<getPolicyRes> getVolumeIdPolicyId(const platform::CallContext& ctx, const std::string& base,
                                                   const std::string& token, std::string volumeName,
                                                   std::string policyName) {
  const getPolicyReq req{platform::RemoveChar(std::move(policyName), '\n'),
                         platform::RemoveChar(std::move(volumeName), '\n')};
  return Lookup<getPolicyRes>(ctx, base + kVolumePolicyPath, token, req);
}

platform::Result<getLunRes> getTargetInfo(const platform::CallContext& ctx, const std::string& base,
                                          const std::string& token, std::string volumeName, std::string ktVolumeId) {
  const getLunReq req{platform::RemoveChar(std::move(volumeName), '\n'),
                      platform::RemoveChar(std::move(ktVolumeId), '\n')};
  return Lookup<getLunRes>(ctx, base + kTargetPath, token, req);
}

platform::Result<isExistTgtRes> isExistTgt(const platform::CallContext& ctx, const std::string& base,
                                           const std::string& token, std::string volumeName, std::string ktVolumeId) {
  const getLunReq req{platform::RemoveChar(std::move(volumeName), '\n'),
                      platform::RemoveChar(std::move(ktVolumeId), '\n')};
  return Lookup<isExistTgtRes>(ctx, base + kFindTargetPath, token, req);
}

}  // namespace lunbridge::vesk
