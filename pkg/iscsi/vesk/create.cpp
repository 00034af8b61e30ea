// CreateVolume of VeskPlugin: checks the request, logs in, resolves the
// storage volume and policy, builds the create body (access list included),
// then adopts an existing LUN of the name that is not larger than the size
// asked in whole GiB, or creates one of that size and polls its task. The
// answer is the LUN's own size.
#include <cstdint>
#include <limits>
#include <map>
#include <string>

#include "pkg/iscsi/libs/task_wait.h"
#include "pkg/iscsi/libs/utils.h"
#include "pkg/iscsi/vesk/acl.h"
#include "pkg/iscsi/vesk/api.h"
#include "pkg/iscsi/vesk/secrets.h"
#include "pkg/iscsi/vesk/token.h"
#include "pkg/iscsi/vesk/vesk.h"
#include "pkg/platform/base64.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"
#include "pkg/platform/maps.h"
#include "pkg/platform/strings.h"

namespace lunbridge::vesk {
namespace {

using Params = std::map<std::string, std::string>;
constexpr int64_t kGiB = int64_t{1} << 30;
// Polls of the creation task; each unfinished one, the last included, is
// followed by a pause.
constexpr int kTaskPolls = 5;

grpc::Status InvalidArgument(std::string msg) { return {grpc::StatusCode::INVALID_ARGUMENT, std::move(msg)}; }
grpc::Status Internal(std::string msg) { return {grpc::StatusCode::INTERNAL, std::move(msg)}; }

void Answer(csi::v1::CreateVolumeResponse* resp, const std::string& id, int64_t bytes, const Params& params) {
  auto* v = resp->mutable_volume();
  v->set_volume_id(id);
  v->set_capacity_bytes(bytes);
  v->mutable_volume_context()->insert(params.begin(), params.end());
}

// The create body as the progress log shows it: every member but the
// access list, which holds CHAP passwords.
platform::Value LoggedBody(const createLunReq& b) {
  return platform::RecordValue("vesk.createLunReq")
      .Field("Name", b.Name)
      .Field("Desc", b.Desc)
      .Field("Size", b.Size)
      .Field("Type", b.Type)
      .Field("Cluster", b.Cluster)
      .Field("Preallocate", b.Preallocate)
      .Field("PolicyId", b.PolicyId)
      .Field("VolumeId", b.VolumeId);
}

// An existing LUN's size in bytes; sizes beyond the range saturate, which
// is more than any request may ask for.
int64_t LunBytes(int64_t sizeGiB) {
  if (sizeGiB > std::numeric_limits<int64_t>::max() / kGiB) return std::numeric_limits<int64_t>::max();
  return sizeGiB * kGiB;
}

// Polls the creation task until it ends, the poll budget is spent or the
// call ends. OK when the LUN was made.
grpc::Status WaitCreated(const platform::CallContext& ctx, const std::string& url, const std::string& token,
                         const std::string& taskId, const std::string& name) {
  const libs::TaskWaitSettings wait = libs::TaskWait();
  // The task goes on after the call; a retry adopts its LUN.
  auto callEnded = [&](int polls) -> grpc::Status {
    logging::Errorf("task %s of volume %s still running when the call ended, after %d polls", taskId, name, polls);
    return {grpc::StatusCode::DEADLINE_EXCEEDED,
            platform::Sprintf("task %s of volume %s still running when the call ended", taskId, name)};
  };
  for (int poll = 1; poll <= kTaskPolls; ++poll) {
    getProgressRes res;
    const platform::Error err = httpVeskGet(ctx, url + kLogsPath + taskId, token, getProgressReq{}, res);
    if (err || res.Code != 0) {
      if (ctx.Done()) return callEnded(poll);  // ended before or during the poll
      logging::Errorf("Failed to get create volume progress, volume name: %s, error: %v", name, err);
      return Internal(platform::Sprintf("Failed to get create volume %s progress", name));
    }
    if (res.Data.Progress == -1) {
      const std::string message = platform::CutText(res.Data.Message);
      logging::Errorf("Check volume name %s to create failed, error: %s", name, message);
      return Internal(message);
    }
    if (res.Data.Progress == 100) {
      logging::Infof("Create volume %s is success", name);
      return grpc::Status::OK;
    }
    if (!ctx.Done()) libs::PauseBeforeNextPoll(ctx, wait);
    if (ctx.Done()) return callEnded(poll);
  }
  logging::Errorf("Create volume timeout, volume name: %s", name);
  return {grpc::StatusCode::DEADLINE_EXCEEDED, platform::Sprintf("create volume %s timeout", name)};
}

}  // namespace

grpc::Status VeskPlugin::CreateVolume(const platform::CallContext& ctx, const csi::v1::CreateVolumeRequest& req,
                                      csi::v1::CreateVolumeResponse* resp) {
  const std::string& name = req.name();
  logging::Infof("Start to create volume: %v", name);
  if (name.empty()) return InvalidArgument("invalid name");

  if (!req.has_capacity_range()) return InvalidArgument("invalid capacityRangeBytes");
  const int64_t requiredBytes = req.capacity_range().required_bytes();
  logging::Infof("get volume size success: %v", requiredBytes);
  if (!libs::CapacityLimit(requiredBytes)) return InvalidArgument("invalid requiredSizeBytes");
  logging::Infof("check volume size ok");

  if (req.secrets().empty()) {
    logging::Errorf("secrets is NULL");
    return InvalidArgument("invalid secerts1");
  }
  const StorageSecrets s(req.secrets());
  if (!s.StorageComplete() || s.chapUser.empty() || s.chapPassword.empty()) return InvalidArgument("invalid secerts2");
  logging::Infof("get use secert-info success");

  // The reply's volume context: this map, changed below.
  Params params(req.parameters().begin(), req.parameters().end());
  if (params.empty()) {
    logging::Errorf("para is NULL");
    return InvalidArgument(platform::Sprintf("no parameters found for iqn:%s", name));
  }

  const std::string token = getToken(ctx, s.url, s.user, s.passwd);
  if (token.empty()) {
    logging::Errorf("token is NULL");
    return Internal("get token failed");
  }
  logging::Infof("get token success");

  auto [policyName, decodeErr] = platform::DecodeBase64(platform::ValueOrEmpty(params, "policyId"));
  if (decodeErr) {
    logging::Errorf("decode paraemeters policyId failed:%v", decodeErr);
    return InvalidArgument("invalid paraemeters policyId");
  }
  auto [ids, lookupErr] = getVolumeIdPolicyId(ctx, s.url, token, s.volumeName, policyName);
  if (lookupErr || ids.Code != 0 || ids.Data.PolicyID.empty() || ids.Data.VolumeID.empty()) {
    logging::Errorf("get volumeid and policyid failed:%v", lookupErr);
    return Internal(platform::Sprintf("get volume by id error: %s", s.volumeName));
  }
  params["policyId"] = ids.Data.PolicyID;
  logging::Infof("get volumeid and policyid success:%v, %v", platform::CutText(ids.Data.VolumeID),
                 platform::CutText(ids.Data.PolicyID));

  auto [aclText, aclErr] = handleAclInfo(platform::ValueOrEmpty(params, "acl"));
  if (aclErr) return Internal("invalid paraemeters acl:" + aclErr.message());

  // Whole GiB, rounded up, so that the LUN holds at least what was asked;
  // CapacityLimit keeps this far from overflowing.
  const int64_t sizeGiB = (requiredBytes + kGiB - 1) / kGiB;
  const int64_t sizeBytes = sizeGiB * kGiB;
  createLunReq body;
  body.Name = name;
  body.Desc = platform::ValueOrEmpty(params, "desc");
  body.Size = sizeGiB;
  body.Acl = std::move(aclText);
  body.PolicyId = ids.Data.PolicyID;
  body.VolumeId = ids.Data.VolumeID;
  // Decimal integers, read in this order; the first that is none ends the call.
  struct IntParam {
    const char* key;
    const char* failedLog;
    const char* failed;
    int64_t* into;
  };
  const IntParam ints[] = {
      {"aclType", "handle paraemeters aclType failed:%v", "invalid paraemeters aclType", &body.Type},
      {"prealloc", "handle paraemeters prealloc failed:%v", "invalid paraemeters prealloc", &body.Preallocate},
      {"cluster", "handle paraemeters cluster failed:%v", "invalid paraemeters cluster", &body.Cluster},
  };
  for (const IntParam& p : ints) {
    auto [v, err] = platform::ParseInt(platform::ValueOrEmpty(params, p.key));
    if (err) {
      logging::Errorf(p.failedLog, err);
      return InvalidArgument(p.failed);
    }
    *p.into = v;
  }
  logging::Infof("processing related configuration parameters success:%v", LoggedBody(body));

  // The LUN may exist already: an earlier call for this name may have
  // given up while its task went on.
  auto [lun, lunErr] = getTargetInfo(ctx, s.url, token, name, ids.Data.VolumeID);
  if (lunErr || (lun.Code != 0 && lun.Code != -2)) {
    logging::Errorf("get target info failed:%v", lunErr);
    return Internal(platform::Sprintf("get volume by name error: %s", name));
  }
  if (lun.Code == 0 && lun.Data.Size >= 1) {
    params["lun"] = std::to_string(lun.Data.Tid);
    logging::Infof("volume already exists, need to setting some attributes");
    // Compared with the size a create would ask for, so that a retry adopts
    // the LUN its first try made.
    const int64_t existingBytes = LunBytes(lun.Data.Size);
    if (existingBytes > sizeBytes) {
      logging::Errorf("the size of the existing volume exceeds the requested size:(volume size)%d, (required size)%d",
                      existingBytes, sizeBytes);
      return Internal("required size has error");
    }
    Answer(resp, lun.Data.Name, existingBytes, params);
    return grpc::Status::OK;
  }

  logging::Infof("this is new volume, need to create");
  if (req.has_volume_content_source()) {
    const auto& source = req.volume_content_source();
    if (source.has_snapshot() || source.has_volume()) return {grpc::StatusCode::UNIMPLEMENTED, ""};
    // A source of a kind this driver does not know: refuse it rather than
    // create an empty LUN the caller did not ask for.
    return InvalidArgument("volume content source names neither a snapshot nor a volume");
  }
  createLunRes created;
  if (platform::Error err = httpVeskPost(ctx, s.url + kTargetPath, token, body, created)) {
    logging::Errorf("Failed to create volume %s, contentSource %s, error: %v", name, nullptr, err);
    return Internal("create volume failed");
  }
  if (grpc::Status st = WaitCreated(ctx, s.url, token, created.Data.TaskID, name); !st.ok()) return st;
  Answer(resp, name, sizeBytes, params);
  return grpc::Status::OK;
}

}  // namespace lunbridge::vesk
