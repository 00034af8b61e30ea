// ValidateVolumeCapabilities of VeskPlugin: the login, the storage volume
// and the LUN must be there, and every access mode SINGLE_NODE_WRITER.
#include <string>

#include "pkg/iscsi/vesk/api.h"
#include "pkg/iscsi/vesk/secrets.h"
#include "pkg/iscsi/vesk/storage_volume.h"
#include "pkg/iscsi/vesk/vesk.h"
#include "pkg/platform/log.h"
#include "pkg/platform/strings.h"

namespace lunbridge::vesk {

grpc::Status VeskPlugin::ValidateVolumeCapabilities(const platform::CallContext& ctx,
                                                    const csi::v1::ValidateVolumeCapabilitiesRequest& req,
                                                    csi::v1::ValidateVolumeCapabilitiesResponse* resp) {
  const std::string& volumeId = req.volume_id();
  logging::Infof("Start to validate volume capabilities: %v", volumeId);
  if (volumeId.empty()) return {grpc::StatusCode::INVALID_ARGUMENT, "invalid name"};

  // Read without checks: a missing secret fails at the login.
  const StorageSecrets s(req.secrets());
  StorageVolume vol;
  if (grpc::Status st = OpenStorageVolume(ctx, s, volumeId, &vol); !st.ok()) {
    if (!vol.token.empty()) logging::Errorf("get volumeid and policyid answered code %v", vol.ids.Code);
    return st;
  }

  auto [lun, existErr] = isExistTgt(ctx, s.url, vol.token, volumeId, vol.ids.Data.VolumeID);
  if (existErr || lun.Code != 0 || lun.Data.Errno != "0") {
    logging::Errorf("get target info failed or not exists:%v, %v", existErr, platform::CutText(lun.Data.Errno));
    return {grpc::StatusCode::INTERNAL, "get iscsi info failed"};
  }

  for (const auto& cap : req.volume_capabilities()) {
    // A capability without an access mode reads as UNKNOWN.
    if (cap.access_mode().mode() != csi::v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER) {
      return {grpc::StatusCode::INTERNAL, "access mode not WriteReadOnce"};
    }
  }
  *resp->mutable_confirmed()->mutable_volume_capabilities() = req.volume_capabilities();
  return grpc::Status::OK;
}

}  // namespace lunbridge::vesk
