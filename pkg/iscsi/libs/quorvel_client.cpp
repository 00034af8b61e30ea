#include "pkg/iscsi/libs/quorvel_client.h"

#include <cmath>

#include "pkg/iscsi/libs/zarn_token.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"
#include "pkg/platform/maps.h"
#include "pkg/platform/strings.h"

namespace lunbridge::libs {

platform::Result<GetPolicyRes> getVolumeIdPolicyId(const platform::CallContext& ctx, const std::string& base, std::string volumeName,
                                                   std::string policyName, const Token& token) {
  GetPolicyRes res;
  const getPolicyReq req{platform::RemoveChar(std::move(policyName), '\n'),
                         platform::RemoveChar(std::move(volumeName), '\n')};
  platform::Error err = httpGet(ctx, base + "/api/pools/kt_get_pool_and_policy_id", token, req, res);
  return {std::move(res), std::move(err)};
}

platform::Result<GetLunRes> getTargetInfo(const platform::CallContext& ctx, const std::string& base, std::string volumeName, std::string ktVolumeId,
                                          const Token& token) {
  GetLunRes res;
  const getLunReq req{platform::RemoveChar(std::move(volumeName), '\n'),
                      platform::RemoveChar(std::move(ktVolumeId), '\n')};
  platform::Error err = httpGet(ctx, base + "/api/luns/kt_get_lun_info", token, req, res);
  return {std::move(res), std::move(err)};
}

platform::Result<GetLunRes> GetIscsiInfo(const platform::CallContext& ctx, const std::string& iscsiName, const SecretMap& secertInfo) {
  const std::string user = platform::ValueOrEmpty(secertInfo, "restfulusername");
  const std::string passwd = platform::ValueOrEmpty(secertInfo, "restfulpassword");
  const std::string url = platform::ValueOrEmpty(secertInfo, "restfulurl");
  const std::string pool = platform::ValueOrEmpty(secertInfo, "restfulvolumeid");
  if (user.empty() || passwd.empty() || url.empty() || pool.empty()) {
    logging::Errorf("secert info has error");
    return {GetLunRes{}, platform::Error("Invaild secert info")};
  }
  const Token token = getToken(ctx, url, user, passwd);
  if (token.empty()) {
    logging::Errorf("get token failed in getISCSIInfo");
    return {GetLunRes{}, platform::Error("get token failed")};
  }
  auto [vol, volErr] = getVolumeIdPolicyId(ctx, url, pool, "", token);
  if (volErr || vol.Code != 1 || vol.Data.VolumeID.empty()) {
    logging::Errorf("get volumeid and policyid failed:%v", volErr);
    return {GetLunRes{}, platform::Error("get volumeid failed")};
  }
  auto [lun, lunErr] = getTargetInfo(ctx, url, iscsiName, vol.Data.VolumeID, token);
  // 0 is no size; whole parts above 49152 GiB are out of bounds. 49152
  // itself, fractions and negative sizes pass.
  if (!lunErr && lun.Code == 1 && lun.Data.Size != 0 && std::trunc(lun.Data.Size) <= 49152) {
    return {std::move(lun), {}};
  }
  logging::Errorf("get volume %s lunid failed, error: %+v", iscsiName, lunErr);
  return {std::move(lun), platform::Error("get Lun-id failed")};
}

std::string TaskPath(const Token& token) { return token.size() == 1 ? "/api/kt_tasks/" : "/api/tasks/"; }

TaskOutcome PollTask(const platform::CallContext& ctx, const std::string& baseUrl, const Token& token,
                     const std::string& taskID) {
  const TaskWaitSettings s = TaskWait();
  const auto start = std::chrono::steady_clock::now();
  const std::string url = baseUrl + TaskPath(token) + taskID;
  TaskOutcome out;
  for (;;) {
    if (ctx.Done()) {
      // No poll is sent for a call that has ended.
      out.kind = TaskOutcome::Kind::kDeadline;
      return out;
    }
    GetProgressRes res;
    out.error = httpGet(ctx, url, token, GetProgressReq{}, res);
    ++out.polls;
    out.status = res.Data.Status;
    if ((out.error || res.Code != 1) && ctx.Done()) {
      // The call ended during the poll: the task may still run.
      out.kind = TaskOutcome::Kind::kDeadline;
      return out;
    }
    if (out.error || res.Code != 1) {
      out.kind = TaskOutcome::Kind::kPollFailed;
      return out;
    }
    if (res.Data.Status == "failure") {
      out.kind = TaskOutcome::Kind::kFailure;
      return out;
    }
    if (res.Data.Status == "success") {
      out.kind = TaskOutcome::Kind::kSuccess;
      return out;
    }
    // Still running, whatever the text. Pause, unless the wait is over.
    auto ended = [&]() -> std::optional<TaskOutcome::Kind> {
      if (ctx.Done()) return TaskOutcome::Kind::kDeadline;
      if (!ctx.deadline && std::chrono::steady_clock::now() - start >= s.cap) return TaskOutcome::Kind::kCapReached;
      return std::nullopt;
    };
    if (auto k = ended()) {
      out.kind = *k;
      return out;
    }
    PauseBeforeNextPoll(ctx, s);
    if (auto k = ended()) {
      out.kind = *k;
      return out;
    }
  }
}

grpc::Status QuorvelClient::WaitTaskFinish(const platform::CallContext& ctx, const std::string& taskID) const {
  if (taskID.empty()) {
    logging::Infof("No task id");
    return grpc::Status(grpc::StatusCode::INTERNAL, "Wait empty task failed");
  }
  const TaskOutcome out = PollTask(ctx, baseUrl, token, taskID);
  const std::string shownId = platform::CutText(taskID);  // the id came in a reply
  switch (out.kind) {
    case TaskOutcome::Kind::kSuccess:
      return grpc::Status::OK;
    case TaskOutcome::Kind::kPollFailed:
      logging::Errorf("Failed to get progress, error: %v", out.error);
      return grpc::Status(grpc::StatusCode::INTERNAL, platform::Sprintf("Failed to get %s progress", shownId));
    case TaskOutcome::Kind::kFailure:
      logging::Errorf("Progress failed, error: %s", out.status);
      return grpc::Status(grpc::StatusCode::INTERNAL, platform::Sprintf("Progress %s progress %s", shownId, out.status));
    case TaskOutcome::Kind::kDeadline:
      logging::Errorf("task %s still running when the call ended, after %d polls", shownId, out.polls);
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          platform::Sprintf("task %s still running when the call ended", shownId));
    case TaskOutcome::Kind::kCapReached:
      logging::Errorf("task %s still running after the longest wait, after %d polls", shownId, out.polls);
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                          platform::Sprintf("task %s still running after the longest wait", shownId));
  }
  return grpc::Status(grpc::StatusCode::INTERNAL, platform::Sprintf("Failed to get %s progress", shownId));
}

