/*
 * Logs in and then looks up the storage volume, in that order because the lookup needs the token.
 * Results go into the caller's struct as soon as they are known, so after a failure the token
 * tells which step was reached: empty means the login, set means the lookup.
 */
#include "pkg/iscsi/vesk/storage_volume.h"

#include "pkg/iscsi/vesk/token.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::vesk {

grpc::Status OpenStorageVolume(const platform::CallContext& ctx, const StorageSecrets& s, const std::string& volumeId,
                               StorageVolume* out) {
  out->token = getToken(ctx, s.url, s.user, s.passwd);
  if (out->token.empty()) {
    logging::Errorf("get token failed");
    return {grpc::StatusCode::INTERNAL, platform::Sprintf("get token failed for delete volume:%s", volumeId)};
  }
  logging::Infof("get token success");

  auto [ids, lookupErr] = getVolumeIdPolicyId(ctx, s.url, out->token, s.volumeName, "");
  // Stored before the check, so that ValidateVolumeCapabilities can still log the reply's code
  // after a failed lookup.
  out->ids = std::move(ids);
  if (lookupErr || out->ids.Code != 0 || out->ids.Data.VolumeID.empty()) {
    logging::Errorf("get volumeid and policyid failed:%v", lookupErr);
    return {grpc::StatusCode::INTERNAL,
            platform::Sprintf("get volume by id error: %s", platform::CutText(out->ids.Data.VolumeID))};
  }
  logging::Infof("get volumeid success:%v", platform::CutText(out->ids.Data.VolumeID));
  return grpc::Status::OK;
}

}  // namespace lunbridge::vesk
