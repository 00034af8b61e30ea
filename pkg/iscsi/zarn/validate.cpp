// ValidateVolumeCapabilities of ZarnPlugin: proves only that the storage
// system accepts the login and knows the storage volume, and that every
// access mode is SINGLE_NODE_WRITER; the LUN itself is not looked up.
#include <string>

#include "pkg/iscsi/libs/quorvel_client.h"
#include "pkg/iscsi/libs/zarn_token.h"
#include "pkg/iscsi/zarn/secrets.h"
#include "pkg/iscsi/zarn/zarn.h"
#include "pkg/platform/format.h"
#include "pkg/platform/log.h"

namespace lunbridge::zarn {

// Passes through the same steps as DeleteVolume up to the volume lookup, then compares the access
// modes locally. The response is filled only at the very end, so each error return leaves it
// untouched.
grpc::Status ZarnPlugin::ValidateVolumeCapabilities(const platform::CallContext& ctx,
                                                    const csi::v1::ValidateVolumeCapabilitiesRequest& req,
                                                    csi::v1::ValidateVolumeCapabilitiesResponse* resp) {
  const std::string& volumeId = req.volume_id();
  logging::Infof("ValidateVolumeCapabilities: Start to validate volume capabilities: %v", volumeId);
  if (volumeId.empty()) {
    logging::Errorf("ValidateVolumeCapabilities: volumeName is NULL");
    return {grpc::StatusCode::INVALID_ARGUMENT, "invalid name"};
  }
  // Tested apart from the completeness check below so that a request without secrets gets a
  // message naming the volume.
  if (req.secrets().empty()) {
    logging::Errorf("ValidateVolumeCapabilities: secerts is NULL");
    return {grpc::StatusCode::INVALID_ARGUMENT,
            platform::Sprintf("secerts not found for ValidateVolumeCapabilities volume:%s", volumeId)};
  }
  const StorageSecrets s(req.secrets());
  if (!s.Complete()) return {grpc::StatusCode::INVALID_ARGUMENT, "invalid secerts2"};

  // The login proves the URL, user and password together; an empty token is the only sign of
  // failure seen here, so no cause can be reported.
  const libs::Token token = libs::getToken(ctx, s.url, s.user, s.passwd);
  if (token.empty()) {
    logging::Errorf("ValidateVolumeCapabilities: get token failed");
    return {grpc::StatusCode::INTERNAL, platform::Sprintf("get token failed for delete volume:%s", volumeId)};
  }
  auto [ids, lookupErr] = libs::getVolumeIdPolicyId(ctx, s.url, s.volumeName, "", token);
  // The lookup counts only if there is no error, Code is 1 and an id came back. An unknown storage
  // volume therefore ends here, before any access mode is looked at.
  if (lookupErr || ids.Code != 1 || ids.Data.VolumeID.empty()) {
    logging::Errorf("ValidateVolumeCapabilities: get volume id failed:%v", lookupErr);
    logging::Errorf("ValidateVolumeCapabilities: get volume id answered success %v", ids.Code);
    return {grpc::StatusCode::INTERNAL, platform::Sprintf("get volume by id error: %s", ids.Data.VolumeID)};
  }

  // One other mode refuses the whole request: with SINGLE_NODE_WRITER followed by
  // MULTI_NODE_READER_ONLY, the second entry returns the error and nothing is confirmed. An empty
  // list passes the loop and is confirmed as empty.
  for (const auto& cap : req.volume_capabilities()) {
    // A capability without an access mode reads as UNKNOWN.
    if (cap.access_mode().mode() != csi::v1::VolumeCapability_AccessMode_Mode_SINGLE_NODE_WRITER) {
      return {grpc::StatusCode::INTERNAL, "access mode not WriteReadOnce"};
    }
  }
  *resp->mutable_confirmed()->mutable_volume_capabilities() = req.volume_capabilities();
  return grpc::Status::OK;
}

}  // namespace lunbridge::zarn