grpc::Status QuorvelClient::ExpandVolume(const platform::CallContext& ctx, const std::string& volumeName,
                                         double expandSize) const {
  expandLunRes res;
  if (platform::Error err = httpPost(ctx, baseUrl + "/api/luns/kt_expand_lun_for_csi", token,
                                     expandLunReq{volumeName, expandSize}, res)) {
    logging::Errorf("ExpandVolume: expand volume failed:%v", err);
    return grpc::Status(grpc::StatusCode::INTERNAL, "Expand volume failed: " + err.message());
  }
  return WaitTaskFinish(ctx, res.TaskID);
}

std::pair<std::vector<connInfo>, grpc::Status> QuorvelClient::GetConnection(const platform::CallContext& ctx,
                                                                           const std::string& tid) const {
  getConnectionRes res;
  const platform::Error err =
      httpGet(ctx, baseUrl + "/api/luns/kt_lun_get_all_clients/" + tid, token, getConnectionReq{}, res);
  if (!err && res.Code == 1) return {std::move(res.Data), grpc::Status::OK};
  return {{},
          grpc::Status(grpc::StatusCode::INTERNAL,
                       platform::Sprintf("get connection failed, error: %v res %s", err,
                                         platform::CutText(platform::Sprintf("%v", res))))};
}

std::optional<QuorvelClient> getQuorvelClient(const platform::CallContext& ctx, const SecretMap& secerts) {
  QuorvelClient c;
  c.user = platform::ValueOrEmpty(secerts, "restfulusername");
  c.passwd = platform::ValueOrEmpty(secerts, "restfulpassword");
  c.baseUrl = platform::ValueOrEmpty(secerts, "restfulurl");
  c.poolName = platform::ValueOrEmpty(secerts, "restfulvolumeid");
  c.token = getToken(ctx, c.baseUrl, c.user, c.passwd);
  if (c.token.empty()) {
    logging::Errorf("Token is NULL");
    return std::nullopt;
  }
  return c;
}

}  // namespace lunbridge::libs
