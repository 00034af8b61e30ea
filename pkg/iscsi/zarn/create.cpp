// CreateVolume of ZarnPlugin: checks the request, logs in, resolves the
// storage volume and policy, then adopts an existing LUN of the name or
// creates one and waits for the storage task.
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/iscsi/libs/utils.h"
#include "pkg/iscsi/libs/zarn_token.h"
#include "pkg/iscsi/zarn/secrets.h"
#include "pkg/iscsi/zarn/task.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "pkg/platform/base64.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"
#include "pkg/platform/maps.h"
#include "pkg/platform/strings.h"

namespace lunbridge::zarn {
namespace {

using Params = std::map<std::string, std::string>;
// The 64-bit type keeps products such as sizeGiB * kGiB from being computed in a 32-bit int.
constexpr int64_t kGiB = int64_t{1} << 30;
// The limit counts code points, not bytes: 210 characters of three bytes each take 630 bytes and
// still pass.
constexpr size_t kMaxDescCodePoints = 210;

// Matches the exact text: "1" gives 1 and "3" gives 3, while an absent or empty entry, "2" or "03"
// gives 2.
int64_t ServerType(const Params& p) {
  const auto it = p.find("serverType");
  if (it != p.end() && it->second == "1") return 1;
  if (it != p.end() && it->second == "3") return 3;
  return 2;
}

// An adopted LUN's size in GiB as bytes, truncated. Sizes beyond the reply's
// range saturate instead of overflowing.
int64_t LunBytes(double sizeGiB) {
  // A size of 1.5 GiB, for example, gives 1610612736 bytes.
  const double bytes = sizeGiB * static_cast<double>(kGiB);
  // The largest int64_t rounds up to 2^63 as a double, so only a value strictly below it can be
  // cast. The negated comparison also catches NaN, for which a plain "greater or equal" test would
  // be false and let it reach the cast.
  if (!(bytes < static_cast<double>(std::numeric_limits<int64_t>::max()))) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(bytes);
}

// The parameters are copied into the reply here, so entries such as "policyId" and "lun" must have
// their final values before the call.
void Reply(csi::v1::CreateVolumeResponse* resp, const std::string& id, int64_t bytes, const Params& params) {
  auto* v = resp->mutable_volume();
  v->set_volume_id(id);
  v->set_capacity_bytes(bytes);
  v->mutable_volume_context()->insert(params.begin(), params.end());
}

grpc::Status InvalidArgument(std::string msg) { return {grpc::StatusCode::INVALID_ARGUMENT, std::move(msg)}; }
grpc::Status Internal(std::string msg) { return {grpc::StatusCode::INTERNAL, std::move(msg)}; }

}  // namespace

// Most checks of the request come before the login, so a malformed request costs no traffic. Two
// come later: policyId is decoded once a token is held, and empty capabilities are noticed after
// the volume and policy lookup.
grpc::Status ZarnPlugin::CreateVolume(const platform::CallContext& ctx, const csi::v1::CreateVolumeRequest& req,
                                      csi::v1::CreateVolumeResponse* resp) {
  const std::string& name = req.name();
  logging::Infof("CreateVolume: Start to create volume: %v", name);
  if (name.empty()) {
    logging::Errorf("CreateVolume: volumeName is NULL");
    return InvalidArgument("invalid name");
  }
  if (!req.has_capacity_range()) return InvalidArgument("invalid capacityRangeBytes");
  const int64_t requiredBytes = req.capacity_range().required_bytes();
  if (!libs::CapacityLimit(requiredBytes)) return InvalidArgument("invalid requiredSizeBytes");

  if (req.secrets().empty()) {
    logging::Errorf("CreateVolume: secrets is NULL");
    return InvalidArgument("invalid secerts1");
  }
  const StorageSecrets s(req.secrets());
  // The ending "2" marks secrets that were sent but are incomplete; "1" above marks secrets that
  // are missing altogether.
  if (!s.Complete()) return InvalidArgument("invalid secerts2");

  // The reply's volume context: this map, changed below.
  Params params(req.parameters().begin(), req.parameters().end());
  if (params.empty()) {
    logging::Errorf("CreateVolume: para is NULL");
    return InvalidArgument(platform::Sprintf("no parameters found for iqn:%s", name));
  }
  const std::string desc = platform::ValueOrEmpty(params, "desc");
  const size_t descSize = platform::CountCodePoints(desc);
  logging::Infof("CreateVolume: descSize is  %v", descSize);
  if (descSize > kMaxDescCodePoints) {
    logging::Errorf("CreateVolume: the size %v of desc %v exceeds 210", descSize, desc);
    return InvalidArgument(platform::Sprintf("the size %v of desc %v exceeds 210", descSize, desc));
  }

  const libs::Token token = libs::getToken(ctx, s.url, s.user, s.passwd);
  if (token.empty()) {
    logging::Errorf("CreateVolume: token is NULL");
    return Internal("get token failed");
  }

  // The policyId parameter holds the policy's name in base64. The decoded name serves the lookup
  // below, which answers with the ID.
  auto [policyName, decodeErr] = platform::DecodeBase64(platform::ValueOrEmpty(params, "policyId"));
  if (decodeErr) {
    logging::Errorf("CreateVolume: decode paraemeters policyId failed:%v", decodeErr);
    return InvalidArgument("invalid paraemeters policyId");
  }
  auto [ids, lookupErr] = libs::getVolumeIdPolicyId(ctx, s.url, s.volumeName, policyName, token);
  // Success is Code 1 here, whereas the Vesk calls test for 0, so checks cannot be carried over
  // between the two plugins unchanged.
  if (lookupErr || ids.Code != 1) {
    logging::Errorf("CreateVolume: get volumeid and policyid failed:%v", lookupErr);
    return Internal(platform::Sprintf("get volume by id error: %s", s.volumeName));
  }
  // From here on the context carries the storage system's policy ID in place of the encoded name,
  // for an adopted LUN as well as a new one.
  params["policyId"] = ids.Data.PolicyID;

  if (req.volume_capabilities().empty()) {
    logging::Errorf("CreateVolume: get volume capabilities failed:%v", nullptr);
    return Internal(platform::Sprintf("get volume capabilities error: %s", ids.Data.VolumeID));
  }

  // Whole GiB, rounded up; CapacityLimit keeps this far from overflowing.
  const int64_t sizeGiB = (requiredBytes + kGiB - 1) / kGiB;
  libs::CreateLunReq body;
  body.Name = name;
  // The prefix is added after the length check, so the text sent can reach 219 code points: 9 for
  // "csi_auto_" and 210 from the caller.
  body.Desc = "csi_auto_" + desc;
  // A request for 1073741825 bytes, one more than 1 GiB, asks for 2 here.
  body.Size = sizeGiB;
  body.Type = ServerType(params);
  body.Preallocate = 0;
  body.Acl = platform::Split(platform::ValueOrEmpty(params, "acl"), ",");
  body.PolicyId = ids.Data.PolicyID;
  body.VolumeId = ids.Data.VolumeID;
  body.Cluster = libs::GetAccessModeType(req.volume_capabilities());

  // The LUN may exist already: an earlier call for this name may have
  // given up while its task went on.
  auto [lun, lunErr] = libs::getTargetInfo(ctx, s.url, name, ids.Data.VolumeID, token);
  // A lookup that gives no usable answer is only logged and leads on to creation, as does a LUN in
  // status "create_fail". An "available" LUN with a size above 0 is adopted. Everything else,
  // including "available" with size 0, ends in INTERNAL.
  if (lunErr || lun.Code != 1) {
    logging::Errorf("CreateVolume: get target info failed:%v", lunErr);
  } else if (lun.Data.Status == "available" && lun.Data.Size > 0) {
    // Only this path learns the target number from a lookup; the reply after a creation does not
    // set the entry.
    params["lun"] = std::to_string(lun.Data.Tid);
    logging::Infof("CreateVolume: volume %v already exists, need to setting some attributes", name);
    // The capacity reported is the LUN's own, not the rounded request.
    Reply(resp, lun.Data.Name, LunBytes(lun.Data.Size), params);
    return grpc::Status::OK;
  } else if (lun.Data.Status != "create_fail") {
    logging::Errorf("CreateVolume: volume %v already exists, but status %v is not available", name,
                    platform::CutText(lun.Data.Status));
    return Internal("create volume failed");
  }

  // This runs before the creation request, so a refused clone or restore leaves no new LUN behind.
  if (req.has_volume_content_source()) {
    const auto& source = req.volume_content_source();
    if (source.has_snapshot() || source.has_volume()) return {grpc::StatusCode::UNIMPLEMENTED, ""};
    // A source of a kind this driver does not know: refuse it rather than
    // create an empty LUN the caller did not ask for.
    return InvalidArgument("volume content source names neither a snapshot nor a volume");
  }

  libs::CreateLunRes created;
  // A successful post only starts the work and yields a task ID; the volume is not reported until
  // WaitTask has returned OK.
  if (platform::Error err = libs::httpPost(ctx, s.url + "/api/luns/kt_create_lun_for_csi", token, body, created)) {
    logging::Errorf("CreateVolume: Failed to create volume %s, contentSource %s, error: %v", name, nullptr, err);
    return Internal("create volume failed");
  }
  logging::Infof("CreateVolume: create volume task id is %v", platform::CutText(created.TaskID));

  // These are format strings: the two log texts take the name and then the error, pollFailed the
  // name alone. Rewording them has to keep those placeholders in that order.
  const TaskTexts texts{
      .op = "CreateVolume",
      .pollFailedLog = "CreateVolume: Failed to get create volume progress, volume name: %s, error: %v",
      .pollFailed = "Failed to get create volume %s progress",
      .failedLog = "CreateVolume: Check volume name %s to create failed, error: %s",
  };
  // If the wait ends early while the storage task goes on, a repeated call can find the finished
  // LUN through the lookup above and adopt it.
  if (grpc::Status st = WaitTask(ctx, s.url, token, created.TaskID, name, texts); !st.ok()) return st;
  logging::Infof("CreateVolume: Create volume %s is success", name);
  // The rounded size is reported, so a request for 1.5 GiB answers 2147483648 bytes.
  Reply(resp, name, sizeGiB * kGiB, params);
  return grpc::Status::OK;
}

}  // namespace lunbridge::zarn
